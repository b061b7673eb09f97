// Voice activity on a line: silence stops transmission within 40 ms, speech
// restarts it within 40 ms and keeps it on for 3 s; skipped packets still use
// up sequence numbers.

#include <gtest/gtest.h>

#include "StreamingLine.h"

TEST(VoiceActivity, SilenceStopsSendingSpeechRestartsAndHoldsThreeSeconds) {
    StreamingLine call;
    call.owner.Invoke([&] { call.root.Main().Line(1)->VoiceActivity().Enable(true); });
    call.micOn = false;
    call.Ticks(300);  // the first decision needs a whole 3 s window
    auto first = call.Sent();
    EXPECT_GE(first.size(), 148u);
    call.Ticks(100);
    EXPECT_TRUE(call.Sent().empty()) << "a silent microphone sends nothing";

    call.micOn = true;
    call.Ticks(100);
    auto speech = call.Sent();
    ASSERT_GE(speech.size(), 47u) << "speech restarts sending within 40 ms";
    EXPECT_GE(static_cast<uint16_t>(Sequence(speech.front()) - Sequence(first.back())), 50)
        << "the skipped packets used up their sequence numbers";

    call.micOn = false;
    call.Ticks(150);
    EXPECT_EQ(call.Sent().size(), 75u) << "speech holds the stream open";
    call.Ticks(100);
    call.Sent();
    call.Ticks(60);
    EXPECT_TRUE(call.Sent().empty()) << "then silence stops it again";

    call.owner.Invoke([&] { call.root.Main().Line(1)->VoiceActivity().Enable(false); });
    call.Ticks(20);
    EXPECT_EQ(call.Sent().size(), 10u) << "disabled: everything is sent";
}
