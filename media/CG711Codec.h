#pragma once
// G.711 by its standard segment rule: each sample divided by 4 (truncated
// toward zero) indexes a 16,384-entry table; decoding is the standard expansion.

#include "media/CAudioCodecBase.h"
#include "media/CPacketLossConcealer.h"

namespace kivg711 {
unsigned char LinearToUlaw(int sample14);
unsigned char LinearToAlaw(int sample14);
short UlawToLinear(unsigned char code);
short AlawToLinear(unsigned char code);
}  // namespace kivg711

class CG711Codec : public CAudioCodecBase {
public:
    int GetFrameBytes() const override { return 160; }
    int GetFramePCMBytes() const override { return 320; }
    void Reset() override { m_plc.Reset(); }
    int GetEncodedSize(int pcmBytes) const override { return pcmBytes / 2; }
    int GetDecodedSize(int encodedBytes) override { return encodedBytes * 2; }
    bool Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) override;
    bool Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) override;
    // 10 ms from spandsp's concealment of what was decoded before.
    bool Conceal(short* pcm, int* pcmBytes) override;

protected:
    explicit CG711Codec(bool alaw) : m_alaw(alaw) {}

private:
    bool m_alaw;
    CPacketLossConcealer m_plc;
};

class CG711uCodec final : public CG711Codec {
public:
    CG711uCodec() : CG711Codec(false) {}
};

class CG711aCodec final : public CG711Codec {
public:
    CG711aCodec() : CG711Codec(true) {}
};
