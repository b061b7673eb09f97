/*
 * Passes audio through a spandsp encoder and decoder set up for one PCM rate, fixed at
 * construction. Their state runs on between packets, and the concealer keeps a history of the
 * decoded audio, so Reset() replaces the first two and clears the third.
 */
#include "media/CG722Codec.h"

#include <spandsp.h>

void CG722Codec::EncoderFree::operator()(g722_encode_state_s* s) const { g722_encode_free(s); }
void CG722Codec::DecoderFree::operator()(g722_decode_state_s* s) const { g722_decode_free(s); }

CG722Codec::CG722Codec(int pcmRate) : m_wide(pcmRate != 8000) { Create(); }
CG722Codec::~CG722Codec() = default;

void CG722Codec::Create() {
    // The option makes spandsp take and return 8000 Hz audio, one sample per code byte instead of
    // two.
    int options = m_wide ? 0 : G722_SAMPLE_RATE_8000;
    m_encoder.reset(g722_encode_init(nullptr, 64000, options));
    m_decoder.reset(g722_decode_init(nullptr, 64000, options));
}

void CG722Codec::Reset() {
    Create();
    m_plc.Reset();
}

bool CG722Codec::Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    if (!m_decoder || !data || length <= 0) return false;
    int samples = g722_decode(m_decoder.get(), pcm, data, length);
    if (samples <= 0) return false;
    m_plc.Received(pcm, samples);
    *pcmBytes = samples * 2;
    return true;
}

bool CG722Codec::Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) {
    *encodedBytes = 0;
    int step = SamplesPerByte() * 2;
    // At 16000 Hz the step is 4 bytes of PCM per code byte, so 640 bytes encode to 160.
    if (!m_encoder || pcmBytes <= 0 || pcmBytes % step != 0) return false;
    int bytes = g722_encode(m_encoder.get(), out, pcm, pcmBytes / 2);
    if (bytes != pcmBytes / step) return false;
    *encodedBytes = bytes;
    return true;
}

bool CG722Codec::Conceal(short* pcm, int* pcmBytes) {
    int samples = PcmRate() / 100;  // 10 ms
    m_plc.Fill(pcm, samples);
    *pcmBytes = samples * 2;
    return true;
}
