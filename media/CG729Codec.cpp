/*
 * Runs bcg729 frame by frame, 80 samples (10 ms) against 10 bytes, with a separate channel for
 * each direction. Both channels carry state from one frame to the next, so frames must go through
 * in order, and a lost one is passed to Conceal() in its place to keep the decoder in step.
 */
#include "media/CG729Codec.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {
constexpr int kFrameSamples = 80;
constexpr int kFrameBytes = 10;
}  // namespace

CG729Codec::CG729Codec() { Create(); }
CG729Codec::~CG729Codec() { Destroy(); }

void CG729Codec::Create() {
    m_encoder = initBcg729EncoderChannel(0);  // no Annex B
    m_decoder = initBcg729DecoderChannel();
}

void CG729Codec::Destroy() {
    if (m_encoder) closeBcg729EncoderChannel(m_encoder);
    if (m_decoder) closeBcg729DecoderChannel(m_decoder);
    m_encoder = nullptr;
    m_decoder = nullptr;
}

void CG729Codec::Reset() {
    Destroy();
    Create();
}

bool CG729Codec::Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    // Only whole 10-byte frames pass: 20 bytes give 320 bytes of PCM, while a 2-byte Annex B
    // silence frame is refused.
    if (!m_decoder || length <= 0 || length % kFrameBytes != 0) return false;
    for (int f = 0; f < length / kFrameBytes; ++f)
        bcg729Decoder(m_decoder, data + f * kFrameBytes, kFrameBytes, 0, 0, 0, pcm + f * kFrameSamples);
    *pcmBytes = length / kFrameBytes * kFrameSamples * 2;
    return true;
}

bool CG729Codec::Conceal(short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    if (!m_decoder) return false;
    // An erased frame: the decoder reconstructs it from its own state (G.729 4.4).
    const uint8_t none[kFrameBytes] = {};
    // The 1 is the erasure flag; it makes the decoder extrapolate instead of reading a frame.
    bcg729Decoder(m_decoder, none, kFrameBytes, 1, 0, 0, pcm);
    *pcmBytes = kFrameSamples * 2;
    return true;
}

bool CG729Codec::Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) {
    *encodedBytes = 0;
    if (!m_encoder || pcmBytes <= 0 || pcmBytes % (kFrameSamples * 2) != 0) return false;
    for (int f = 0; f < pcmBytes / (kFrameSamples * 2); ++f) {
        uint8_t length = 0;
        bcg729Encoder(m_encoder, pcm + f * kFrameSamples, out + f * kFrameBytes, &length);
        // Frames are written at a fixed stride of 10 bytes, so a shorter one would leave a gap.
        // *encodedBytes is still 0 on this return.
        if (length != kFrameBytes) return false;
    }
    *encodedBytes = pcmBytes / (kFrameSamples * 2) * kFrameBytes;
    return true;
}
