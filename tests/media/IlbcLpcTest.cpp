// iLBC's decoder-side filters: LSF dequantisation, the separation rule,
// LSF to direct form, bandwidth widening and the per-sub-frame interpolation.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "media/ilbc/IlbcLpc.h"
#include "media/ilbc/IlbcTables.h"

namespace {
// Reflection coefficients by the step-down recursion: the synthesis filter
// 1/A(z) is stable when every one lies inside (-1, 1).
bool Stable(const ilbc::Lpc& lpc) {
    std::vector<double> a(lpc.begin(), lpc.end());
    for (int m = ilbc::kOrder; m >= 1; --m) {
        double k = a[static_cast<size_t>(m)];
        if (std::fabs(k) >= 1.0) return false;
        std::vector<double> next(a.size(), 0.0);
        next[0] = 1.0;
        for (int i = 1; i < m; ++i)
            next[static_cast<size_t>(i)] = (a[static_cast<size_t>(i)] - k * a[static_cast<size_t>(m - i)]) / (1 - k * k);
        a = next;
    }
    return true;
}

// |A(e^jw)| at a normalised frequency; the LSFs are where the symmetric
// and antisymmetric halves vanish, so A is small near a tight LSF pair.
double Magnitude(const ilbc::Lpc& a, double radians) {
    double re = 0, im = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        re += a[i] * std::cos(radians * static_cast<double>(i));
        im -= a[i] * std::sin(radians * static_cast<double>(i));
    }
    return std::hypot(re, im);
}
}  // namespace

TEST(IlbcLpc, DequantisedCodebookVectorsGiveStableFilters) {
    std::mt19937 rng(3);
    int stable = 0, total = 0;
    for (int n = 0; n < 2000; ++n) {
        int index[3] = {static_cast<int>(rng() % 64), static_cast<int>(rng() % 128), static_cast<int>(rng() % 128)};
        ilbc::Lsf lsf = ilbc::DequantiseLsf(index);
        EXPECT_EQ(lsf[0], ilbc::kLsfCodebook[index[0] * 3]);
        EXPECT_EQ(lsf[9], ilbc::kLsfCodebook[64 * 3 + 128 * 3 + index[2] * 4 + 3]);
        ilbc::KeepApart(lsf);
        // Two passes of the rule leave every pair ordered (not always 50 Hz apart).
        for (size_t k = 0; k + 1 < lsf.size(); ++k) ASSERT_LE(lsf[k], lsf[k + 1]) << n;
        stable += Stable(ilbc::LsfToLpc(lsf));
        ++total;
    }
    EXPECT_GE(stable, total * 995 / 1000) << stable << " of " << total << " random index triples";
}

TEST(IlbcLpc, SeparationRule) {
    struct Case {
        float low, high;     // a pair in the middle of an otherwise spread vector
        float newLow, newHigh;
    } cases[] = {
        {1.000f, 1.100f, 1.000f, 1.100f},                       // far enough apart: untouched
        {1.000f, 1.020f, 1.000f - 0.0195f, 1.020f + 0.0195f},  // too close: pushed apart
        // crossed: put just above the lower place, then (second pass) pushed apart
        {1.050f, 1.000f, 1.050f - 0.0195f, 1.050f + 0.0195f + 0.0195f},
    };
    for (const Case& c : cases) {
        ilbc::Lsf lsf = {0.3f, 0.6f, c.low, c.high, 1.5f, 1.8f, 2.1f, 2.4f, 2.7f, 3.0f};
        bool moved = ilbc::KeepApart(lsf);
        EXPECT_NEAR(lsf[2], c.newLow, 1e-6) << c.low << "/" << c.high;
        EXPECT_NEAR(lsf[3], c.newHigh, 1e-6);
        EXPECT_EQ(moved, c.newLow != c.low || c.newHigh != c.high);
    }
    ilbc::Lsf edges = {0.001f, 0.5f, 0.8f, 1.1f, 1.4f, 1.7f, 2.0f, 2.3f, 2.6f, 2.9f};
    EXPECT_TRUE(ilbc::KeepApart(edges));
    EXPECT_FLOAT_EQ(edges[0], 0.01f) << "0 Hz is out of range";
}

TEST(IlbcLpc, DirectFormHasItsDipsAtTheLsfPairs) {
    // A tight pair at 1.0/1.02 rad makes a sharp resonance there: |A| is far
    // smaller at 1.01 rad than between the other, wider pairs.
    ilbc::Lsf lsf = {0.30f, 0.60f, 1.00f, 1.02f, 1.50f, 1.80f, 2.10f, 2.40f, 2.70f, 3.00f};
    ilbc::Lpc a = ilbc::LsfToLpc(lsf);
    EXPECT_FLOAT_EQ(a[0], 1.0f);
    EXPECT_TRUE(Stable(a));
    EXPECT_LT(Magnitude(a, 1.01) * 10, Magnitude(a, 2.25));
    ilbc::Lpc wide = ilbc::Widen(a, 0.9f);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(wide[i], a[i] * std::pow(0.9, i), 1e-5);
    EXPECT_GT(Magnitude(wide, 1.01), Magnitude(a, 1.01)) << "widening flattens the resonance";
}

TEST(IlbcLpc, SubFramesInterpolateFromThePreviousFrame) {
    ilbc::LpcInterpolator interpolator;
    ilbc::Lsf first = {0.3f, 0.6f, 0.9f, 1.2f, 1.5f, 1.8f, 2.1f, 2.4f, 2.7f, 3.0f};
    ilbc::Lsf second = {0.25f, 0.55f, 0.85f, 1.15f, 1.45f, 1.75f, 2.05f, 2.35f, 2.65f, 2.95f};
    ilbc::Lpc syn[6], weight[6];
    interpolator.Interpolate(&first, false, syn, weight);
    // The last of four sub-frames is the frame's own LSF; the first mixes in the mean (no earlier frame).
    ilbc::Lsf mean;
    for (int i = 0; i < 10; ++i) mean[static_cast<size_t>(i)] = ilbc::kLsfMean[i];
    ilbc::Lsf quarter;
    for (size_t i = 0; i < 10; ++i) quarter[i] = 0.75f * mean[i] + 0.25f * first[i];
    for (size_t i = 0; i < 11; ++i) {
        EXPECT_FLOAT_EQ(syn[3][i], ilbc::LsfToLpc(first)[i]);
        EXPECT_FLOAT_EQ(syn[0][i], ilbc::LsfToLpc(quarter)[i]);
        EXPECT_FLOAT_EQ(weight[2][i], ilbc::Widen(syn[2], 0.4222f)[i]);
    }
    // 30 ms: the next frame starts halfway from "first", reaches its first vector at sub-frame 2 and its second at 5 and 6.
    ilbc::Lsf pair[2] = {second, first};
    interpolator.Interpolate(pair, true, syn, weight);
    ilbc::Lsf half;
    for (size_t i = 0; i < 10; ++i) half[i] = 0.5f * first[i] + 0.5f * second[i];
    for (size_t i = 0; i < 11; ++i) {
        EXPECT_FLOAT_EQ(syn[0][i], ilbc::LsfToLpc(half)[i]);
        EXPECT_FLOAT_EQ(syn[1][i], ilbc::LsfToLpc(second)[i]);
        EXPECT_FLOAT_EQ(syn[4][i], ilbc::LsfToLpc(first)[i]);
        EXPECT_FLOAT_EQ(syn[5][i], ilbc::LsfToLpc(first)[i]);
    }
}
