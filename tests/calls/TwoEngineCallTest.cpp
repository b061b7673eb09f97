// Calls between two engines over loopback: setup, two-way audio on every
// codec (G.722 and Opus too) with and without SRTP (played out without sound devices too), hang-up
// from either side, history records.

#include "TwoPhones.h"

#include <cstdlib>

#include "media/CAudioCodecBase.h"
#include "media/ToneShare.h"

namespace {
// Shells out to sox, so sox must be on the PATH: three seconds of mono 16-bit sine at 8000 Hz and
// half amplitude. A failing command is recorded by EXPECT_EQ but the path is still returned, and
// the caller removes the file.
std::string MakeTone(int hz) {
    std::string path = TempPath("tone" + std::to_string(hz) + ".wav");
    std::string command = "sox -n -r 8000 -c 1 -b 16 " + path + " synth 3 sine " + std::to_string(hz) + " vol 0.5";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}
}  // namespace

// `codec` is both the engine's codec number and the index into the name table of CaseName, so 3
// with `srtp` set is shown as iLBC_SRTP.
struct CodecCase {
    int codec;
    bool srtp;
};

class TwoEngineAudio : public ::testing::TestWithParam<CodecCase> {};

TEST_P(TwoEngineAudio, ToneFoundInBothDirections) {
    TwoPhones phones;
    CodecCase c = GetParam();
    for (RecordingPhone* p : {&phones.a, &phones.b}) {
        p->DeselectAllAudioCodec();
        ASSERT_EQ(p->SelectAudioCodec(c.codec), 1);
        if (c.srtp) {
            ASSERT_EQ(p->CryptoMediaSDP(1), 1);
        }
    }
    ASSERT_TRUE(phones.Connect()) << ::testing::PrintToString(phones.logA) << ::testing::PrintToString(phones.logB);
    EXPECT_EQ(phones.a.GetOutboundCodec(0), c.codec);
    EXPECT_EQ(phones.b.GetOutboundCodec(0), c.codec);

    std::string toneA = MakeTone(600), toneB = MakeTone(1000);
    std::string recA = TempPath("recA.wav"), recB = TempPath("recB.wav");
    ASSERT_EQ(phones.a.StartRecording(0, recA.c_str(), 1, 0), 1);
    ASSERT_EQ(phones.b.StartRecording(0, recB.c_str(), 1, 0), 1);
    ASSERT_EQ(phones.a.PlayWaveOpen(0, toneA.c_str()), 1);
    ASSERT_EQ(phones.b.PlayWaveOpen(0, toneB.c_str()), 1);
    ASSERT_EQ(phones.a.PlayWaveStart(0, 0), 1);
    ASSERT_EQ(phones.b.PlayWaveStart(0, 0), 1);
    phones.Wait(1500);
    // Without sound devices what arrives is still played out, not piled up (30: the overflow mark).
    EXPECT_LT(phones.a.GetSizeJitterBuffer(0), 30);
    EXPECT_LT(phones.b.GetSizeJitterBuffer(0), 30);
    ASSERT_EQ(phones.a.StopRecording(0), 1);
    ASSERT_EQ(phones.b.StopRecording(0), 1);

    // Recorded at the call's rate: 16 kHz on the wideband codecs.
    int rate = c.codec == kivaudio::kG722 || c.codec == kivaudio::kOpus ? 16000 : 8000;
    EXPECT_EQ(ReadWaveRate(recA), rate);
    EXPECT_EQ(ReadWaveRate(recB), rate);
    std::vector<short> heardByA = ReadWaveSamples8k(recA), heardByB = ReadWaveSamples8k(recB);
    ASSERT_GE(heardByA.size(), 4000u) << "half a second at least";
    ASSERT_GE(heardByB.size(), 4000u);
    EXPECT_GT(ToneShare(heardByA, 1000, 1600), 0.6) << "B's tone at A";
    EXPECT_LT(ToneShare(heardByA, 600, 1600), 0.05) << "not A's own";
    EXPECT_GT(ToneShare(heardByB, 600, 1600), 0.6) << "A's tone at B";

    ASSERT_EQ(phones.a.DisconnectCall(0), 1);
    EXPECT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnHungupCall(b|0)"); }));
    EXPECT_EQ(phones.a.IsLineBusy(0), 0);
    EXPECT_EQ(phones.b.IsLineBusy(0), 0);
    for (auto& f : {toneA, toneB, recA, recB}) std::remove(f.c_str());
}

