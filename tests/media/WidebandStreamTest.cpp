// FFmpeg as the independent judge of the RTP streams our lines send with
// G.722 and Opus: it reads them from an SDP file, decodes them with its own
// decoders, and the microphone's tone must come out.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ToneShare.h"
#include "media/CKivMainRTP.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"
#include "support/Spawn.h"

namespace {
std::string Temp(const std::string& name) { return "/tmp/kivsip-wbs-" + std::to_string(getpid()) + "-" + name; }
}  // namespace

TEST(WidebandStreams, FfmpegDecodesWhatOurLinesSend) {
    struct Case {
        const char* name;
        int codec, payload;
        const char* rtpmap;
    } cases[] = {{"G.722", kivaudio::kG722, 9, "G722/8000"}, {"Opus", kivaudio::kOpus, 111, "opus/48000/2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int port = FreeRtpPort();
        ASSERT_GT(port, 0);
        std::string sdp = Temp("ours.sdp"), out = Temp("ours.s16"), log = Temp("ffmpeg.log");
        std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " << port
                           << " RTP/AVP " << c.payload << "\r\na=rtpmap:" << c.payload << " " << c.rtpmap << "\r\n";
        pid_t ffmpeg = Spawn({"ffmpeg", "-loglevel", "error", "-y", "-protocol_whitelist", "file,udp,rtp", "-i", sdp,
                              "-t", "1.5", "-f", "s16le", "-ac", "1", "-ar", "8000", out},
                             log);
        ASSERT_GT(ffmpeg, 0) << "ffmpeg missing; scripts/setup installs it";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it bind
        OwnerThread owner;
        CKivLibRTP root;
        owner.Invoke([&] {
            ASSERT_TRUE(root.Main().InitializeMedia());
            ASSERT_TRUE(root.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
            root.Main().Line(1)->StartLineAudio({{{c.codec, c.payload}}, "127.0.0.1", port, true, false, "", ""});
        });
        int exit = -1;
        for (int tick = 0; tick < 400 && exit < 0; ++tick) {
            owner.Invoke([&] {
                CAudioFrame mic{};
                for (int i = 0; i < 80; ++i)
                    mic[static_cast<size_t>(i)] =
                        static_cast<short>(8000 * std::sin(2 * M_PI * 1000 * (tick * 80 + i) / 8000.0));
                short stereo[160];
                root.Main().DeviceTick(mic, stereo);
            });
            int status = 0;
            if (waitpid(ffmpeg, &status, WNOHANG) == ffmpeg) exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (exit < 0) exit = WaitExit(ffmpeg, 3000);
        owner.Invoke([&] { root.Main().UnInitializeMedia(); });
        ASSERT_EQ(exit, 0) << std::ifstream(log).rdbuf();
        std::ifstream in(out, std::ios::binary);
        std::vector<short> pcm;
        for (short s; in.read(reinterpret_cast<char*>(&s), 2);) pcm.push_back(s);
        ASSERT_GE(pcm.size(), 11000u) << "1.5 s at 8 kHz";
        EXPECT_GT(ToneShare(pcm, 1000, 1600), 0.8);
        EXPECT_GT(Rms(pcm, 1600), 2000);
        for (auto& f : {sdp, out, log}) std::remove(f.c_str());
    }
}
