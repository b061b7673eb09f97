/*
 * Wraps one libgsm encoder and one decoder, whose states run on from frame to frame, so audio must
 * go through in stream order. One class serves both packings, chosen at construction: 33 bytes for
 * a frame of 160 samples, or 65 bytes for a pair of frames. Conceal() fills a gap from the
 * concealer's history, not from the GSM decoder.
 */
#include "media/CG610Codec.h"

#include <cstring>
#include <gsm.h>

CG610Codec::CG610Codec(bool wav49) : m_wav49(wav49) { Create(); }

CG610Codec::~CG610Codec() { Destroy(); }

void CG610Codec::Create() {
    m_encoder = gsm_create();
    m_decoder = gsm_create();
    // A new libgsm state starts in the plain packing, so the option is set here, where Reset()
    // passes too, and on both states.
    if (m_wav49) {
        int on = 1;
        gsm_option(m_encoder, GSM_OPT_WAV49, &on);
        gsm_option(m_decoder, GSM_OPT_WAV49, &on);
    }
}

void CG610Codec::Destroy() {
    if (m_encoder) gsm_destroy(m_encoder);
    if (m_decoder) gsm_destroy(m_decoder);
    m_encoder = m_decoder = nullptr;
}

void CG610Codec::Reset() {
    Destroy();
    Create();
    m_plc.Reset();
}

int CG610Codec::GetEncodedSize(int pcmBytes) const { return m_wav49 ? pcmBytes * 65 / 640 : pcmBytes * 33 / 320; }

int CG610Codec::GetDecodedSize(int encodedBytes) { return m_wav49 ? encodedBytes * 640 / 65 : encodedBytes * 320 / 33; }

bool CG610Codec::Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    if (!m_decoder || length <= 0) return false;
    if (m_wav49) {
        // The two frames of a block share its middle byte, so only whole blocks can be decoded.
        if (length % 65 != 0) return false;
        for (int block = 0; block < length / 65; ++block) {
            // WAV49: the first frame takes 33 bytes, the second starts at offset 33.
            auto* in = const_cast<unsigned char*>(data + block * 65);
            if (gsm_decode(m_decoder, in, pcm + block * 320) != 0) return false;
            if (gsm_decode(m_decoder, in + 33, pcm + block * 320 + 160) != 0) return false;
        }
        *pcmBytes = length / 65 * 640;
        return true;
    }
    if (length % 33 != 0) return false;
    for (int frame = 0; frame < length / 33; ++frame)
        if (gsm_decode(m_decoder, const_cast<unsigned char*>(data + frame * 33), pcm + frame * 160) != 0) return false;
    *pcmBytes = length / 33 * 320;
    m_plc.Received(pcm, length / 33 * 160);  // GSM 06.10 has no concealment of its own
    return true;
}

bool CG610Codec::Conceal(short* pcm, int* pcmBytes) {
    m_plc.Fill(pcm, 160);
    *pcmBytes = 320;
    return true;
}

bool CG610Codec::Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) {
    *encodedBytes = 0;
    if (!m_encoder || pcmBytes <= 0) return false;
    int samples = pcmBytes / 2;
    int frameSamples = 160;
    int frames = (samples + frameSamples - 1) / frameSamples;  // a partial last frame is zero-padded
    // WAV49 has no half block: 400 samples make 3 frames, raised to 4, and so 130 bytes.
    if (m_wav49 && frames % 2) ++frames;
    short frame[160];
    for (int f = 0; f < frames; ++f) {
        int have = samples - f * frameSamples;
        // The frame added to fill a pair lies past the input (have is -80 for the fourth frame of
        // 400 samples); take is then 0 and silence is encoded.
        int take = have >= frameSamples ? frameSamples : (have > 0 ? have : 0);
        memset(frame, 0, sizeof frame);
        if (take > 0) memcpy(frame, pcm + f * frameSamples, static_cast<size_t>(take) * 2);
        unsigned char* dest;
        // The first call writes 32 bytes and keeps its last 4 bits in the encoder state; the
        // second puts them at the front of its own 33 bytes.
        if (m_wav49) dest = out + (f / 2) * 65 + (f % 2) * 32;  // the second frame starts at offset 32
        else dest = out + f * 33;
        gsm_encode(m_encoder, frame, dest);
    }
    *encodedBytes = m_wav49 ? frames / 2 * 65 : frames * 33;
    return true;
}
