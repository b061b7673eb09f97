// The sound devices on clocked devices that run in real time: JACK's dummy
// driver through ALSA's jack plugin (which, like a sound card, starts playing
// only once a stream's start threshold is reached) and a PulseAudio null sink
// through ALSA's pulse plugin.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "calls/TwoPhones.h"
#include "devices/AlsaTestConfig.h"
#include "devices/ClickTrain.h"
#include "devices/JackServer.h"
#include "devices/PulseServer.h"
#include "media/CAudioCodecBase.h"
#include "media/ToneShare.h"
#include "support/ProcessCpu.h"

template <class Server>
class ClockedDevices : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server.Running()) GTEST_SKIP() << "the sound server is not available; scripts/setup installs it";
        alsa.WriteText(Server::AlsaDevices() + "pcm.!default {\n  type asym\n  playback.pcm \"ear\"\n"
                                               "  capture.pcm \"quiet\"\n}\n");
        ASSERT_TRUE(server.StartClicks());
    }
    static int IndexOf(RecordingPhone& phone, bool input, const std::string& name) {
        int total = input ? phone.GetAudioInDevTotal() : phone.GetAudioOutDevTotal();
        for (int i = 0; i < total; ++i)
            if (name == (input ? phone.GetAudioInDevName(i) : phone.GetAudioOutDevName(i))) return i;
        ADD_FAILURE() << name << " is not in the device list";
        return -100;
    }

    Server server;
    AlsaTestConfig alsa;
};
using Servers = ::testing::Types<JackServer, PulseServer>;
TYPED_TEST_SUITE(ClockedDevices, Servers);

// A single dialled digit is heard while the engine runs: its stream starts on
// the device at once instead of waiting for a second of audio that never comes.
TYPED_TEST(ClockedDevices, ASingleDigitOfFeedbackIsHeard) {
    std::string recording = this->alsa.File("heard.wav");
    ASSERT_TRUE(this->server.StartRecorder(recording, 2));
    RecordingPhone phone;
    ASSERT_EQ(phone.Initialize(), 1);
    ASSERT_EQ(phone.DigitDTMF(-1, "5", 1), 1);
    this->server.WaitRecorder();  // the engine still runs: nothing is flushed by closing
    std::vector<short> heard = Channel(ReadWaveSamples(recording), TypeParam::kChannels, 1);
    phone.UnInitialize();
    auto isLoud = [](short v) { return v > 1000 || v < -1000; };
    auto first = std::find_if(heard.begin(), heard.end(), isLoud);
    ASSERT_NE(first, heard.end()) << "nothing reached the device";
    auto last = std::find_if(heard.rbegin(), heard.rend(), isLoud).base();
    // A loaded machine may let the server underrun once inside the digit: the
    // samples arrive late, not lost, so the whole digit is counted.
    std::vector<short> digit(first, last);
    long loud = std::count_if(digit.begin(), digit.end(), isLoud);
    EXPECT_GT(loud, 600) << "the digit's 100 ms reached the device";
    EXPECT_LE(loud, 800) << "and was played once";
    EXPECT_GT(ToneShare(digit, 770) + ToneShare(digit, 1336), 0.8) << "its two frequencies";
}

