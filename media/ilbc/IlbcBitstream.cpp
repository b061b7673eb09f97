/*
 * Converts a frame's indices to and from packed bytes. Each index is split into three classes of
 * bits, and all the first-class bits of the frame come before the second and third; one
 * empty-frame bit ends it. Pack and Unpack share ForEachIndex, so both visit the fields in the
 * same order. ExpandIndices and CompressIndices are separate steps that neither of them calls.
 */
#include "media/ilbc/IlbcBitstream.h"

#include <cstring>

#include "media/ilbc/IlbcTables.h"

namespace ilbc {
namespace {
class BitWriter {
public:
    explicit BitWriter(uint8_t* bytes) : m_bytes(bytes) {}
    // Put only sets bits and never clears one, so the buffer must start zeroed, which Pack sees
    // to. The highest bit of a value goes first, into the highest free bit of the byte.
    void Put(int value, int bits) {
        for (int b = bits - 1; b >= 0; --b, ++m_pos)
            if ((value >> b) & 1) m_bytes[m_pos / 8] |= static_cast<uint8_t>(0x80 >> (m_pos % 8));
    }

private:
    uint8_t* m_bytes;
    size_t m_pos = 0;
};

class BitReader {
public:
    explicit BitReader(const uint8_t* bytes) : m_bytes(bytes) {}
    int Get(int bits) {
        int value = 0;
        for (int b = 0; b < bits; ++b, ++m_pos) value = (value << 1) | ((m_bytes[m_pos / 8] >> (7 - m_pos % 8)) & 1);
        return value;
    }

private:
    const uint8_t* m_bytes;
    size_t m_pos = 0;
};

int ClassCount(const ClassBits& c, int cls) { return cls == 0 ? c.c1 : cls == 1 ? c.c2 : c.c3; }

// The bits of value that belong to class cls (0-based), most significant part first.
int ClassPart(int value, const ClassBits& c, int cls) {
    // Skips the bits of the later classes. With 3, 2 and 1 bits, the value 45 (101101) splits into
    // 5 (101), 2 (10) and 1.
    int below = 0;
    for (int k = cls + 1; k < 3; ++k) below += ClassCount(c, k);
    return (value >> below) & ((1 << ClassCount(c, cls)) - 1);
}

// Visits every index of the frame with its allocation, in table order.
template <typename Frame, typename Visit>
void ForEachIndex(Frame& f, Visit visit) {
    // Frame is const when packing and mutable when unpacking, which lets the visitor of Unpack
    // take each index by reference. A change of order or counts here changes the packed layout for
    // both.
    const BitAllocation& a = f.thirtyMs ? kBits30 : kBits20;
    int lsfCount = f.thirtyMs ? 6 : 3, stateLength = f.thirtyMs ? 58 : 57, subBlocks = f.thirtyMs ? 4 : 2;
    for (int k = 0; k < lsfCount; ++k) visit(f.lsf[static_cast<size_t>(k)], a.lsf[k]);
    visit(f.startBlock, a.startBlock);
    visit(f.startFirst, a.startFirst);
    visit(f.scale, a.scale);
    for (int k = 0; k < stateLength; ++k) visit(f.state[static_cast<size_t>(k)], a.stateSample);
    for (int k = 0; k < 3; ++k) visit(f.extraIndex[static_cast<size_t>(k)], a.extraIndex[k]);
    for (int k = 0; k < 3; ++k) visit(f.extraGain[static_cast<size_t>(k)], a.extraGain[k]);
    for (int i = 0; i < subBlocks; ++i)
        for (int k = 0; k < 3; ++k) visit(f.index[static_cast<size_t>(i * 3 + k)], a.index[i][k]);
    for (int i = 0; i < subBlocks; ++i)
        for (int k = 0; k < 3; ++k) visit(f.gain[static_cast<size_t>(i * 3 + k)], a.gain[i][k]);
}
}  // namespace

void Pack(const FrameIndices& f, uint8_t* bytes) {
    std::memset(bytes, 0, f.thirtyMs ? kBytes30 : kBytes20);
    BitWriter out(bytes);
    for (int cls = 0; cls < 3; ++cls)
        ForEachIndex(f, [&](int value, const ClassBits& c) { out.Put(ClassPart(value, c, cls), ClassCount(c, cls)); });
    out.Put(f.emptyFrame ? 1 : 0, 1);
}

FrameIndices Unpack(const uint8_t* bytes, bool thirtyMs) {
    FrameIndices f;
    f.thirtyMs = thirtyMs;
    BitReader in(bytes);
    for (int cls = 0; cls < 3; ++cls)
        ForEachIndex(f, [&](int& value, const ClassBits& c) {
            int n = ClassCount(c, cls);
            // Each pass appends its bits below those already read, so the value must start at
            // zero: 5, then 5 * 4 + 2 = 22, then 22 * 2 + 1 = 45.
            value = (value << n) | in.Get(n);
        });
    f.emptyFrame = in.Get(1) != 0;
    return f;
}

// Only the first sub-block's later stages travel in a compressed range:
// codebook positions 108..171 are sent as 44..107 and 236..255 as 108..127.
void ExpandIndices(FrameIndices& f) {
    for (size_t k = 1; k < 3; ++k) {
        int& i = f.index[k];
        // The branches must exclude each other: 50 becomes 114, which lies in the second range and
        // would otherwise be moved again.
        if (i >= 44 && i < 108) i += 64;
        else if (i >= 108 && i < 128) i += 128;
    }
}

void CompressIndices(FrameIndices& f) {
    for (size_t k = 1; k < 3; ++k) {
        int& i = f.index[k];
        // This undoes ExpandIndices: 150 is sent as 86 and 240 as 112, while positions below 44
        // stay as they are.
        if (i >= 108 && i < 172) i -= 64;
        else if (i >= 236) i -= 128;
    }
}

bool IsUsable(const FrameIndices& f) {
    // The start block counts from 1, so 0 is refused along with anything above 3 in a 20 ms frame
    // or 5 in a 30 ms frame.
    return !f.emptyFrame && f.startBlock >= 1 && f.startBlock <= (f.thirtyMs ? 5 : 3);
}
}  // namespace ilbc
