// Calls between two engines when an account asks a STUN server for its
// audio's public address: the INVITE (or the 200) waits for the answer and
// names the mapped address; hanging up meanwhile sends nothing; a silent
// server delays the call but does not lose it. The scripted server names
// 127.0.0.9, which still reaches the line's socket on this machine.

#include <gtest/gtest.h>

#include "calls/TwoPhones.h"
#include "support/StunServer.h"

namespace {
std::string Server(const ScriptedStunServer& s) { return "127.0.0.1:" + std::to_string(s.Port()); }

bool Names(const std::vector<std::string>& log, const std::string& host) {
    for (const std::string& line : log)
        if (line.rfind("OnConnectedCall(", 0) == 0 && line.find("|" + host + "|") != std::string::npos) return true;
    return false;
}
}  // namespace

TEST(StunCall, TheOfferAndTheAnswerNameTheMappedAddress) {
    ScriptedStunServer stun("127.0.0.9");
    TwoPhones phones;
    ASSERT_EQ(phones.a.SetStunServer("a", Server(stun).c_str()), 1);
    ASSERT_EQ(phones.b.SetStunServer("b", Server(stun).c_str()), 1);
    ASSERT_TRUE(phones.Connect());
    EXPECT_TRUE(Names(phones.logB, "127.0.0.9")) << "B sends to A's mapped address";
    EXPECT_TRUE(Names(phones.logA, "127.0.0.9")) << "and A to B's";
    EXPECT_EQ(stun.Requests(), 2);
    std::string tone = TempPath("stun-tone.wav");
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 10 sine 1000 vol 0.5").c_str()), 0);
    auto loud = [](const std::vector<short>& heard) {
        return std::count_if(heard.begin(), heard.end(), [](short v) { return v > 1000 || v < -1000; });
    };
    ASSERT_EQ(phones.b.PlayWaveOpen(0, tone.c_str()), 1);
    ASSERT_EQ(phones.b.PlayWaveStart(0, 0), 1);
    EXPECT_GT(loud(PlayAndListen(phones.a, 0, tone)), 1000) << "A hears B through the mapped addresses";
    EXPECT_GT(loud(PlayAndListen(phones.b, 0, tone)), 1000) << "B hears A";
    std::remove(tone.c_str());
}

TEST(StunCall, HangingUpWhileTheServerIsAskedSendsNothing) {
    ScriptedStunServer stun("127.0.0.9");
    stun.SetSilent(true);
    TwoPhones phones;
    ASSERT_EQ(phones.a.SetStunServer("a", Server(stun).c_str()), 1);
    ASSERT_EQ(phones.a.DialCall("a", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(phones.Until([&] { return stun.Requests() >= 1; }));
    EXPECT_EQ(phones.a.DisconnectCall(0), 1);
    phones.Wait(4000);  // past the probe's end: a forgotten probe would send its INVITE now
    EXPECT_FALSE(TwoPhones::Has(phones.logB, "OnIncomingCallStarted")) << "no INVITE went out";
    // The line is free for the next call, which goes out once the server gives up.
    ASSERT_EQ(phones.a.SetStunServer("a", ""), 1);
    ASSERT_TRUE(phones.Connect());
    EXPECT_TRUE(Names(phones.logB, "127.0.0.1"));
}

// A silent server: after its last wait (3.5 s) the INVITE goes out with the
// local address. The callee's server is silent too while the caller gives up.
TEST(StunCall, ASilentServerDelaysTheCallButDoesNotLoseIt) {
    ScriptedStunServer stun("127.0.0.9");
    stun.SetSilent(true);
    TwoPhones phones;
    ASSERT_EQ(phones.a.SetStunServer("a", Server(stun).c_str()), 1);
    ASSERT_EQ(phones.a.DialCall("a", -1, "", "", "bob", -2, -2), 1);
    phones.Wait(2500);
    EXPECT_FALSE(TwoPhones::Has(phones.logB, "OnIncomingCallStarted")) << "the INVITE waits for the server";
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallStarted"); }, 3000));
    EXPECT_EQ(stun.Requests(), 3);

    ASSERT_EQ(phones.b.SetStunServer("b", Server(stun).c_str()), 1);
    ASSERT_EQ(phones.b.AcceptCall(-1, "", -2, -2), 1);
    phones.Wait(300);
    EXPECT_EQ(phones.a.DisconnectCall(0), 1) << "the caller gives up before the 200";
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallEnded"); }, 2000));
    phones.Wait(3500);
    EXPECT_FALSE(TwoPhones::Has(phones.logA, "OnConnectedCall")) << "no 200 after the CANCEL";
    EXPECT_FALSE(TwoPhones::Has(phones.logB, "OnConnectedCall"));
}

TEST(StunCall, AServerThatDoesNotResolveIsRefused) {
    TwoPhones phones;
    EXPECT_EQ(phones.a.SetStunServer("a", "no-such-host.invalid"), 0);
    EXPECT_EQ(phones.a.GetKivErrorCode(), 60);
    EXPECT_EQ(phones.a.SetStunServer("a", "127.0.0.1:99999"), 0) << "a port out of range";
    EXPECT_EQ(phones.a.SetStunServer("nobody", "127.0.0.1"), 0);
    EXPECT_EQ(phones.a.GetKivErrorCode(), 48);
    EXPECT_EQ(phones.a.SetStunServer("a", "[::1]:3478"), 1);
    EXPECT_EQ(phones.a.SetStunServer("a", nullptr), 1) << "off";
}
