#pragma once
// One iLBC frame's quantisation indices and their payload (RFC 3951, table
// 3.2): 38 bytes for 20 ms, 50 for 30 ms. Bits are sorted by protection
// class: every index's class-1 bits in table order, then the class-2 bits,
// then class 3, then the empty-frame flag; an index split across classes
// keeps its most significant bits in the lowest class.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ilbc {
constexpr size_t kBytes20 = 38, kBytes30 = 50;

struct FrameIndices {
    bool thirtyMs = false;
    std::array<int, 6> lsf{};         // 3 used in 20 ms frames
    int startBlock = 0;               // 1-based position of the start-state block
    int startFirst = 0;               // 1: the state is the block's first 57/58 samples
    int scale = 0;                    // index of the state's scale factor
    std::array<int, 58> state{};      // 57 used in 20 ms frames, 3 bits each
    std::array<int, 3> extraIndex{};  // the 22/23-sample block, three stages
    std::array<int, 3> extraGain{};
    std::array<int, 12> index{};      // per remaining sub-block (2 or 4), three stages
    std::array<int, 12> gain{};
    bool emptyFrame = false;          // the last bit: the sender marks a lost frame
};

// Index ranges as transmitted: the codebook indices of later stages are sent
// in a compressed range; these convert between it and the codebook's range.
void ExpandIndices(FrameIndices& f);    // after unpacking
void CompressIndices(FrameIndices& f);  // before packing

// bytes must hold kBytes20 or kBytes30 bytes (thirtyMs chooses).
void Pack(const FrameIndices& f, uint8_t* bytes);
FrameIndices Unpack(const uint8_t* bytes, bool thirtyMs);
// A frame the decoder must treat as lost (impossible start block, or marked empty).
bool IsUsable(const FrameIndices& f);
}  // namespace ilbc
