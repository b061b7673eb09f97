// The sound devices through the real ALSA code path, headless: microphones
// and speakers are ALSA file plugins defined by the test, and the engines
// are driven only through the public interface.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "calls/TwoPhones.h"
#include "devices/AlsaTestConfig.h"
#include "media/CAudioCodecBase.h"
#include "media/ToneShare.h"

namespace {
// The index of the device with that display name, -100 when not listed.
int IndexOf(RecordingPhone& phone, bool input, const std::string& name) {
    int total = input ? phone.GetAudioInDevTotal() : phone.GetAudioOutDevTotal();
    for (int i = 0; i < total; ++i)
        if (name == (input ? phone.GetAudioInDevName(i) : phone.GetAudioOutDevName(i))) return i;
    return -100;
}

size_t FileSize(const std::string& path) {
    std::error_code error;
    auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<size_t>(size);
}

class AlsaCall : public ::testing::Test {
protected:
    // A dials B with the given devices, B answers with its own.
    void Connect(int aIn, int aOut, int bIn, int bOut) {
        ASSERT_EQ(phones.a.DialCall("a", -1, "", "", "bob", aIn, aOut), 1) << ::testing::PrintToString(phones.a.log);
        ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallStarted"); }));
        ASSERT_EQ(phones.b.AcceptCall(-1, "", bIn, bOut), 1) << ::testing::PrintToString(phones.b.log);
        ASSERT_TRUE(phones.Until([&] {
            return TwoPhones::Has(phones.logA, "OnConnectedCall") && TwoPhones::Has(phones.logB, "OnConnectedCall");
        }));
    }
    void HangUp() {
        ASSERT_EQ(phones.a.DisconnectCall(0), 1);
        ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnHungupCall"); }));
        phones.Wait(100);
    }

    AlsaTestConfig alsa;
    TwoPhones phones;
};
}  // namespace

TEST(AlsaDevices, ListsNamesAndOpenFailures) {
    AlsaTestConfig alsa;
    WriteToneRaw(alsa.File("quiet.raw"), 0, 1);
    alsa.Write({{"testmic", "Test microphone", alsa.File("quiet.raw"), ""},
                {"testspk", "Test speaker", "", alsa.File("spk.raw")}},
               "testmic", "testspk");
    RecordingPhone phone;  // the lists work before Initialize
    int inputs = phone.GetAudioInDevTotal(), outputs = phone.GetAudioOutDevTotal();
    ASSERT_GE(inputs, 2);
    ASSERT_GE(outputs, 2);
    EXPECT_GE(IndexOf(phone, true, "Test microphone"), 0);
    EXPECT_GE(IndexOf(phone, false, "Test speaker"), 0);
    EXPECT_STREQ(phone.GetAudioInDevName(inputs), "") << "the index equal to the count names nothing";
    EXPECT_STREQ(phone.GetAudioOutDevName(outputs), "");
    EXPECT_STREQ(phone.GetAudioOutDevName(-1), "");

    ASSERT_EQ(phone.Initialize(), 1);
    int port = FreePort();
    ASSERT_EQ(phone.AddAccountSIP("a", 0, "127.0.0.1", static_cast<unsigned>(port), "", "100", "100", "pw", "127.0.0.1",
                                  "127.0.0.1", static_cast<unsigned>(port)),
              1);
    struct Case {
        int input, output, code;
    } cases[] = {{inputs, -1, 14}, {-1, outputs, 15}, {-5, -1, 14}, {-1, -7, 15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.input) + "/" + std::to_string(c.output));
        phone.Take();
        EXPECT_EQ(phone.DialCall("a", -1, "", "", "200", c.input, c.output), 0);
        EXPECT_EQ(phone.GetKivErrorCode(), c.code);
        EXPECT_EQ(phone.IsLineBusy(0), 0);
    }
    // Nothing stayed open: the default devices open fine now, and close with the call.
    EXPECT_EQ(phone.DialCall("a", -1, "", "", "200", -1, -1), 1) << ::testing::PrintToString(phone.log);
    phone.Pump(300);  // some ticks reach the speaker
    EXPECT_EQ(phone.DisconnectCall(0), 1);
    phone.UnInitialize();
    EXPECT_GT(FileSize(alsa.File("spk.raw")), 0u) << "the default speaker played";
}

