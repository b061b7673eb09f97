// Mid-call features between engines: hold and resume with the audio stopping
// and coming back, RFC 2833 and SIP INFO digits, a transfer carried out by the
// transferee, and calls over TCP and TLS.

#include "TwoPhones.h"

#include <cstdlib>

#include "media/ToneShare.h"
#include "net/TestCertificates.h"

namespace {
// The file is named by frequency alone, so a second call with the same hz overwrites the first
// file, while different tones can exist side by side. The caller removes it. A failing sox marks
// the test as failed, but the path is still returned.
std::string Tone(int hz, int seconds) {
    std::string path = TempPath("mid" + std::to_string(hz) + ".wav");
    std::string command = "sox -n -r 8000 -c 1 -b 16 " + path + " synth " + std::to_string(seconds) + " sine " +
                          std::to_string(hz) + " vol 0.5";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

// What A hears of B over `ms`, recorded from the received side.
std::vector<short> Listen(TwoPhones& phones, int ms) {
    // One fixed name serves every call, so two Listen calls must not overlap.
    std::string path = TempPath("listen.wav");
    EXPECT_EQ(phones.a.StartRecording(0, path.c_str(), 1, 0), 1);
    // Wait pumps both engines rather than sleeping, so events that arrive during the recording
    // still land in logA and logB.
    phones.Wait(ms);
    EXPECT_EQ(phones.a.StopRecording(0), 1);
    auto samples = ReadWaveSamples(path);
    std::remove(path.c_str());
    return samples;
}

// Mean square per sample, so recordings of different lengths compare directly. An empty recording
// gives 0 instead of a division by zero.
double Energy(const std::vector<short>& pcm) {
    double sum = 0;
    for (short s : pcm) sum += static_cast<double>(s) * s;
    return pcm.empty() ? 0 : sum / static_cast<double>(pcm.size());
}
}  // namespace

TEST(TwoEngineMidCall, HoldStopsTheAudioAndResumeBringsItBack) {
    TwoPhones phones;
    ASSERT_TRUE(phones.Connect());
    // The tone must outlast the last Listen. The fixed waits add up to 600 + 200 + 500 + 200 + 600
    // = 2100 ms, which leaves about 3.9 s for the hold and resume exchanges.
    std::string tone = Tone(1000, 6);
    ASSERT_EQ(phones.b.PlayWaveOpen(0, tone.c_str()), 1);
    ASSERT_EQ(phones.b.PlayWaveStart(0, 0), 1);
    EXPECT_GT(ToneShare(Listen(phones, 600), 1000, 800), 0.6);

    ASSERT_EQ(phones.a.HoldLine(0), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnSuccessToHold(a|0)"); }));
    // Checked without waiting: the attempt has to be in the log by the time the success is.
    EXPECT_TRUE(TwoPhones::Has(phones.logA, "OnTryingToHold(a|0)"));
    EXPECT_EQ(phones.a.IsLineHold(0), 1);
    EXPECT_EQ(phones.a.HoldLine(0), 0) << "already held";
    EXPECT_TRUE(phones.Until([&] { return phones.b.IsLineHold(0) == 1; })) << "B answered recvonly and stopped sending";
    // Lets audio already on its way when the hold took effect run out before the recording starts.
    phones.Wait(200);
    // A mean square of 1000 is an RMS of about 32. The tone at half of full scale has 16384 *
    // 16384 / 2, about 134 million.
    EXPECT_LT(Energy(Listen(phones, 500)), 1000.0) << "nothing heard while held";

    ASSERT_EQ(phones.a.UnHoldLine(0), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnSuccessToUnHold(a|0)"); }));
    EXPECT_TRUE(phones.Until([&] { return phones.b.IsLineHold(0) == 0; }));
    phones.Wait(200);
    EXPECT_GT(ToneShare(Listen(phones, 600), 1000, 800), 0.6) << "the tone is back";
    EXPECT_EQ(phones.a.IsLineConnected(0), 1);
    std::remove(tone.c_str());
}

TEST(TwoEngineMidCall, Rfc2833DigitsBothWays) {
    TwoPhones phones;
    ASSERT_TRUE(phones.Connect());
    // The last argument picks how the digit travels: 1 as an RFC 2833 event, 0 leaves the choice
    // to the engine, and 2, used in the INFO test, sends SIP INFO.
    ASSERT_EQ(phones.a.DigitDTMF(0, "5", 1), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnDigitDTMF(b|0|5)"); }))
        << ::testing::PrintToString(phones.logB);
    ASSERT_EQ(phones.b.DigitDTMF(0, "#", 0), 1) << "automatic: telephone-event was negotiated";
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnDigitDTMF(a|0|#)"); }));
    ASSERT_EQ(phones.a.DigitDTMF(0, "*", 1), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnDigitDTMF(b|0|*)"); }));
    // Only "5" and "*" went to B; "#" is in A's log. RFC 2833 repeats packets for one key press,
    // so a receiver reporting each packet would exceed 2.
    EXPECT_EQ(TwoPhones::Count(phones.logB, "OnDigitDTMF"), 2) << "each digit once";
}

// Voice activity on A with comfort noise negotiated (both engines offer CN):
// once A's speech gives way to a quiet background, A sends CN instead of
// audio and B hears A's background at about its level, not silence.
TEST(TwoEngineMidCall, ComfortNoiseStandsForTheSuppressedBackground) {
    TwoPhones phones;
    ASSERT_TRUE(phones.Connect());
    std::string tone = TempPath("cn-speech.wav"), hiss = TempPath("cn-hiss.wav"), both = TempPath("cn-both.wav");
    // Builds 1 s of tone, 9 s of faint noise, and the two joined into 10 s. The noise alone is
    // kept as the reference level for the comparison at the end.
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 1 sine 700 vol 0.3 && sox -n -r 8000 -c 1 -b 16 " +
                           hiss + " synth 9 whitenoise vol 0.0016 && sox " + tone + " " + hiss + " " + both)
                              .c_str()),
              0);
    ASSERT_EQ(phones.a.AudioVAD(0, 1), 1);
    ASSERT_EQ(phones.a.PlayWaveOpen(0, both.c_str()), 1);
    ASSERT_EQ(phones.a.PlayWaveStart(0, 0), 1);
    phones.Wait(7000);  // voice activity keeps sending for 3 s windows; silence from about 6 s
    std::string rec = TempPath("cn-heard.wav");
    ASSERT_EQ(phones.b.StartRecording(0, rec.c_str(), 1, 0), 1);
    // Records from about 7 s to 9 s of the 10 s file, so the noise is still playing at A
    // throughout and the end of the file is not mistaken for suppression.
    phones.Wait(2000);
    ASSERT_EQ(phones.b.StopRecording(0), 1);
    auto rms = [](const std::vector<short>& v) {
        double energy = 0;
        for (short s : v) energy += double(s) * s;
        return std::sqrt(energy / static_cast<double>(std::max<size_t>(v.size(), 1)));
    };
    std::vector<short> heard = ReadWaveSamples(rec);
    // One second at 8 kHz, half of what was recorded, so the level is not judged on a scrap.
    ASSERT_GE(heard.size(), 8000u);
    double background = rms(ReadWaveSamples(hiss)), noise = rms(heard);
    // The reference is a divisor below; a near-silent one would make the ratio meaningless.
    ASSERT_GT(background, 3.0);
    // 4 dB either way is a factor of about 1.58: against a background of 30, anything from about
    // 19 to 47 passes. The 1e-3 floor keeps the logarithm finite for total silence, which then
    // gives about -90 dB and fails.
    EXPECT_NEAR(20 * std::log10(std::max(noise, 1e-3) / background), 0.0, 4.0) << noise << " against " << background;
    for (auto& f : {tone, hiss, both, rec}) std::remove(f.c_str());
}

// A digit by INFO reaches the other engine once and raises no error.
TEST(TwoEngineMidCall, InfoDigitArrivesOnce) {
    TwoPhones phones;
    ASSERT_TRUE(phones.Connect());
    ASSERT_EQ(phones.a.DigitDTMF(0, "*", 2), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnDigitDTMF(b|0|*)"); }))
        << ::testing::PrintToString(phones.logB);
    // Gives a repeated digit or a late error time to show up before the counts are taken.
    phones.Wait(200);
    EXPECT_EQ(TwoPhones::Count(phones.logB, "OnDigitDTMF"), 1);
    EXPECT_FALSE(TwoPhones::Has(phones.logA, "OnKivErrorMsg(|The remote party refused the DTMF INFO"));
    ASSERT_EQ(phones.a.DisconnectCall(0), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnHungupCall(b|0)"); }));
}

// B talks to A and transfers A to C (blind, RFC 5589): A, whose server is C,
// calls C on its line 1. A transferee that declines answers 603 and a target
// that refuses leaves A and B talking; a target that answers takes A's call,
// and A and B both leave their old call.
TEST(ThreeEngineTransfer, BlindTransferCarriedOutByTheTransferee) {
    RecordingPhone a, b, c;
    int pa = FreePort(), pb = FreePort(), pc = FreePort();
    for (RecordingPhone* p : {&a, &b, &c}) ASSERT_EQ(p->Initialize(), 1);
    auto add = [](RecordingPhone& p, const char* name, int port, const char* user, int proxy) {
        return p.AddAccountSIP(name, 0, "127.0.0.1", static_cast<unsigned>(port), user, user, user, "pw",
                               "127.0.0.1", "127.0.0.1", static_cast<unsigned>(proxy));
    };
    // B's proxy is A's port, so dialling "alice" from B reaches A directly, with no server between
    // them.
    ASSERT_EQ(add(a, "a", pa, "alice", pc), 1);
    ASSERT_EQ(add(b, "b", pb, "bob", pa), 1);
    ASSERT_EQ(add(c, "c", pc, "carol", pa), 1);
    ASSERT_EQ(b.DialCall("b", 0, "", "", "alice", -2, -2), 1);
    ASSERT_TRUE(a.WaitFor("OnIncomingCallStarted(a|"));
    ASSERT_EQ(a.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(b.WaitFor("OnConnectedCall(b|0|"));
    std::string carol = "sip:carol@127.0.0.1:" + std::to_string(pc);

    // Policy 0 makes A decline the request; 1, set again below, lets it carry the transfer out.
    ASSERT_EQ(a.SetTransferPolicy(0), 1);
    ASSERT_EQ(b.TransferCallBlind(0, carol.c_str()), 1);
    ASSERT_TRUE(b.WaitFor("OnTransferCallFailed(b|0|603|Declined)")) << ::testing::PrintToString(b.log);
    ASSERT_EQ(a.SetTransferPolicy(1), 1);

    ASSERT_EQ(b.TransferCallBlind(0, carol.c_str()), 1);
    ASSERT_TRUE(a.WaitFor("OnTransferRequested(a|0|" + carol + "|")) << ::testing::PrintToString(a.log);
    ASSERT_TRUE(c.WaitFor("OnIncomingCallStarted(c|")) << ::testing::PrintToString(c.log);
    ASSERT_EQ(c.RejectCall(""), 1);
    ASSERT_TRUE(b.WaitFor("OnTransferCallFailed(b|0|486|Busy Here)")) << ::testing::PrintToString(b.log);
    ASSERT_TRUE(a.WaitFor("OnDialCallFailed(a|1|486|")) << ::testing::PrintToString(a.log);
    EXPECT_EQ(a.IsLineBusy(1), 0) << "the failed call freed its line";
    EXPECT_EQ(a.IsLineConnected(0), 1);
    EXPECT_EQ(b.IsLineConnected(0), 1);

    // The rejected call left its own OnIncomingCallStarted in C's log, which could satisfy the
    // next wait before the new call arrives.
    c.log.clear();
    ASSERT_EQ(b.TransferCallBlind(0, carol.c_str()), 1);
    ASSERT_TRUE(c.WaitFor("OnIncomingCallStarted(c|")) << ::testing::PrintToString(c.log);
    ASSERT_EQ(c.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(a.WaitFor("OnConnectedCall(a|1|")) << ::testing::PrintToString(a.log);
    EXPECT_TRUE(a.WaitFor("OnHungupCall(a|0)")) << ::testing::PrintToString(a.log);
    EXPECT_TRUE(b.WaitFor("OnHungupCall(b|0)")) << ::testing::PrintToString(b.log);
    EXPECT_EQ(b.IsLineBusy(-1), 0);
    std::string tone = Tone(600, 3);
    std::string rec = TempPath("carol.wav");
    ASSERT_EQ(a.PlayWaveOpen(1, tone.c_str()), 1);
    ASSERT_EQ(a.PlayWaveStart(1, 0), 1);
    ASSERT_EQ(c.StartRecording(0, rec.c_str(), 1, 0), 1);
    // Only C is pumped here, so the check relies on A's audio flowing without its events being
    // processed.
    c.Pump(1200);
    ASSERT_EQ(c.StopRecording(0), 1);
    EXPECT_GT(ToneShare(ReadWaveSamples(rec), 600, 800), 0.5) << "C hears A on the transferred call";
    std::remove(rec.c_str());
    std::remove(tone.c_str());
    ASSERT_EQ(a.DisconnectCall(1), 1);
    EXPECT_TRUE(c.WaitFor("OnHungupCall(c|0)"));
    for (RecordingPhone* p : {&a, &b, &c}) p->UnInitialize();
}

class TwoEngineTransport : public ::testing::TestWithParam<int> {};

TEST_P(TwoEngineTransport, CallCarriesAudioBothWays) {
    int transport = GetParam();
    std::string serverPem;
    if (transport == 2) {
        TestCa ca = MakeTestCa("kivsip test CA");
        std::string caFile = WriteTempFile(ca.certificatePem, ".pem");
        serverPem = WriteTempFile(MakeServerPem(ca, {"IP:127.0.0.1", "DNS:localhost"}), ".pem");
        RecordingPhone settings;  // TLS settings are process-wide
        ASSERT_EQ(settings.SetTlsCertificate(serverPem.c_str()), 1);
        ASSERT_EQ(settings.SetTlsTrustedCA(caFile.c_str()), 1);
    }
    {
        TwoPhones phones(transport);
        ASSERT_TRUE(phones.Connect()) << ::testing::PrintToString(phones.logA) << ::testing::PrintToString(phones.logB);
        std::string toneA = Tone(600, 3), toneB = Tone(1000, 3);
        std::string recB = TempPath("trB.wav");
        ASSERT_EQ(phones.a.PlayWaveOpen(0, toneA.c_str()), 1);
        ASSERT_EQ(phones.b.PlayWaveOpen(0, toneB.c_str()), 1);
        ASSERT_EQ(phones.a.PlayWaveStart(0, 0), 1);
        ASSERT_EQ(phones.b.PlayWaveStart(0, 0), 1);
        ASSERT_EQ(phones.b.StartRecording(0, recB.c_str(), 1, 0), 1);
        // Listen runs while B is still recording, so both directions are measured over the same
        // stretch of the call. Each side must hear the other's frequency: A 1000 Hz, B 600 Hz.
        EXPECT_GT(ToneShare(Listen(phones, 800), 1000, 1600), 0.6);
        ASSERT_EQ(phones.b.StopRecording(0), 1);
        EXPECT_GT(ToneShare(ReadWaveSamples(recB), 600, 1600), 0.6);
        ASSERT_EQ(phones.b.DisconnectCall(0), 1);
        EXPECT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnHungupCall(a|0)"); }));
        for (auto& f : {toneA, toneB, recB}) std::remove(f.c_str());
    }
    // The inner block has ended, so both phones are shut down before the process-wide settings
    // change.
    if (transport == 2) {
        RecordingPhone settings;
        settings.SetTlsCertificate("");
        settings.SetTlsTrustedCA("");
    }
}

// The name function calls everything but 1 "TLS", so another transport value needs its own name:
// gtest requires unique ones.
INSTANTIATE_TEST_SUITE_P(Transports, TwoEngineTransport, ::testing::Values(1, 2),
                         [](const auto& info) { return std::string(info.param == 1 ? "TCP" : "TLS"); });

