#pragma once
// iLBC (codec 3) through our own coder in media/ilbc: separate encoder and
// decoder modes (20 or 30 ms), each following the lengths it is given, so a
// line answers a peer that sends 30 ms frames with 30 ms frames.

#include <memory>

#include "media/CAudioCodecBase.h"
#include "media/ilbc/IlbcDecoder.h"
#include "media/ilbc/IlbcEncoder.h"

class CiLBC final : public CAudioCodecBase {
public:
    // The decoder's mode decides the packet geometry.
    int GetFrameBytes() const override { return m_decoder.ThirtyMs() ? 50 : 38; }
    int GetFramePCMBytes() const override { return m_decoder.ThirtyMs() ? 480 : 320; }
    void Reset() override;
    int GetEncodedSize(int pcmBytes) const override;
    // May switch the decoder's mode, as a decode of that length would.
    int GetDecodedSize(int encodedBytes) override;
    bool Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) override;
    bool Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) override;
    // One frame in the decoder's mode (20 or 30 ms).
    bool Conceal(short* pcm, int* pcmBytes) override;

private:
    // The decoder mode for a payload length; false when it is no whole number of frames.
    bool DecoderModeFor(int length);

    ilbc::Encoder m_encoder{false};
    ilbc::Decoder m_decoder{false};
};