// A's microphone file holds a 1 kHz tone, B's a 600 Hz tone: each speaker
// file must hold the other side's tone; B's secondary output gets the same
// frames as its primary speaker.
TEST_F(AlsaCall, TonesCrossBetweenFileBackedDevicesAndReachTheSecondaryOutput) {
    WriteToneRaw(alsa.File("a-mic.raw"), 1000, 20);
    WriteToneRaw(alsa.File("b-mic.raw"), 600, 20);
    alsa.Write({{"amic", "A microphone", alsa.File("a-mic.raw"), ""},
                {"bmic", "B microphone", alsa.File("b-mic.raw"), ""},
                {"aspk", "A speaker", "", alsa.File("a-spk.raw")},
                {"bspk", "B speaker", "", alsa.File("b-spk.raw")},
                {"bsec", "B second speaker", "", alsa.File("b-sec.raw")}},
               "amic", "aspk");
    ASSERT_EQ(phones.a.AudioDeviceVU(1, 1, 1), 1);
    Connect(IndexOf(phones.a, true, "A microphone"), IndexOf(phones.a, false, "A speaker"),
            IndexOf(phones.b, true, "B microphone"), IndexOf(phones.b, false, "B speaker"));
    EXPECT_EQ(phones.b.OpenMediaSecondry(0, phones.b.GetAudioOutDevTotal()), 0) << "beyond the list";
    ASSERT_EQ(phones.b.OpenMediaSecondry(0, IndexOf(phones.b, false, "B second speaker")), 1);
    phones.Wait(1500);
    HangUp();
    ASSERT_EQ(phones.b.CloseMediaSecondry(), 1);

    std::vector<short> aHeard = Left(ReadRaw(alsa.File("a-spk.raw")));
    std::vector<short> bHeard = Left(ReadRaw(alsa.File("b-spk.raw")));
    std::vector<short> secondary = Left(ReadRaw(alsa.File("b-sec.raw")));
    // Every playback stream starts on two periods of silence of its own.
    const size_t prefill = 2 * 80;
    ASSERT_GT(secondary.size(), prefill);
    EXPECT_TRUE(std::all_of(secondary.begin(), secondary.begin() + prefill, [](short v) { return v == 0; }));
    secondary.erase(secondary.begin(), secondary.begin() + prefill);
    ASSERT_GT(aHeard.size(), 8000u) << "at least a second of ticks";
    ASSERT_GT(bHeard.size(), 8000u);
    EXPECT_GT(ToneShare(bHeard, 1000, bHeard.size() / 2), 0.8) << "A's microphone in B's speaker";
    EXPECT_LT(ToneShare(bHeard, 600, bHeard.size() / 2), 0.05);
    EXPECT_GT(ToneShare(aHeard, 600, aHeard.size() / 2), 0.8) << "B's microphone in A's speaker";
    ASSERT_GT(secondary.size(), 4000u);
    ASSERT_LE(secondary.size(), bHeard.size());
    EXPECT_TRUE(std::equal(secondary.begin(), secondary.end(), bHeard.end() - static_cast<long>(secondary.size())))
        << "the secondary output got the primary's last frames, sample for sample";
    int micLevels = TwoPhones::Count(phones.logA, "OnAudioDeviceMicVU(") - TwoPhones::Count(phones.logA, "OnAudioDeviceMicVU(0)");
    EXPECT_GT(micLevels, 0) << "the microphone meter moved";
}

// The speaker in use vanishes from the configuration: the stream moves to
// "default". ChangeMEDIA then moves the call to another listed speaker.
TEST_F(AlsaCall, VanishedSpeakerMovesToDefaultAndChangeMediaMovesTheCall) {
    WriteToneRaw(alsa.File("mic.raw"), 1000, 20);
    std::vector<AlsaDevice> devices = {{"mic", "Microphone", alsa.File("mic.raw"), ""},
                                       {"defspk", "", "", alsa.File("default.raw")},
                                       {"headset", "Headset", "", alsa.File("headset.raw")},
                                       {"desk", "Desk speaker", "", alsa.File("desk.raw")}};
    alsa.Write(devices, "mic", "defspk");
    Connect(IndexOf(phones.a, true, "Microphone"), IndexOf(phones.a, false, "Headset"), -2, -2);
    phones.Wait(500);
    devices.erase(devices.begin() + 2);  // the headset is unplugged
    alsa.Write(devices, "mic", "defspk");
    phones.Wait(1800);  // the device list is looked at every second
    ASSERT_EQ(phones.a.ChangeMEDIA(0, IndexOf(phones.a, true, "Microphone"), IndexOf(phones.a, false, "Desk speaker")), 1);
    phones.Wait(500);
    // A move to a device that does not exist fails and leaves the call where it was.
    size_t before = FileSize(alsa.File("desk.raw"));
    EXPECT_EQ(phones.a.ChangeMEDIA(0, 99, 99), 0);
    EXPECT_EQ(phones.a.GetKivErrorCode(), 14);
    phones.Wait(500);
    HangUp();
    EXPECT_GT(FileSize(alsa.File("headset.raw")), 0u) << "played before it vanished";
    EXPECT_GT(FileSize(alsa.File("default.raw")), 0u) << "moved to the default speaker";
    EXPECT_GT(FileSize(alsa.File("desk.raw")), before) << "moved by ChangeMEDIA, and still there after a failed move";
}

