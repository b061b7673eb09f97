// Voice activity on a line: silence stops transmission within 40 ms, speech
// restarts it within 40 ms and keeps it on for 3 s; the sequence stays
// contiguous across the silence, the timestamp shows the time that passed and
// the first packet of the talk spurt is marked (RFC 3551 4.1).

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
    EXPECT_EQ(static_cast<uint16_t>(Sequence(speech.front()) - Sequence(first.back())), 1)
        << "no sequence numbers for packets not sent";
    EXPECT_GE(Timestamp(speech.front()) - Timestamp(first.back()), 100u * 80u) << "the silence's time";
    EXPECT_EQ(Timestamp(speech.front()) % 160u, Timestamp(first.back()) % 160u);
    EXPECT_NE(speech.front()[1] & 0x80, 0) << "a talk spurt starts marked";
    EXPECT_EQ(speech[1][1] & 0x80, 0);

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
