// The sound devices on a clocked device: JACK's dummy driver through ALSA's
// jack plugin, which, like a sound card, starts playing only once a stream's
// start threshold is reached.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calls/TwoPhones.h"
#include "devices/AlsaTestConfig.h"
#include "devices/JackServer.h"
#include "media/ToneShare.h"

// A single dialled digit is heard while the engine runs: its stream starts on
// the device at once instead of waiting for a second of audio that never comes.
TEST(JackDevices, ASingleDigitOfFeedbackIsHeard) {
    JackServer jack;
    if (!jack.Running()) GTEST_SKIP() << "jackd is not available; scripts/setup installs jackd2";
    AlsaTestConfig alsa;
    alsa.WriteText("pcm.jackspk {\n  type jack\n  playback_ports { 0 jackrec:input1 }\n}\n"
                   "pcm.!default {\n  type asym\n  playback.pcm \"jackspk\"\n  capture.pcm \"null\"\n}\n");
    std::string recording = alsa.File("heard.wav");
    ASSERT_TRUE(jack.StartRecorder(recording, 2));
    RecordingPhone phone;
    ASSERT_EQ(phone.Initialize(), 1);
    ASSERT_EQ(phone.DigitDTMF(-1, "5", 1), 1);
    jack.WaitRecorder();  // the engine still runs: nothing is flushed by closing
    std::vector<short> heard = ReadWaveSamples(recording);
    phone.UnInitialize();
    auto isLoud = [](short v) { return v > 1000 || v < -1000; };
    auto first = std::find_if(heard.begin(), heard.end(), isLoud);
    ASSERT_NE(first, heard.end()) << "nothing reached the device";
    std::vector<short> digit(first, first + std::min<long>(800, heard.end() - first));
    EXPECT_GT(std::count_if(digit.begin(), digit.end(), isLoud), 300) << "the digit's 100 ms reached the device";
    EXPECT_GT(ToneShare(digit, 770) + ToneShare(digit, 1336), 0.8) << "its two frequencies";
}
