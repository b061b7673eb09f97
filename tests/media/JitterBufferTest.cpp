#include <gtest/gtest.h>

#include <vector>

#include "media/CG711Codec.h"
#include "media/CKivByteQueue.h"
#include "media/CKivJitterBuffer.h"

namespace {
// A 10 ms µ-law packet whose every sample identifies the packet.
CKivRtpPacket Packet(uint16_t sequence, uint32_t timestamp) {
    // Twelve header bytes and 80 payload bytes. Only seven bits of the sequence survive, so
    // packets 1 and 129 sound alike; setting the top bit keeps all values in one sign half of
    // µ-law, where the 128 codes decode to different samples.
    std::vector<unsigned char> d(12 + 80, static_cast<unsigned char>(0x80 | (sequence & 0x7F)));
    d[0] = 0x80;
    d[1] = 0;
    d[2] = static_cast<unsigned char>(sequence >> 8);
    d[3] = static_cast<unsigned char>(sequence);
    for (int i = 0; i < 4; ++i) d[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
    for (int i = 8; i < 12; ++i) d[static_cast<size_t>(i)] = 0;
    CKivRtpPacket p;
    EXPECT_TRUE(p.Parse(d.data(), static_cast<int>(d.size())));
    p.codec = 0;
    return p;
}

// Which packet a delivered frame came from (-1: none delivered).
int Read(CKivJitterBuffer& jitter) {
    // Room for 80 samples of 16 bits, which is 10 ms at 8 kHz.
    unsigned char frame[160];
    if (!jitter.ReadFrame(frame)) return -1;
    // One sample is enough to identify the packet, as the whole payload repeats one byte.
    short first = *reinterpret_cast<short*>(frame);
    for (int s = 0; s < 128; ++s)
        if (kivg711::UlawToLinear(static_cast<unsigned char>(0x80 | s)) == first) return s;
    // A sample that no packet could have produced gets its own value, so that it is not mistaken
    // for a read that delivered nothing.
    return -2;
}

std::vector<int> ReadN(CKivJitterBuffer& jitter, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(Read(jitter));
    return out;
}

// The schedule, seen through packets that identify themselves: losses are
// covered by repeats here, so every frame names the packet it came from.
struct JitterTest : ::testing::Test {
    JitterTest() { jitter.SetRepeatOnLoss(true); }
    void Insert(std::initializer_list<int> sequences) {
        for (int s : sequences) jitter.Insert(Packet(static_cast<uint16_t>(s), static_cast<uint32_t>(s * 80)));
    }
    CAudioCodecLib codecs;
    CKivJitterBuffer jitter{codecs};
};
}  // namespace

TEST_F(JitterTest, WaitsForTheTargetThenDeliversInTimestampOrder) {
    Insert({2, 1, 3});
    EXPECT_EQ(Read(jitter), -1) << "three packets, target four: still buffering";
    Insert({4});
    EXPECT_EQ(jitter.Queued(), 4);
    EXPECT_EQ(ReadN(jitter, 4), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(JitterTest, GapsRepeatTheLastPacketAndCountLosses) {
    // Packets 5 and 6 are missing but 7 is already queued, so the two 80-sample steps between 320
    // and 560 are filled with packet 4 and both count as lost.
    Insert({1, 2, 3, 4, 7, 8});
    EXPECT_EQ(ReadN(jitter, 8), (std::vector<int>{1, 2, 3, 4, 4, 4, 7, 8}));
    EXPECT_EQ(jitter.TakeLost(), 2);
    EXPECT_EQ(jitter.TakeLost(), 0) << "reading clears the counter";
}

// The end of a talk spurt (nothing later queued) is not echoed: one repeat at most.
TEST_F(JitterTest, AnEmptyListRepeatsOnceThenRebuffers) {
    Insert({1, 2, 3, 4});
    EXPECT_EQ(ReadN(jitter, 10), (std::vector<int>{1, 2, 3, 4, 4, -1, -1, -1, -1, -1}));
    EXPECT_TRUE(jitter.Buffering());
    // After running dry the full target applies again: three packets are not enough, the fourth
    // starts delivery.
    Insert({5, 6, 7});
    EXPECT_EQ(Read(jitter), -1);
    Insert({8});
    EXPECT_EQ(Read(jitter), 5);
}

// Serial-number order (RFC 3550): late packets and duplicates are dropped, the
// 32-bit timestamp wrap keeps the order, a new SSRC starts afresh, and only
// packets really missing count as lost.
TEST_F(JitterTest, LateDuplicateWrappedAndNewSourcePackets) {
    // Like Packet, but with a free timestamp and source. The ASSERT inside leaves only this
    // lambda, not the test.
    auto insert = [&](uint16_t sequence, uint32_t timestamp, uint32_t ssrc = 0) {
        CKivRtpPacket p;
        std::vector<unsigned char> d(12 + 80, static_cast<unsigned char>(0x80 | (sequence & 0x7F)));
        d[0] = 0x80;
        d[2] = static_cast<unsigned char>(sequence >> 8);
        d[3] = static_cast<unsigned char>(sequence);
        for (int i = 0; i < 4; ++i) {
            d[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
            d[8 + static_cast<size_t>(i)] = static_cast<unsigned char>(ssrc >> (24 - 8 * i));
        }
        ASSERT_TRUE(p.Parse(d.data(), static_cast<int>(d.size())));
        p.codec = 0;
        jitter.Insert(p);
    };
    // The timestamps run 0xFFFFFF60, 0xFFFFFFB0, 0, 80; compared as plain unsigned numbers,
    // packets 3 and 4 would sort before 1 and 2.
    const uint32_t nearWrap = 0xFFFFFFFFu - 159;  // the third packet's timestamp wraps to 0
    for (uint16_t s = 1; s <= 4; ++s) insert(s, nearWrap + 80u * (s - 1u));
    insert(2, nearWrap + 80u);  // a duplicate while queued
    EXPECT_EQ(jitter.Queued(), 4);
    EXPECT_EQ(ReadN(jitter, 2), (std::vector<int>{1, 2}));
    insert(1, nearWrap);  // late: already played
    insert(5, nearWrap + 320u);
    insert(7, nearWrap + 480u);  // 6 is lost
    EXPECT_EQ(ReadN(jitter, 3), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(jitter.Queued(), 1) << "the late and duplicate packets were not queued";
    // The first read covers the missing 6 by repeating 5, the second delivers 7.
    EXPECT_EQ(ReadN(jitter, 2), (std::vector<int>{5, 7}));
    EXPECT_EQ(jitter.TakeLost(), 1) << "one packet lost, however many repeats covered it";

    // Another source with a timestamp base far behind: heard, after buffering.
    for (uint16_t s = 40; s < 44; ++s) insert(s, 1000u + 80u * (s - 40u), 0x1234);
    EXPECT_EQ(ReadN(jitter, 4), (std::vector<int>{40, 41, 42, 43}));
    // The step from sequence 7 to 40 spans two sources, so the 32 numbers between them are not
    // losses.
    EXPECT_EQ(jitter.TakeLost(), 0);
}

TEST_F(JitterTest, OverflowDropsDownTowardTheTarget) {
    // Nothing is read while the 40 packets pile up. The first read then discards four and delivers
    // one, which leaves 35.
    for (int s = 1; s <= 40; ++s) Insert({s});
    EXPECT_EQ(Read(jitter), 5) << "1 dropped by adaptation, 2-4 by entering overflow";
    EXPECT_TRUE(jitter.Overflowing());
    EXPECT_EQ(jitter.Target(), 4);
    EXPECT_EQ(jitter.Queued(), 35);
    std::vector<int> expected;
    for (int s = 6; s <= 40; ++s) expected.push_back(s);
    EXPECT_EQ(ReadN(jitter, 35), expected) << "no further step before 39 more deliveries";
}

TEST_F(JitterTest, AFloodResetsTheBuffer) {
    // Starting at 0, this inserts kResetAbove + 1 packets and all are still held; the limit takes
    // effect on the insert after that.
    for (int s = 0; s <= CKivJitterBuffer::kResetAbove; ++s) Insert({s});
    EXPECT_EQ(jitter.Queued(), CKivJitterBuffer::kResetAbove + 1);
    Insert({2000});
    EXPECT_EQ(jitter.Queued(), 0) << "the packet that found it full is dropped with the rest";
    EXPECT_TRUE(jitter.Buffering());
}

TEST_F(JitterTest, UndecodablePacketsAreDropped) {
    // Parsing fixes the payload at 80 bytes and only the codec changes afterwards: 80 leaves 14
    // over after two 33-byte frames, 4 after two of 38, and 30 after one of 50.
    CKivRtpPacket p = Packet(1, 80);
    p.codec = kivaudio::kGsm;  // 80 bytes is not a whole number of 33-byte frames
    jitter.Insert(p);
    p.codec = kivaudio::kIlbc;  // neither 38- nor 50-byte frames
    jitter.Insert(p);
    p.codec = kivaudio::kCodecCount;  // no such codec
    jitter.Insert(p);
    EXPECT_EQ(jitter.Queued(), 0);
}

TEST(CKivByteQueue, GrowsInStepsAndKeepsOrderAcrossTheWrap) {
    CKivByteQueue queue(8);
    unsigned char data[500], out[500];
    for (int i = 0; i < 500; ++i) data[i] = static_cast<unsigned char>(i);
    queue.Write(data, 6);
    // Two bytes stay queued, so the next five make 7 of 8 and have to continue at the start of the
    // storage.
    EXPECT_EQ(queue.Read(out, 4), 4u);
    queue.Write(data + 6, 5);  // wraps inside the 8 bytes
    EXPECT_EQ(queue.Capacity(), 8u);
    queue.Write(data + 11, 300);  // grows while wrapped
    // Growth comes in whole steps until 7 + 300 = 307 bytes fit, and the wrapped contents must
    // come out in their old order.
    EXPECT_EQ(queue.Capacity(), 8u + 2 * CKivByteQueue::kGrowthStep);
    ASSERT_EQ(queue.Size(), 307u);
    EXPECT_EQ(queue.Read(out, 500), 307u);
    // The first four bytes were read earlier, so the output starts at value 4; the cast follows
    // the data as it wraps at 256.
    for (int i = 0; i < 307; ++i) ASSERT_EQ(out[i], static_cast<unsigned char>(i + 4)) << i;
    queue.Clear();
    EXPECT_TRUE(queue.IsEmpty());
    // Clearing also gives up the grown storage and returns to the initial capacity.
    EXPECT_EQ(queue.Capacity(), 8u);
}

TEST(CKivRtpPacket, AcceptanceRules) {
    struct Case {
        std::vector<unsigned char> bytes;
        bool accepted;
        int payloadLength;
    };
    std::vector<unsigned char> good(12 + 10, 0xAA);
    good[0] = 0x80;
    std::vector<unsigned char> padded = good;
    padded[0] = 0xA0;
    // The last byte counts the padding including itself, so 10 - 3 = 7 payload bytes remain.
    padded.back() = 3;
    std::vector<unsigned char> csrc(12 + 8 + 4, 0);
    // The low four bits announce two CSRC entries of 4 bytes each, leaving 4 of the 24 bytes as
    // payload.
    csrc[0] = 0x82;
    std::vector<unsigned char> tooMuchPadding = good;
    tooMuchPadding[0] = 0xA0;
    tooMuchPadding.back() = 200;
    // A one-word extension (RFC 3550 5.3.1, as RFC 8285 one-byte headers use it): skipped.
    std::vector<unsigned char> extension = {0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x10, 0x22, 0, 0};
    extension.insert(extension.end(), 6, 0x55);
    std::vector<unsigned char> extensionTooLong = good;  // its length word says 0xAAAA words
    extensionTooLong[0] = 0x90;
    // CSRC, extension and padding together.
    std::vector<unsigned char> everything = {0xB1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 9, 9, 0xBE, 0xDE, 0, 0,
                                             0x55, 0x55, 0x55, 0, 2};
    std::vector<unsigned char> zeroPadding = good;
    zeroPadding[0] = 0xA0;
    // The padding count includes its own byte, so zero contradicts the padding bit.
    zeroPadding.back() = 0;
    std::vector<unsigned char> version1 = good;
    version1[0] = 0x40;
    std::vector<unsigned char> shortCsrc(12 + 4, 0);
    // Three CSRC entries need 12 bytes after the fixed header, but only 4 follow.
    shortCsrc[0] = 0x83;
    const Case cases[] = {
        {good, true, 10},           {padded, true, 7},         {csrc, true, 4},
        {tooMuchPadding, false, 0}, {extension, true, 6},      {extensionTooLong, false, 0},
        {everything, true, 3},      {zeroPadding, false, 0},   {version1, false, 0},
        {shortCsrc, false, 0},      {{0x80, 0, 0, 1}, false, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        CKivRtpPacket p;
        EXPECT_EQ(p.Parse(c.bytes.data(), static_cast<int>(c.bytes.size())), c.accepted) << "case " << i;
        if (c.accepted) {
            EXPECT_EQ(p.PayloadLength(), c.payloadLength) << "case " << i;
            // Finds the payload start from the end of the packet, independently of the parser's
            // walk through the header: in the combined case 25 - 3 - 2 = 20, the first 0x55.
            EXPECT_EQ(p.Payload()[0], c.bytes[c.bytes.size() - static_cast<size_t>(c.payloadLength) - (c.bytes[0] & 0x20 ? c.bytes.back() : 0)]);
        }
    }
}
