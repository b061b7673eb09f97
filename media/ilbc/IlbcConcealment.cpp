/*
 * Bridges lost frames by extending the last good excitation. Received stores each arriving frame
 * in a 360-sample history; the first Conceal of a loss analyses that history, and later ones go on
 * from the stored period, phase and sample count. Concealed frames never enter the history. The
 * next Received blends the continuation into the new frame, ends the loss and stores the blended
 * result.
 */
#include "media/ilbc/IlbcConcealment.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/ilbc/IlbcEnhancer.h"

namespace ilbc {
namespace {
constexpr int kFullLevel = 160;       // the first 20 ms of a loss keep the level
constexpr int kSilentAfter = 960;     // then it fades out linearly until 120 ms
}  // namespace

void Concealer::Reset() {
    m_past.fill(0);
    m_period.fill(0);
    m_lag = 20;
    m_voicing = 0;
    m_rms = 0;
    m_phase = 0;
    m_lostFrames = 0;
    m_lostSamples = 0;
    m_seed = 1;
}

void Concealer::Remember(const float* excitation, int samples) {
    const auto n = static_cast<size_t>(samples);
    // The regions overlap, hence memmove; samples must not exceed kPast, or the unsigned size
    // wraps.
    std::memmove(m_past.data(), m_past.data() + n, sizeof(float) * (kPast - n));
    std::memcpy(m_past.data() + kPast - n, excitation, sizeof(float) * n);
}

void Concealer::Analyse() {
    Pitch pitch = EstimatePitch(m_past.data(), kPast - Enhancer::kBlock);
    m_lag = pitch.lag;
    m_voicing = pitch.correlation;
    const float* end = m_past.data() + kPast;
    // The lag must be 1 to 120: m_period holds no more, and the lag is a divisor below.
    std::copy(end - m_lag, end, m_period.begin());
    double energy = 0;
    for (int j = 0; j < m_lag; ++j) energy += m_period[static_cast<size_t>(j)] * m_period[static_cast<size_t>(j)];
    m_rms = static_cast<float>(std::sqrt(energy / m_lag));
    m_phase = 0;
}

float Concealer::Gain(int sample) const {
    if (sample < kFullLevel) return 1.0f;
    // Sample 560 gives 1 - 400/800 = 0.5; from 960 on the result stays 0.
    return std::max(0.0f, 1.0f - static_cast<float>(sample - kFullLevel) / (kSilentAfter - kFullLevel));
}

float Concealer::Noise() {
    // A zero seed would stay zero through these shifts, so Reset starts it at 1.
    m_seed ^= m_seed << 13;
    m_seed ^= m_seed >> 17;
    m_seed ^= m_seed << 5;
    // uniform with unit variance
    return (static_cast<float>(m_seed) / 4294967296.0f * 2 - 1) * 1.7320508f;
}

void Concealer::Continue(float* out, int samples, int shift) {
    // Voiced excitation repeats its period; unvoiced becomes noise of the same level.
    float periodic = std::clamp((m_voicing - 0.3f) / 0.5f, 0.0f, 1.0f);
    // Voicing 0.55 gives periodic 0.5. The square roots make the squared weights add up to 1,
    // which holds the level steady for any mix.
    float tonal = std::sqrt(periodic), noisy = std::sqrt(1 - periodic);
    m_phase = (m_phase + shift) % m_lag;
    for (int n = 0; n < samples; ++n) {
        float v = tonal * m_period[static_cast<size_t>(m_phase)] + noisy * m_rms * Noise();
        out[n] = Gain(m_lostSamples + n) * v;
        m_phase = (m_phase + 1) % m_lag;
    }
}

void Concealer::Conceal(float* excitation, int samples) {
    if (m_lostFrames == 0) {
        Analyse();
        m_lostSamples = 0;
    }
    Continue(excitation, samples, 0);
    m_lostSamples += samples;
    ++m_lostFrames;
}

void Concealer::Received(float* excitation, int samples) {
    if (m_lostFrames > 0) {
        // Cross-fade from the concealment, continued at the phase that best matches what arrived.
        const int length = std::min(kFadeIn, samples);
        int bestShift = 0;
        double best = -1e30;
        // Correlates every starting phase with the new samples; on a tie the smallest shift wins.
        for (int shift = 0; shift < m_lag; ++shift) {
            double c = 0;
            for (int n = 0; n < length; ++n) c += m_period[static_cast<size_t>((m_phase + shift + n) % m_lag)] * excitation[n];
            if (c > best) best = c, bestShift = shift;
        }
        float fade[kFadeIn];
        // m_lostSamples still counts the whole loss here, so the tail continues at the faded
        // level; after 960 lost samples it is silent and the new frame fades in from zero.
        Continue(fade, length, bestShift);
        for (int n = 0; n < length; ++n) {
            float w = (static_cast<float>(n) + 0.5f) / static_cast<float>(length);
            excitation[n] = (1 - w) * fade[n] + w * excitation[n];
        }
        m_lostFrames = 0;
    }
    Remember(excitation, samples);
}
}  // namespace ilbc
