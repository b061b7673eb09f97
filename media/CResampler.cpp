/*
 * Converts one mono stream through a speexdsp state that carries filter history between calls, so
 * every stream needs a converter of its own.
 */
#include "media/CResampler.h"

#include <speex/speex_resampler.h>

void CResampler::Free::operator()(SpeexResamplerState_* s) const { speex_resampler_destroy(s); }

CResampler::CResampler(int inRate, int outRate) : m_in(inRate), m_out(outRate) {
    int error = 0;
    m_state.reset(speex_resampler_init(1, static_cast<spx_uint32_t>(inRate), static_cast<spx_uint32_t>(outRate), 5,
                                       &error));
    if (error != RESAMPLER_ERR_SUCCESS) m_state.reset();
}

CResampler::~CResampler() = default;

CResampler& CResampler::Kept(std::unique_ptr<CResampler>& slot, int inRate, int outRate) {
    // Replacing the converter loses its history; with unchanged rates the old one continues, and
    // consecutive frames join without a break.
    if (!slot || slot->m_in != inRate || slot->m_out != outRate) slot = std::make_unique<CResampler>(inRate, outRate);
    return *slot;
}

int CResampler::Process(const short* in, int count, short* out) {
    if (count <= 0) return 0;
    if (!m_state) {  // no converter: silence of the right length rather than nothing
        int n = OutputFor(count);
        for (int i = 0; i < n; ++i) out[i] = 0;
        return n;
    }
    // Both lengths work in two directions: they go in as samples offered and room available (80
    // and 160 from 8 to 16 kHz) and come back as samples consumed and written.
    spx_uint32_t inLength = static_cast<spx_uint32_t>(count), outLength = static_cast<spx_uint32_t>(OutputFor(count));
    speex_resampler_process_int(m_state.get(), 0, in, &inLength, out, &outLength);
    return static_cast<int>(outLength);
}

void CResampler::Reset() {
    if (m_state) speex_resampler_reset_mem(m_state.get());
}
