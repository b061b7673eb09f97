// The engine against linphone, a real softphone: G.729 calls with audio both
// ways and digits sent by SIP INFO.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <string>

#include "Linphone.h"
#include "api/RecordingPhone.h"
#include "calls/TwoPhones.h"
#include "media/ToneShare.h"

namespace {
// Runs sox to write an 8 kHz mono 16-bit file of 0.2 s beeps at hz, each followed by 0.04 s of
// silence. "repeat 40" adds 40 copies to the first, so the file lasts 41 x 0.24 = 9.84 s. If sox
// fails, the test is marked failed but goes on, and the path is returned all the same.
std::string Burst(int hz, const std::string& name) {
    std::string path = TempPath(name);
    std::string command = "sox -n -r 8000 -c 1 -b 16 " + path + " synth 0.2 sine " + std::to_string(hz) +
                          " vol 0.5 pad 0 0.04 repeat 40";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

// The engine's codec number and the line of linphonec's "codec list" that matches it.
struct LinphoneCodec {
    // Also the index into the names in LinphoneCodecName, so it must stay within 0 to 7.
    int engine;
    // Passed to Linphone as codecIndex: that entry is enabled and the others from 0 to 18 are
    // disabled. The two numberings are unrelated: G.729 is 4 for the engine and 7 here.
    int linphone;
};

// Leaves one and the same codec enabled on both sides, so a call that connects can only have
// agreed on the codec under test.
class LinphoneCall : public ::testing::TestWithParam<LinphoneCodec> {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs.
    void SetUp() override {
        if (access("/usr/bin/linphonecsh", X_OK) != 0) GTEST_SKIP() << "linphone-cli is not installed; scripts/setup installs it";
        ASSERT_EQ(phone.Initialize(), 1);
        phone.DeselectAllAudioCodec();
        ASSERT_EQ(phone.SelectAudioCodec(GetParam().engine), 1);
        peerPort = FreeUdpTcpPort();
        // The final true writes use_info=1 and use_rfc2833=0 to linphone's rc file, so the digits
        // it sends leave as SIP INFO.
        peer = std::make_unique<Linphone>(peerPort, FreeUdpTcpPorts(2), GetParam().linphone, true);  // RTP, RTCP
        ASSERT_TRUE(peer->Started());
        ASSERT_EQ(phone.AddAccountSIP("e", 0, "127.0.0.1", 0, "Alice", "100", "100", "pw", "127.0.0.1", "127.0.0.1",
                                      static_cast<unsigned>(peerPort)),
                  1);
    }
    // Stops linphone before deleting the files it plays and records. After a skipped SetUp peer is
    // still null, and reset() then does nothing.
    void TearDown() override {
        phone.UnInitialize();
        peer.reset();
        for (auto& f : {toneAtPeer, toneAtEngine, peerRecording}) std::remove(f.c_str());
    }
    bool WaitFor(const std::string& prefix, int timeoutMs = 8000) { return phone.WaitFor(prefix, timeoutMs); }
    void Pump(int ms) { phone.Pump(ms); }

    RecordingPhone phone;
    std::unique_ptr<Linphone> peer;
    int peerPort = 0;
    // Each tone is named after the side that plays it, so it is heard at the other one. The two
    // frequencies differ so that a side hearing its own audio cannot pass for hearing the peer. As
    // member initializers, these run sox before SetUp, even for a test that is then skipped.
    std::string toneAtPeer = Burst(600, "lp600.wav"), toneAtEngine = Burst(1000, "lp1000.wav");
    std::string peerRecording = TempPath("lp-rec.wav");
};
}  // namespace

TEST_P(LinphoneCall, AudioBothWaysAndInfoDigits) {
    // Both files are set before dialling because linphone answers by itself, with no later step in
    // which to start them.
    peer->Run("play " + toneAtPeer);
    peer->Run("record " + peerRecording);
    ASSERT_EQ(phone.DialCall("e", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|127.0.0.1|")) << ::testing::PrintToString(phone.log) << peer->Run("call-logs");

    auto heard = PlayAndListen(phone, 0, toneAtEngine);
    ASSERT_GE(heard.size(), 8000u);
    EXPECT_GT(ToneShare(heard, 600, 800), 0.4) << "linphone's file at the engine";
    EXPECT_EQ(phone.GetInboundCodec(0), GetParam().engine);

    // Mode 2 asks for INFO outright. The next digit uses automatic mode 0 only where that also
    // means INFO: G.729 (4) takes 0, while PCMU (0) and PCMA (1) repeat 2. Either way linphone
    // gets two INFOs, which the count below relies on.
    ASSERT_EQ(phone.DigitDTMF(0, "5", 2), 1);
    // Automatic: without telephone-event, INFO on G.729 and GSM, a tone on G.711.
    ASSERT_EQ(phone.DigitDTMF(0, "#", GetParam().engine >= 2 ? 0 : 2), 1);
    // Leaves time for a late refusal to reach the log, as the next check passes when it finds
    // nothing.
    Pump(800);
    EXPECT_FALSE(WaitFor("OnDialCallFailed", 10)) << "linphone accepted both INFOs";
    std::string log = peer->Log();
    size_t digits = 0;
    for (size_t at = log.find("notified [dtmf_received]"); at != std::string::npos;
         at = log.find("notified [dtmf_received]", at + 1))
        ++digits;
    EXPECT_EQ(digits, 2u) << "linphone reported both digits";
    EXPECT_EQ(phone.IsLineConnected(0), 1);

    // And back: linphone's digits by INFO, each reported once.
    peer->Run("7");
    // Sent last, so once "#" is reported the "7" is due as well. The extra 300 ms lets a duplicate
    // show up: a total of two, with both "#" and "7" present, means each came exactly once.
    peer->Run("#");
    EXPECT_TRUE(WaitFor("OnDigitDTMF(e|0|#)", 3000)) << ::testing::PrintToString(phone.log);
    Pump(300);
    EXPECT_EQ(std::count_if(phone.log.begin(), phone.log.end(),
                            [](const std::string& l) { return l.rfind("OnDigitDTMF(e|0|", 0) == 0; }),
              2)
        << ::testing::PrintToString(phone.log);
    EXPECT_NE(std::find(phone.log.begin(), phone.log.end(), "OnDigitDTMF(e|0|7)"), phone.log.end());

    // The call ends before the recording is read, since linphone closes the file only after the
    // BYE.
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    Pump(800);
    auto peerHeard = ReadWaveSamples8k(peerRecording);
    ASSERT_GE(peerHeard.size(), 8000u) << peer->Dir();
    EXPECT_GT(ToneShare(peerHeard, 1000, 800), 0.3) << "the engine's tone at linphone";
}

// linphone calls the engine on a wideband codec: audio both ways.
class LinphoneCallsIn : public LinphoneCall {};

TEST_P(LinphoneCallsIn, AudioBothWays) {
    // Linphone has to dial this account, so its port is chosen here and put in the address;
    // account "e" passes 0 in that place.
    int inPort = FreeUdpTcpPort();
    ASSERT_EQ(phone.AddAccountSIP("in", 0, "127.0.0.1", static_cast<unsigned>(inPort), "Alice", "100", "100", "pw",
                                  "127.0.0.1", "127.0.0.1", static_cast<unsigned>(peerPort)),
              1);
    peer->Run("play " + toneAtPeer);
    peer->Run("record " + peerRecording);
    peer->Run("call sip:100@127.0.0.1:" + std::to_string(inPort));
    ASSERT_TRUE(WaitFor("OnIncomingCallStarted(in|")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(in|0|")) << ::testing::PrintToString(phone.log);
    EXPECT_EQ(phone.GetOutboundCodec(0), GetParam().engine);
    auto heard = PlayAndListen(phone, 0, toneAtEngine);
    ASSERT_GE(heard.size(), 8000u);
    EXPECT_GT(ToneShare(heard, 600, 800), 0.4) << "linphone's file at the engine";
    // Asked only after audio has been heard, unlike the outbound codec, which is checked as soon
    // as the call connects.
    EXPECT_EQ(phone.GetInboundCodec(0), GetParam().engine);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    Pump(800);
    auto peerHeard = ReadWaveSamples8k(peerRecording);
    ASSERT_GE(peerHeard.size(), 8000u) << peer->Dir();
    EXPECT_GT(ToneShare(peerHeard, 1000, 800), 0.3) << "the engine's tone at linphone";
}

// Attended transfer: the engine talks to linphone on line 0 and to a second
// engine on line 1 (through another account), then asks linphone to replace
// the second call. linphone calls the second engine with Replaces naming the
// consultation call (RFC 3891): the second engine answers it at once in that
// call's place on its line, ends the consultation call with BYE, and
// linphone's NOTIFY of success ends the engine's leg to linphone.
class LinphoneTransfer : public LinphoneCall {};

TEST_P(LinphoneTransfer, ConsultativeTransferWithReplaces) {
    RecordingPhone other;
    ASSERT_EQ(other.Initialize(), 1);
    other.DeselectAllAudioCodec();
    ASSERT_EQ(other.SelectAudioCodec(GetParam().engine), 1);
    // The two accounts point at each other: "o" uses otherPort and names secondPort as its peer,
    // and "e2" does the reverse.
    int otherPort = FreeUdpTcpPort(), secondPort = FreeUdpTcpPort();
    ASSERT_EQ(other.AddAccountSIP("o", 0, "127.0.0.1", static_cast<unsigned>(otherPort), "Carol", "300", "300", "pw",
                                  "127.0.0.1", "127.0.0.1", static_cast<unsigned>(secondPort)),
              1);
    ASSERT_EQ(phone.AddAccountSIP("e2", 0, "127.0.0.1", static_cast<unsigned>(secondPort), "Alice", "100", "100", "pw",
                                  "127.0.0.1", "127.0.0.1", static_cast<unsigned>(otherPort)),
              1);
    // The lines are given explicitly, 0 here and 1 below, because TransferCallConsult(0, 1) names
    // them.
    ASSERT_EQ(phone.DialCall("e", 0, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|")) << ::testing::PrintToString(phone.log);
    std::string carol = "sip:carol@127.0.0.1:" + std::to_string(otherPort);
    ASSERT_EQ(phone.DialCall("e2", 1, "", "", carol.c_str(), -2, -2), 1);
    ASSERT_TRUE(other.WaitFor("OnIncomingCallStarted(o|"));
    ASSERT_EQ(other.AcceptCall(-1, "", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(e2|1|")) << ::testing::PrintToString(phone.log);
    ASSERT_TRUE(other.WaitFor("OnConnectedCall(o|0|"));
    // Read while the consultation call is still up; the transfer ends it, and its id is needed
    // later to find the Replaces header in linphone's log.
    std::string consultation = phone.GetCallId(1);
    // The consultation call has already logged OnIncomingCallStarted and OnConnectedCall(o|0|.
    // Without this clear, the wait for linphone's call would match the old entry and the "nothing
    // rang" loop at the end would fail.
    other.log.clear();

    ASSERT_EQ(phone.TransferCallConsult(0, 1), 1);
    ASSERT_TRUE(WaitFor("OnTransferCallAccepted(e|0)")) << ::testing::PrintToString(phone.log) << peer->Log().size();
    ASSERT_TRUE(other.WaitFor("OnCallReplaced(o|0|")) << ::testing::PrintToString(other.log);
    EXPECT_TRUE(other.WaitFor("OnConnectedCall(o|0|")) << "linphone's call took line 0 and was answered"
                                                      << ::testing::PrintToString(other.log);
    bool replaces = false;  // linphone writes its log a little after sending
    // Rereads the log up to 50 times, 20 ms apart, so about a second, and stops at the first
    // match.
    for (int i = 0; i < 50 && !(replaces = peer->Log().find("Replaces: " + consultation) != std::string::npos); ++i)
        Pump(20);
    EXPECT_TRUE(replaces) << "linphone sent Replaces";
    EXPECT_TRUE(WaitFor("OnHungupCall(e2|1)")) << "the replaced consultation call ends with a BYE"
                                               << ::testing::PrintToString(phone.log);
    EXPECT_TRUE(WaitFor("OnHungupCall(e|0)")) << "the NOTIFY of success ends our leg to linphone"
                                              << ::testing::PrintToString(phone.log);
    EXPECT_EQ(phone.IsLineBusy(0), 0);
    EXPECT_EQ(phone.IsLineBusy(1), 0);
    EXPECT_EQ(other.IsLineConnected(0), 1);
    // rfind with position 0 matches only at the start of the line, so npos means the entry is not
    // that event.
    for (const std::string& line : other.log) {
        EXPECT_EQ(line.rfind("OnIncomingCallStarted", 0), std::string::npos) << "nothing rang: " << line;
        EXPECT_EQ(line.rfind("OnHungupCall", 0), std::string::npos) << "the replaced call ends quietly: " << line;
    }
    // TearDown knows only phone and peer, so this second engine is shut down here.
    other.UnInitialize();
}

// Names the instances, so the pair {4, 7} runs as ".../G729". Googletest accepts only letters,
// digits and underscores here, and names must be unique within a suite.
std::string LinphoneCodecName(const ::testing::TestParamInfo<LinphoneCodec>& info) {
    static const char* const names[] = {"PCMU", "PCMA", "GSM", "iLBC", "G729", "WAV49", "G722", "Opus"};
    return names[info.param.engine];
}

INSTANTIATE_TEST_SUITE_P(Codecs, LinphoneCall,
                         ::testing::Values(LinphoneCodec{4, 7}, LinphoneCodec{0, 3}, LinphoneCodec{1, 4},
                                           LinphoneCodec{2, 5}, LinphoneCodec{6, 6}, LinphoneCodec{7, 0}),
                         LinphoneCodecName);
// Parameters belong to one fixture class, which is why each group of tests has its own subclass
// and its own list.
INSTANTIATE_TEST_SUITE_P(Codecs, LinphoneCallsIn, ::testing::Values(LinphoneCodec{6, 6}, LinphoneCodec{7, 0}),
                         LinphoneCodecName);

INSTANTIATE_TEST_SUITE_P(Codecs, LinphoneTransfer, ::testing::Values(LinphoneCodec{4, 7}), LinphoneCodecName);

// Hold and resume both ways, and hanging up from either side in each state a
// person reaches with linphone.
class LinphoneDialog : public LinphoneCall {
protected:
    // linphone's own list of calls.
    std::string PeerCalls() { return peer->Run("calls"); }
    // Until linphone's call list shows the text (its state), or the time is up.
    bool PeerShows(const std::string& text) {
        // Thirty tries with 100 ms between them, about 3 s plus the time the commands take. This
        // is a plain substring search: "Paused" is also found in "PausedByRemote".
        for (int i = 0; i < 30; ++i) {
            if (PeerCalls().find(text) != std::string::npos) return true;
            Pump(100);
        }
        return false;
    }
    bool PeerHasNoCall() {
        for (int i = 0; i < 20; ++i) {
            if (PeerCalls().find("No active call") != std::string::npos) return true;
            Pump(100);
        }
        return false;
    }
};

TEST_P(LinphoneDialog, HoldBothWaysThenEitherSideHangsUp) {
    ASSERT_EQ(phone.DialCall("e", 0, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|")) << ::testing::PrintToString(phone.log);
    // Holding and resuming each send a new INVITE inside the call, and SIP refuses one while
    // another is pending, so every step waits for its event before the next. OnHoldCall reports
    // linphone's hold, OnSuccessToHold the engine's own.
    peer->Run("pause");
    ASSERT_TRUE(WaitFor("OnHoldCall(e|0)")) << ::testing::PrintToString(phone.log) << PeerCalls();
    EXPECT_EQ(phone.IsLineHold(0), 1);
    ASSERT_TRUE(PeerShows("Paused")) << PeerCalls();
    peer->Run("resume");
    ASSERT_TRUE(WaitFor("OnUnHoldCall(e|0)")) << ::testing::PrintToString(phone.log) << PeerCalls();
    ASSERT_EQ(phone.HoldLine(0), 1);
    ASSERT_TRUE(WaitFor("OnSuccessToHold(e|0)")) << ::testing::PrintToString(phone.log);
    EXPECT_TRUE(PeerShows("PausedByRemote")) << "linphone sees itself paused by us: " << PeerCalls();
    ASSERT_EQ(phone.UnHoldLine(0), 1);
    ASSERT_TRUE(WaitFor("OnSuccessToUnHold(e|0)")) << ::testing::PrintToString(phone.log);
    peer->Run("terminate");
    ASSERT_TRUE(WaitFor("OnHungupCall(e|0)")) << ::testing::PrintToString(phone.log);
    EXPECT_EQ(phone.IsLineBusy(0), 0);

    // linphone calls, the engine answers and hangs up.
    int inPort = FreeUdpTcpPort();
    ASSERT_EQ(phone.AddAccountSIP("in", 0, "127.0.0.1", static_cast<unsigned>(inPort), "Alice", "100", "100", "pw",
                                  "127.0.0.1", "127.0.0.1", static_cast<unsigned>(peerPort)),
              1);
    const std::string engine = "call sip:100@127.0.0.1:" + std::to_string(inPort);
    phone.log.clear();
    peer->Run(engine);
    ASSERT_TRUE(WaitFor("OnIncomingCallStarted(in|")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(in|0|")) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_TRUE(PeerHasNoCall()) << PeerCalls();

    // linphone calls and gives up while the engine rings.
    phone.log.clear();
    // The log was just emptied, so the wait below needs a new OnIncomingCallStarted and cannot
    // match the one from the previous call.
    peer->Run(engine);
    ASSERT_TRUE(WaitFor("OnIncomingCallStarted(in|")) << ::testing::PrintToString(phone.log);
    peer->Run("terminate");
    ASSERT_TRUE(WaitFor("OnIncomingCallEnded(in|")) << ::testing::PrintToString(phone.log);
    // The caller has given up, so there is nothing left to answer and the engine returns 0.
    EXPECT_EQ(phone.AcceptCall(0, "", -2, -2), 0);
    EXPECT_TRUE(PeerHasNoCall()) << PeerCalls();
}

// These steps measure no audio and run on a single pair, PCMU on both sides.
INSTANTIATE_TEST_SUITE_P(Codecs, LinphoneDialog, ::testing::Values(LinphoneCodec{0, 3}), LinphoneCodecName);
