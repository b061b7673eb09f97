// The iLBC enhancer on excitation signals made to show its job: it finds the
// pitch, pulls a noisy voiced block towards its pitch-synchronous neighbours,
// keeps every block's energy and never moves a block further than the budget
// (5 % of its energy) allows, whatever the signal.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "media/ilbc/IlbcEnhancer.h"

namespace {
constexpr int kStart = 440;  // the first block a 20 ms frame enhances

// Pulses every `period` samples (fractional periods allowed), each a short decaying ring.
std::vector<float> PulseTrain(double period, float amplitude = 1000) {
    // The train fills the whole history, so a block at kStart has pulses both before and after it
    // to be compared with.
    std::vector<float> x(ilbc::Enhancer::kHistory, 0.0f);
    for (double at = 3; at < x.size(); at += period)
        for (int k = 0; k < 12; ++k) {
            // Rounding the running position, not the period, keeps a fractional period right on
            // average: 57.25 puts pulses at 3, 60, 118, 175 and 232, with gaps of 57, 58, 57 and
            // 57.
            auto i = static_cast<size_t>(std::lround(at)) + static_cast<size_t>(k);
            if (i < x.size()) x[i] += amplitude * static_cast<float>(std::exp(-0.35 * k) * std::cos(1.3 * k));
        }
    return x;
}

// Works on its own copy, so the caller keeps the clean signal to measure against. A zero vector as
// input gives pure noise, and a fixed seed gives the same noise on each run.
std::vector<float> WithNoise(std::vector<float> x, float rms, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, rms);
    for (float& v : x) v += noise(rng);
    return x;
}

double Energy(const float* a, int n) {
    double e = 0;
    for (int i = 0; i < n; ++i) e += static_cast<double>(a[i]) * a[i];
    return e;
}

// Squared distance, in the same unit as Energy, so the two can be compared directly as a share of
// the block's energy.
double Distance(const float* a, const float* b, int n) {
    double e = 0;
    for (int i = 0; i < n; ++i) e += static_cast<double>(a[i] - b[i]) * (a[i] - b[i]);
    return e;
}
}  // namespace

TEST(IlbcEnhancer, EstimatesThePitchPeriodOrAMultiple) {
    for (int period : {23, 40, 77, 110}) {
        SCOPED_TRACE(period);
        std::vector<float> x = WithNoise(PulseTrain(period), 20, static_cast<unsigned>(period));
        ilbc::Pitch pitch = ilbc::EstimatePitch(x.data(), kStart);
        // A periodic signal matches itself equally well at two or three periods, so for a period
        // of 23 a lag of 46 is as good an answer as 23.
        EXPECT_EQ(pitch.lag % period, 0) << pitch.lag;
        EXPECT_GT(pitch.correlation, 0.9);
        std::vector<float> noise = WithNoise(std::vector<float>(x.size(), 0.0f), 1000, static_cast<unsigned>(period));
        EXPECT_LT(ilbc::EstimatePitch(noise.data(), kStart).correlation, 0.5) << "noise has no pitch";
    }
}

