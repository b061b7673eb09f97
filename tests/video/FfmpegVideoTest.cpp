// FFmpeg as an independent VP8 peer: it decodes the stream our video line
// sends (from an SDP file), and our line decodes the stream FFmpeg's libvpx
// encoder sends; either way the test pattern's numbers are read back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"
#include "support/Spawn.h"
#include "video/CVideoLine.h"
#include "video/KivTestPattern.h"

namespace {
constexpr int kWidth = 320, kHeight = 240;

// The process id keeps test processes running side by side from overwriting each other's files.
std::string Temp(const std::string& name) { return "/tmp/kivsip-" + std::to_string(getpid()) + "-" + name; }

// Frames are recorded under the lock, and Numbers returns a copy, so a test can poll while
// pictures still arrive.
class Pictures final : public CVideoLineEvents {
public:
    void OnVideoRemoteStarted(int) override {}
    void OnVideoRemoteEnded(int) override {}
    void OnVideoRemoteFrameRGB(int, const uint8_t* bgra, int size, int width, int height) override {
        std::lock_guard<std::mutex> g(lock);
        // The number is read only from a buffer of exactly four bytes per pixel, 307200 for 320 by
        // 240. The size is recorded either way.
        if (size == width * height * 4) numbers.push_back(kivvideo::ReadTestPatternNumber(bgra, width, height));
        sizes.emplace_back(width, height);
    }
    std::vector<int64_t> Numbers() {
        std::lock_guard<std::mutex> g(lock);
        return numbers;
    }
    std::mutex lock;
    std::vector<int64_t> numbers;
    std::vector<std::pair<int, int>> sizes;
};
}  // namespace

TEST(FfmpegVideo, FfmpegDecodesWhatWeSend) {
    int port = FreeRtpPort();
    ASSERT_GT(port, 0);
    std::string sdp = Temp("ours.sdp"), out = Temp("ours.raw"), log = Temp("ffmpeg-in.log");
    // The temporary stream closes at the end of this statement, so the description is complete on
    // disk before FFmpeg opens it. Payload type 96 must match the one given to StartLineVideo.
    std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " << port
                       << " RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n";
    // FFmpeg ends by itself after 12 decoded pictures, which is what the loop below waits for. The
    // whitelist lets an SDP read from a file open UDP and RTP inputs.
    pid_t ffmpeg = Spawn({"ffmpeg", "-loglevel", "error", "-y", "-protocol_whitelist", "file,udp,rtp", "-i", sdp,
                          "-frames:v", "12", "-f", "rawvideo", "-pix_fmt", "bgra", out},
                         log);
    ASSERT_GT(ffmpeg, 0) << "ffmpeg missing; scripts/setup installs it";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it bind
    OwnerThread owner;
    Pictures none;
    std::unique_ptr<CVideoLine> line;
    // The line is created, fed and destroyed through owner.Invoke, so all of that happens on the
    // owner thread.
    owner.Invoke([&] {
        line = std::make_unique<CVideoLine>(0, none);
        ASSERT_EQ(line->Open("127.0.0.1", 0), 0);
        line->StartLineVideo(CVideoLineStart{{{0, 96}}, "127.0.0.1", port, true, false, "", ""});
    });
    int exit = -1;
    // Numbers start at 1 so that the first one read back exceeds the initial last of 0. Sixty
    // pictures at 66 ms take about 4 seconds, far more than the 12 needed.
    for (uint32_t n = 1; n <= 60 && exit < 0; ++n) {
        CVideoFrame frame;
        kivvideo::DrawTestPattern(frame, kWidth, kHeight, n);
        frame.frameRate = 15;
        owner.Invoke([&] { line->SendVideoFrame(frame, 1000); });
        int status = 0;
        // A successful waitpid reaps the child, so its pid must not be waited for again; the
        // non-negative exit ends the loop and skips WaitExit.
        if (waitpid(ffmpeg, &status, WNOHANG) == ffmpeg) exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(66));
    }
    if (exit < 0) exit = WaitExit(ffmpeg, 3000);
    owner.Invoke([&] { line.reset(); });
    ASSERT_EQ(exit, 0) << std::ifstream(log).rdbuf();
    std::ifstream in(out, std::ios::binary);
    std::vector<uint8_t> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t picture = kWidth * kHeight * 4;
    // Raw BGRA has no headers: 12 pictures of 307200 bytes make 3686400.
    ASSERT_EQ(raw.size(), 12 * picture);
    int64_t last = 0;
    for (size_t i = 0; i < 12; ++i) {
        int64_t n = kivvideo::ReadTestPatternNumber(raw.data() + i * picture, kWidth, kHeight);
        // Numbers must rise but may skip: 1, 2, 4 passes, while a repeat or a step back fails.
        EXPECT_GT(n, last) << "picture " << i;
        last = n;
    }
    // A failed ASSERT returns before this, leaving the files for inspection.
    for (auto& f : {sdp, out, log}) std::remove(f.c_str());
}

