// VP8 frames into RTP packets and back (RFC 7741): cutting, numbering,
// descriptors, and what the receiver does after loss.

#include <gtest/gtest.h>

#include <vector>

#include "media/CKivRtpPacket.h"
#include "video/CDePacketRFC7741.h"
#include "video/CEnPacketRFC7741.h"

namespace {
using Packets = std::vector<std::vector<unsigned char>>;

// A frame whose first byte says key frame (P bit clear) or not.
std::vector<unsigned char> Frame(int size, bool key, unsigned char fill = 0x42) {
    // The size must be at least 1, because the first byte is overwritten once the vector is
    // filled.
    std::vector<unsigned char> f(static_cast<size_t>(size), fill);
    // The packet code reads only bit 0 of this byte: 0x10 is even and means key frame, 0x11 is odd
    // and means inter frame. The rest is filler, not decodable VP8.
    f[0] = key ? 0x10 : 0x11;
    return f;
}

// A failed parse is reported but does not end the test, so the checks after it still run on
// whatever the packet then holds.
CKivRtpPacket Parsed(const std::vector<unsigned char>& p) {
    CKivRtpPacket packet;
    EXPECT_TRUE(packet.Parse(p.data(), static_cast<int>(p.size())));
    return packet;
}

// Feeds packets to the depacketiser; the frames that come out.
std::vector<std::vector<unsigned char>> Feed(CDePacketRFC7741& d, const Packets& packets) {
    // Packets go in exactly in the order given, so a test simulates loss by removing entries
    // beforehand. The frame is fresh for each packet and is kept only when Insert reports a
    // finished one.
    std::vector<std::vector<unsigned char>> frames;
    for (const auto& p : packets) {
        CKivRtpPacket r = Parsed(p);
        std::vector<unsigned char> frame;
        if (d.Insert(r.Sequence(), r.Marker(), r.Payload(), r.PayloadLength(), frame)) frames.push_back(frame);
    }
    return frames;
}
}  // namespace

TEST(Vp8Packetiser, FrameIsCutIntoChunksUnderOneTimestamp) {
    CEnPacketRFC7741 en;
    en.Reset(0x01020304);
    Packets out;
    std::vector<unsigned char> frame = Frame(3000, true);
    en.Packetise(96, frame.data(), 3000, 15, out);
    ASSERT_EQ(out.size(), 3u);
    // 3000 bytes split as 1239 + 1239 + 522, and the one-byte descriptor in front of each chunk
    // gives 1240, 1240 and 523.
    const size_t sizes[] = {1240, 1240, 523};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        CKivRtpPacket p = Parsed(out[i]);
        EXPECT_EQ(static_cast<size_t>(p.PayloadLength()), sizes[i]);
        EXPECT_EQ(p.Payload()[0], i == 0 ? 0x10 : 0x00);
        EXPECT_EQ(p.Marker(), i == 2);
        // The counter is raised before it is written, so the first packet after Reset carries 1,
        // not 0.
        EXPECT_EQ(p.Sequence(), i + 1);
        // The clock moves before the first frame's packets are written: 90000 / 15 = 6000.
        EXPECT_EQ(p.Timestamp(), 6000u);
        EXPECT_EQ(p.Ssrc(), 0x01020304u);
        EXPECT_EQ(p.PayloadType(), 96);
    }
    // The same vector is passed again and Packetise appends, so this packet lands at index 3
    // behind the first three.
    en.Packetise(96, frame.data(), 1239, 15, out);
    ASSERT_EQ(out.size(), 4u) << "1239 bytes fit one packet";
    EXPECT_EQ(Parsed(out[3]).Timestamp(), 12000u) << "15 pictures a second: 6000 apart";
    EXPECT_TRUE(Parsed(out[3]).Marker());
    // One byte over the chunk size gives 1239 + 1, hence two more packets and 4 + 2 = 6 in all.
    en.Packetise(96, frame.data(), 1240, 15, out);
    EXPECT_EQ(out.size(), 6u) << "1240 bytes take two";
}

TEST(Vp8Descriptor, FieldsAreSkippedAndShortPayloadsRefused) {
    struct Case {
        std::vector<unsigned char> payload;
        bool ok;
        int header;
        bool keyframe;
    } cases[] = {
        {{0x10, 0x10}, true, 1, true},                     // S, partition 0, key
        {{0x10, 0x11}, true, 1, false},                    // inter frame
        {{0x00, 0x10}, true, 1, false},                    // no S: a continuation
        {{0x11, 0x10}, true, 1, false},                    // partition 1
        {{0x90, 0x80, 0x05, 0x10}, true, 3, true},         // X, I with a 7-bit picture id
        {{0x90, 0x80, 0x85, 0x01, 0x10}, true, 4, true},   // 15-bit picture id
        {{0x90, 0xF0, 0x85, 0x01, 0x07, 0x20, 0x10}, true, 6, true},  // I, L, T and K
        {{0x90, 0x80, 0x85}, false, 0, false},             // picture id cut short
        {{0x90}, false, 0, false},                         // X without its byte
        {{0x10}, false, 0, false},                         // descriptor only
        {{}, false, 0, false},
    };
    // The longest row adds up as 1 fixed byte, 1 extension byte, 2 for a picture id whose high bit
    // is set, 1 for L and 1 shared by T and K. That makes 6, so the VP8 data is the seventh byte.
    for (const Case& c : cases) {
        CVp8Descriptor d;
        bool ok = kivvp8::ParseDescriptor(c.payload.data(), static_cast<int>(c.payload.size()), d);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.payload);
        // After a refusal the other descriptor fields carry no meaning, so they are not compared.
        if (!ok) continue;
        EXPECT_EQ(d.headerBytes, c.header) << testing::PrintToString(c.payload);
        EXPECT_EQ(d.keyframe, c.keyframe) << testing::PrintToString(c.payload);
    }
}

