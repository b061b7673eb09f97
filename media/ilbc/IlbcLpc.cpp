#include "media/ilbc/IlbcLpc.h"

#include <cmath>

#include "media/ilbc/IlbcTables.h"

namespace ilbc {
Lsf DequantiseLsf(const int* splitIndex) {
    Lsf lsf{};
    int at = 0, codebook = 0;
    for (int split = 0; split < 3; ++split) {
        int dim = kLsfSplitDims[split];
        const float* entry = kLsfCodebook + codebook + splitIndex[split] * dim;
        for (int j = 0; j < dim; ++j) lsf[static_cast<size_t>(at + j)] = entry[j];
        at += dim;
        codebook += kLsfSplitSizes[split] * dim;
    }
    return lsf;
}

bool KeepApart(Lsf& lsf) {
    constexpr float kMinGap = 0.039f;    // 50 Hz
    constexpr float kHalfStep = 0.0195f;
    constexpr float kLowest = 0.01f, kHighest = 3.14f;
    bool moved = false;
    for (int pass = 0; pass < 2; ++pass)
        for (size_t k = 0; k + 1 < lsf.size(); ++k) {
            if (lsf[k + 1] - lsf[k] < kMinGap) {
                // A crossed pair is put back just above the lower one's place; a
                // close pair is pushed apart around its middle.
                if (lsf[k + 1] < lsf[k]) {
                    // (the lower one recomputed from the new upper one: rounding as every decoder does)
                    lsf[k + 1] = lsf[k] + kHalfStep;
                    lsf[k] = lsf[k + 1] - kHalfStep;
                } else {
                    lsf[k] -= kHalfStep;
                    lsf[k + 1] += kHalfStep;
                }
                moved = true;
            }
            // The last coefficient is only ever moved as a neighbour.
            if (lsf[k] < kLowest) lsf[k] = kLowest, moved = true;
            if (lsf[k] > kHighest) lsf[k] = kHighest, moved = true;
        }
    return moved;
}

Lpc LsfToLpc(const Lsf& lsf) {
    constexpr int kHalf = kOrder / 2;
    constexpr float kTwoPi = 6.283185307f, kInvTwoPi = 0.159154943f;
    // Normalised frequencies (cycles per sample); ill-conditioned vectors
    // (touching 0 or half the rate) are spread evenly between safe ends.
    std::array<float, kOrder> f;
    for (int i = 0; i < kOrder; ++i) f[static_cast<size_t>(i)] = lsf[static_cast<size_t>(i)] * kInvTwoPi;
    if (f[0] <= 0.0f || f[kOrder - 1] >= 0.5f) {
        if (f[0] <= 0.0f) f[0] = 0.022f;
        if (f[kOrder - 1] >= 0.5f) f[kOrder - 1] = 0.499f;
        float step = (f[kOrder - 1] - f[0]) / static_cast<float>(kOrder - 1);
        for (int i = 1; i < kOrder; ++i) f[static_cast<size_t>(i)] = f[static_cast<size_t>(i - 1)] + step;
    }
    // The symmetric and antisymmetric polynomials are products of second-order
    // sections 1 - 2cos(w)z^-1 + z^-2 (even LSFs for one, odd for the other);
    // running an impulse through both cascades and summing gives A(z).
    float even[kHalf], odd[kHalf];
    for (int i = 0; i < kHalf; ++i) {
        even[i] = std::cos(kTwoPi * f[static_cast<size_t>(2 * i)]);
        odd[i] = std::cos(kTwoPi * f[static_cast<size_t>(2 * i + 1)]);
    }
    float p[kHalf + 1] = {}, q[kHalf + 1] = {};
    float p1[kHalf] = {}, p2[kHalf] = {}, q1[kHalf] = {}, q2[kHalf] = {};
    auto step = [&](float inP, float inQ) {
        p[0] = inP;
        q[0] = inQ;
        for (int i = 0; i < kHalf; ++i) {
            p[i + 1] = p[i] - 2 * even[i] * p1[i] + p2[i];
            q[i + 1] = q[i] - 2 * odd[i] * q1[i] + q2[i];
            p2[i] = p1[i];
            p1[i] = p[i];
            q2[i] = q1[i];
            q1[i] = q[i];
        }
    };
    // The extra z^-1 factors ((1 + z^-1) and (1 - z^-1)) enter as the second
    // input sample; the first sample primes the sections.
    step(0.25f, 0.25f);
    Lpc a{};
    a[0] = 1.0f;
    for (int j = 0; j < kOrder; ++j) {
        step(j == 0 ? 0.25f : 0.0f, j == 0 ? -0.25f : 0.0f);
        a[static_cast<size_t>(j + 1)] = 2 * (p[kHalf] + q[kHalf]);
    }
    return a;
}

Lpc Widen(const Lpc& a, float chirp) {
    Lpc out = a;
    float factor = chirp;
    for (size_t i = 1; i < out.size(); ++i) {
        out[i] = factor * a[i];
        factor *= chirp;
    }
    return out;
}

void LpcInterpolator::Reset() { m_started = false; }

void LpcInterpolator::Interpolate(const Lsf* lsf, bool thirtyMs, Lpc* synthesis, Lpc* weighting) {
    if (!m_started) {
        for (int i = 0; i < kOrder; ++i) m_previous[static_cast<size_t>(i)] = kLsfMean[i];
        m_started = true;
    }
    // Each sub-frame's LSF is w * from + (1 - w) * to.
    auto mix = [](const Lsf& from, const Lsf& to, float w) {
        Lsf out;
        for (size_t i = 0; i < out.size(); ++i) out[i] = w * from[i] + (1.0f - w) * to[i];
        return out;
    };
    int subFrames = thirtyMs ? 6 : 4;
    for (int s = 0; s < subFrames; ++s) {
        Lsf mixed = thirtyMs ? (s == 0 ? mix(m_previous, lsf[0], kLsfWeights30[0]) : mix(lsf[0], lsf[1], kLsfWeights30[s]))
                             : mix(m_previous, lsf[0], kLsfWeights20[s]);
        synthesis[s] = LsfToLpc(mixed);
        weighting[s] = Widen(synthesis[s], kWeightingChirp);
    }
    m_previous = lsf[thirtyMs ? 1 : 0];
}
}  // namespace ilbc