// A speaker that fails in the middle of the call (writes to a full disk)
// is replaced by "default"; the microphone keeps the call's RTP going.
TEST_F(AlsaCall, FailingSpeakerNeitherStopsTheCallNorItsAudio) {
    WriteToneRaw(alsa.File("mic.raw"), 1000, 20);
    alsa.Write({{"mic", "Microphone", alsa.File("mic.raw"), ""},
                {"broken", "Broken speaker", "", "/dev/full"},
                {"defspk", "", "", alsa.File("default.raw")}},
               "mic", "defspk");
    Connect(IndexOf(phones.a, true, "Microphone"), IndexOf(phones.a, false, "Broken speaker"), -2, -2);
    phones.Wait(1500);
    std::string recording = alsa.File("b-heard.wav");
    ASSERT_EQ(phones.b.StartRecording(0, recording.c_str(), 1, 0), 1);  // what B receives
    phones.Wait(800);
    ASSERT_EQ(phones.b.StopRecording(0), 1);
    EXPECT_EQ(phones.a.IsLineConnected(0), 1);
    HangUp();
    std::vector<short> heard = ReadWaveSamples(recording);
    ASSERT_GT(heard.size(), 3000u) << "B kept receiving A's audio";
    EXPECT_GT(ToneShare(heard, 1000, 800), 0.8);
    EXPECT_GT(FileSize(alsa.File("default.raw")), 0u) << "the output reopened on the default device";
}

