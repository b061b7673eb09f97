/*
 * Exercises the parts of the media code that depend on elapsed ticks or time: the level meter's
 * scaling and decay, the report for a line that hears nothing, and microphone level reports. The
 * meter is fed directly in 80-sample blocks; the other tests drive a whole media root on an
 * OwnerThread through owner.Invoke. Time there is moved by hand, so ten-second periods pass
 * without waiting. Callbacks append to Reporter's vectors, which the test thread reads after
 * Invoke has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <vector>

#include "media/CKivLevelMeter.h"
#include "media/CKivMainRTP.h"
#include "support/NetTestSupport.h"

namespace {
std::vector<short> Tone(double amplitude, int samples = 800) {
    std::vector<short> out(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        out[static_cast<size_t>(i)] = static_cast<short>(amplitude * std::sin(2 * M_PI * 1000 * i / 8000.0));
    return out;
}

// Reads once after each of ten 80-sample blocks and returns the last reading, so the meter has 100
// ms to settle.
int LevelOf(double amplitude) {
    CKivLevelMeter meter;
    std::vector<short> tone = Tone(amplitude);
    int level = 0;
    for (size_t at = 0; at < tone.size(); at += 80) {
        meter.Feed(tone.data() + at, 80);
        level = meter.ReadLevel();
    }
    return level;
}
}  // namespace

TEST(CKivLevelMeter, LevelsGrowWithLoudnessAndFadeWithoutAudio) {
    EXPECT_EQ(LevelOf(0), 0);
    int quiet = LevelOf(300), medium = LevelOf(3000), loud = LevelOf(30000);
    EXPECT_LT(quiet, medium);
    EXPECT_LT(medium, loud);
    EXPECT_EQ(loud, 100);
    CKivLevelMeter meter;
    std::vector<short> tone = Tone(3000);
    meter.Feed(tone.data(), 80);
    EXPECT_GT(meter.ReadLevel(), 0);
    // Starts at 1 so that a final 0 must come from the meter.
    int level = 1;
    for (int i = 0; i < 11; ++i) level = meter.ReadLevel();
    EXPECT_EQ(level, 0) << "more than ten reads without new audio";
}

namespace {
class Reporter : public CKivLibRTP {
public:
    std::vector<int> mic, lost;
    void OnAudioDeviceMicVU(int level) override { mic.push_back(level); }
    void OnAudioSessionLost(int line) override { lost.push_back(line); }
};

// As a base, the clock is built before MediaTimer's members and destroyed after them, so the
// pointer that owner takes outlives the thread.
struct ClockFirst {
    CKivManualClock clock{0};
};

struct MediaTimer : ::testing::Test, ClockFirst {
    OwnerThread owner{&clock};
    Reporter root;
    // One call is one jump: Advance(30000) calls RunDue once, however many periods it spans.
    void Advance(uint64_t ms) {
        owner.Invoke([&] {
            clock.Advance(ms);
            CKivTimerService::Current()->RunDue();
        });
    }
};
}  // namespace

TEST_F(MediaTimer, SessionLostFiresOncePerSilentPeriod) {
    owner.Invoke([&] {
        root.Main().InitializeMedia();
        // A failed ASSERT leaves the lambda, not the test body.
        ASSERT_TRUE(root.Main().OpenLineSocket(3, "127.0.0.1", "127.0.0.1", -1));
        root.Main().OpenLineSocket(4, "127.0.0.1", "127.0.0.1", -1);  // open, never started: not watched
        root.Main().Line(3)->StartLineAudio({{{0, 0}}, "127.0.0.1", 9, true, true, "", ""});
        root.Main().AudioSessionLost(0);  // 10 s
    });
    Advance(10000);
    EXPECT_TRUE(root.lost.empty()) << "the first period only arms the check";
    Advance(10000);
    EXPECT_EQ(root.lost, std::vector<int>{3});
    // A report starts the cycle again: 20 s reported, 30 s stays quiet, 40 s reports the second
    // time.
    Advance(10000);
    EXPECT_EQ(root.lost.size(), 1u);
    Advance(10000);
    EXPECT_EQ(root.lost.size(), 2u);

    // On hold, or with a peer that said it sends nothing, silence is expected.
    owner.Invoke([&] { root.Main().Line(3)->HoldLineMedia(); });
    Advance(30000);
    EXPECT_EQ(root.lost.size(), 2u) << "held";
    owner.Invoke([&] {
        root.Main().Line(3)->UnHoldLineMedia();
        root.Main().Line(3)->StartLineAudio({{{0, 0}}, "127.0.0.1", 9, true, false, "", ""});
    });
    Advance(30000);
    EXPECT_EQ(root.lost.size(), 2u) << "receiving nothing by agreement";
    owner.Invoke([&] { root.Main().UnInitializeMedia(); });
}

TEST_F(MediaTimer, MicrophoneLevelsAreReportedOnChangeOnly) {
    short stereo[160];
    owner.Invoke([&] {
        root.Main().InitializeMedia();
        root.Main().AudioDeviceVU(true, true, false);
        // 8000 samples hold 100 blocks of 80; the loop takes the first 50, so the copy stays in
        // range.
        std::vector<short> tone = Tone(8000, 8000);
        for (int t = 0; t < 50; ++t) {
            CAudioFrame frame;
            std::copy(tone.begin() + t * 80, tone.begin() + t * 80 + 80, frame.begin());
            root.Main().DeviceTick(frame, stereo);
        }
        for (int t = 0; t < 300; ++t) root.Main().DeviceTick(CAudioFrame{}, stereo);  // the energy falls slowly
    });
    ASSERT_FALSE(root.mic.empty());
    for (size_t i = 1; i < root.mic.size(); ++i) EXPECT_NE(root.mic[i], root.mic[i - 1]);
    // The loops make 350 ticks in all, so reporting per tick would far exceed this bound.
    EXPECT_LT(root.mic.size(), 150u) << "one report per change, not per tick";
    EXPECT_EQ(root.mic.back(), 0) << "silence reads as 0";
    owner.Invoke([&] { root.Main().AudioDeviceVU(false, true, false); });
    EXPECT_EQ(root.mic.back(), 0);
    owner.Invoke([&] { root.Main().UnInitializeMedia(); });
}