TEST(FfmpegVideo, WeDecodeWhatFfmpegSends) {
    // Our numbered pictures as raw input, encoded by FFmpeg's libvpx and sent as VP8 RTP.
    std::string raw = Temp("pattern.raw"), log = Temp("ffmpeg-out.log");
    {
        // The inner scope closes the file, flushing all 45 pictures before FFmpeg reads it.
        std::ofstream file(raw, std::ios::binary);
        for (uint32_t n = 1; n <= 45; ++n) {
            CVideoFrame frame;
            kivvideo::DrawTestPattern(frame, kWidth, kHeight, n);
            file.write(reinterpret_cast<const char*>(frame.bgra.data()), static_cast<std::streamsize>(frame.bgra.size()));
        }
    }
    int from = FreeRtpPort();
    ASSERT_GT(from, 0);
    OwnerThread owner;
    Pictures pictures;
    std::unique_ptr<CVideoLine> line;
    int port = 0;
    owner.Invoke([&] {
        line = std::make_unique<CVideoLine>(0, pictures);
        ASSERT_EQ(line->Open("127.0.0.1", 0), 0);
        // Opened with port 0, the line has its real port only now, and FFmpeg's URL needs it.
        port = line->LocalPort();
        line->StartLineVideo(CVideoLineStart{{{0, 96}}, "127.0.0.1", from, false, true, "", ""});
    });
    // Fixes FFmpeg's source port to the one the line was given as its remote port.
    std::string url = "rtp://127.0.0.1:" + std::to_string(port) + "?localrtpport=" + std::to_string(from);
    // The raw input has no header, so format, size and rate are spelled out. Reading at native
    // rate spreads 45 pictures over 3 seconds, and a key frame at least every 6 pictures gives the
    // decoder a fresh start within 0.4 seconds.
    pid_t ffmpeg = Spawn({"ffmpeg", "-loglevel", "error", "-re", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                          std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "15", "-i", raw, "-pix_fmt", "yuv420p", "-c:v",
                          "libvpx", "-deadline", "realtime", "-b:v", "800k", "-g", "6", "-payload_type", "96", "-f",
                          "rtp", url},
                         log);
    ASSERT_GT(ffmpeg, 0);
    EXPECT_EQ(WaitExit(ffmpeg, 15000), 0) << std::ifstream(log).rdbuf();
    // FFmpeg may exit before the last pictures are decoded, so this allows up to 2 more seconds.
    for (int i = 0; i < 100 && pictures.Numbers().size() < 30; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The line goes first because sizes is read further down without the lock.
    owner.Invoke([&] { line.reset(); });
    std::vector<int64_t> numbers = pictures.Numbers();
    // Up to 15 of the 45 pictures may be missing.
    ASSERT_GE(numbers.size(), 30u) << "of 45 sent on loopback";
    int64_t last = 0;
    for (int64_t n : numbers) {
        EXPECT_GT(n, last) << testing::PrintToString(numbers);
        last = n;
    }
    EXPECT_EQ(pictures.sizes.front(), std::make_pair(kWidth, kHeight));
    for (auto& f : {raw, log}) std::remove(f.c_str());
}