// Devices that take only 16 kHz, a 6 kHz tone into A's microphone: B's
// speaker plays it on a G.722 or Opus call; a PCMU call, or B's devices
// opened at 8 kHz (ALSA's plug converting to the card's 16 kHz), stop it.
TEST_F(AlsaCall, WidebandCallsReachTheSpeakerWhole) {
    struct Case {
        const char* name;
        int codec, bRate;
        bool passes;
    } cases[] = {{"G.722", kivaudio::kG722, 16000, true},
                 {"Opus", kivaudio::kOpus, 16000, true},
                 {"PCMU", kivaudio::kPcmu, 16000, false},
                 {"G.722, B at 8 kHz", kivaudio::kG722, 8000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AlsaTestConfig wide;
        WriteToneRaw(wide.File("a-mic.raw"), 6000, 20, 8000, 16000);
        WriteToneRaw(wide.File("b-mic.raw"), 0, 20, 0, 16000);
        wide.Write({{"amic", "A microphone", wide.File("a-mic.raw"), "", 16000},
                    {"aspk", "A speaker", "", wide.File("a-spk.raw"), 16000},
                    {"bmic", "B microphone", wide.File("b-mic.raw"), "", 16000},
                    {"bspk", "B speaker", "", wide.File("b-spk.raw"), 16000}},
                   "amic", "aspk");
        TwoPhones call;
        for (RecordingPhone* p : {&call.a, &call.b}) {
            p->DeselectAllAudioCodec();
            ASSERT_EQ(p->SelectAudioCodec(c.codec), 1);
        }
        ASSERT_EQ(call.b.SetAudioDeviceRate(c.bRate), 1);
        ASSERT_EQ(call.a.DialCall("a", -1, "", "", "bob", IndexOf(call.a, true, "A microphone"),
                                  IndexOf(call.a, false, "A speaker")),
                  1);
        ASSERT_TRUE(call.Until([&] { return TwoPhones::Has(call.logB, "OnIncomingCallStarted"); }));
        ASSERT_EQ(call.b.AcceptCall(-1, "", IndexOf(call.b, true, "B microphone"), IndexOf(call.b, false, "B speaker")),
                  1);
        ASSERT_TRUE(call.Until([&] { return TwoPhones::Has(call.logA, "OnConnectedCall"); }));
        call.Wait(1500);
        ASSERT_EQ(call.a.DisconnectCall(0), 1);
        call.Wait(200);
        std::vector<short> heard = Left(ReadRaw(wide.File("b-spk.raw")));
        ASSERT_GT(heard.size(), 16000u) << "a second of ticks at 16 kHz";
        std::vector<short> last(heard.end() - 8000, heard.end());  // the call's last half second
        double level = Rms(last) * std::sqrt(2.0);
        if (c.passes) {
            EXPECT_GT(ToneShare(last, 6000, 0, 16000), 0.8);
            EXPECT_GT(level, 4000);
        } else {
            EXPECT_LT(level, 400);
        }
    }
    EXPECT_EQ(RecordingPhone().SetAudioDeviceRate(11025), 0) << "8000 or 16000 only";
}

// Every PCM of a card shares the card's name: the list shows the use beside
// it, and names still alike get the PCM's own name, so a person can tell them apart.
TEST(AlsaDevices, NamesTellThePcmsOfACardApart) {
    AlsaTestConfig alsa;
    std::string text;
    for (auto [name, description] : {std::pair{"cardfront", "Test Card\nFront output"},
                                     std::pair{"cardrear", "Test Card\nRear output"},
                                     std::pair{"cardtwin1", "Twin Card"}, std::pair{"cardtwin2", "Twin Card"}})
        text += std::string("pcm.") + name + " {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n"
                "  hint { show on description \"" + description + "\" }\n}\n";
    alsa.WriteText(text);
    RecordingPhone phone;
    std::vector<std::string> names;
    for (int i = 0; i < phone.GetAudioOutDevTotal(); ++i) names.push_back(phone.GetAudioOutDevName(i));
    for (const char* wanted : {"Test Card - Front output", "Test Card - Rear output", "Twin Card (cardtwin1)",
                               "Twin Card (cardtwin2)"})
        EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted << " in "
                                                                             << ::testing::PrintToString(names);
}

// A machine with a speaker and no working microphone still calls (the
// microphone side is silence); with neither device the call fails with 14.
TEST(AlsaDevices, ASpeakerWithoutAMicrophoneStillCalls) {
    AlsaTestConfig alsa;
    alsa.Write({{"spk", "Speaker", "", alsa.File("spk.raw")}}, "nomicrophone", "spk");
    RecordingPhone phone;
    ASSERT_EQ(phone.Initialize(), 1);
    int port = FreePort();
    ASSERT_EQ(phone.AddAccountSIP("a", 0, "127.0.0.1", static_cast<unsigned>(port), "", "100", "100", "pw", "127.0.0.1",
                                  "127.0.0.1", static_cast<unsigned>(port)),
              1);
    EXPECT_EQ(phone.DialCall("a", -1, "", "", "200", -1, -1), 1) << ::testing::PrintToString(phone.log);
    phone.Pump(300);
    EXPECT_EQ(phone.DisconnectCall(0), 1);
    EXPECT_GT(FileSize(alsa.File("spk.raw")), 0u) << "the speaker ran";

    alsa.Write({}, "nomicrophone", "nospeaker");
    phone.Take();
    EXPECT_EQ(phone.DialCall("a", -1, "", "", "200", -1, -1), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 14);
    phone.UnInitialize();
}

// A dialled digit is heard locally on a stream of its own: 100 ms of its two
// frequencies on the default speaker, with or without a call.
TEST(AlsaDevices, DialledDigitFeedbackOnTheDefaultSpeaker) {
    AlsaTestConfig alsa;
    alsa.Write({{"feedback", "", "", alsa.File("feedback.raw")}}, "null", "feedback");
    RecordingPhone phone;
    ASSERT_EQ(phone.Initialize(), 1);
    ASSERT_EQ(phone.DigitDTMF(-1, "5", 1), 1);
    ASSERT_EQ(phone.DigitDTMF(-1, "5", 1), 1);
    phone.UnInitialize();  // closes the stream: everything played is in the file
    std::vector<short> played = ReadRaw(alsa.File("feedback.raw"));
    // 20 ms of silence start the stream at once (a device does not wait for a full buffer).
    const size_t prefill = 160;
    ASSERT_EQ(played.size(), prefill + 1600u) << "two digits of 800 samples";
    for (size_t i = 0; i < prefill; ++i) ASSERT_EQ(played[i], 0) << i;
    for (size_t at : {prefill, prefill + 800}) {  // each burst starts its tone afresh
        std::vector<short> burst(played.begin() + static_cast<long>(at), played.begin() + static_cast<long>(at) + 800);
        EXPECT_GT(ToneShare(burst, 770, 0), 0.4);
        EXPECT_GT(ToneShare(burst, 1336, 0), 0.4);
    }
}

// A call on the default devices: when a device appears (here a headset that
// also becomes the default speaker), the default streams are reopened and
// follow the new default.
TEST_F(AlsaCall, DefaultStreamsFollowANewlyArrivedDevice) {
    WriteToneRaw(alsa.File("mic.raw"), 1000, 20);
    std::vector<AlsaDevice> devices = {{"mic", "Microphone", alsa.File("mic.raw"), ""},
                                       {"builtin", "Built-in speaker", "", alsa.File("builtin.raw")}};
    alsa.Write(devices, "mic", "builtin");
    Connect(-1, -1, -2, -2);
    phones.Wait(500);
    devices.push_back({"usb", "USB headset", "", alsa.File("usb.raw")});
    alsa.Write(devices, "mic", "usb");
    phones.Wait(1800);
    HangUp();
    EXPECT_GT(FileSize(alsa.File("builtin.raw")), 0u);
    std::vector<short> usb = Left(ReadRaw(alsa.File("usb.raw")));
    EXPECT_GT(usb.size(), 800u) << "the default speaker was reopened on the new default";
}
