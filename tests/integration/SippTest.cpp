// The engine, driven only through its public interface, against sipp playing
// registrars and callers on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "api/RecordingPhone.h"
#include "calls/TwoPhones.h"
#include "integration/RtpPcap.h"
#include "integration/Sipp.h"
#include "support/LoopbackSocket.h"

namespace {
// Gives each test a phone of its own, whose callbacks collect as text lines in phone.log. The log
// keeps growing until a test clears it, so a test that repeats its steps must clear it between
// passes.
class SippTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so a machine without sipp reports
        // skipped tests, not failed ones.
        if (access("/usr/bin/sipp", X_OK) != 0) GTEST_SKIP() << "sipp (sip-tester) is not installed; scripts/setup installs it";
        ASSERT_EQ(phone.Initialize(), 1);
    }
    // Processes events until the callback line appears (or the deadline).
    bool WaitForEvent(const std::string& prefix, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        // Searches the whole log from its start, so an event that came during an earlier wait is
        // found at once. It tells that a line exists, not in which order lines came.
        auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // Matching at position 0 lets a test leave the last fields open, as in
            // "OnConnectedCall(office|0|", and keeps "OnHoldCall" from matching an "OnUnHoldCall"
            // line.
            for (const std::string& line : phone.log)
                if (line.rfind(prefix, 0) == 0) return true;
            // The deadline is checked after the scan, so events from the last ProcessEvents are
            // still looked at. Even a 10 ms deadline, used to check that something did not happen,
            // normally gives one round of processing.
            if (std::chrono::steady_clock::now() >= end) return false;
            phone.ProcessEvents(50);
        }
    }
    // Transport is 0 for UDP and 1 for TCP. Tests in which sipp calls the engine pass a listen
    // port they picked, since sipp needs it as its target; the others pass 0. The proxy port is
    // the one a sipp listens on.
    bool AddAccount(int transport, int listenPort, int proxyPort) {
        return phone.AddAccountSIP("office", transport, "127.0.0.1", static_cast<unsigned>(listenPort), "Front Desk",
                                   "100", "100", "secret", "example.com", "127.0.0.1",
                                   static_cast<unsigned>(proxyPort)) == 1;
    }

    RecordingPhone phone;
};
}  // namespace

TEST_F(SippTest, RegisterWithDigestOverUdpAndTcp) {
    // One scenario run covers both the registration and its removal, so the exit status is read
    // only after the second event.
    for (int transport : {0, 1}) {
        SCOPED_TRACE(transport == 0 ? "UDP" : "TCP");
        int registrarPort = FreeUdpTcpPort();
        // The registrar must be started before the phone registers; the constructor's short sleep
        // gives it time to bind the port.
        Sipp registrar("register-digest.xml", registrarPort, transport == 1);
        ASSERT_TRUE(registrar.Started());
        ASSERT_TRUE(AddAccount(transport, 0, registrarPort));
        ASSERT_EQ(phone.RegisterAccountSIP("office", 3600), 1);
        ASSERT_TRUE(WaitForEvent("OnSuccessToRegister(office)")) << ::testing::PrintToString(phone.log);
        ASSERT_EQ(phone.UnRegisterAccountSIP("office"), 1);
        ASSERT_TRUE(WaitForEvent("OnSuccessToUnRegister(office)")) << ::testing::PrintToString(phone.log);
        EXPECT_EQ(registrar.Wait(), 0) << "the registrar accepted the digest and saw the unregistration";
        // The next pass adds an account of the same name. Without the clear, the UDP pass's
        // success lines would satisfy the TCP pass's waits at once.
        phone.RemoveAccountSIP("office");
        phone.log.clear();
    }
}

TEST_F(SippTest, ForbiddenRegistrationIsReported) {
    int registrarPort = FreeUdpTcpPort();
    Sipp registrar("register-forbidden.xml", registrarPort, false);
    ASSERT_TRUE(AddAccount(0, 0, registrarPort));
    ASSERT_EQ(phone.RegisterAccountSIP("office", -1), 1);
    // The text runs to the closing parenthesis, so the status code and the reason phrase must both
    // match.
    ASSERT_TRUE(WaitForEvent("OnFailToRegister(office|403|Forbidden)")) << ::testing::PrintToString(phone.log);
    EXPECT_EQ(registrar.Wait(), 0);
}

