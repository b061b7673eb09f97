// The voice changer: the pitch shifter's frequency factor and its fixed
// latency, and the media root applying it to the microphone of every line.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "StreamingLine.h"
#include "ToneShare.h"
#include "media/CPitchShift.h"

namespace {
std::vector<float> Shift(float factor, const std::vector<float>& in, int rate = 8000) {
    CPitchShift shifter;
    EXPECT_TRUE(shifter.IsReady());
    std::vector<float> out = in;
    const size_t frame = static_cast<size_t>(rate / 100);
    for (size_t at = 0; at < out.size(); at += frame)  // in 10 ms frames, as the tick does
        shifter.Process(factor, out.data() + at, static_cast<int>(std::min(frame, out.size() - at)),
                        static_cast<float>(rate));
    return out;
}

std::vector<float> Tone(double hz, size_t samples, int rate = 8000) {
    std::vector<float> pcm(samples);
    for (size_t i = 0; i < samples; ++i) pcm[i] = static_cast<float>(0.25 * std::sin(2 * M_PI * hz * i / rate));
    return pcm;
}

std::vector<short> ToShort(const std::vector<float>& pcm, size_t from) {
    std::vector<short> out;
    for (size_t i = from; i < pcm.size(); ++i) out.push_back(static_cast<short>(pcm[i] * 32767));
    return out;
}
}  // namespace

// At either rate the devices tick at; at 16 kHz the result may lie above 4 kHz.
TEST(PitchShift, MovesATonesFrequencyByTheFactor) {
    struct Case {
        int rate;
        float factor;
        double in, out;
    } cases[] = {{8000, 2.0f, 500, 1000}, {8000, 0.4f, 1000, 400}, {8000, 1.5f, 600, 900}, {8000, 2.4f, 1000, 2400},
                 {8000, 1.0f, 700, 700},  {16000, 2.0f, 500, 1000}, {16000, 2.0f, 2500, 5000}, {16000, 0.4f, 1000, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        auto shifted = ToShort(Shift(c.factor, Tone(c.in, static_cast<size_t>(2 * c.rate), c.rate), c.rate),
                               static_cast<size_t>(c.rate / 2));  // past the start-up
        EXPECT_GT(ToneShare(shifted, c.out, 0, c.rate), 0.8) << c.factor << " x " << c.in;
        double rms = Rms(shifted) / 32767;
        // Shifted, a tone's bins spread apart or merge and lose some level; never gain.
        EXPECT_GT(rms / (0.25 / std::sqrt(2.0)), c.factor == 1.0f ? 0.95 : 0.4) << c.factor;
        EXPECT_LT(rms / (0.25 / std::sqrt(2.0)), 1.1) << c.factor;
        if (c.in != c.out) {
            EXPECT_LT(ToneShare(shifted, c.in, 0, c.rate), 0.05) << c.factor << " x " << c.in;
        }
    }
}

TEST(PitchShift, UnitFactorReproducesTheInputOneFrameLate) {
    std::vector<float> noise(16000);
    uint32_t seed = 12345;
    for (float& s : noise) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<int32_t>(seed) >> 16) / 32768.0f * 0.3f;
    }
    auto out = Shift(1.0f, noise);
    for (int i = 0; i < CPitchShift::kLatency; ++i) ASSERT_LT(std::fabs(out[static_cast<size_t>(i)]), 1e-2) << i;
    // Aligned by the delay the output is the input, at the same level.
    auto error = [&](int delay) {
        double err = 0, power = 0;
        for (size_t i = 2000; i < noise.size() - 600; ++i) {
            double d = out[i + static_cast<size_t>(delay)] - noise[i];
            err += d * d;
            power += static_cast<double>(noise[i]) * noise[i];
        }
        return err / power;
    };
    EXPECT_LT(error(CPitchShift::kDelay), 0.01) << "better than 20 dB";
    for (int delay : {CPitchShift::kDelay - 1, CPitchShift::kDelay + 1, CPitchShift::kLatency, 0})
        EXPECT_GT(error(delay), 0.5) << delay;
}

// With the changer on, the µ-law payloads sent for a 1 kHz microphone reach
// the tone's level only after the shifter's delay; off, at once.
TEST(VoiceChanger, AppliesToTheMicrophoneOfLinesAndClampsTheMode) {
    auto leadingSilence = [](StreamingLine& call) {
        call.Ticks(20);
        std::vector<unsigned char> payload;
        for (auto& p : call.Sent()) payload.insert(payload.end(), p.begin() + 12, p.end());
        CAudioCodecLib codecs;
        std::vector<short> pcm(payload.size());
        int bytes = 0;
        EXPECT_TRUE(codecs.Decode(kivaudio::kPcmu, payload.data(), static_cast<int>(payload.size()), pcm.data(), &bytes));
        size_t quiet = 0;
        while (quiet < pcm.size() && std::abs(pcm[quiet]) < 3000) ++quiet;  // half the tone's amplitude
        return quiet;
    };
    {
        StreamingLine call;
        call.owner.Invoke([&] { call.root.Main().VoiceChanger(6); });
        size_t quiet = leadingSilence(call);
        EXPECT_GE(quiet, 490u);
        EXPECT_LE(quiet, 515u);
    }
    {
        StreamingLine call;
        call.owner.Invoke([&] {
            call.root.Main().VoiceChanger(25);
            EXPECT_EQ(call.root.Main().VoiceChangerMode(), 20);
            call.root.Main().VoiceChanger(-7);
            EXPECT_EQ(call.root.Main().VoiceChangerMode(), 0);
            call.root.Main().VoiceChanger(-1);
            EXPECT_EQ(call.root.Main().VoiceChangerMode(), -1);
        });
        EXPECT_LT(leadingSilence(call), 5u) << "off: no latency";
    }
}