// Two engines in a call, each on its own microphone and speaker: every click
// into A's microphone after the call is up comes out of B's speaker, once,
// before the next click (1.5 s later), and the call costs far less than a core.
TYPED_TEST(ClockedDevices, ClicksCrossACallBetweenTwoEngines) {
    std::string recording = this->alsa.File("call.wav");
    ASSERT_TRUE(this->server.StartRecorder(recording, 9));
    {
        TwoPhones phones;
        ASSERT_EQ(phones.a.DialCall("a", -1, "", "", "bob", this->IndexOf(phones.a, true, "Mouth microphone"),
                                    this->IndexOf(phones.a, false, "Aside speaker")), 1);
        ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallStarted"); }));
        ASSERT_EQ(phones.b.AcceptCall(-1, "", this->IndexOf(phones.b, true, "Quiet microphone"),
                                      this->IndexOf(phones.b, false, "Ear speaker")), 1);
        ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnConnectedCall"); }));
        double cpu = ProcessCpuSeconds();
        phones.Wait(8500);
        cpu = ProcessCpuSeconds() - cpu;
        // A capture thread that spins on a plugin's descriptor burns a core per engine.
        EXPECT_LT(cpu / 8.5, 0.5) << "the capture threads wait for their device";
        this->server.WaitRecorder();
        phones.a.DisconnectCall(0);
        phones.Wait(200);
    }
    std::vector<short> samples = ReadWaveSamples(recording);
    std::vector<short> mouth = Channel(samples, TypeParam::kChannels, 0), ear = Channel(samples, TypeParam::kChannels, 1);
    size_t sent = ClickOnsets(mouth).size();
    std::vector<double> delays = ClickDelaysMs(mouth, ear);
    ASSERT_GE(sent, 5u) << "the click train reached the microphone";
    EXPECT_GE(delays.size(), sent - 2) << "all but the clicks sent while the call was set up were heard";
    EXPECT_EQ(ClickOnsets(ear).size(), delays.size()) << "nothing else came out of the speaker";
}

// A PulseAudio null sink at 16 kHz, the devices opened at their default
// rate: a 6 kHz tone into A's microphone comes out of B's speaker on a G.722
// call in real time, and stops at 4 kHz on a PCMU call.
TEST(ClockedWideband, AToneAbove4kHzCrossesAG722CallOnly) {
    for (int codec : {kivaudio::kG722, kivaudio::kPcmu}) {
        SCOPED_TRACE("codec " + std::to_string(codec));
        PulseServer server(16000);
        if (!server.Running()) GTEST_SKIP() << "the sound server is not available; scripts/setup installs it";
        AlsaTestConfig alsa;
        alsa.WriteText(PulseServer::AlsaDevices() +
                       "pcm.!default {\n  type asym\n  playback.pcm \"ear\"\n  capture.pcm \"quiet\"\n}\n");
        ASSERT_TRUE(server.StartTone(6000));
        std::string recording = alsa.File("wide.wav");
        {
            TwoPhones phones;
            for (RecordingPhone* p : {&phones.a, &phones.b}) {
                p->DeselectAllAudioCodec();
                ASSERT_EQ(p->SelectAudioCodec(codec), 1);
            }
            auto index = [](RecordingPhone& phone, bool input, const std::string& name) {
                int total = input ? phone.GetAudioInDevTotal() : phone.GetAudioOutDevTotal();
                for (int i = 0; i < total; ++i)
                    if (name == (input ? phone.GetAudioInDevName(i) : phone.GetAudioOutDevName(i))) return i;
                return -100;
            };
            ASSERT_EQ(phones.a.DialCall("a", -1, "", "", "bob", index(phones.a, true, "Mouth microphone"),
                                        index(phones.a, false, "Aside speaker")),
                      1);
            ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallStarted"); }));
            ASSERT_EQ(phones.b.AcceptCall(-1, "", index(phones.b, true, "Quiet microphone"),
                                          index(phones.b, false, "Ear speaker")),
                      1);
            ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnConnectedCall"); }));
            phones.Wait(500);
            ASSERT_TRUE(server.StartRecorder(recording, 2));
            server.WaitRecorder();
            phones.a.DisconnectCall(0);
            phones.Wait(200);
        }
        std::vector<short> samples = ReadWaveSamples(recording);
        ASSERT_EQ(ReadWaveRate(recording), 16000);
        std::vector<short> mouth = Channel(samples, PulseServer::kChannels, 0);
        std::vector<short> ear = Channel(samples, PulseServer::kChannels, 1);
        ASSERT_GT(ear.size(), 16000u) << "a second or more was recorded";
        EXPECT_GT(ToneShare(mouth, 6000, 0, 16000), 0.9) << "the tone reached the microphone";
        double level = Rms(ear, 8000) * std::sqrt(2.0);
        if (codec == kivaudio::kG722) {
            EXPECT_GT(ToneShare(ear, 6000, 8000, 16000), 0.8);
            EXPECT_GT(level, 3000);
        } else {
            EXPECT_LT(level, 400) << "nothing above 4 kHz on a narrowband call";
        }
    }
}
