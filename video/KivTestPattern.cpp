#include "video/KivTestPattern.h"

#include <cstddef>

namespace {
constexpr int kBits = 16;

// The block of bit i: a square cell along the top band, kept clear of the edges.
void Cell(int width, int i, int& x0, int& y0, int& size) {
    size = width / kBits;
    x0 = i * size;
    y0 = 0;
}

int Luma(const uint8_t* p) { return (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8; }
}  // namespace

void kivvideo::DrawTestPattern(CVideoFrame& frame, int width, int height, uint32_t n) {
    frame.width = width;
    frame.height = height;
    frame.bgra.assign(static_cast<size_t>(width) * height * 4, 255);
    frame.bgraSize = static_cast<int>(frame.bgra.size());
    frame.yStride = 0;
    static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int bar = ((x + static_cast<int>(n % 64) * 4) * 8 / (width > 0 ? width : 1)) % 8;
            uint8_t* p = &frame.bgra[(static_cast<size_t>(y) * width + x) * 4];
            p[0] = bars[bar][0];
            p[1] = bars[bar][1];
            p[2] = bars[bar][2];
            p[3] = 255;
        }
    int size = 0, x0 = 0, y0 = 0;
    Cell(width, 0, x0, y0, size);
    if (size < 4 || height < 2 * size) return;
    for (int i = 0; i < kBits; ++i) {
        Cell(width, i, x0, y0, size);
        uint8_t v = (n >> (kBits - 1 - i)) & 1 ? 255 : 0;
        for (int y = y0; y < y0 + size; ++y)
            for (int x = x0; x < x0 + size; ++x) {
                uint8_t* p = &frame.bgra[(static_cast<size_t>(y) * width + x) * 4];
                p[0] = p[1] = p[2] = v;
            }
    }
}

int64_t kivvideo::ReadTestPatternNumber(const uint8_t* bgra, int width, int height) {
    int size = 0, x0 = 0, y0 = 0;
    Cell(width, 0, x0, y0, size);
    if (!bgra || size < 4 || height < 2 * size) return -1;
    int64_t n = 0;
    for (int i = 0; i < kBits; ++i) {
        Cell(width, i, x0, y0, size);
        // The cell's middle half: edges blur in coding.
        int sum = 0, count = 0;
        for (int y = y0 + size / 4; y < y0 + 3 * size / 4; ++y)
            for (int x = x0 + size / 4; x < x0 + 3 * size / 4; ++x, ++count)
                sum += Luma(&bgra[(static_cast<size_t>(y) * width + x) * 4]);
        int mean = count ? sum / count : 0;
        if (mean > 64 && mean < 192) return -1;  // neither black nor white: no number here
        n = n << 1 | (mean >= 192 ? 1 : 0);
    }
    return n;
}
