// iLBC payload layout: bit budgets per class, the class ordering, round trips
// of every index in both frame sizes, and the frames a decoder must drop.

#include <gtest/gtest.h>

#include <random>

#include "media/ilbc/IlbcBitstream.h"
#include "media/ilbc/IlbcTables.h"

namespace {
// Adds up the bits one class gets in a frame; cls 0, 1 and 2 pick c1, c2 and c3. A 30 ms frame has
// 6 LSF indices, 58 state samples and 4 sub-blocks where a 20 ms frame has 3, 57 and 2.
int Sum(const ilbc::BitAllocation& a, bool thirty, int cls) {
    auto bits = [&](const ilbc::ClassBits& c) { return cls == 0 ? c.c1 : cls == 1 ? c.c2 : c.c3; };
    int total = 0;
    for (int k = 0; k < (thirty ? 6 : 3); ++k) total += bits(a.lsf[k]);
    total += bits(a.startBlock) + bits(a.startFirst) + bits(a.scale) + (thirty ? 58 : 57) * bits(a.stateSample);
    for (int k = 0; k < 3; ++k) total += bits(a.extraIndex[k]) + bits(a.extraGain[k]);
    for (int i = 0; i < (thirty ? 4 : 2); ++i)
        for (int k = 0; k < 3; ++k) total += bits(a.index[i][k]) + bits(a.gain[i][k]);
    return total;
}

ilbc::FrameIndices Random(bool thirty, std::mt19937& rng) {
    const ilbc::BitAllocation& a = thirty ? ilbc::kBits30 : ilbc::kBits20;
    // Draws from the full range the field's bits can hold, so 6 bits give 0 to 63 and no value is
    // too large to pack.
    auto pick = [&](const ilbc::ClassBits& c) { return static_cast<int>(rng() % (1u << c.Total())); };
    // Entries that only a 30 ms frame uses keep their defaults in a 20 ms one, so Unpack has to
    // leave them at the same defaults for Same to hold.
    ilbc::FrameIndices f;
    f.thirtyMs = thirty;
    for (int k = 0; k < (thirty ? 6 : 3); ++k) f.lsf[static_cast<size_t>(k)] = pick(a.lsf[k]);
    f.startBlock = pick(a.startBlock);
    f.startFirst = pick(a.startFirst);
    f.scale = pick(a.scale);
    for (int k = 0; k < (thirty ? 58 : 57); ++k) f.state[static_cast<size_t>(k)] = pick(a.stateSample);
    for (int k = 0; k < 3; ++k) {
        f.extraIndex[static_cast<size_t>(k)] = pick(a.extraIndex[k]);
        f.extraGain[static_cast<size_t>(k)] = pick(a.extraGain[k]);
    }
    for (int i = 0; i < (thirty ? 4 : 2); ++i)
        for (int k = 0; k < 3; ++k) {
            f.index[static_cast<size_t>(i * 3 + k)] = pick(a.index[i][k]);
            f.gain[static_cast<size_t>(i * 3 + k)] = pick(a.gain[i][k]);
        }
    f.emptyFrame = rng() & 1;
    return f;
}

// The frame size is not compared, because the caller passes it to Unpack.
bool Same(const ilbc::FrameIndices& x, const ilbc::FrameIndices& y) {
    return x.lsf == y.lsf && x.startBlock == y.startBlock && x.startFirst == y.startFirst && x.scale == y.scale &&
           x.state == y.state && x.extraIndex == y.extraIndex && x.extraGain == y.extraGain && x.index == y.index &&
           x.gain == y.gain && x.emptyFrame == y.emptyFrame;
}
}  // namespace

// The three classes add up to whole bytes: 48 + 64 + 192 = 304 bits are 38 bytes, and 64 + 96 +
// 240 = 400 bits are 50.
TEST(IlbcBitstream, ClassBudgetsFillTheFrames) {
    // Class 3 carries one more bit: the empty-frame flag.
    EXPECT_EQ(Sum(ilbc::kBits20, false, 0), 48);
    EXPECT_EQ(Sum(ilbc::kBits20, false, 1), 64);
    EXPECT_EQ(Sum(ilbc::kBits20, false, 2) + 1, 192);
    EXPECT_EQ(Sum(ilbc::kBits30, true, 0), 64);
    EXPECT_EQ(Sum(ilbc::kBits30, true, 1), 96);
    EXPECT_EQ(Sum(ilbc::kBits30, true, 2) + 1, 240);
}

