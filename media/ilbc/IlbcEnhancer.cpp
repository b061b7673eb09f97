#include "media/ilbc/IlbcEnhancer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "media/ilbc/IlbcDot.h"
#include "media/ilbc/IlbcTables.h"

namespace ilbc {
namespace {
constexpr int kBlock = Enhancer::kBlock;
constexpr int kReach = 2 + 3;      // a neighbour search reads this far around its block: shifts, then interpolation
constexpr float kBudget = 0.05f;   // how far (squared, relative to its energy) a block may move
constexpr int kNeighbours = 3;     // each side
constexpr int kMinLag = 20, kMaxLag = 120;

// x at i + quarter/4, through the quarter-sample interpolation filters (x[i-3..i+3] are read).
float At(const float* x, int i, int quarter) {
    const float* h = kEnhancerPolyphase + 7 * quarter;
    float v = 0;
    for (int k = 0; k < 7; ++k) v += h[k] * x[i + 3 - k];
    return v;
}

// The block-long stretch of x within two samples of `estimate` that best
// matches `reference`, to a quarter sample; returns its position in quarter samples.
int FindNeighbour(const float* x, int estimate, const float* reference, float* out) {
    float correlation[11];
    for (int d = -5; d <= 5; ++d) correlation[d + 5] = Dot(reference, x + estimate + d, kBlock);
    float best = -std::numeric_limits<float>::infinity();
    int bestShift = 0, bestQuarter = 0;
    for (int d = -2; d <= 2; ++d)
        for (int q = 0; q < 4; ++q) {
            float v = At(correlation, d + 5, q);
            if (v > best) best = v, bestShift = d, bestQuarter = q;
        }
    for (int j = 0; j < kBlock; ++j) out[j] = At(x, estimate + bestShift + j, bestQuarter);
    return (estimate + bestShift) * 4 + bestQuarter;
}

// Weight of the neighbour n periods away: a raised cosine over -4..4, so the nearest count most.
float NeighbourWeight(int n) {
    return static_cast<float>(0.5 * (1 - std::cos(2 * M_PI * (n + 4) / 8)));
}
}  // namespace

Pitch EstimatePitch(const float* s, int start) {
    const float* block = s + start;
    const float energy = Dot(block, block, kBlock);
    Pitch pitch;
    if (energy <= 0) return pitch;
    // The earlier stretch's energy slides along with the lag.
    float e = Dot(block - kMinLag, block - kMinLag, kBlock);
    for (int lag = kMinLag; lag <= kMaxLag; ++lag) {
        if (lag > kMinLag) {
            float entering = block[-lag], leaving = block[kBlock - lag];
            e = std::max(0.0f, e + entering * entering - leaving * leaving);
        }
        float c = Dot(block, block - lag, kBlock);
        if (c <= 0 || e <= 1e-6f * energy) continue;
        float score = c / std::sqrt(e * energy);
        if (score > pitch.correlation) pitch.lag = lag, pitch.correlation = std::min(score, 1.0f);
    }
    return pitch;
}

void EnhanceBlock(const float* history, int start, int lag, float* out) {
    const float* x = history;
    const float* p = x + start;

    // y: the weighted sum of the pitch-synchronous neighbours, found one period
    // at a time from the block outwards, each refined against the one before it.
    float y[kBlock] = {};
    for (int direction : {-1, 1}) {
        float previous[kBlock], found[kBlock];
        std::memcpy(previous, p, sizeof previous);
        int position = start * 4;
        for (int n = 1; n <= kNeighbours; ++n) {
            int estimate = static_cast<int>(std::lround(position / 4.0 + direction * lag));
            if (estimate < kReach || estimate + kBlock + kReach > Enhancer::kHistory) break;  // not all known
            position = FindNeighbour(x, estimate, previous, found);
            float w = NeighbourWeight(direction * n);
            for (int j = 0; j < kBlock; ++j) y[j] += w * found[j];
            std::memcpy(previous, found, sizeof previous);
        }
    }

    const float pp = Dot(p, p, kBlock), yy = Dot(y, y, kBlock), yp = Dot(y, p, kBlock);
    if (pp <= 0 || yy <= 1e-20f * pp) {
        std::memcpy(out, p, sizeof(float) * kBlock);
        return;
    }
    // z = y scaled to the block's energy, if that stays within the budget.
    const float scale = std::sqrt(pp / yy);
    const float distance = 2 * pp - 2 * scale * yp;  // |p - z|^2
    if (distance < kBudget * pp) {
        for (int j = 0; j < kBlock; ++j) out[j] = scale * y[j];
        return;
    }
    // Otherwise the closest mix a*y + b*p to y with the block's energy and
    // exactly the budget's distance from it (both constraints solved for a, b).
    const float spread = yy * pp - yp * yp;
    if (spread <= 1e-12f * yy * pp) {  // y points away from p: nothing to gain within the budget
        std::memcpy(out, p, sizeof(float) * kBlock);
        return;
    }
    const float a = std::sqrt((kBudget - kBudget * kBudget / 4) * pp * pp / spread);
    const float b = 1 - kBudget / 2 - a * yp / pp;
    for (int j = 0; j < kBlock; ++j) out[j] = a * y[j] + b * p[j];
}

void Enhancer::Reset(bool thirtyMs) {
    m_thirtyMs = thirtyMs;
    m_history.fill(0);
}

void Enhancer::Process(const float* excitation, float* enhanced) {
    const int samples = m_thirtyMs ? 240 : 160;
    std::memmove(m_history.data(), m_history.data() + samples, sizeof(float) * static_cast<size_t>(kHistory - samples));
    std::memcpy(m_history.data() + kHistory - samples, excitation, sizeof(float) * static_cast<size_t>(samples));
    const int first = kHistory - samples - Delay();
    for (int at = 0; at < samples; at += kBlock) {
        int start = first + at;
        EnhanceBlock(m_history.data(), start, EstimatePitch(m_history.data(), start).lag, enhanced + at);
    }
}
}  // namespace ilbc
