#include "media/ilbc/IlbcAnalysis.h"

#include <array>
#include <cmath>

#include "media/ilbc/IlbcTables.h"

namespace ilbc {
namespace {
constexpr float kSynthesisChirp = 0.9025f;
constexpr int kHalf = kOrder / 2;

// Levinson-Durbin on r[0..order]; a silent input gives the flat filter.
Lpc Levinson(const double* r) {
    Lpc a{};
    a[0] = 1.0f;
    if (r[0] <= 0) return a;
    double coeff[kOrder + 1] = {1.0}, error = r[0];
    for (int i = 1; i <= kOrder; ++i) {
        double acc = r[i];
        for (int j = 1; j < i; ++j) acc += coeff[j] * r[i - j];
        double k = -acc / error;
        double next[kOrder + 1];
        for (int j = 0; j <= kOrder; ++j) next[j] = coeff[j];
        for (int j = 1; j < i; ++j) next[j] = coeff[j] + k * coeff[i - j];
        next[i] = k;
        for (int j = 0; j <= kOrder; ++j) coeff[j] = next[j];
        error *= (1 - k * k);
        if (error <= 0) break;
    }
    for (int j = 1; j <= kOrder; ++j) a[static_cast<size_t>(j)] = static_cast<float>(coeff[j]);
    return a;
}

// P(z) = A(z) + z^-11 A(1/z) and Q(z) = A(z) - z^-11 A(1/z) without their
// trivial roots, evaluated on the unit circle as sums of cosines.
struct Halves {
    double p[kHalf + 1], q[kHalf + 1];
    explicit Halves(const Lpc& a) {
        double pp[kOrder + 2], qq[kOrder + 2];
        for (int i = 0; i <= kOrder + 1; ++i) {
            double ai = i <= kOrder ? a[static_cast<size_t>(i)] : 0.0;
            double ar = (kOrder + 1 - i) <= kOrder ? a[static_cast<size_t>(kOrder + 1 - i)] : 0.0;
            pp[i] = ai + ar;
            qq[i] = ai - ar;
        }
        // Divide by (1 + z^-1) and (1 - z^-1).
        double dp[kOrder + 1], dq[kOrder + 1];
        dp[0] = pp[0];
        dq[0] = qq[0];
        for (int i = 1; i <= kOrder; ++i) {
            dp[i] = pp[i] - dp[i - 1];
            dq[i] = qq[i] + dq[i - 1];
        }
        // Symmetric polynomials of degree 10: value at w is e^{-j5w} * (dp[5] + 2 sum dp[5-k] cos kw).
        for (int k = 0; k <= kHalf; ++k) {
            p[k] = k == 0 ? dp[kHalf] : 2 * dp[kHalf - k];
            q[k] = k == 0 ? dq[kHalf] : 2 * dq[kHalf - k];
        }
    }
    // sum c[k] cos(k w) at x = cos(w), with cos(k w) as Chebyshev polynomials of x.
    static double At(const double* c, double x) {
        double previous = 1, current = x, sum = c[0] + c[1] * x;
        for (int k = 2; k <= kHalf; ++k) {
            double next = 2 * x * current - previous;
            previous = current;
            current = next;
            sum += c[k] * current;
        }
        return sum;
    }
};
}  // namespace

Lpc AnalyseLpc(const float* samples, const float* window) {
    double x[240], r[kOrder + 1];
    for (int n = 0; n < 240; ++n) x[n] = static_cast<double>(samples[n]) * window[n];
    for (int lag = 0; lag <= kOrder; ++lag) {
        double sum = 0;
        for (int n = 0; n + lag < 240; ++n) sum += x[n] * x[n + lag];
        r[lag] = sum * kLpcLagWindow[lag];
    }
    return Widen(Levinson(r), kSynthesisChirp);
}

Lsf LpcToLsf(const Lpc& a) {
    Halves h(a);
    Lsf lsf{};
    constexpr int kGrid = 512;  // steps of about 8 Hz, well under any spacing of neighbouring roots
    static const auto grid = [] {
        std::array<double, kGrid + 1> x{};
        for (int g = 0; g <= kGrid; ++g) x[static_cast<size_t>(g)] = std::cos(M_PI * g / kGrid);
        return x;
    }();
    int found = 0;
    // Roots alternate between the two halves, P first. The search runs on
    // x = cos(w), falling from 1 to -1; each root is refined by bisection in x.
    const double* current = h.p;
    double previousX = 1, previousValue = Halves::At(current, 1);
    for (int g = 1; g <= kGrid && found < kOrder; ++g) {
        double x = grid[static_cast<size_t>(g)];
        double value = Halves::At(current, x);
        if ((value <= 0) != (previousValue <= 0)) {
            double low = previousX, high = x, lowValue = previousValue;
            for (int it = 0; it < 24; ++it) {
                double mid = 0.5 * (low + high), midValue = Halves::At(current, mid);
                if ((midValue <= 0) == (lowValue <= 0)) low = mid, lowValue = midValue;
                else high = mid;
            }
            double root = 0.5 * (low + high);
            lsf[static_cast<size_t>(found++)] = static_cast<float>(std::acos(root));
            current = current == h.p ? h.q : h.p;
            previousX = root;
            previousValue = Halves::At(current, root);
            continue;
        }
        previousX = x;
        previousValue = value;
    }
    // A filter too close to instability to show ten roots keeps the mean's spacing.
    if (found < kOrder)
        for (int i = 0; i < kOrder; ++i) lsf[static_cast<size_t>(i)] = kLsfMean[i];
    return lsf;
}

Lsf QuantiseLsf(const Lsf& lsf, int* splitIndex) {
    Lsf out{};
    int at = 0, codebook = 0;
    for (int split = 0; split < 3; ++split) {
        int dim = kLsfSplitDims[split], best = 0;
        double bestError = 1e30;
        for (int e = 0; e < kLsfSplitSizes[split]; ++e) {
            double error = 0;
            for (int j = 0; j < dim; ++j) {
                double d = lsf[static_cast<size_t>(at + j)] - kLsfCodebook[codebook + e * dim + j];
                error += d * d;
            }
            if (error < bestError) bestError = error, best = e;
        }
        splitIndex[split] = best;
        for (int j = 0; j < dim; ++j) out[static_cast<size_t>(at + j)] = kLsfCodebook[codebook + best * dim + j];
        at += dim;
        codebook += kLsfSplitSizes[split] * dim;
    }
    return out;
}
}  // namespace ilbc
