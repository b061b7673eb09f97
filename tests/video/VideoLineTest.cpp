// Two video lines on loopback, as two phones in a video call: the test
// pattern's numbered pictures go through VP8, RTP (and SRTP) and back.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "media/CKivCryptoMedia.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"
#include "video/CVideoLine.h"
#include "video/KivTestPattern.h"

namespace {
// What is kept of a received picture: its measurements and the number read from it, not the
// pixels, which are examined during the callback.
struct Seen {
    int width, height, size;
    int64_t number;
};

// Callbacks and the test thread share the lists, so they are filled under the lock and Frames()
// returns a copy. Start and end events become text such as "started 3", which is easy to compare.
class Events final : public CVideoLineEvents {
public:
    void OnVideoRemoteStarted(int line) override { Add("started", line); }
    void OnVideoRemoteEnded(int line) override { Add("ended", line); }
    void OnVideoRemoteFrameRGB(int, const uint8_t* bgra, int size, int width, int height) override {
        std::lock_guard<std::mutex> g(lock);
        frames.push_back({width, height, size, kivvideo::ReadTestPatternNumber(bgra, width, height)});
    }
    void Add(const char* what, int line) {
        std::lock_guard<std::mutex> g(lock);
        log.push_back(std::string(what) + " " + std::to_string(line));
    }
    std::vector<Seen> Frames() {
        std::lock_guard<std::mutex> g(lock);
        return frames;
    }
    std::mutex lock;
    std::vector<std::string> log;
    std::vector<Seen> frames;
};

}  // namespace

// The parameter chooses between SRTP and plain RTP, so the same test body covers both.
class VideoLines : public ::testing::TestWithParam<bool> {};

TEST_P(VideoLines, NumberedPicturesArriveInOrderAtTheirSize) {
    bool srtp = GetParam();
    OwnerThread owner;
    Events eventsA, eventsB;
    std::unique_ptr<CVideoLine> a, b;
    owner.Invoke([&] {
        a = std::make_unique<CVideoLine>(0, eventsA);
        // The second line has number 3 and not 1, so an event that carried the wrong number would
        // show up in the log.
        b = std::make_unique<CVideoLine>(3, eventsB);
        // Both lines are opened before either is started, because each needs the other's port.
        ASSERT_EQ(a->Open("127.0.0.1", 0), 0);
        ASSERT_EQ(b->Open("127.0.0.1", 0), 0);
        // There is one key for each direction, and the two sides list them in opposite order: the
        // first key of one is the second key of the other.
        CKivString keyA = srtp ? kivcrypto::NewKeyText() : CKivString(), keyB = srtp ? kivcrypto::NewKeyText() : CKivString();
        CVideoLineStart toB{{{0, 96}}, "127.0.0.1", b->LocalPort(), true, true, keyA, keyB};
        CVideoLineStart toA{{{0, 96}}, "127.0.0.1", a->LocalPort(), true, true, keyB, keyA};
        a->StartLineVideo(toB);
        b->StartLineVideo(toA);
    });
    // The start is reported before the call on the owner's thread returns, so no waiting is needed
    // here.
    EXPECT_EQ(eventsB.log, std::vector<std::string>{"started 3"});
    const uint32_t pictures = 20;
    for (uint32_t n = 1; n <= pictures; ++n) {
        CVideoFrame frame;
        kivvideo::DrawTestPattern(frame, 320, 240, n);
        frame.frameRate = 14;
        owner.Invoke([&] { a->SendVideoFrame(frame, 15000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Up to two of the 20 pictures may be missing, so 18 are enough to go on.
    ASSERT_TRUE(Eventually([&] { return eventsB.Frames().size() + 2 >= pictures; })) << eventsB.Frames().size();
    std::vector<Seen> seen = eventsB.Frames();
    // Starting from 0, each number must be greater than the one before. This rules out repeats and
    // wrong order but lets gaps pass.
    int64_t last = 0;
    for (const Seen& s : seen) {
        EXPECT_EQ(s.width, 320);
        EXPECT_EQ(s.height, 240);
        EXPECT_EQ(s.size, 320 * 240 * 4);
        EXPECT_GT(s.number, last) << "read back from the picture, in order";
        EXPECT_LE(s.number, static_cast<int64_t>(pictures));
        last = s.number;
    }
    EXPECT_TRUE(eventsA.Frames().empty()) << "B sent nothing";
    owner.Invoke([&] {
        // Line B is stopped before it is destroyed, and the end event must be the last entry in
        // its log.
        b->StopLineVideo(true, true);
        a.reset();
        b.reset();
    });
    EXPECT_EQ(eventsB.log.back(), "ended 3");
}

// The names replace the default numbering in the test output, so a failing run shows which kind of
// transport it used.
INSTANTIATE_TEST_SUITE_P(Srtp, VideoLines, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "Srtp" : "PlainRtp");
});

TEST(VideoLine, PacketsFromStrangersAndFloodsChangeNothing) {
    OwnerThread owner;
    Events events;
    std::unique_ptr<CVideoLine> line;
    int port = 0;
    owner.Invoke([&] {
        line = std::make_unique<CVideoLine>(0, events);
        ASSERT_EQ(line->Open("127.0.0.1", 0), 0);
        port = line->LocalPort();
        // The peer is given as port 9 on loopback. The socket below has the same address but a
        // different port, so the port is what tells its packets apart.
        line->StartLineVideo(CVideoLineStart{{{0, 96}}, "127.0.0.1", 9, true, true, "", ""});
    });
    // Junk and well-formed RTP from an address that is not the peer's.
    int fd = -1;
    int from = 0;
    fd = BindLoopback(SOCK_DGRAM, from);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<unsigned char> packet(1200, 0x10);
    // Version 2 of RTP without extras, then the marker bit with payload type 96, the type this
    // line was started with. The header thus looks right and only the sender is wrong.
    packet[0] = 0x80;
    packet[1] = 96 | 0x80;
    for (int i = 0; i < 2000; ++i) {
        // This is the low byte of the sequence number; the high byte stays at 0x10, so the numbers
        // repeat after 256 packets.
        packet[3] = static_cast<unsigned char>(i);
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    close(fd);
    // Gives the line time to read what was sent before checking that no picture came out of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(events.Frames().empty());
    owner.Invoke([&] { EXPECT_EQ(line->FramesReceived(), 0u); line.reset(); });
}
