// The engine against baresip, a real softphone, on loopback: calls in both
// directions with audio checked both ways on G.711 and GSM, with and without
// SRTP, over UDP and TCP; RFC 2833 digits; hold and resume; transfers both ways.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Baresip.h"
#include "api/RecordingPhone.h"
#include "calls/TwoPhones.h"
#include "media/ToneShare.h"
#include "net/TestCertificates.h"

namespace {
// A tone in 200 ms bursts: a GSM decoder that joins a stream late never
// catches up with a perfectly steady tone, but does at every new burst.
// baresip's file source takes only the format of the codec it sends (G.722 16 kHz, Opus 48 kHz stereo).
std::string Tone(int hz, int rate = 8000, int channels = 1) {
    std::string path = TempPath("bs-tone" + std::to_string(hz) + "-" + std::to_string(rate) + ".wav");
    std::string command = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 " + path +
                          " synth 0.2 sine " + std::to_string(hz) +
                          " vol 0.5 pad 0 0.04 repeat 80";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

struct PeerCase {
    int codec;  // 0 PCMU, 1 PCMA, 2 GSM, 6 G.722, 7 Opus
    bool srtp;
    int transport;  // 0 UDP, 1 TCP, 2 TLS
    bool high = false;  // both sides play 6 kHz instead (wideband codecs only)
};

class BaresipCall : public ::testing::TestWithParam<PeerCase> {
protected:
    void SetUp() override {
        if (access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip-core is not installed; scripts/setup installs it";
        PeerCase c = GetParam();
        ASSERT_EQ(phone.Initialize(), 1);
        phone.DeselectAllAudioCodec();
        ASSERT_EQ(phone.SelectAudioCodec(c.codec), 1);
        if (c.srtp) {
            ASSERT_EQ(phone.CryptoMediaSDP(1), 1);
        }
        // baresip names G.722 by its audio rate
        const char* names[] = {"PCMU/8000/1", "PCMA/8000/1", "GSM/8000/1", "", "", "", "G722/16000/1", "opus/48000/2"};
        if (c.codec == 6 || c.codec == 7) {
            std::remove(toneAtPeer.c_str());
            int hz = c.high ? 6000 : 600;
            toneAtPeer = c.codec == 6 ? Tone(hz, 16000) : Tone(hz, 48000, 2);
        }
        if (c.high) {
            std::remove(toneAtEngine.c_str());
            toneAtEngine = Tone(6000, 16000);  // played at 16 kHz into a wideband call
        }
        BaresipOptions o;
        o.sipPort = FreeUdpTcpPorts(2);  // TLS one port up
        o.controlPort = FreeUdpTcpPort();
        o.microphoneWave = toneAtPeer;
        o.accountParams = std::string(";audio_codecs=") + names[c.codec] + (c.srtp ? ";mediaenc=srtp-mand" : "");
        if (c.codec == 6) o.extraConfig += "module g722.so\n";
        if (c.codec == 7) o.extraConfig += "module opus.so\n";
        o.transport = c.transport == 2 ? "tls" : c.transport == 1 ? "tcp" : "udp";
        if (manual) o.answerMode = "manual";
        int peerPort = o.sipPort;
        if (c.transport == 2) {
            // One CA for both sides; TLS settings are process-wide.
            TestCa ca = MakeTestCa("kivsip baresip CA");
            o.caFile = WriteTempFile(ca.certificatePem, ".pem");
            o.certificate = WriteTempFile(MakeServerPem(ca, {"IP:127.0.0.1", "DNS:localhost"}, true), ".pem");
            ASSERT_EQ(phone.SetTlsCertificate(o.certificate.c_str()), 1);
            ASSERT_EQ(phone.SetTlsTrustedCA(o.caFile.c_str()), 1);
            tlsFiles = {o.caFile, o.certificate};
            peerPort = o.sipPort + 1;  // baresip listens for TLS one port up
        }
        peer = std::make_unique<Baresip>(o);
        ASSERT_TRUE(peer->Ready()) << peer->Log();
        enginePort = FreeUdpTcpPort();
        ASSERT_EQ(phone.AddAccountSIP("e", c.transport, "127.0.0.1", static_cast<unsigned>(enginePort), "Alice", "100",
                                      "100", "pw", "127.0.0.1", "127.0.0.1", static_cast<unsigned>(peerPort)),
                  1);
    }
    void TearDown() override {
        phone.UnInitialize();
        peer.reset();
        if (!tlsFiles.empty()) {
            phone.SetTlsCertificate("");
            phone.SetTlsTrustedCA("");
        }
        for (auto& f : tlsFiles) std::remove(f.c_str());
        std::remove(toneAtPeer.c_str());
        std::remove(toneAtEngine.c_str());
    }
    bool WaitFor(const std::string& prefix, int timeoutMs = 8000) { return phone.WaitFor(prefix, timeoutMs); }
    void Pump(int ms) { phone.Pump(ms); }
    // Plays our tone into line 0 and returns what the engine hears from the peer.
    std::vector<short> ExchangeAudio() { return PlayAndListen(phone, 0, toneAtEngine); }
    // baresip dumps what it decoded at the codec's rate (Opus: 48 kHz stereo): sox brings it to `rate` mono.
    std::vector<short> PeerHeard(int rate = 8000) {
        std::vector<short> all;
        for (auto& f : peer->ReceivedDumps()) {
            std::string narrow = f + ".mono.wav";
            EXPECT_EQ(std::system(("sox " + f + " -r " + std::to_string(rate) + " -c 1 -b 16 " + narrow).c_str()), 0)
                << f;
            auto s = ReadWaveSamples(narrow);
            all.insert(all.end(), s.begin(), s.end());
        }
        return all;
    }

    RecordingPhone phone;
    std::unique_ptr<Baresip> peer;
    // Made while the fixture is constructed, so the files exist before SetUp hands one to baresip.
    std::string toneAtPeer = Tone(600), toneAtEngine = Tone(1000);
    int enginePort = 0;
    std::vector<std::string> tlsFiles;
    bool manual = false;  // calls to baresip ring until the test accepts them
};
}  // namespace

TEST_P(BaresipCall, EngineCallsBaresip) {
    ASSERT_EQ(phone.DialCall("e", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|127.0.0.1|")) << ::testing::PrintToString(phone.log) << peer->Log();
    EXPECT_EQ(phone.GetOutboundCodec(0), GetParam().codec);
    auto heard = ExchangeAudio();
    EXPECT_EQ(phone.GetInboundCodec(0), GetParam().codec) << "known once packets came";
    ASSERT_GE(heard.size(), 8000u);
    EXPECT_GT(ToneShare(heard, 600, 800), 0.5) << "baresip's microphone file at the engine";
    ASSERT_EQ(phone.DigitDTMF(0, "5", 1), 1);
    Pump(500);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    Pump(500);
    auto peerHeard = PeerHeard();
    ASSERT_GE(peerHeard.size(), 8000u) << peer->Log();
    EXPECT_GT(ToneShare(peerHeard, 1000, 800), 0.3) << "the engine's tone at baresip";
    EXPECT_NE(peer->Log().find("received event: '5' (end=1)"), std::string::npos) << "RFC 2833 digit at baresip" << peer->Log();
}

TEST_P(BaresipCall, BaresipCallsTheEngine) {
    ASSERT_TRUE(peer->Command("dial", "sip:100@127.0.0.1:" + std::to_string(enginePort) +
                                          (GetParam().transport == 2   ? ";transport=tls"
                                           : GetParam().transport == 1 ? ";transport=tcp"
                                                                       : "")));
    ASSERT_TRUE(WaitFor("OnIncomingCallStarted(e|")) << ::testing::PrintToString(phone.log) << peer->Log();
    ASSERT_EQ(phone.AcceptCall(-1, "", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|")) << ::testing::PrintToString(phone.log) << peer->Log();
    EXPECT_EQ(phone.GetOutboundCodec(0), GetParam().codec);
    auto heard = ExchangeAudio();
    EXPECT_EQ(phone.GetInboundCodec(0), GetParam().codec) << "known once packets came";
    ASSERT_GE(heard.size(), 8000u) << ::testing::PrintToString(phone.log) << peer->Log();
    EXPECT_GT(ToneShare(heard, 600, 800), 0.5);
    ASSERT_TRUE(peer->Command("hangup"));
    ASSERT_TRUE(WaitFor("OnHungupCall(e|0)")) << ::testing::PrintToString(phone.log) << peer->Log();
    auto peerHeard = PeerHeard();
    ASSERT_GE(peerHeard.size(), 8000u) << peer->Log();
    EXPECT_GT(ToneShare(peerHeard, 1000, 800), 0.3);
}

// A 6 kHz tone, above all that narrowband carries, crosses a wideband call
// with baresip both ways: from a 16 kHz file into the engine's call to
// baresip's decoder, and from baresip's file into the engine's 16 kHz recording.
class BaresipWideband : public BaresipCall {};

TEST_P(BaresipWideband, ToneAbove4kHzBothWays) {
    ASSERT_EQ(phone.DialCall("e", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|127.0.0.1|")) << ::testing::PrintToString(phone.log) << peer->Log();
    std::string rec = TempPath("bs-wide.wav");
    ASSERT_EQ(phone.PlayWaveOpen(0, toneAtEngine.c_str()), 1);
    ASSERT_EQ(phone.PlayWaveStart(0, 0), 1);
    Pump(300);
    ASSERT_EQ(phone.StartRecording(0, rec.c_str(), 1, 0), 1);
    Pump(1500);
    ASSERT_EQ(phone.StopRecording(0), 1);
    EXPECT_EQ(ReadWaveRate(rec), 16000);
    std::vector<short> heard = ReadWaveSamples(rec);
    std::remove(rec.c_str());
    ASSERT_GE(heard.size(), 16000u);
    EXPECT_GT(ToneShare(heard, 6000, 1600, 16000), 0.5) << "baresip's 6 kHz at the engine";
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    Pump(500);
    auto peerHeard = PeerHeard(16000);
    ASSERT_GE(peerHeard.size(), 16000u) << peer->Log();
    EXPECT_GT(ToneShare(peerHeard, 6000, 1600, 16000), 0.3) << "the engine's 6 kHz at baresip";
}

std::string PeerCaseName(const ::testing::TestParamInfo<PeerCase>& info) {
    static const char* const names[] = {"PCMU", "PCMA", "GSM", "", "", "", "G722", "Opus"};
    std::string name = names[info.param.codec];
    if (info.param.srtp) name += "_SRTP";
    if (info.param.transport == 1) name += "_TCP";
    if (info.param.transport == 2) name += "_TLS";
    if (info.param.high) name += "_6kHz";
    return name;
}

INSTANTIATE_TEST_SUITE_P(Peers, BaresipCall,
                         ::testing::Values(PeerCase{0, false, 0}, PeerCase{1, false, 0}, PeerCase{2, false, 0},
                                           PeerCase{0, true, 0}, PeerCase{2, true, 0}, PeerCase{0, false, 1},
                                           PeerCase{0, true, 2}, PeerCase{6, false, 0}, PeerCase{7, false, 0},
                                           PeerCase{7, true, 0}),
                         PeerCaseName);

// A separate suite, so that its tests run only with the case given to it below and not with all
// seven of BaresipCall.
class BaresipMidCall : public BaresipCall {};

// All steps share one call, so each has to leave the line connected and not held for the next.
TEST_P(BaresipMidCall, DigitsHoldAndBlindTransfer) {
    ASSERT_EQ(phone.DialCall("e", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|")) << ::testing::PrintToString(phone.log) << peer->Log();

    ASSERT_TRUE(peer->Command("sndcode", "7"));
    EXPECT_TRUE(WaitFor("OnDigitDTMF(e|0|7)")) << "baresip's RFC 2833 digit" << peer->Log();

    // Held by baresip: its sendonly offer is answered recvonly and our sending stops.
    ASSERT_TRUE(peer->Command("hold"));
    // The line's state is polled, for up to 100 x 20 ms = 2 s in each direction, and the loop ends
    // as soon as it changes.
    auto held = [&] { return phone.IsLineHold(0) == 1; };
    for (int i = 0; i < 100 && !held(); ++i) Pump(20);
    EXPECT_TRUE(held()) << peer->Log();
    ASSERT_TRUE(peer->Command("resume"));
    for (int i = 0; i < 100 && held(); ++i) Pump(20);
    EXPECT_FALSE(held());

    // Held by us, then resumed: the audio comes back.
    ASSERT_EQ(phone.HoldLine(0), 1);
    // The hold has to be answered before the resume is sent, since SIP allows only one offer at a
    // time to be open in a dialog.
    ASSERT_TRUE(WaitFor("OnSuccessToHold(e|0)")) << ::testing::PrintToString(phone.log) << peer->Log();
    ASSERT_EQ(phone.UnHoldLine(0), 1);
    ASSERT_TRUE(WaitFor("OnSuccessToUnHold(e|0)")) << ::testing::PrintToString(phone.log);
    EXPECT_GT(ToneShare(ExchangeAudio(), 600, 800), 0.5) << "audio after resume";

    // We transfer baresip blind: it accepts the REFER.
    ASSERT_EQ(phone.TransferCallBlind(0, "carol"), 1);
    EXPECT_TRUE(WaitFor("OnTransferCallAccepted(e|0)")) << ::testing::PrintToString(phone.log) << peer->Log();

    // An accepted transfer does not free our line: the call is still there to be disconnected.
    ASSERT_EQ(phone.DisconnectCall(0), 1);
}

// baresip transfers the call it has with the engine to a third engine
// (blind): the engine accepts the REFER, calls the target (its account's
// server is that engine) on line 1, reports the progress to baresip, and
// leaves baresip's call once the target answers; the target hears the engine.
TEST_P(BaresipMidCall, BlindTransferAskedOfTheEngineIsCarriedOut) {
    RecordingPhone carol;
    ASSERT_EQ(carol.Initialize(), 1);
    int carolPort = FreeUdpTcpPort(), transfereePort = FreeUdpTcpPort();
    ASSERT_EQ(carol.AddAccountSIP("c", 0, "127.0.0.1", static_cast<unsigned>(carolPort), "Carol", "carol", "carol",
                                  "pw", "127.0.0.1", "127.0.0.1", static_cast<unsigned>(transfereePort)),
              1);
    ASSERT_EQ(phone.AddAccountSIP("t", 0, "127.0.0.1", static_cast<unsigned>(transfereePort), "Alice", "100", "100",
                                  "pw", "127.0.0.1", "127.0.0.1", static_cast<unsigned>(carolPort)),
              1);
    ASSERT_TRUE(peer->Command("dial", "sip:100@127.0.0.1:" + std::to_string(transfereePort)));
    ASSERT_TRUE(WaitFor("OnIncomingCallStarted(t|")) << ::testing::PrintToString(phone.log) << peer->Log();
    ASSERT_EQ(phone.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(t|0|")) << ::testing::PrintToString(phone.log);

    std::string target = "sip:carol@127.0.0.1:" + std::to_string(carolPort);
    ASSERT_TRUE(peer->Command("transfer", target));
    ASSERT_TRUE(WaitFor("OnTransferRequested(t|0|" + target + "|")) << ::testing::PrintToString(phone.log)
                                                                    << peer->Log();
    ASSERT_TRUE(carol.WaitFor("OnIncomingCallStarted(c|")) << ::testing::PrintToString(carol.log);
    ASSERT_EQ(carol.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnConnectedCall(t|1|")) << ::testing::PrintToString(phone.log);
    EXPECT_TRUE(WaitFor("OnHungupCall(t|0)")) << "the old call ends once the target answered"
                                             << ::testing::PrintToString(phone.log) << peer->Log();
    EXPECT_EQ(phone.IsLineBusy(0), 0);
    EXPECT_EQ(phone.IsLineConnected(1), 1);

    std::string tone = Tone(600), rec = TempPath("bs-carol.wav");
    ASSERT_EQ(phone.PlayWaveOpen(1, tone.c_str()), 1);
    ASSERT_EQ(phone.PlayWaveStart(1, 0), 1);
    ASSERT_EQ(carol.StartRecording(0, rec.c_str(), 1, 0), 1);
    carol.Pump(1200);
    ASSERT_EQ(carol.StopRecording(0), 1);
    EXPECT_GT(ToneShare(ReadWaveSamples(rec), 600, 800), 0.4) << "the target hears the engine";
    std::remove(rec.c_str());
    std::remove(tone.c_str());
    carol.UnInitialize();
}

INSTANTIATE_TEST_SUITE_P(Peers, BaresipMidCall, ::testing::Values(PeerCase{0, false, 0}), PeerCaseName);
// Hanging up in every state a person reaches with a phone: each side sees
// the call end, nothing is left ringing or connected on either side.
class BaresipHangUp : public BaresipCall {
protected:
    // The flag has to be set before the base SetUp, which copies it into the options baresip is
    // started with; later it would have no effect.
    void SetUp() override {
        manual = true;
        BaresipCall::SetUp();
    }
    static int Occurrences(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Calls baresip has that neither side ended, by its own log.
    int CallsOpenAtPeer() {
        // The log covers the whole process, so this is a running balance. In the second half of
        // WhileHeldEitherWay two calls have come in and one has ended, which leaves 1 until the
        // second ends too. Only calls baresip received are counted, not those it dialled.
        std::string log = peer->Log();
        return Occurrences(log, "Incoming call from") - Occurrences(log, "session closed") -
               Occurrences(log, "call: terminate call");
    }
    bool PeerEnded() {
        // Waits at most 50 x 20 ms = 1 s, pumping the engine meanwhile so that it can finish its
        // side of the hangup.
        for (int i = 0; i < 50 && CallsOpenAtPeer() != 0; ++i) Pump(20);
        return CallsOpenAtPeer() == 0;
    }
};

TEST_P(BaresipHangUp, WhileItRingsAtBaresip) {
    ASSERT_EQ(phone.DialCall("e", -1, "", "", "bob", -2, -2), 1);
    // 180 is SIP's Ringing. Waiting for it makes sure the hangup meets an unanswered call that is
    // already ringing at baresip.
    ASSERT_TRUE(WaitFor("OnDialingCall(e|0|180|")) << ::testing::PrintToString(phone.log) << peer->Log();
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    // The line must be free as soon as DisconnectCall returns, before any answer from baresip is
    // waited for.
    EXPECT_EQ(phone.IsLineBusy(0), 0);
    EXPECT_TRUE(PeerEnded()) << "baresip stopped ringing" << peer->Log();
}

TEST_P(BaresipHangUp, WhileItRingsAtTheEngine) {
    ASSERT_TRUE(peer->Command("dial", "sip:100@127.0.0.1:" + std::to_string(enginePort)));
    ASSERT_TRUE(WaitFor("OnIncomingCallStarted(e|")) << ::testing::PrintToString(phone.log) << peer->Log();
    ASSERT_TRUE(peer->Command("hangup"));
    ASSERT_TRUE(WaitFor("OnIncomingCallEnded(e|")) << ::testing::PrintToString(phone.log);
    // The middle of the event is not known in advance, so its start and its last field are matched
    // separately: "OnIncomingCallEnded(e|" at the front and "|2)" at the end.
    bool cancelled = false;
    for (const std::string& line : phone.log)
        cancelled = cancelled || (line.rfind("OnIncomingCallEnded(e|", 0) == 0 && line.size() > 3 &&
                                  line.compare(line.size() - 3, 3, "|2)") == 0);
    EXPECT_TRUE(cancelled) << "reason 2, cancelled by the caller" << ::testing::PrintToString(phone.log);
    EXPECT_EQ(phone.AcceptCall(-1, "", -2, -2), 0) << "a caller who is gone is never answered";
}

TEST_P(BaresipHangUp, WhileHeldEitherWay) {
    // Held by us, baresip hangs up.
    ASSERT_EQ(phone.DialCall("e", -1, "", "", "bob", -2, -2), 1);
    // baresip can accept only a call that is already ringing, so the command has to wait for the
    // 180.
    ASSERT_TRUE(WaitFor("OnDialingCall(e|0|180|")) << peer->Log();
    ASSERT_TRUE(peer->Command("accept"));
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|")) << ::testing::PrintToString(phone.log) << peer->Log();
    ASSERT_EQ(phone.HoldLine(0), 1);
    ASSERT_TRUE(WaitFor("OnSuccessToHold(e|0)")) << peer->Log();
    ASSERT_TRUE(peer->Command("hangup"));
    ASSERT_TRUE(WaitFor("OnHungupCall(e|0)")) << ::testing::PrintToString(phone.log) << peer->Log();
    EXPECT_EQ(phone.IsLineBusy(0), 0);
    EXPECT_TRUE(PeerEnded()) << peer->Log();

    // Held by baresip, we hang up.
    phone.log.clear();
    ASSERT_EQ(phone.DialCall("e", 0, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(WaitFor("OnDialingCall(e|0|180|")) << peer->Log();
    ASSERT_TRUE(peer->Command("accept"));
    ASSERT_TRUE(WaitFor("OnConnectedCall(e|0|")) << peer->Log();
    ASSERT_TRUE(peer->Command("hold"));
    ASSERT_TRUE(WaitFor("OnHoldCall(e|0)")) << ::testing::PrintToString(phone.log) << peer->Log();
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_TRUE(PeerEnded()) << "baresip's held call is over" << peer->Log();
    // Ending an answered call must not be reported as a failed dial. A passing run waits out the
    // full 200 ms here.
    EXPECT_FALSE(WaitFor("OnDialCallFailed", 200));
}

INSTANTIATE_TEST_SUITE_P(Peers, BaresipHangUp, ::testing::Values(PeerCase{0, false, 0}), PeerCaseName);

// baresip's presence module subscribes to the engine account (a contact in its
// list) and the engine, seeing a new subscription from its contact bob,
// subscribes back; statuses flow both ways and messages are exchanged.
TEST(BaresipPresence, SubscriptionsBothWaysStatusesAndMessages) {
    if (access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip-core is not installed; scripts/setup installs it";
    RecordingPhone phone;
    ASSERT_EQ(phone.Initialize(), 1);
    BaresipOptions o;
    o.sipPort = FreeUdpTcpPorts(2);  // TLS one port up
    o.controlPort = FreeUdpTcpPort();
    o.microphoneWave = "/dev/null";
    int enginePort = FreeUdpTcpPort();
    o.contacts = "\"Alice\" <sip:100@127.0.0.1:" + std::to_string(enginePort) + ">;presence=p2p\n";
    ASSERT_EQ(phone.AddAccountSIP("e", 0, "127.0.0.1", static_cast<unsigned>(enginePort), "Alice", "100", "100", "pw",
                                  "127.0.0.1", "127.0.0.1", static_cast<unsigned>(o.sipPort)),
              1);
    ASSERT_EQ(phone.ChatAddContact("e", "bob", 1), 1);
    Baresip bob(o);
    ASSERT_TRUE(bob.Ready()) << bob.Log();
    // baresip logs "<sip:100@...> changed status from Offline to Online" (names coloured).
    auto bobSees = [&](const std::string& status) {
        for (int i = 0; i < 100; ++i) {
            std::istringstream lines(bob.Log());
            for (std::string line; std::getline(lines, line);) {
                size_t at = line.find("changed status from");
                if (line.rfind("<sip:100@", 0) == 0 && at != std::string::npos &&
                    line.find(" to ", at) != std::string::npos &&
                    line.find(status, line.find(" to ", at)) != std::string::npos)
                    return true;
            }
            phone.Pump(50);
        }
        return false;
    };

    ASSERT_TRUE(phone.WaitFor("OnChatSubscribeSuccess(e|bob)")) << "the reverse subscription"
                                                                << ::testing::PrintToString(phone.log) << bob.Log();
    EXPECT_TRUE(phone.WaitFor("OnChatContactStatus(e|bob|0)")) << "baresip is online" << ::testing::PrintToString(phone.log);
    ASSERT_EQ(phone.ChatSetMyStatus("e", 0), 1);
    EXPECT_TRUE(bobSees("Online")) << bob.Log();
    ASSERT_EQ(phone.ChatSetMyStatus("e", 4), 1);
    EXPECT_TRUE(bobSees("Busy")) << bob.Log();
    ASSERT_TRUE(bob.Command("presence_offline"));
    EXPECT_TRUE(phone.WaitFor("OnChatContactStatus(e|bob|1)")) << ::testing::PrintToString(phone.log) << bob.Log();

    ASSERT_EQ(phone.ChatSendMessageText("e", "bob", "Hello from the engine", 0, 5), 1);
    // baresip shows received messages only to an interactive console; its 200 is what we can see.
    EXPECT_TRUE(phone.WaitFor("OnChatSendMsgTextSuccess(e|bob|Hello from the engine|5)"))
        << ::testing::PrintToString(phone.log);
    ASSERT_TRUE(bob.Command("message", "Hello from baresip"));
    EXPECT_TRUE(phone.WaitFor("OnChatRecvMsgText(e|bob|Hello from baresip|1)")) << ::testing::PrintToString(phone.log)
                                                                                << bob.Log();
}
INSTANTIATE_TEST_SUITE_P(Peers, BaresipWideband,
                         ::testing::Values(PeerCase{6, false, 0, true}, PeerCase{7, false, 0, true}), PeerCaseName);
