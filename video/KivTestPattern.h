#pragma once
// The test-pattern camera's pictures: colour bars that move with each frame
// and the frame's number written as 16 black or white blocks along the top,
// large enough to be read back after lossy coding. The reader is inline so
// that programs using only the public library can read pictures back.

#include <cstddef>
#include <cstdint>

#include "video/CVideoFrame.h"

namespace kivvideo {
constexpr int kPatternBits = 16;

// Fills a BGRA frame of the size with picture number n (sizes below 64 x 32 carry no number).
void DrawTestPattern(CVideoFrame& frame, int width, int height, uint32_t n);

// The square block of bit i along the top band.
inline int PatternCell(int width) { return width / kPatternBits; }

// The number drawn into a BGRA picture, or -1 when there is none to read.
inline int64_t ReadTestPatternNumber(const uint8_t* bgra, int width, int height) {
    int size = PatternCell(width);
    if (!bgra || size < 4 || height < 2 * size) return -1;
    int64_t n = 0;
    for (int i = 0; i < kPatternBits; ++i) {
        // The cell's middle half: edges blur in coding.
        int sum = 0, count = 0;
        for (int y = size / 4; y < 3 * size / 4; ++y)
            for (int x = i * size + size / 4; x < i * size + 3 * size / 4; ++x, ++count) {
                const uint8_t* p = &bgra[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
                sum += (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8;
            }
        int mean = count ? sum / count : 0;
        if (mean > 64 && mean < 192) return -1;  // neither black nor white: no number here
        n = n << 1 | (mean >= 192 ? 1 : 0);
    }
    return n;
}
}  // namespace kivvideo