std::string CaseName(const ::testing::TestParamInfo<CodecCase>& info) {
    static const char* const names[] = {"PCMU", "PCMA", "GSM", "iLBC", "G729", "WAV49", "G722", "Opus"};
    return std::string(names[info.param.codec]) + (info.param.srtp ? "_SRTP" : "");
}

INSTANTIATE_TEST_SUITE_P(Codecs, TwoEngineAudio,
                         ::testing::Values(CodecCase{0, false}, CodecCase{1, false}, CodecCase{2, false},
                                           CodecCase{3, false}, CodecCase{4, false}, CodecCase{0, true},
                                           CodecCase{3, true}, CodecCase{4, true}, CodecCase{6, false},
                                           CodecCase{7, false}, CodecCase{7, true}),
                         CaseName);

// A chirp from 100 Hz to 7 kHz, played from a 16 kHz file into one engine's
// call, reaches the other engine's recording with its upper half on G.722
// and Opus, and cut at 4 kHz on PCMU.
TEST(TwoEngineCall, WidebandCodecsCarryWhatIsAbove4kHz) {
    std::string chirp = TempPath("chirp.wav");
    ASSERT_EQ(std::system(("sox -n -r 16000 -c 1 -b 16 " + chirp + " synth 3 sine 100:7000 vol 0.5").c_str()), 0);  // a linear sweep
    struct Case {
        int codec;
        bool wide;
    } cases[] = {{kivaudio::kPcmu, false}, {kivaudio::kG722, true}, {kivaudio::kOpus, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec));
        TwoPhones phones;
        for (RecordingPhone* p : {&phones.a, &phones.b}) {
            p->DeselectAllAudioCodec();
            ASSERT_EQ(p->SelectAudioCodec(c.codec), 1);
        }
        ASSERT_TRUE(phones.Connect());
        std::string rec = TempPath("chirp-rec.wav");
        ASSERT_EQ(phones.b.StartRecording(0, rec.c_str(), 1, 0), 1);
        ASSERT_EQ(phones.a.PlayWaveOpen(0, chirp.c_str()), 1);
        ASSERT_EQ(phones.a.PlayWaveStart(0, 0), 1);
        phones.Wait(3600);
        ASSERT_EQ(phones.b.StopRecording(0), 1);
        int rate = ReadWaveRate(rec);
        EXPECT_EQ(rate, c.wide ? 16000 : 8000);
        std::vector<short> heard = ReadWaveSamples(rec);
        std::remove(rec.c_str());
        // The chirp starts where the recording first gets loud; its frequency
        // then rises 2300 Hz a second.
        size_t onset = 0;
        while (onset < heard.size() && std::abs(heard[onset]) < 2000) ++onset;
        auto rmsBetween = [&](double from, double to) {
            size_t a = onset + static_cast<size_t>(from * rate), b = onset + static_cast<size_t>(to * rate);
            if (b > heard.size()) return -1.0;
            return Rms(std::vector<short>(heard.begin() + static_cast<long>(a), heard.begin() + static_cast<long>(b)));
        };
        double low = rmsBetween(0.3, 0.9), high = rmsBetween(2.3, 2.9);  // ~0.8-2.2 kHz and ~5.4-6.8 kHz
        ASSERT_GT(low, 1000) << "the lower half arrives on every codec";
        RecordProperty("upper_to_lower_codec_" + std::to_string(c.codec), std::to_string(high / low));
        if (c.wide) EXPECT_GT(high / low, 0.5) << "5.4-6.8 kHz kept";
        else EXPECT_LT(high / low, 0.1) << "nothing above 4 kHz on a narrowband codec";
        // Asked for, a wideband call's recording is 8 kHz.
        if (c.wide) {
            ASSERT_EQ(phones.b.SetRecordingRate(8000), 1);
            ASSERT_EQ(phones.b.StartRecording(0, rec.c_str(), 1, 0), 1);
            phones.Wait(300);
            ASSERT_EQ(phones.b.StopRecording(0), 1);
            EXPECT_EQ(ReadWaveRate(rec), 8000);
            std::remove(rec.c_str());
            EXPECT_EQ(phones.b.SetRecordingRate(16000), 0) << "0 or 8000 only";
        }
        ASSERT_EQ(phones.a.DisconnectCall(0), 1);
    }
    std::remove(chirp.c_str());
}

