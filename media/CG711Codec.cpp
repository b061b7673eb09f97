/*
 * Works out the G.711 codes by the segment rule once, into four tables built at first use, and
 * from then on encodes and decodes by plain lookup. The kivg711 functions do the arithmetic, from
 * 14-bit values to codes and from codes to 16-bit samples; the codec picks the A-law or u-law
 * table by its flag. Decoded audio also passes through the concealer, whose history Conceal()
 * draws on.
 */
#include "media/CG711Codec.h"

#include <array>
#include <cstdlib>

namespace {
// Segment ends of the standard rule.
constexpr int kUlawSegmentEnd[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
constexpr int kAlawSegmentEnd[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

int Segment(int value, const int* ends) {
    for (int s = 0; s < 8; ++s)
        if (value <= ends[s]) return s;
    return 8;
}

struct Tables {
    std::array<unsigned char, 16384> ulaw{};  // indexed by the 14-bit value, two's complement
    std::array<unsigned char, 16384> alaw{};
    std::array<short, 256> ulawOut{};
    std::array<short, 256> alawOut{};
};

const Tables& BuildTables() {
    // A local static is initialised once, even when several threads make the first call together.
    static const Tables tables = [] {
        Tables t;
        for (int v = -8192; v < 8192; ++v) {
            t.ulaw[static_cast<size_t>(v & 0x3FFF)] = kivg711::LinearToUlaw(v);
            t.alaw[static_cast<size_t>(v & 0x3FFF)] = kivg711::LinearToAlaw(v);
        }
        for (int c = 0; c < 256; ++c) {
            t.ulawOut[static_cast<size_t>(c)] = kivg711::UlawToLinear(static_cast<unsigned char>(c));
            t.alawOut[static_cast<size_t>(c)] = kivg711::AlawToLinear(static_cast<unsigned char>(c));
        }
        return t;
    }();
    return tables;
}
}  // namespace

namespace kivg711 {
// Example: 1000 becomes 1033 with the bias, which is segment 5 with step bits 0, so 0x50 and,
// after the mask, 0xAF. UlawToLinear() expands that to 4092, for a 16-bit sample of 4000.
unsigned char LinearToUlaw(int value) {
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > 8159) value = 8159;
    value += 33;  // bias
    int segment = Segment(value, kUlawSegmentEnd);
    // Reached at the clamp: 8159 + 33 is 8192, one past the last segment end, and takes the
    // largest code.
    if (segment >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    int code = (segment << 4) | ((value >> (segment + 1)) & 0x0F);
    return static_cast<unsigned char>(code ^ mask);
}

// Example: 1000 is halved to 500, segment 4 with step bits 15, so 0x4F and, after the mask, 0x9A,
// which AlawToLinear() expands to 4032.
unsigned char LinearToAlaw(int value) {
    int mask = 0xD5;
    if (value < 0) {
        value = -value;
        mask = 0x55;
    }
    value >>= 1;  // the A-law rule works on 13 bits of magnitude
    if (value > 0xFFF) value = 0xFFF;
    int segment = Segment(value, kAlawSegmentEnd);
    int code = segment << 4;
    // The first two segments have the same step size, hence the same shift of 1.
    code |= segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return static_cast<unsigned char>(code ^ mask);
}

short UlawToLinear(unsigned char code) {
    int u = ~code & 0xFF;
    // 0x84 is the encoder's bias of 33 at 16-bit scale (33 x 4), taken off again after the shift.
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<short>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

short AlawToLinear(unsigned char code) {
    int a = code ^ 0x55;
    int t = (a & 0x0F) << 4;
    int segment = (a & 0x70) >> 4;
    if (segment == 0) {
        t += 8;
    } else {
        t += 0x108;
        if (segment > 1) t <<= segment - 1;
    }
    return static_cast<short>((a & 0x80) ? t : -t);
}
}  // namespace kivg711

bool CG711Codec::Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) {
    const Tables& t = BuildTables();
    const auto& table = m_alaw ? t.alawOut : t.ulawOut;
    for (int i = 0; i < length; ++i) pcm[i] = table[data[i]];
    *pcmBytes = length * 2;
    m_plc.Received(pcm, length);  // the history it conceals from; smooths the way back after a loss
    return true;
}

bool CG711Codec::Conceal(short* pcm, int* pcmBytes) {
    m_plc.Fill(pcm, 80);
    *pcmBytes = 160;
    return true;
}

bool CG711Codec::Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) {
    if (pcmBytes <= 0 || pcmBytes % 320 != 0) {
        *encodedBytes = 0;
        return false;
    }
    const Tables& t = BuildTables();
    const auto& table = m_alaw ? t.alaw : t.ulaw;
    int samples = pcmBytes / 2;
    // The mask puts negative values in the upper half of the table: a sample of -4 becomes -1 and
    // reads entry 16383, where BuildTables() stored it.
    for (int i = 0; i < samples; ++i) out[i] = table[static_cast<size_t>((pcm[i] / 4) & 0x3FFF)];
    *encodedBytes = samples;
    return true;
}
