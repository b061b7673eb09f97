// VP8 through libvpx on the codec threads: pictures survive the round trip,
// the encoder restarts only when it must, and the frames it cannot keep up
// with are dropped, never piled up.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "support/NetTestSupport.h"
#include "video/CCodecVP8.h"
#include "media/CKivRtpPacket.h"
#include "video/CDePacketRFC7741.h"
#include "video/CEnPacketRFC7741.h"
#include "video/CVideoCodecExLib.h"
#include "video/KivTestPattern.h"

namespace {
// A BGRA picture: a gradient with a bright square whose place depends on n.
CVideoFrame Pattern(int width, int height, int n = 0) {
    CVideoFrame f;
    f.width = width;
    f.height = height;
    f.frameRate = 14;
    f.bgra.resize(static_cast<size_t>(width) * height * 4);
    // The size is kept beside the buffer and has to match it: 640 * 480 * 4 = 1228800.
    f.bgraSize = static_cast<int>(f.bgra.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &f.bgra[(static_cast<size_t>(y) * width + x) * 4];
            // The square is 64 pixels wide, covers rows 64 to 127 and moves 8 pixels for each step
            // of n, wrapping at the width. With n = 3 it spans columns 24 to 87; with n = 40 and a
            // width of 320 it is back at column 0.
            bool square = x >= (n * 8) % width && x < (n * 8) % width + 64 && y >= 64 && y < 128;
            // Blue grows from left to right and green from top to bottom; at x = 160 of 320 the
            // blue value is 160 * 255 / 320 = 127.
            p[0] = square ? 250 : static_cast<uint8_t>(x * 255 / width);
            p[1] = square ? 250 : static_cast<uint8_t>(y * 255 / height);
            p[2] = square ? 250 : 60;
            p[3] = 255;
        }
    return f;
}

// Averages the absolute difference over the three colour bytes of each pixel and skips the fourth.
// It stops at the shorter buffer, and with nothing to compare it returns 1e9, so an empty picture
// fails a "less than" check.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); i += 4, ++n)
        for (int c = 0; c < 3; ++c) sum += std::abs(a[i + static_cast<size_t>(c)] - b[i + static_cast<size_t>(c)]);
    return n ? sum / (3.0 * static_cast<double>(n)) : 1e9;
}

// Results come in from the codec's threads while the test thread polls, hence the lock. Entries in
// sizes and decoded are added together, so the same index belongs to the same picture.
class Sink final : public CVideoCodecLib {
public:
    void OnDecodedFrame(int, const uint8_t* bgra, int size, int width, int height) override {
        std::lock_guard<std::mutex> g(lock);
        decoded.emplace_back(bgra, bgra + size);
        sizes.emplace_back(width, height);
    }
    void OnEncodedFrame(int, const uint8_t* data, int size) override {
        std::lock_guard<std::mutex> g(lock);
        encoded.emplace_back(data, data + size);
    }
    size_t Encoded() {
        std::lock_guard<std::mutex> g(lock);
        return encoded.size();
    }
    size_t Decoded() {
        std::lock_guard<std::mutex> g(lock);
        return decoded.size();
    }
    std::mutex lock;
    std::vector<std::vector<uint8_t>> encoded, decoded;
    std::vector<std::pair<int, int>> sizes;
};

}  // namespace