TEST_F(SippTest, VoiceMailSummaryFromTheRegistrar) {
    int registrarPort = FreeUdpTcpPort();
    Sipp registrar("register-then-mwi.xml", registrarPort, false);
    ASSERT_TRUE(AddAccount(0, 0, registrarPort));
    ASSERT_EQ(phone.RegisterAccountSIP("office", 600), 1);
    // The registrar sends the summary unasked after the registration; the test makes no call to
    // request it.
    ASSERT_TRUE(WaitForEvent("OnVoiceMailMsg(office|1|2|8|0|1|sip:*97@example.com)"))
        << ::testing::PrintToString(phone.log);
    EXPECT_EQ(registrar.Wait(), 0) << "the NOTIFY was answered 200";
}

TEST_F(SippTest, StatelessAnswersAndRefusedCalls) {
    int enginePort = FreeUdpTcpPort();
    int callerPort = FreeUdpTcpPort();
    ASSERT_TRUE(AddAccount(0, enginePort, callerPort));
    std::string target = "127.0.0.1:" + std::to_string(enginePort);
    {
        // Wait only polls the sipp process and does not call ProcessEvents, so the engine has to
        // answer these requests without the test handling events.
        Sipp caller("stateless-requests.xml", callerPort, false, target);
        EXPECT_EQ(caller.Wait(), 0) << "OPTIONS 200, BYE 481, CANCEL 481, INFO 405, REGISTER 200";
    }
    ASSERT_EQ(phone.DonotDisturb(1), 1);
    {
        // Each caller lives in a block of its own: its process is gone before the next one binds
        // the same callerPort.
        Sipp caller("invite-480.xml", callerPort, false, target);
        EXPECT_EQ(caller.Wait(), 0);
    }
    // Do-not-disturb is switched off first, so that the next INVITE is decided by forwarding alone
    // and gets 302, not 480.
    ASSERT_EQ(phone.DonotDisturb(0), 1);
    ASSERT_EQ(phone.ForwardCall(1, "sip:voicemail@example.com"), 1);
    {
        Sipp caller("invite-302.xml", callerPort, false, target);
        EXPECT_EQ(caller.Wait(), 0) << "302 with the forward target as Contact";
    }
}

// ---- calls --------------------------------------------------------------------

namespace {
// The engine calls a scripted server that is also its account's proxy.
class SippCallTest : public SippTest {
protected:
    // Starts the scenario and dials it.
    std::unique_ptr<Sipp> DialScenario(const char* scenario) {
        // The checks in here are EXPECT, not ASSERT, because a fatal assertion can only be used in
        // a function that returns void. A failed step therefore shows up again in the caller's
        // first wait.
        int port = FreeUdpTcpPort();
        // The caller must keep the returned pointer until the end of the test: destroying it kills
        // a sipp that has not been waited for.
        auto uas = std::make_unique<Sipp>(scenario, port, false);
        EXPECT_TRUE(uas->Started());
        EXPECT_TRUE(AddAccount(0, 0, port));
        EXPECT_EQ(phone.DialCall("office", -1, "", "", "bob", -2, -2), 1);
        return uas;
    }
};
}  // namespace

TEST_F(SippCallTest, ReliableRingingIsAcknowledgedThenTheCallConnects) {
    auto uas = DialScenario("uas-100rel.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|127.0.0.1|")) << ::testing::PrintToString(phone.log);
    // The ringing comes before the connection, but the log still holds its line, so it can be
    // checked afterwards.
    EXPECT_TRUE(WaitForEvent("OnDialingCall(office|0|180|Ringing)"));
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0) << "PRACK with RAck 1 1 INVITE, ACK, BYE";
}