TEST(IlbcBitstream, EveryIndexSurvivesARoundTripInBothSizes) {
    // The fixed seed gives the same frames on each run, so a reported frame number can be
    // reproduced.
    std::mt19937 rng(7);
    for (bool thirty : {false, true})
        for (int n = 0; n < 500; ++n) {
            ilbc::FrameIndices f = Random(thirty, rng);
            uint8_t bytes[ilbc::kBytes30];
            ilbc::Pack(f, bytes);
            ASSERT_TRUE(Same(ilbc::Unpack(bytes, thirty), f)) << (thirty ? "30 ms" : "20 ms") << " frame " << n;
        }
}

TEST(IlbcBitstream, ClassOneBitsComeFirstAndSplitIndicesKeepTheirTopBitsThere) {
    ilbc::FrameIndices f;  // 20 ms
    f.lsf[0] = 0x3f;       // 6 class-1 bits: the first six of the frame
    f.state[0] = 0x7;      // <0,1,2>: its top bit opens class 2, its low two bits open class 3
    f.extraIndex[0] = 1;   // <6,0,1>: only its class-3 bit is set
    uint8_t bytes[ilbc::kBytes20];
    ilbc::Pack(f, bytes);
    // Bits count from the top of each byte: bit 9 is in byte 1, shifted down by 7 - 1 = 6.
    auto bit = [&](int n) { return (bytes[n / 8] >> (7 - n % 8)) & 1; };
    for (int n = 0; n < 6; ++n) EXPECT_EQ(bit(n), 1) << n;
    EXPECT_EQ(bit(6), 0);
    EXPECT_EQ(bit(48), 1) << "class 2 starts after 48 class-1 bits";
    EXPECT_EQ(bit(112), 1) << "class 3 starts after 64 class-2 bits";
    EXPECT_EQ(bit(113), 1);
    // Class 3 before the first extra-block index: 57 state samples of 2 bits.
    EXPECT_EQ(bit(112 + 57 * 2), 1);
    int set = 0;
    for (int n = 0; n < 304; ++n) set += bit(n);
    // Six bits from lsf, three from state and one from extraIndex; a higher count would mean that
    // something else was written too.
    EXPECT_EQ(set, 6 + 3 + 1);
}

TEST(IlbcBitstream, CompressedIndexRangesAndUnusableFrames) {
    struct Case {
        int sent, codebook;
    } cases[] = {{44, 108}, {107, 171}, {108, 236}, {127, 255}, {0, 0}, {43, 43}};
    // Values below 44 stay as they are, 44 to 107 move up by 64 and 108 to 127 by 128, so 107
    // becomes 171 and 108 becomes 236.
    for (const Case& c : cases) {
        ilbc::FrameIndices f;
        f.index[1] = f.index[2] = c.sent;
        f.index[4] = c.sent;  // only the first sub-block's later stages are compressed
        ilbc::ExpandIndices(f);
        EXPECT_EQ(f.index[1], c.codebook);
        EXPECT_EQ(f.index[2], c.codebook);
        EXPECT_EQ(f.index[4], c.sent);
        // Compressing has to undo the expansion exactly, or the sender and receiver would use
        // different codebook entries.
        ilbc::CompressIndices(f);
        EXPECT_EQ(f.index[1], c.sent);
    }
    ilbc::FrameIndices f;
    f.startBlock = 1;
    EXPECT_TRUE(ilbc::IsUsable(f));
    f.startBlock = 0;
    EXPECT_FALSE(ilbc::IsUsable(f)) << "start blocks count from 1";
    f.startBlock = 4;
    EXPECT_FALSE(ilbc::IsUsable(f)) << "a 20 ms frame has three places for its start state";
    // The longer frame has more places for the start state, so 4 passes now while 6 is still too
    // high.
    f.thirtyMs = true;
    EXPECT_TRUE(ilbc::IsUsable(f));
    f.startBlock = 6;
    EXPECT_FALSE(ilbc::IsUsable(f));
    // Back to a valid start block, so the refusal below can only come from the flag.
    f.startBlock = 2;
    f.emptyFrame = true;
    EXPECT_FALSE(ilbc::IsUsable(f)) << "the sender marked it lost";
}