TEST(CodecVP8, PictureSurvivesEncodeAndDecode) {
    CCodecVP8 encoder, decoder;
    ASSERT_TRUE(encoder.InitEncoder(640, 480, 15000));
    ASSERT_TRUE(decoder.InitDecoder());
    CVideoFrame frame = Pattern(640, 480);
    std::vector<uint8_t> vp8, bgra;
    ASSERT_TRUE(encoder.Encode(frame, vp8));
    int w = 0, h = 0;
    EXPECT_TRUE(kivvideo::KeyframeSize(vp8.data(), static_cast<int>(vp8.size()), w, h)) << "the first frame is a key frame";
    ASSERT_TRUE(decoder.Decode(vp8.data(), static_cast<int>(vp8.size()), bgra, w, h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    EXPECT_EQ(bgra.size(), 1228800u);
    // VP8 is lossy, so the pictures are compared by their average difference and not byte by byte.
    EXPECT_LT(MeanDifference(bgra, frame.bgra), 6.0);

    // Planes of the encoder's size go in without conversion and come out the same.
    CVideoFrame planes;
    // Only the planes are filled and bgra stays empty. Chroma has half the width and half the
    // height, 320 x 240 for 640 x 480.
    planes.width = 640;
    planes.height = 480;
    planes.yStride = 640;
    planes.chromaStride = 320;
    planes.y.assign(640 * 480, 100);
    planes.u.assign(320 * 240, 128);
    planes.v.assign(320 * 240, 128);
    ASSERT_TRUE(encoder.Encode(planes, vp8));
    // The same decoder carries on, because this frame may refer to the one decoded before it.
    ASSERT_TRUE(decoder.Decode(vp8.data(), static_cast<int>(vp8.size()), bgra, w, h));
    // With both chroma values at 128 there is no colour, so blue and green have to be nearly
    // equal.
    EXPECT_NEAR(bgra[0], bgra[1], 3) << "grey stays grey";
    // Byte 4000 is the blue of pixel 1000, which lies in the second row; an even plane must give
    // the same value there.
    EXPECT_NEAR(bgra[4 * 1000], bgra[0], 3);
}

TEST(CodecVP8, AbsurdOrBrokenFramesAreRefused) {
    CCodecVP8 decoder;
    ASSERT_TRUE(decoder.InitDecoder());
    std::vector<uint8_t> bgra;
    int w = 0, h = 0;
    // A key frame header announcing 16383 x 16383: refused before libvpx allocates for it.
    uint8_t huge[64] = {0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0xff, 0x3f, 0xff, 0x3f};
    EXPECT_FALSE(decoder.Decode(huge, sizeof huge, bgra, w, h));
    // The lowest bit of the first byte is set, which in VP8 means an inter frame, and this decoder
    // has had no key frame to build on.
    uint8_t junk[32] = {0x51, 0x01, 0x02};
    EXPECT_FALSE(decoder.Decode(junk, sizeof junk, bgra, w, h));
    EXPECT_FALSE(decoder.Decode(junk, 0, bgra, w, h));
    CCodecVP8 encoder;
    EXPECT_FALSE(encoder.InitEncoder(0, 480, 500));
    // Either step may refuse: the check passes if the encoder does not start or if it starts and
    // rejects the empty frame. The bgra buffer merely serves as a place for output.
    EXPECT_FALSE(encoder.InitEncoder(640, 480, 500) && encoder.Encode(CVideoFrame(), bgra)) << "a frame without a picture";
}

TEST(VideoCodecThreads, EncoderRestartsOnlyForANewSizeOrBitRate) {
    OwnerThread owner;
    Sink sink;
    std::unique_ptr<CVideoCodecExLib> codec;
    owner.Invoke([&] { codec = std::make_unique<CVideoCodecExLib>(sink); });
    // The call hands the frame over and returns without the encoded result, which reaches the sink
    // later from a codec thread.
    auto encode = [&](int w, int h, int rate, int codecNumber = 0) {
        owner.Invoke([&] { codec->EncodeFrame(codecNumber, Pattern(w, h), rate); });
    };
    encode(320, 240, 15000);
    // Waiting for each result before offering the next frame keeps the encoder from falling behind
    // and dropping one, so the counts below are exact.
    ASSERT_TRUE(Eventually([&] { return sink.Encoded() == 1; }));
    encode(320, 240, 15000);
    ASSERT_TRUE(Eventually([&] { return sink.Encoded() == 2; }));
    // Two frames of equal size and bit rate share one encoder start.
    EXPECT_EQ(codec->EncoderStarts(), 1);
    encode(176, 144, 15000);
    ASSERT_TRUE(Eventually([&] { return sink.Encoded() == 3; }));
    EXPECT_EQ(codec->EncoderStarts(), 2) << "a new size";
    encode(176, 144, 5000);
    ASSERT_TRUE(Eventually([&] { return sink.Encoded() == 4; }));
    EXPECT_EQ(codec->EncoderStarts(), 3) << "a new bit rate";
    int w = 0, h = 0;
    // Index 3 is the first frame after the bit rate changed. The sink is read without its lock
    // here because all four results are in and nothing else has been handed over.
    EXPECT_TRUE(kivvideo::KeyframeSize(sink.encoded[3].data(), static_cast<int>(sink.encoded[3].size()), w, h));
    EXPECT_EQ(w, 176) << "a restarted encoder begins with a key frame";

    // Decoding on its thread: the picture comes back as BGRA of its size.
    owner.Invoke([&] { codec->DecodeFrame(0, sink.encoded[0].data(), static_cast<int>(sink.encoded[0].size())); });
    ASSERT_TRUE(Eventually([&] { return sink.Decoded() == 1; }));
    // The first encoded frame was 320 x 240 and a key frame, so it can be decoded without any of
    // the others.
    EXPECT_EQ(sink.sizes[0], std::make_pair(320, 240));
    EXPECT_EQ(sink.decoded[0].size(), 320u * 240 * 4);

    // No other codec exists: nothing is encoded for it.
    owner.Invoke([&] { codec->StopCodec(); });
    encode(176, 144, 5000, 1);
    // That nothing happens cannot be polled for, so the test allows a fixed time and then checks
    // that the count is still 4.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.Encoded(), 4u);
    owner.Invoke([&] { codec.reset(); });
}

TEST(VideoCodecThreads, FramesTheEncoderCannotKeepUpWithAreDropped) {
    OwnerThread owner;
    Sink sink;
    std::unique_ptr<CVideoCodecExLib> codec;
    owner.Invoke([&] { codec = std::make_unique<CVideoCodecExLib>(sink); });
    // A large picture takes much longer to encode than to hand over, and all 40 are offered in one
    // go without a pause.
    CVideoFrame frame = Pattern(1280, 720);
    const size_t offered = 40;
    owner.Invoke([&] {
        for (size_t i = 0; i < offered; ++i) codec->EncodeFrame(0, frame, 15000);
    });
    // Every frame is either encoded or dropped: none waits without end.
    ASSERT_TRUE(Eventually([&] { return sink.Encoded() + codec->DroppedFrames() == offered; }, std::chrono::milliseconds(20000)))
        << sink.Encoded() << " encoded, " << codec->DroppedFrames() << " dropped";
    owner.Invoke([&] { codec.reset(); });
}

// A stream of real VP8 pictures with one packet lost: the receiver drops what
// depends on the loss and shows pictures again from the next key frame on,
// with the right numbers.
TEST(VideoLoss, ReceiverRecoversAtTheNextKeyframe) {
    CCodecVP8 encoder, decoder;
    ASSERT_TRUE(encoder.InitEncoder(640, 480, 15000));
    ASSERT_TRUE(decoder.InitDecoder());
    CEnPacketRFC7741 packetiser;
    packetiser.Reset(5);
    std::vector<std::vector<unsigned char>> packets;
    // Runs parallel to packets and holds the picture number of each one: three packets for picture
    // 1 and two for picture 2 give 1, 1, 1, 2, 2.
    std::vector<uint32_t> pictureOfPacket;
    std::vector<bool> keyframe;
    for (uint32_t n = 1; n <= 20; ++n) {
        CVideoFrame frame;
        kivvideo::DrawTestPattern(frame, 640, 480, n);
        std::vector<uint8_t> vp8;
        // Fresh noise in the lower half makes every picture span several packets.
        uint32_t seed = n;
        // The noise begins halfway through the buffer. The upper half stays as drawn, since the
        // picture's number is read back after decoding. Seeding with n gives the same noise on
        // each run but different noise for each picture.
        for (size_t i = frame.bgra.size() / 2; i < frame.bgra.size(); ++i)
            frame.bgra[i] = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
        ASSERT_TRUE(encoder.Encode(frame, vp8));
        int w = 0, h = 0;
        // The entry for picture n is at index n - 1.
        keyframe.push_back(kivvideo::KeyframeSize(vp8.data(), static_cast<int>(vp8.size()), w, h));
        // Packets are added to the end of the list, so the growth since this point is the number
        // that belong to picture n.
        size_t before = packets.size();
        packetiser.Packetise(96, vp8.data(), static_cast<int>(vp8.size()), 14, packets);
        pictureOfPacket.insert(pictureOfPacket.end(), packets.size() - before, n);
    }
    // Lose the second packet of picture 3 (an inter picture).
    ASSERT_FALSE(keyframe[2]);
    // Finds the first packet of picture 3 and steps one further. With picture numbers 1, 1, 2, 3,
    // 3 the first is at index 3 and the lost one at index 4.
    size_t lost = static_cast<size_t>(std::find(pictureOfPacket.begin(), pictureOfPacket.end(), 3u) - pictureOfPacket.begin()) + 1;
    ASSERT_EQ(pictureOfPacket[lost], 3u) << "picture 3 spans two packets";
    CDePacketRFC7741 depacketiser;
    std::vector<int64_t> shown;
    for (size_t i = 0; i < packets.size(); ++i) {
        // The lost packet is skipped and the rest keep their sequence numbers, so the receiver
        // meets a gap.
        if (i == lost) continue;
        CKivRtpPacket p;
        ASSERT_TRUE(p.Parse(packets[i].data(), static_cast<int>(packets[i].size())));
        std::vector<unsigned char> frame, bgra;
        int w = 0, h = 0;
        // The decoder runs only when the depacketiser hands out a frame, and a picture counts as
        // shown only when both succeed.
        if (depacketiser.Insert(p.Sequence(), p.Marker(), p.Payload(), p.PayloadLength(), frame) &&
            decoder.Decode(frame.data(), static_cast<int>(frame.size()), bgra, w, h))
            shown.push_back(kivvideo::ReadTestPatternNumber(bgra.data(), w, h));
    }
    // The search starts at picture 4, because picture 3 is the damaged one; 0 means that no key
    // frame followed.
    uint32_t nextKey = 0;
    for (uint32_t n = 4; n <= 20 && !nextKey; ++n)
        if (keyframe[n - 1]) nextKey = n;
    ASSERT_GT(nextKey, 0u) << "a key frame at least every 6 pictures";
    // If the next key frame were picture 7, the list would be 1, 2, 7, 8 and so on up to 20.
    // Pictures 4 to 6 are missing although all their packets arrived, because they build on
    // picture 3.
    std::vector<int64_t> expected = {1, 2};
    for (uint32_t n = nextKey; n <= 20; ++n) expected.push_back(n);
    EXPECT_EQ(shown, expected);
}
