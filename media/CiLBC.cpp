/*
 * Splits buffers into iLBC frames and runs the coder over them, choosing 20 or 30 ms from the
 * length alone. The encoder and decoder keep separate modes.
 */
#include "media/CiLBC.h"

void CiLBC::Reset() {
    m_encoder.Reset(false);
    m_decoder.Reset(false);
}

int CiLBC::GetEncodedSize(int pcmBytes) const {
    // Lengths that fit both modes count as 30 ms, as in Encode: 960 bytes give two frames, 100
    // bytes, and not three of 38.
    if (pcmBytes > 0 && pcmBytes % 480 == 0) return pcmBytes / 480 * 50;
    return pcmBytes > 0 && pcmBytes % 320 == 0 ? pcmBytes / 320 * 38 : 0;
}

bool CiLBC::DecoderModeFor(int length) {
    if (length <= 0) return false;
    // 50-byte frames are tested first: 150 bytes is three 30 ms frames, not 38-byte ones.
    bool thirty = length % 50 == 0;
    if (!thirty && length % 38 != 0) return false;
    // The decoder is reset only when the mode changes, so it runs on undisturbed across packets of
    // the same mode.
    if (thirty != m_decoder.ThirtyMs()) m_decoder.Reset(thirty);
    return true;
}

int CiLBC::GetDecodedSize(int encodedBytes) {
    if (!DecoderModeFor(encodedBytes)) return 0;
    // The mode was set just above, so 100 bytes make 2 frames of 240 samples, or 960 bytes.
    return encodedBytes / static_cast<int>(m_decoder.FrameBytes()) * m_decoder.FrameSamples() * 2;
}

bool CiLBC::Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    if (!data || !DecoderModeFor(length)) return false;
    int frames = length / static_cast<int>(m_decoder.FrameBytes());
    for (int f = 0; f < frames; ++f)
        m_decoder.Decode(data + f * m_decoder.FrameBytes(), pcm + f * m_decoder.FrameSamples());
    *pcmBytes = frames * m_decoder.FrameSamples() * 2;
    return true;
}

bool CiLBC::Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) {
    *encodedBytes = 0;
    if (!pcm || pcmBytes <= 0) return false;
    bool thirty = pcmBytes % 480 == 0;
    if (!thirty && pcmBytes % 320 != 0) return false;
    if (thirty != m_encoder.ThirtyMs()) m_encoder.Reset(thirty);
    int frames = pcmBytes / (m_encoder.FrameSamples() * 2);
    for (int f = 0; f < frames; ++f)
        m_encoder.Encode(pcm + f * m_encoder.FrameSamples(), out + f * m_encoder.FrameBytes());
    *encodedBytes = frames * static_cast<int>(m_encoder.FrameBytes());
    return true;
}

bool CiLBC::Conceal(short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    if (!pcm) return false;
    // Conceal takes no size, so pcm must have room for a frame of the current mode, up to 480
    // bytes.
    m_decoder.Conceal(pcm);
    *pcmBytes = m_decoder.FrameSamples() * 2;
    return true;
}