TEST(TwoEngineCall, EventsLinesAndHistoryOfAnAnsweredCall) {
    TwoPhones phones;
    ASSERT_TRUE(phones.Connect()) << ::testing::PrintToString(phones.logA) << ::testing::PrintToString(phones.logB);
    // The logs hold one text per event, starting with the phone's name. A pattern may stop early,
    // as in the incoming-call checks below, where the remaining fields do not matter.
    EXPECT_TRUE(TwoPhones::Has(phones.logA, "OnDialCallStarted(a|0|||bob)"));
    EXPECT_TRUE(TwoPhones::Has(phones.logA, "OnDialingCall(a|0|180|Ringing)"));
    EXPECT_TRUE(TwoPhones::Has(phones.logB, "OnIncomingCallStarted(b|"));
    EXPECT_TRUE(TwoPhones::Has(phones.logB, "OnIncomingCallEnded(b|"));
    EXPECT_EQ(phones.a.IsLineConnected(0), 1);
    EXPECT_EQ(phones.b.IsLineConnected(-1), 1);
    EXPECT_EQ(phones.a.IsLineOpen(0), 1);
    // Checked first because two empty Call-IDs would also compare equal in the next line.
    EXPECT_STRNE(phones.a.GetCallId(0), "");
    EXPECT_STREQ(phones.a.GetCallId(0), phones.b.GetCallId(0)) << "one dialog";

    ASSERT_EQ(phones.b.DisconnectCall(0), 1);
    EXPECT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnHungupCall(a|0)"); }));
    // The second field differs by direction: 1 in the record of A, who dialled, and 0 in that of
    // B, who was called. Both records are awaited before A's are counted.
    EXPECT_TRUE(phones.Until([&] {
        return TwoPhones::Has(phones.logA, "OnAddCallHistory(a|1|||bob|") &&
               TwoPhones::Has(phones.logB, "OnAddCallHistory(b|0|");
    }));
    EXPECT_EQ(phones.a.IsLineOpen(0), 0) << "the call's media is closed with it";
    EXPECT_EQ(TwoPhones::Count(phones.logA, "OnAddCallHistory"), 1);
}

TEST(TwoEngineCall, RejectedCallFailsWithBusyAndIsReportedOnce) {
    TwoPhones phones;
    ASSERT_EQ(phones.a.DialCall("a", 3, "Al", "al", "bob", -2, -2), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallStarted"); }));
    ASSERT_EQ(phones.b.RejectCall(""), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnDialCallFailed(a|3|486|Busy Here|)"); }));
    EXPECT_TRUE(TwoPhones::Has(phones.logB, "OnIncomingCallEnded(b|"));
    EXPECT_EQ(phones.a.IsLineBusy(3), 1) << "a failed call keeps its line until hung up";
    ASSERT_EQ(phones.a.DisconnectCall(3), 1);
    EXPECT_EQ(phones.a.IsLineBusy(3), 0);
    // Leaves time for a late second record; without the wait the counts below could pass too
    // early.
    phones.Wait(300);
    EXPECT_EQ(TwoPhones::Count(phones.logB, "OnAddCallHistory(b|0||b|bob|"), 0);
    EXPECT_EQ(TwoPhones::Count(phones.logB, "OnAddCallHistory"), 1);
    // The caller's names in B's record are the Al and al given to DialCall, so they travelled with
    // the call.
    EXPECT_TRUE(TwoPhones::Has(phones.logB, "OnAddCallHistory(b|0|Al|al|bob|")) << ::testing::PrintToString(phones.logB);
    EXPECT_EQ(phones.b.AcceptCall(-1, "", -2, -2), 0) << "nothing pending any more";
}

TEST(TwoEngineCall, CallerCancelsBeforeTheAnswer) {
    TwoPhones phones;
    ASSERT_EQ(phones.a.DialCall("a", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnDialingCall(a|0|180|"); }));
    ASSERT_EQ(phones.a.DisconnectCall(0), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallEnded(b|"); }));
    // DialCall got empty names here, yet the record reads Alice and alice: the phone's own
    // identity fills in, unlike in the rejected call above.
    EXPECT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnAddCallHistory(b|0|Alice|alice|bob|"); }));
    // An absent event proves something only after a pause in which it could have come.
    phones.Wait(200);
    EXPECT_FALSE(TwoPhones::Has(phones.logA, "OnDialCallFailed")) << "the cancelling side has reported";
    EXPECT_EQ(phones.b.AcceptCall(-1, "", -2, -2), 0);
    EXPECT_EQ(phones.a.IsLineBusy(-1), 0);
}