// Session timers in real time at the lowest intervals (sipp checks each
// header): 422 raises our interval to the server's Min-SE of 100 s, and as
// refresher we send the UPDATE at half of it.
TEST_F(SippCallTest, SessionTimerInRealTime) {
    ASSERT_EQ(phone.SetSessionTimer(90), 1);
    int port = FreeUdpTcpPort();
    // The extra options go after the class's own "-timeout 20s". The refresh is due about 50 s
    // into the call, half of the 100 s interval, so sipp has to run longer than usual.
    Sipp uas("uas-session-timer.xml", port, false, "", 1, {"-timeout", "90s"});
    ASSERT_TRUE(AddAccount(0, 0, port));
    ASSERT_EQ(phone.DialCall("office", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    // The default deadline of 25 s would end this wait before the UPDATE at about 50 s.
    EXPECT_EQ(uas.Wait(std::chrono::seconds(80)), 0) << "422, the second INVITE, the UPDATE";
    EXPECT_TRUE(WaitForEvent("OnHungupCall(office|0)")) << "the server's BYE";
}

// A phone that sends comfort noise (RFC 3389; sipp plays it from a pcap):
// our offer carries CN, and after the peer's speech the engine plays (and
// records) noise of the signalled -45 dBov in its silence, not nothing.
TEST_F(SippCallTest, ComfortNoiseFromThePeerIsPlayed) {
    std::vector<PcapRtp> packets;
    // The lambda below advances the sequence number itself, one per packet, while the loops
    // advance the timestamp, as its step depends on the kind of packet.
    uint16_t sequence = 1;
    uint32_t timestamp = 160;
    auto rtp = [&](int payloadType, const std::vector<unsigned char>& payload) {
        // A 12-byte RTP header: version 2 with no padding, extension or contributing sources, then
        // the payload type with the marker bit clear, and sequence, timestamp and a fixed source
        // identifier in network byte order. The first packet has sequence bytes 0, 1 and timestamp
        // bytes 0, 0, 0, 160.
        std::vector<unsigned char> p = {0x80, static_cast<unsigned char>(payloadType), static_cast<unsigned char>(sequence >> 8),
                                        static_cast<unsigned char>(sequence), static_cast<unsigned char>(timestamp >> 24),
                                        static_cast<unsigned char>(timestamp >> 16), static_cast<unsigned char>(timestamp >> 8),
                                        static_cast<unsigned char>(timestamp), 0x11, 0x22, 0x33, 0x44};
        for (unsigned char b : payload) p.push_back(b);
        ++sequence;
        return p;
    };
    std::string tone = TempPath("cn-tone.ul");
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -e u-law -t raw " + tone + " synth 1 sine 700 vol 0.25").c_str()), 0);
    std::ifstream in(tone, std::ios::binary);
    std::vector<unsigned char> ulaw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(tone.c_str());
    // The loop below slices 50 pieces of 160 bytes, 8000 in all; a shorter file would make the
    // iterators run past its end.
    ASSERT_GE(ulaw.size(), 8000u);
    // The speech: 20 ms packets of 160 samples, one byte each in u-law. Packet 49, the last, takes
    // bytes 7840 to 7999 and is sent at 0.98 s.
    for (int i = 0; i < 50; ++i, timestamp += 160)
        packets.push_back({i * 0.02, rtp(0, std::vector<unsigned char>(ulaw.begin() + i * 160, ulaw.begin() + (i + 1) * 160))});
    // The silence: six comfort noise packets (payload type 13) at 1.0, 1.5 and so on to 3.5 s.
    // Half a second is 4000 ticks of the 8 kHz clock, and the single byte 45 stands for -45 dBov.
    for (int i = 0; i < 6; ++i, timestamp += 4000) packets.push_back({1.0 + i * 0.5, rtp(13, {45})});
    std::string pcap = TempPath("cn.pcap"), recording = TempPath("cn.wav");
    // The file has to be complete before sipp starts, since the scenario gets only its path.
    WriteRtpPcap(pcap, packets);
    int port = FreeUdpTcpPort();
    Sipp uas("uas-comfort-noise.xml", port, false, "", 1, {"-key", "pcap", pcap});
    ASSERT_TRUE(AddAccount(0, 0, port));
    ASSERT_EQ(phone.DialCall("office", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.StartRecording(0, recording.c_str(), 1, 0), 1);
    // Recording goes on until the peer hangs up, so that the file holds the silence after the
    // speech as well.
    ASSERT_TRUE(WaitForEvent("OnHungupCall(office|0)")) << "the peer's BYE";
    phone.StopRecording(0);
    EXPECT_EQ(uas.Wait(), 0) << "our offer carried CN";
    std::vector<short> heard = ReadWaveSamples(recording);
    // The sum stops at the end of the recording but is still divided by n, so a range must lie
    // fully inside heard to give a true level. The loop condition and the size check below see to
    // that.
    auto rms = [&](size_t from, size_t n) {
        double e = 0;
        for (size_t i = from; i < from + n && i < heard.size(); ++i) e += double(heard[i]) * heard[i];
        return std::sqrt(e / static_cast<double>(n));
    };
    // Ends up as the end of the last loud window of 800 samples. The tone's level is near 5800 (a
    // peak of 8192 divided by the square root of 2) and the noise's near 184, so 2000 separates
    // the two clearly.
    size_t toneEnd = 0;
    for (size_t at = 0; at + 800 <= heard.size(); at += 800)
        if (rms(at, 800) > 2000) toneEnd = at + 800;
    ASSERT_GT(toneEnd, 0u) << "the peer's speech was heard";
    ASSERT_GT(heard.size(), toneEnd + 1600 + 16000) << "the recording covers the silence";
    // The first 1600 samples after the tone are left out, so that the change from speech to noise
    // does not count in the level.
    double noise = rms(toneEnd + 1600, 16000);
    // 32768 * 10^(-2.25) is about 184.
    double expected = 32768 * std::pow(10.0, -45 / 20.0);
    // Compared in decibels: within 3 dB means a level between about 130 and 261. The floor of 1e-3
    // keeps the logarithm finite for pure silence, which then comes out near -105 dB and fails.
    EXPECT_NEAR(20 * std::log10(std::max(noise, 1e-3) / expected), 0.0, 3.0) << "noise at the peer's level: " << noise;
    std::remove(pcap.c_str());
    std::remove(recording.c_str());
}

TEST_F(SippCallTest, BusyAnswerFailsTheCall) {
    auto uas = DialScenario("uas-busy.xml");
    ASSERT_TRUE(WaitForEvent("OnDialCallFailed(office|0|486|Busy Here|)")) << ::testing::PrintToString(phone.log);
    EXPECT_EQ(uas->Wait(), 0) << "the 486 was acknowledged";
    // A failed call still holds its line; only DisconnectCall gives it back, as the next two
    // checks show.
    EXPECT_EQ(phone.IsLineBusy(0), 1);
    EXPECT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(phone.IsLineBusy(0), 0);
}

TEST_F(SippCallTest, ProxyChallengeOnInviteIsAnswered) {
    auto uas = DialScenario("uas-challenge.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0) << "the second INVITE carried a valid digest";
}

TEST_F(SippCallTest, RemoteHoldAndResume) {
    auto uas = DialScenario("uas-remote-hold.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    ASSERT_TRUE(WaitForEvent("OnHoldCall(office|0)")) << ::testing::PrintToString(phone.log);
    ASSERT_TRUE(WaitForEvent("OnUnHoldCall(office|0)")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0);
}

TEST_F(SippCallTest, TransferDeclinedThenCompleted) {
    auto uas = DialScenario("uas-refer.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    // A single transfer request sees both outcomes: the peer first reports 603, then 200. The
    // decline must therefore end neither the call nor the handling of later NOTIFYs.
    ASSERT_EQ(phone.TransferCallBlind(0, "carol"), 1);
    ASSERT_TRUE(WaitForEvent("OnTransferCallAccepted(office|0)")) << ::testing::PrintToString(phone.log);
    ASSERT_TRUE(WaitForEvent("OnTransferCallFailed(office|0|603|Declined)")) << ::testing::PrintToString(phone.log);
    ASSERT_TRUE(WaitForEvent("OnHungupCall(office|0)")) << "a 200 OK sipfrag ends our leg";
    EXPECT_EQ(uas->Wait(), 0) << "NOTIFYs answered, BYE sent";
    // The line is free although the test never called DisconnectCall: the completed transfer
    // released it.
    EXPECT_EQ(phone.IsLineBusy(0), 0);
}

// A PBX (sipp) transfers the engine to 200 at its domain; the target is a
// second sipp, the account's server. The NOTIFYs report 100, 180, 200 (sipp
// checks their order, Event and Subscription-State), the target's INVITE
// carries the PBX's Referred-By, and the engine leaves the PBX's call. A busy
// target is reported as 486 and leaves the PBX's call up.
TEST_F(SippTest, TransferAskedByAPbx) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy target" : "target answers");
        int enginePort = FreeUdpTcpPort(), pbxPort = FreeUdpTcpPort(), targetPort = FreeUdpTcpPort();
        ASSERT_TRUE(AddAccount(0, enginePort, targetPort));
        // The target has to listen before the PBX calls, because the engine dials it by itself
        // once the PBX asks for the transfer. The test only accepts the first call.
        Sipp target(busy ? "transfer-target-busy.xml" : "transfer-target.xml", targetPort, false);
        Sipp pbx(busy ? "pbx-refer-busy.xml" : "pbx-refer.xml", pbxPort, false, "127.0.0.1:" + std::to_string(enginePort));
        ASSERT_TRUE(WaitForEvent("OnIncomingCallStarted(office|")) << ::testing::PrintToString(phone.log);
        ASSERT_EQ(phone.AcceptCall(0, "", -2, -2), 1);
        ASSERT_TRUE(WaitForEvent("OnTransferRequested(office|0|sip:200@example.com|<sip:pbx@127.0.0.1>)"))
            << ::testing::PrintToString(phone.log);
        if (!busy) {
            ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|1|")) << ::testing::PrintToString(phone.log);
            ASSERT_TRUE(WaitForEvent("OnHungupCall(office|0)")) << ::testing::PrintToString(phone.log);
            EXPECT_EQ(pbx.Wait(), 0) << "NOTIFY 100, 180, 200 in order, then our BYE";
            ASSERT_EQ(phone.DisconnectCall(1), 1);
            EXPECT_EQ(target.Wait(), 0) << "the target saw Referred-By and our BYE";
        } else {
            ASSERT_TRUE(WaitForEvent("OnDialCallFailed(office|1|486|")) << ::testing::PrintToString(phone.log);
            EXPECT_EQ(target.Wait(), 0);
            EXPECT_EQ(pbx.Wait(), 0) << "NOTIFY 100 then 486; the PBX's own BYE answered";
            EXPECT_TRUE(WaitForEvent("OnHungupCall(office|0)")) << "the PBX hung up, not us";
        }
        EXPECT_EQ(phone.IsLineBusy(-1), 0);
        phone.RemoveAccountSIP("office");
        // Both passes use the same account name and lines, so old events would otherwise satisfy
        // the second pass.
        phone.log.clear();
    }
}

TEST_F(SippCallTest, CallersThatCancelOrAreRefused) {
    int enginePort = FreeUdpTcpPort();
    int callerPort = FreeUdpTcpPort();
    ASSERT_TRUE(AddAccount(0, enginePort, callerPort));
    std::string target = "127.0.0.1:" + std::to_string(enginePort);
    {
        Sipp caller("uac-cancel.xml", callerPort, false, target);
        EXPECT_EQ(caller.Wait(), 0) << "100, 180, then 487 and 200 for the CANCEL";
    }
    EXPECT_TRUE(WaitForEvent("OnIncomingCallEnded(office|")) << ::testing::PrintToString(phone.log);
    // The cancelled call also rang. Its OnIncomingCallStarted line must go, or the check at the
    // end that no call was announced would find it.
    phone.log.clear();
    // Both scenarios use the same port; the first sipp is gone at the end of its pass, before the
    // second starts.
    for (const char* scenario : {"uac-406.xml", "uac-488.xml"}) {
        Sipp caller(scenario, callerPort, false, target);
        EXPECT_EQ(caller.Wait(), 0) << scenario;
    }
    phone.ProcessEvents(100);
    EXPECT_FALSE(WaitForEvent("OnIncomingCallStarted", std::chrono::milliseconds(200))) << "refused before any event";
}

// ---- dialog rules against scripted peers ---------------------------------------------

TEST_F(SippCallTest, HoldRefusedWith491IsRetried) {
    auto uas = DialScenario("uas-glare.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.HoldLine(0), 1);
    ASSERT_TRUE(WaitForEvent("OnSuccessToHold(office|0)")) << ::testing::PrintToString(phone.log);
    // The 491 must stay hidden from the application: only the final success is reported.
    EXPECT_FALSE(WaitForEvent("OnFailToHold", std::chrono::milliseconds(10)));
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0) << "491, ACK, the retried re-INVITE, BYE";
}

TEST_F(SippCallTest, CrossingByesLeaveTheLineIdleAndSilent) {
    auto uas = DialScenario("uas-crossing-bye.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0) << "the engine answered the crossing BYE";
    // Gives a late failure event the chance to arrive before the log is checked for its absence.
    phone.ProcessEvents(200);
    EXPECT_FALSE(WaitForEvent("OnDialCallFailed", std::chrono::milliseconds(10))) << ::testing::PrintToString(phone.log);
    EXPECT_EQ(phone.IsLineBusy(0), 0);
}

// A re-INVITE can replace the address the peer is reached at, but the route set is fixed when the
// dialog is formed. The BYE must therefore combine the old route with the new target.
TEST_F(SippCallTest, RouteSetSurvivesATargetRefresh) {
    auto uas = DialScenario("uas-record-route.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    phone.ProcessEvents(500);  // the peer's re-INVITE
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0) << "ACK and BYE through the recorded route, to the newest target";
}

TEST_F(SippCallTest, EndlessChallengesEndInAFailure) {
    auto uas = DialScenario("uas-challenge-forever.xml");
    ASSERT_TRUE(WaitForEvent("OnDialCallFailed(office|0|407|")) << ::testing::PrintToString(phone.log);
    EXPECT_EQ(uas->Wait(), 0) << "one answer to the challenge, no third INVITE";
    // As after a busy answer, the failed call is cleared with DisconnectCall.
    ASSERT_EQ(phone.DisconnectCall(0), 1);
}

TEST_F(SippCallTest, AnswerCrossingTheCancelIsEndedWithBye) {
    auto uas = DialScenario("uas-late-answer.xml");
    // Waits for the ringing because a CANCEL may only be sent once a provisional answer has come;
    // hanging up earlier would test another path.
    ASSERT_TRUE(WaitForEvent("OnDialingCall(office|0|180|")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0) << "CANCEL, then ACK and BYE for the 200 that crossed it";
    // For the application the call ended with DisconnectCall, so the crossing 200 must produce
    // neither a connected nor a failed event.
    EXPECT_FALSE(WaitForEvent("OnConnectedCall", std::chrono::milliseconds(10)));
    EXPECT_FALSE(WaitForEvent("OnDialCallFailed", std::chrono::milliseconds(10)));
    EXPECT_EQ(phone.IsLineBusy(0), 0);
}

TEST_F(SippCallTest, SecondForkIsAcknowledgedAndEnded) {
    auto uas = DialScenario("uas-fork.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    phone.ProcessEvents(500);
    EXPECT_EQ(phone.IsLineConnected(0), 1) << "the first fork's call goes on";
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0) << "ACK and BYE to the second fork, BYE to the first at the end";
}

TEST_F(SippCallTest, HoldByDirectionIsAnsweredInKind) {
    auto uas = DialScenario("uas-hold-directions.xml");
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(office|0|")) << ::testing::PrintToString(phone.log);
    // WaitForEvent cannot tell a second hold from the first, since it stops at the first match;
    // this counts the matching lines.
    auto count = [&](const std::string& prefix) {
        int n = 0;
        for (const std::string& line : phone.log) n += line.rfind(prefix, 0) == 0;
        return n;
    };
    // At most 100 rounds of event processing; the condition is evaluated once more at the end, so
    // events of the last round count too.
    auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) phone.ProcessEvents(50);
        return done();
    };
    // Waits for the second resume, which follows the second hold, so that the holds counted next
    // are complete.
    ASSERT_TRUE(until([&] { return count("OnUnHoldCall(office|0)") == 2; })) << ::testing::PrintToString(phone.log);
    EXPECT_EQ(count("OnHoldCall(office|0)"), 2);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_EQ(uas->Wait(), 0) << "recvonly to sendonly, inactive to inactive, sendrecv to sendrecv";
}

namespace {
// The engine answered by the test as soon as the scripted caller rings.
class SippCallerTest : public SippTest {
protected:
    std::unique_ptr<Sipp> Caller(const char* scenario) {
        int enginePort = FreeUdpTcpPort(), callerPort = FreeUdpTcpPort();
        EXPECT_TRUE(AddAccount(0, enginePort, callerPort));
        // The account is added first because this sipp calls as soon as it starts, and the engine
        // must already listen on enginePort.
        auto uac = std::make_unique<Sipp>(scenario, callerPort, false, "127.0.0.1:" + std::to_string(enginePort));
        // Returns once the call is ringing on the engine's side, so a test can go straight on to
        // AcceptCall.
        EXPECT_TRUE(WaitForEvent("OnIncomingCallStarted(office|")) << ::testing::PrintToString(phone.log);
        return uac;
    }
};
}  // namespace

TEST_F(SippCallerTest, HangingUpBeforeTheAckWaitsForIt) {
    auto uac = Caller("uac-late-ack.xml");
    ASSERT_EQ(phone.AcceptCall(0, "", -2, -2), 1);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    // The line is free at once for the application, while the dialog lives on underneath: the
    // called side may not send its BYE before the ACK for its 200 has come.
    EXPECT_EQ(phone.IsLineBusy(0), 0);
    EXPECT_EQ(uac->Wait(), 0) << "the BYE came only after the late ACK";
}

TEST_F(SippCallerTest, OfferOfAudioAndVideoIsMirrored) {
    auto uac = Caller("uac-offer-mirror.xml");
    ASSERT_EQ(phone.AcceptCall(0, "", -2, -2), 1);
    EXPECT_EQ(uac->Wait(), 0) << "video refused in its place, the offer's payload numbers kept";
    // The scripted caller hangs up here; the test itself never disconnects.
    ASSERT_TRUE(WaitForEvent("OnHungupCall(office|0)"));
}

TEST_F(SippTest, RequestsForUnknownDialogsGet481) {
    int enginePort = FreeUdpTcpPort(), callerPort = FreeUdpTcpPort();
    ASSERT_TRUE(AddAccount(0, enginePort, callerPort));
    Sipp caller("unknown-dialogs.xml", callerPort, false, "127.0.0.1:" + std::to_string(enginePort));
    EXPECT_EQ(caller.Wait(), 0) << "BYE, INFO, NOTIFY, REFER, UPDATE, PRACK, INVITE with a To tag: 481; FOO: 501";
    phone.ProcessEvents(100);
    // An INVITE with a To tag belongs to a dialog, so when that is unknown it must be refused and
    // not ring as a new call.
    EXPECT_FALSE(WaitForEvent("OnIncomingCallStarted", std::chrono::milliseconds(10)));
}

// ---- registrars that used to defeat the registration ----------------------------------

TEST_F(SippTest, RegistrarBehaviours) {
    struct Case {
        const char* scenario;
        // The seconds asked for when registering. The 423 case asks for 60, below the registrar's
        // minimum of 1800, so the engine has to raise the value and try again.
        int expiry;
        const char* what;
    } cases[] = {
        {"register-provisional.xml", 600, "two 100s, then the 200 to a resend"},
        {"register-423.xml", 60, "423 with Min-Expires 1800"},
        {"register-sha256.xml", 600, "SHA-256 chosen over MD5"},
        {"register-stale.xml", 600, "a stale nonce answered once more"},
        {"register-contacts.xml", 600, "our own binding's 4 s, among other devices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int registrarPort = FreeUdpTcpPort();
        Sipp registrar(c.scenario, registrarPort, false);
        ASSERT_TRUE(registrar.Started());
        ASSERT_TRUE(AddAccount(0, 0, registrarPort));
        ASSERT_EQ(phone.RegisterAccountSIP("office", c.expiry), 1);
        ASSERT_TRUE(WaitForEvent("OnSuccessToRegister(office)")) << ::testing::PrintToString(phone.log);
        // The scenario may go on after the first success. 8 s leaves room for the case whose
        // binding lasts only 4 s, and a stuck case ends sooner than with the default of 25 s.
        EXPECT_EQ(registrar.Wait(std::chrono::milliseconds(8000)), 0) << c.what;
        // The short prefix covers a failed registration as well as a failed unregistration; what
        // the engine recovers from must not be reported as a failure.
        EXPECT_FALSE(WaitForEvent("OnFailTo", std::chrono::milliseconds(10))) << ::testing::PrintToString(phone.log);
        phone.RemoveAccountSIP("office");
        phone.log.clear();
    }
}
