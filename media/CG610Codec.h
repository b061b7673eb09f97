#pragma once
// GSM 06.10 full rate through libgsm: 33 bytes per 20 ms frame, and the WAV49
// packing of wave files (65 bytes per two frames, codec 5).

#include "media/CAudioCodecBase.h"
#include "media/CPacketLossConcealer.h"

struct gsm_state;

class CG610Codec : public CAudioCodecBase {
public:
    CG610Codec() : CG610Codec(false) {}
    ~CG610Codec() override;

    int GetFrameBytes() const override { return m_wav49 ? 65 : 33; }
    int GetFramePCMBytes() const override { return m_wav49 ? 640 : 320; }
    void Reset() override;
    int GetEncodedSize(int pcmBytes) const override;
    int GetDecodedSize(int encodedBytes) override;
    bool Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) override;
    bool Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) override;
    // 20 ms from spandsp's concealment of what was decoded before.
    bool Conceal(short* pcm, int* pcmBytes) override;

protected:
    explicit CG610Codec(bool wav49);

private:
    void Create();
    void Destroy();

    bool m_wav49;
    gsm_state* m_encoder = nullptr;
    gsm_state* m_decoder = nullptr;
    CPacketLossConcealer m_plc;
};

class CG610MSCodec final : public CG610Codec {
public:
    CG610MSCodec() : CG610Codec(true) {}
};
