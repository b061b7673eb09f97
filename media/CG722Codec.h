#pragma once
// G.722 at 64 kbit/s through spandsp. Its RTP clock is 8000 Hz whatever the
// audio rate (RFC 3551 4.5.2): a 20 ms packet is 160 bytes and 160 clock
// ticks. At a PCM rate of 16000 the codec carries the whole 50-7000 Hz band;
// at 8000 it codes and decodes the lower sub-band only. Lost packets are
// concealed by spandsp's PLC on the decoded audio.

#include <memory>

#include "media/CAudioCodecBase.h"
#include "media/CPacketLossConcealer.h"

struct g722_encode_state_s;
struct g722_decode_state_s;

class CG722Codec final : public CAudioCodecBase {
public:
    // pcmRate: 8000 or 16000 (anything else is taken as 16000).
    explicit CG722Codec(int pcmRate = 8000);
    ~CG722Codec() override;

    int GetFrameBytes() const override { return 160; }
    int GetFramePCMBytes() const override { return SamplesPerByte() * 160 * 2; }
    void Reset() override;
    int GetEncodedSize(int pcmBytes) const override { return pcmBytes / 2 / SamplesPerByte(); }
    int GetDecodedSize(int encodedBytes) override { return encodedBytes * SamplesPerByte() * 2; }
    bool Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) override;
    bool Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) override;
    bool Conceal(short* pcm, int* pcmBytes) override;
    int PcmRate() const override { return m_wide ? 16000 : 8000; }

private:
    int SamplesPerByte() const { return m_wide ? 2 : 1; }
    void Create();

    bool m_wide;
    struct EncoderFree {
        void operator()(g722_encode_state_s* s) const;
    };
    struct DecoderFree {
        void operator()(g722_decode_state_s* s) const;
    };
    std::unique_ptr<g722_encode_state_s, EncoderFree> m_encoder;
    std::unique_ptr<g722_decode_state_s, DecoderFree> m_decoder;
    CPacketLossConcealer m_plc;
};
