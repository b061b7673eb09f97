// Answering-machine detection: the silence-run analysis on its own, then on a
// line fed with received µ-law packets and driven by line ticks.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/CDetectAMD.h"
#include "media/CKivMainRTP.h"
#include "support/NetTestSupport.h"

namespace {
// Audio described as (milliseconds, voiced) pieces; voiced is a 400 Hz tone.
std::vector<short> Speech(std::initializer_list<std::pair<int, bool>> pieces) {
    std::vector<short> pcm;
    // At 8000 samples per second each millisecond is 8 samples, so {500, true} adds 4000. The sine
    // is computed from the position in the whole buffer, not in the piece, and one 400 Hz period
    // takes 20 samples.
    for (auto [ms, voiced] : pieces)
        for (int i = 0; i < ms * 8; ++i) {
            size_t n = pcm.size();
            pcm.push_back(voiced ? static_cast<short>(8000 * std::sin(2 * M_PI * 400 * static_cast<double>(n) / 8000)) : 0);
        }
    return pcm;
}
}  // namespace

TEST(AmdAnalysis, CountsLongSilenceRuns) {
    // The result is 1 when at least `threshold` silence runs reach minSilenceMs. With the meter's
    // fall of about 500 ms, a 1200 ms pause counts as roughly 700 and passes the 500 limit, while
    // a 900 ms pause counts as roughly 400 and does not.
    struct Case {
        const char* what;
        std::vector<short> pcm;
        int minSilenceMs, threshold, expected;
    } cases[] = {
        {"one word then silence", Speech({{500, true}, {2500, false}}), 500, 1, 1},
        {"speech with short pauses", Speech({{400, true}, {100, false}, {400, true}, {100, false}, {400, true},
                                              {100, false}, {400, true}, {100, false}, {1000, true}}),
         500, 1, 0},
        {"two long pauses, two wanted", Speech({{300, true}, {1200, false}, {300, true}, {1200, false}, {600, true}}),
         500, 2, 1},
        {"two long pauses, three wanted", Speech({{300, true}, {1200, false}, {300, true}, {1200, false}, {600, true}}),
         500, 3, 0},
        {"no pause at all", Speech({{3000, true}}), 500, 1, 0},
        // The meter takes about half a second to fall to silence after speech.
        {"a pause shortened by the meter's fall", Speech({{500, true}, {900, false}, {1600, true}}), 500, 1, 0},
        {"nothing but silence", Speech({{3000, false}}), 500, 1, 1},
        {"a threshold of zero always holds", Speech({{3000, true}}), 500, 0, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDetectAMD::Analyse(c.pcm.data(), c.pcm.size(), c.minSilenceMs, c.threshold), c.expected) << c.what;
}

namespace {
// Keeps each result as a {line, result} pair; the tests below expect 1 for a machine and 0 for a
// person.
struct AmdRecorder : CKivLibRTP {
    void OnDetectedAMD(int line, int result) override { results.push_back({line, result}); }
    std::vector<std::pair<int, int>> results;
};

// A received call: 20 ms µ-law packets of `pcm`, each followed by two line ticks.
struct ReceivedCall {
    ReceivedCall() {
        // All access to the line goes through the owner thread. An ASSERT inside the lambda leaves
        // only the lambda, so a failed setup does not stop the test itself.
        owner.Invoke([&] {
            ASSERT_TRUE(root.Main().InitializeMedia());
            ASSERT_TRUE(root.Main().OpenLineSocket(2, "127.0.0.1", "127.0.0.1", -1));
        });
    }
    ~ReceivedCall() {
        owner.Invoke([&] { root.Main().UnInitializeMedia(); });
    }
    CLine& Line() { return *root.Main().Line(2); }
    void Start() {
        owner.Invoke([&] { Line().StartLineAudio({{{kivaudio::kPcmu, 0}}, "127.0.0.1", 9, true, true, "", ""}); });
    }
    // Ticks (10 ms steps from the first packet) at which results came are kept in resultTicks.
    void Play(const std::vector<short>& pcm) {
        owner.Invoke([&] {
            CAudioCodecLib codecs;
            // Only full packets of 160 samples (20 ms) are sent; a shorter remainder is dropped.
            for (size_t at = 0; at + 160 <= pcm.size(); at += 160, ++sequence) {
                // A plain 12-byte RTP header: 0x80 is version 2 with no extras, and payload type 0
                // is PCMU. Sequence number and timestamp are written high byte first.
                unsigned char packet[12 + 160] = {0x80, 0};
                packet[2] = static_cast<unsigned char>(sequence >> 8), packet[3] = static_cast<unsigned char>(sequence);
                // The timestamp advances by 160 samples per packet and follows the sequence
                // number, which runs on across Play calls, so a second Play continues the same
                // stream.
                uint32_t ts = sequence * 160u;
                packet[4] = static_cast<unsigned char>(ts >> 24), packet[5] = static_cast<unsigned char>(ts >> 16);
                packet[6] = static_cast<unsigned char>(ts >> 8), packet[7] = static_cast<unsigned char>(ts);
                packet[11] = 1;
                int length = 0;
                // The length passed in is in bytes: 160 samples of 2 bytes make 320.
                ASSERT_TRUE(codecs.Encode(kivaudio::kPcmu, pcm.data() + at, 320, packet + 12, &length));
                Line().ReceiveDatagram(packet, 12 + length);
                for (int t = 0; t < 2; ++t, ++tick) {
                    // Comparing the number of results around each tick ties a result to the exact
                    // 10 ms step that produced it.
                    size_t before = root.results.size();
                    Line().LineTick();
                    if (root.results.size() != before) resultTicks.push_back(tick);
                }
            }
        });
    }
    // Declared before root, so it is destroyed after it; the destructor body has already shut the
    // media down on this thread by then.
    OwnerThread owner;
    AmdRecorder root;
    uint16_t sequence = 1;
    int tick = 0;
    std::vector<int> resultTicks;
};
}  // namespace

TEST(AmdOnLine, OneWordThenSilenceIsAMachineAfterTheLengthCountedFromTheFirstVoice) {
    ReceivedCall call;
    call.Start();
    call.owner.Invoke([&] { call.Line().DetectAMD(true, 3000, 500, 1); });
    call.Play(Speech({{400, false}, {500, true}, {3000, false}}));  // leading silence does not count
    ASSERT_EQ(call.root.results, (std::vector<std::pair<int, int>>{{2, 1}}));
    // 400 ms of leading silence fill ticks 0 to 39, so the first voiced packet falls on tick 40.
    // The 300th tick counted from there, 3000 ms of 10 ms steps, is number 339.
    EXPECT_EQ(call.resultTicks.front(), 40 + 300 - 1) << "3 s after the first voiced packet";
    call.owner.Invoke([&] { EXPECT_FALSE(call.Line().AMD().IsRunning()); });

    // Another 3.5 s of the same pattern would be enough for a second result if the detector were
    // still running.
    call.Play(Speech({{500, true}, {3000, false}}));
    EXPECT_EQ(call.root.results.size(), 1u) << "one result per start";
}

TEST(AmdOnLine, ContinuousSpeechIsAPerson) {
    ReceivedCall call;
    call.Start();
    call.owner.Invoke([&] { call.Line().DetectAMD(true, 3000, 500, 1); });
    // The pieces add up to 3250 ms, just past the 3000 ms window, and the 150 ms pauses are far
    // below the 500 ms minimum, so no run counts.
    call.Play(Speech({{600, true}, {150, false}, {600, true}, {150, false}, {600, true}, {150, false}, {1000, true}}));
    EXPECT_EQ(call.root.results, (std::vector<std::pair<int, int>>{{2, 0}}));
}

TEST(AmdOnLine, EnabledBeforeAudioStartsWaitsForItAndResetStopsIt) {
    ReceivedCall call;
    call.owner.Invoke([&] {
        call.Line().DetectAMD(true, 2000, 500, 1);
        EXPECT_TRUE(call.Line().AMD().IsEnabled());
        EXPECT_FALSE(call.Line().AMD().IsRunning()) << "no audio yet";
    });
    call.Start();
    call.owner.Invoke([&] { EXPECT_TRUE(call.Line().AMD().IsRunning()); });
    // Only 200 ms of the 2000 ms window pass here: voice has started, but no result is due before
    // the reset.
    call.Play(Speech({{200, true}}));
    call.owner.Invoke([&] {
        call.Line().ResetLineAudio(false, false);
        EXPECT_FALSE(call.Line().AMD().IsRunning());
        EXPECT_FALSE(call.Line().AMD().VoiceStarted());
    });
    call.Start();  // a new start restarts the enabled detector
    // The window starts afresh: 2200 ms of audio cover the full 2000 ms, so the 200 ms played
    // before the reset are not needed.
    call.Play(Speech({{200, true}, {2000, false}}));
    EXPECT_EQ(call.root.results, (std::vector<std::pair<int, int>>{{2, 1}}));

    call.owner.Invoke([&] { call.Line().DetectAMD(false, 0, 0, 0); });
    // Starting audio again would restart an enabled detector, so the same audio now shows that
    // disabling lasts across a start.
    call.Start();
    call.Play(Speech({{200, true}, {2000, false}}));
    EXPECT_EQ(call.root.results.size(), 1u) << "disabled: no further result";
}