TEST(IlbcEnhancer, KeepsEnergyAndBudgetOnAnySignal) {
    struct Case {
        const char* name;
        std::vector<float> history;
    };
    std::mt19937 rng(3);
    std::vector<float> reversing = PulseTrain(50);
    // Samples 50 to 99, 150 to 199 and so on change sign. Each pulse lies wholly inside its
    // stretch of 50, so neighbours one period away oppose the block and those two periods away
    // agree with it.
    for (size_t i = 0; i < reversing.size(); ++i)
        if ((i / 50) % 2) reversing[i] = -reversing[i];  // every period the opposite sign of the last
    const Case cases[] = {
        {"noisy pulses", WithNoise(PulseTrain(57.25), 300, 1)},
        {"white noise", WithNoise(std::vector<float>(ilbc::Enhancer::kHistory, 0.0f), 500, 2)},
        {"alternating pulses", reversing},
        {"silence", std::vector<float>(ilbc::Enhancer::kHistory, 0.0f)},
        {"a lone block", [] {
             // Only the block itself is non-zero, with values from -3 to 3, so there is nothing
             // around it to blend in.
             std::vector<float> x(ilbc::Enhancer::kHistory, 0.0f);
             for (int i = kStart; i < kStart + 80; ++i) x[static_cast<size_t>(i)] = static_cast<float>(i % 7) - 3;
             return x;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float* block = c.history.data() + kStart;
        float out[80];
        // The estimated lag is used even for noise and silence, where it means nothing: the limits
        // below must hold for a poor lag too.
        ilbc::EnhanceBlock(c.history.data(), kStart, ilbc::EstimatePitch(c.history.data(), kStart).lag, out);
        for (float v : out) ASSERT_TRUE(std::isfinite(v));
        double energy = Energy(block, 80);
        // The relative part allows for float rounding; the absolute part is what silence is judged
        // by, since its energy is 0.
        EXPECT_NEAR(Energy(out, 80), energy, 1e-3 * energy + 1e-6);
        // A block of energy 1000 may move by a squared distance of 50, plus a thousandth of that
        // for rounding.
        EXPECT_LE(Distance(out, block, 80), 0.05 * energy * 1.001 + 1e-6);
    }
}

TEST(IlbcEnhancer, PullsANoisyVoicedBlockTowardsTheCleanOne) {
    // The two fractional periods put the neighbouring pulses between whole samples, so a match by
    // whole samples alone is not exact.
    for (double period : {31.0, 57.25, 96.5}) {
        SCOPED_TRACE(period);
        std::vector<float> clean = PulseTrain(period);
        std::vector<float> noisy = WithNoise(clean, 150, static_cast<unsigned>(period));
        double before = 0, after = 0;
        for (int start : {kStart, kStart + 80}) {
            // The result goes to a separate buffer, so the second block is still enhanced from the
            // raw noisy history and not from the first block's output.
            float out[80];
            ilbc::EnhanceBlock(noisy.data(), start, ilbc::EstimatePitch(noisy.data(), start).lag, out);
            before += Distance(noisy.data() + start, clean.data() + start, 80);
            after += Distance(out, clean.data() + start, 80);
        }
        // The factor 0.8 asks for at least about 1 dB less noise, summed over both blocks so that
        // one unlucky block does not decide.
        EXPECT_LT(after, 0.8 * before) << "noise left: " << 10 * std::log10(after / before) << " dB";
    }
}

TEST(IlbcEnhancer, OutputLagsTheInputByItsLookahead) {
    // Any block stays within 5 % of itself, so the output matches the input
    // best at exactly the enhancer's delay.
    for (bool thirty : {false, true}) {
        SCOPED_TRACE(thirty ? "30 ms" : "20 ms");
        ilbc::Enhancer enhancer(thirty);
        const int frame = thirty ? 240 : 160, frames = 8;
        EXPECT_EQ(enhancer.Delay(), thirty ? 80 : 40);
        // White noise resembles itself only at zero shift, so one lag stands out. A pulse train
        // would also match one period away from the true delay.
        std::vector<float> in = WithNoise(std::vector<float>(static_cast<size_t>(frame * frames), 0.0f), 1000, 9);
        std::vector<float> out(in.size());
        for (int f = 0; f < frames; ++f) enhancer.Process(in.data() + f * frame, out.data() + f * frame);
        int bestLag = -1;
        double best = 0;
        for (int lag = 0; lag <= 120; ++lag) {
            double c = 0, e = 0;
            // Starting two frames in leaves out the start-up output and keeps the index valid: the
            // smallest is 320 - 120 = 200.
            for (size_t i = 2u * static_cast<size_t>(frame); i < out.size(); ++i) {
                c += static_cast<double>(out[i]) * in[i - static_cast<size_t>(lag)];
                e += static_cast<double>(in[i - static_cast<size_t>(lag)]) * in[i - static_cast<size_t>(lag)];
            }
            // The ratio is the gain that best maps the shifted input onto the output; it is close
            // to 1 when the output is the input delayed by this lag.
            if (c / e > best) best = c / e, bestLag = lag;
        }
        EXPECT_EQ(bestLag, enhancer.Delay());
        EXPECT_GT(best, 0.9);
    }
}
