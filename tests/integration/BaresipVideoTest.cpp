// A video call with baresip (its vp8 and fakevideo modules): its fake camera's
// pictures reach the engine, and the engine's test-pattern pictures reach
// baresip, read back from a snapshot baresip saves of what it received.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Baresip.h"
#include "api/RecordingPhone.h"
#include "support/LoopbackSocket.h"
#include "video/KivTestPattern.h"

namespace {
std::string Tone(const std::string& name) {
    std::string path = "/tmp/kivsip-" + std::to_string(getpid()) + "-" + name + ".wav";
    std::string command = "sox -n -r 8000 -c 1 -b 16 " + path + " synth 8 sine 600 vol 0.3";
    return std::system(command.c_str()) == 0 ? path : "";
}
}  // namespace

TEST(BaresipVideo, PicturesBothWaysInAVideoCall) {
    if (access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip-core is not installed; scripts/setup installs it";
    RecordingPhone phone;
    ASSERT_EQ(phone.Initialize(), 1);
    phone.DeselectAllAudioCodec();
    ASSERT_EQ(phone.SelectAudioCodec(0), 1);
    ASSERT_EQ(phone.EnableVideo(0, 1, 1), 1);
    ASSERT_EQ(phone.OpenVideoDev(phone.TestPatternCamera(), 1), 1);
    BaresipOptions o;
    o.sipPort = FreeUdpTcpPorts(2);
    o.controlPort = FreeUdpTcpPort();
    o.microphoneWave = Tone("video-peer");
    o.accountParams = ";audio_codecs=PCMU/8000/1";
    o.video = true;
    Baresip peer(o);
    ASSERT_TRUE(peer.Ready()) << peer.Log();
    int enginePort = FreeUdpTcpPort();
    ASSERT_EQ(phone.AddAccountSIP("e", 0, "127.0.0.1", static_cast<unsigned>(enginePort), "Alice", "100", "100", "pw",
                                  "127.0.0.1", "127.0.0.1", static_cast<unsigned>(o.sipPort)),
              1);
    ASSERT_EQ(phone.DialCall("e", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(phone.WaitFor("OnConnectedCall(e|0|", 8000)) << testing::PrintToString(phone.log) << peer.Log();
    ASSERT_TRUE(phone.WaitFor("OnVideoRemoteStarted(e|0)", 3000)) << testing::PrintToString(phone.log);

    // baresip's fake camera at the engine, at its size.
    for (int i = 0; i < 100 && phone.remotePictures.size() < 10; ++i) phone.Pump(50);
    ASSERT_GE(phone.remotePictures.size(), 10u) << peer.Log();
    std::string frame;
    for (auto& l : phone.log)
        if (l.rfind("OnVideoRemoteFrameRGB", 0) == 0) frame = l;
    EXPECT_NE(frame.find("|405504|352|288)"), std::string::npos) << frame;

    // The engine's pictures at baresip: a snapshot of what it decoded carries our number.
    std::string png = peer.Dir() + "/received.png", raw = peer.Dir() + "/received.raw";
    ASSERT_TRUE(peer.Command("snapshot_recv", png));
    for (int i = 0; i < 60 && !std::filesystem::exists(png); ++i) phone.Pump(50);
    ASSERT_TRUE(std::filesystem::exists(png)) << peer.Log();
    phone.Pump(200);  // written in full
    std::string command = "ffmpeg -loglevel error -y -i " + png + " -f rawvideo -pix_fmt bgra " + raw;
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(raw, std::ios::binary);
    std::vector<uint8_t> bgra((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bgra.size(), 352u * 288 * 4) << "baresip decoded our 352x288 pictures";
    EXPECT_GT(kivvideo::ReadTestPatternNumber(bgra.data(), 352, 288), 0) << "our picture's number";

    ASSERT_EQ(phone.DisconnectCall(0), 1);
    phone.Pump(300);
    phone.UnInitialize();
    std::remove(o.microphoneWave.c_str());
}
