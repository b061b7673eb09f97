#include "media/CPitchShift.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/tx.h>
}

namespace {
constexpr float kPi = static_cast<float>(M_PI);
}

CPitchShift::CPitchShift() {
    float scale = 1.0f;  // unnormalised both ways; the overlap-add gain accounts for it
    if (av_tx_init(&m_forward, &m_forwardFn, AV_TX_FLOAT_FFT, 0, kFrame, &scale, 0) < 0)
        m_forward = nullptr;
    if (av_tx_init(&m_inverse, &m_inverseFn, AV_TX_FLOAT_FFT, 1, kFrame, &scale, 0) < 0)
        m_inverse = nullptr;
    for (int k = 0; k < kFrame; ++k) m_window[k] = 0.5f - 0.5f * std::cos(2 * kPi * k / kFrame);  // Hann
}

CPitchShift::~CPitchShift() {
    av_tx_uninit(&m_forward);
    av_tx_uninit(&m_inverse);
}

void CPitchShift::Process(float factor, float* samples, int count, float sampleRate) {
    if (!IsReady()) return;
    for (int i = 0; i < count; ++i) {
        m_inQueue[m_rover] = samples[i];
        samples[i] = m_outQueue[m_rover - kLatency];
        if (++m_rover >= kFrame) {
            m_rover = kLatency;
            ShiftFrame(factor, sampleRate);
        }
    }
}

void CPitchShift::ShiftFrame(float factor, float sampleRate) {
    const float binHz = sampleRate / kFrame;
    const float expectedAdvance = 2 * kPi * kHop / kFrame;  // phase a bin-centred tone gains per hop

    for (int k = 0; k < kFrame; ++k) m_time[k] = {m_inQueue[k] * m_window[k], 0.0f};
    m_forwardFn(m_forward, m_spectrum.data(), m_time.data(), sizeof(std::complex<float>));

    // Analysis: each bin's magnitude and true frequency.
    for (int k = 0; k < kBins; ++k) {
        float phase = std::arg(m_spectrum[k]);
        float advance = phase - m_lastPhase[k] - k * expectedAdvance;
        m_lastPhase[k] = phase;
        advance -= 2 * kPi * std::nearbyint(advance / (2 * kPi));  // into -pi..pi
        float deviation = kOversampling * advance / (2 * kPi);     // in bins
        m_magnitude[k] = 2 * std::abs(m_spectrum[k]);
        m_frequency[k] = (k + deviation) * binHz;
    }

    // The shift: bin k moves to bin k x factor.
    m_shiftedMagnitude.fill(0);
    m_shiftedFrequency.fill(0);
    for (int k = 0; k < kBins; ++k) {
        int to = static_cast<int>(k * factor);
        if (to < kBins) {
            m_shiftedMagnitude[to] += m_magnitude[k];
            m_shiftedFrequency[to] = m_frequency[k] * factor;
        }
    }

    // Synthesis: phases accumulate from each bin's frequency; negative frequencies stay empty.
    for (int k = 0; k < kBins; ++k) {
        float deviation = m_shiftedFrequency[k] / binHz - k;
        m_phaseSum[k] += 2 * kPi * deviation / kOversampling + k * expectedAdvance;
        m_spectrum[k] = std::polar(m_shiftedMagnitude[k], m_phaseSum[k]);
    }
    for (int k = kBins; k < kFrame; ++k) m_spectrum[k] = 0;
    m_inverseFn(m_inverse, m_time.data(), m_spectrum.data(), sizeof(std::complex<float>));

    // Unit gain: the unnormalised transform gives kFrame, the two Hann windows
    // overlapping kOversampling times sum to 3/8 of that.
    const float gain = 8.0f / (3.0f * kFrame * kOversampling);
    for (int k = 0; k < kFrame; ++k) m_accumulator[k] += gain * m_window[k] * m_time[k].real();
    for (int k = 0; k < kHop; ++k) m_outQueue[k] = m_accumulator[k];
    std::copy(m_accumulator.begin() + kHop, m_accumulator.begin() + kHop + kFrame, m_accumulator.begin());
    std::copy(m_inQueue.begin() + kHop, m_inQueue.end(), m_inQueue.begin());
}
