// ICE between two engines on loopback (host candidates on 127.0.0.1, the
// accounts' address): the offer and the answer carry credentials and
// candidates, the checks select a pair, audio crosses it both ways; a peer
// that answers without ICE still gets plain RTP at the default address.

#include <gtest/gtest.h>

#include <algorithm>

#include "calls/TwoPhones.h"
#include "support/StunServer.h"

namespace {
long Loud(const std::vector<short>& heard) {
    return std::count_if(heard.begin(), heard.end(), [](short v) { return v > 1000 || v < -1000; });
}

std::string Tone() {
    std::string tone = TempPath("ice-tone.wav");
    EXPECT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 10 sine 1000 vol 0.5").c_str()), 0);
    return tone;
}
}  // namespace

TEST(IceCall, TwoEnginesCheckAPairAndTalkOverIt) {
    TwoPhones phones;
    ASSERT_EQ(phones.a.SetIce("a", 1), 1);
    ASSERT_EQ(phones.b.SetIce("b", 1), 1);
    ASSERT_TRUE(phones.Connect());
    std::string tone = Tone();
    ASSERT_EQ(phones.b.PlayWaveOpen(0, tone.c_str()), 1);
    ASSERT_EQ(phones.b.PlayWaveStart(0, 0), 1);
    EXPECT_GT(Loud(PlayAndListen(phones.a, 0, tone)), 1000) << "A hears B over the selected pair";
    EXPECT_GT(Loud(PlayAndListen(phones.b, 0, tone)), 1000) << "B hears A";
    std::string stats = phones.a.GetCallStatistics(0);
    EXPECT_NE(stats.find("ice=host/host"), std::string::npos) << stats;
    std::remove(tone.c_str());
}

// One side without ICE: the ICE side offers (or answers an offer without
// ICE, which it then does not use); audio flows as plain RTP.
TEST(IceCall, APeerWithoutIceGetsPlainRtp) {
    for (bool iceCalls : {true, false}) {
        SCOPED_TRACE(iceCalls ? "the ICE side calls" : "the ICE side answers");
        TwoPhones phones;
        ASSERT_EQ((iceCalls ? phones.a.SetIce("a", 1) : phones.b.SetIce("b", 1)), 1);
        ASSERT_TRUE(phones.Connect());
        std::string tone = Tone();
        ASSERT_EQ(phones.b.PlayWaveOpen(0, tone.c_str()), 1);
        ASSERT_EQ(phones.b.PlayWaveStart(0, 0), 1);
        EXPECT_GT(Loud(PlayAndListen(phones.a, 0, tone)), 1000);
        EXPECT_GT(Loud(PlayAndListen(phones.b, 0, tone)), 1000);
        EXPECT_EQ(std::string(phones.a.GetCallStatistics(0)).find("ice="), std::string::npos);
        std::remove(tone.c_str());
    }
}

// With a STUN server too, the line asks it first (RFC 8489, its own socket):
// the mapped address is offered as a server-reflexive candidate and is the
// default address of the description.
TEST(IceCall, TheStunMappingIsOfferedAsTheServerReflexiveCandidate) {
    ScriptedStunServer stun("127.0.0.9");
    TwoPhones phones;
    std::string server = "127.0.0.1:" + std::to_string(stun.Port());
    ASSERT_EQ(phones.a.SetIce("a", 1), 1);
    ASSERT_EQ(phones.a.SetStunServer("a", server.c_str()), 1);
    ASSERT_EQ(phones.b.SetIce("b", 1), 1);
    ASSERT_TRUE(phones.Connect());
    EXPECT_EQ(stun.Requests(), 1);
    bool named = false;
    for (const std::string& line : phones.logB)
        named = named || (line.rfind("OnConnectedCall(", 0) == 0 && line.find("|127.0.0.9|") != std::string::npos);
    EXPECT_TRUE(named) << "B's default destination is A's mapped address\n" << ::testing::PrintToString(phones.logB);
    std::string tone = Tone();
    ASSERT_EQ(phones.b.PlayWaveOpen(0, tone.c_str()), 1);
    ASSERT_EQ(phones.b.PlayWaveStart(0, 0), 1);
    EXPECT_GT(Loud(PlayAndListen(phones.a, 0, tone)), 1000);
    EXPECT_GT(Loud(PlayAndListen(phones.b, 0, tone)), 1000);
    std::remove(tone.c_str());
}
