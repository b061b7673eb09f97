#pragma once
// G.729 Annex A through bcg729: 10 bytes per 10 ms frame, no Annex B; a lost
// frame is concealed by the decoder itself (frame erasure).

#include "media/CAudioCodecBase.h"

// Forward declarations keep the bcg729 headers out of this one.
struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

class CG729Codec final : public CAudioCodecBase {
public:
    CG729Codec();
    ~CG729Codec() override;

    int GetFrameBytes() const override { return 20; }
    int GetFramePCMBytes() const override { return 320; }
    void Reset() override;
    int GetEncodedSize(int pcmBytes) const override { return pcmBytes / 16; }
    int GetDecodedSize(int encodedBytes) override { return encodedBytes * 16; }
    bool Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) override;
    bool Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) override;
    bool Conceal(short* pcm, int* pcmBytes) override;

private:
    void Create();
    void Destroy();

    bcg729EncoderChannelContextStruct_struct* m_encoder = nullptr;
    bcg729DecoderChannelContextStruct_struct* m_decoder = nullptr;
};