TEST(Vp8Depacketiser, FramesComeOutWholeFromTheFirstKeyframe) {
    CEnPacketRFC7741 en;
    en.Reset(7);
    Packets stream;
    // The different fill bytes keep the frames apart in the comparisons below. The leading inter
    // frame uses sequences 1 and 2, so the key frame starts at 3, and the depacketiser must take
    // its count from there instead of seeing a gap.
    std::vector<unsigned char> inter = Frame(2000, false, 1), key = Frame(3000, true, 2), small = Frame(500, false, 3);
    en.Packetise(96, inter.data(), 2000, 15, stream);  // before any key frame: dropped
    en.Packetise(96, key.data(), 3000, 15, stream);
    en.Packetise(96, small.data(), 500, 15, stream);
    CDePacketRFC7741 d;
    auto frames = Feed(d, stream);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], key);
    EXPECT_EQ(frames[1], small);
}

TEST(Vp8Depacketiser, AKeyframeInOnePacketStartsThePicture) {
    CEnPacketRFC7741 en;
    en.Reset(7);
    Packets stream;
    std::vector<unsigned char> key = Frame(800, true), next = Frame(300, false);
    en.Packetise(96, key.data(), 800, 15, stream);
    en.Packetise(96, next.data(), 300, 15, stream);
    CDePacketRFC7741 d;
    // The key frame's 800 bytes travel in one packet that has both the S bit and the marker.
    // Insert therefore has to leave the waiting state, store the data and hand out the frame
    // within a single call.
    auto frames = Feed(d, stream);
    ASSERT_EQ(frames.size(), 2u) << "small pictures would never start otherwise";
    EXPECT_EQ(frames[0], key);
}

TEST(Vp8Depacketiser, LossDropsFramesUntilTheNextKeyframe) {
    // Frames 0 key (packets 0-2), 1 inter (3-4), 2 key (5-7), 3 key (8-9).
    struct Case {
        const char* name;
        int drop;  // index of the packet lost
        std::vector<int> frames;  // the frames that come out
    } cases[] = {
        {"mid-frame", 1, {2, 3}},
        {"a frame's last packet", 2, {2, 3}},
        // Noticed only at the next frame's first packet: that key frame goes too.
        {"an inter frame's last packet", 4, {0, 3}},
        {"nothing", -1, {0, 1, 2, 3}},
    };
    // Losing packet 1 shows up at packet 2, whose marker leads straight to the after-loss state.
    // Packet 3 has no marker and moves on to waiting, where the inter frame is refused, and packet
    // 5 starts key frame 2. Losing packet 4 shows up at packet 5, so the rest of frame 2 is
    // skipped up to its marker in packet 7, and packet 8 starts frame 3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEnPacketRFC7741 en;
        en.Reset(9);
        Packets stream;
        std::vector<std::vector<unsigned char>> sent = {Frame(3000, true, 1), Frame(2000, false, 2),
                                                        Frame(2500, true, 3), Frame(1500, true, 4)};
        for (const auto& f : sent) en.Packetise(96, f.data(), static_cast<int>(f.size()), 15, stream);
        // Sequence numbers were written when the packets were made, so erasing one leaves a real
        // gap in the numbering.
        if (c.drop >= 0) stream.erase(stream.begin() + c.drop);
        CDePacketRFC7741 d;
        auto frames = Feed(d, stream);
        // This has to stop the case on a mismatch, because the loop below indexes the expected
        // list by the number of frames received.
        ASSERT_EQ(frames.size(), c.frames.size());
        for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], sent[static_cast<size_t>(c.frames[i])]) << i;
    }
}

TEST(Vp8Depacketiser, OversizedFramesAndJunkAreDropped) {
    CDePacketRFC7741 d;
    std::vector<unsigned char> frame;
    const unsigned char truncated[] = {0x90, 0x80};
    // The payload announces a picture id but ends before it. It is refused before the state is
    // touched, so sequence 1 can be used again below.
    EXPECT_FALSE(d.Insert(1, true, truncated, 2, frame));
    // A "frame" that never ends: bounded, then dropped.
    std::vector<unsigned char> first(1240, 0x00), more(1240, 0x00);
    // Byte 0 is the descriptor with S set and partition 0, and byte 1 has the P bit clear, so this
    // opens a key frame. The zero descriptor in the other vector marks a continuation.
    first[0] = 0x10;
    first[1] = 0x10;
    uint16_t seq = 1;
    EXPECT_FALSE(d.Insert(seq, false, first.data(), 1240, frame));
    // 4194304 / 1239 is 3385, plus 2 gives 3387 chunks. The first packet and 3384 more still fit,
    // the 3385th goes over the limit, and the last two arrive while the frame is already being
    // skipped.
    size_t chunks = CDePacketRFC7741::kMaxFrameBytes / 1239 + 2;
    for (size_t i = 0; i < chunks; ++i) EXPECT_FALSE(d.Insert(++seq, false, more.data(), 1240, frame));
    // No marker has been seen yet, so the depacketiser is still skipping the rest of this frame.
    EXPECT_NE(d.GetState(), CDePacketRFC7741::kAssembling);
    EXPECT_FALSE(d.Insert(++seq, true, more.data(), 1240, frame)) << "its end is dropped too";
}
