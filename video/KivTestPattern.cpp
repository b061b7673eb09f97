/*
 * Draws a numbered test picture: eight colour bars fill the frame, then the low 16 bits of n
 * overwrite the top band as black or white blocks. ReadTestPatternNumber relies on the same cell
 * size and bit order, so both must change together.
 */
#include "video/KivTestPattern.h"

void kivvideo::DrawTestPattern(CVideoFrame& frame, int width, int height, uint32_t n) {
    frame.width = width;
    frame.height = height;
    frame.bgra.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 255);
    frame.bgraSize = static_cast<int>(frame.bgra.size());
    frame.yStride = 0;
    static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The bars move left 4 pixels per picture and start over every 64: at width 640, n =
            // 20 shifts by 80, one whole bar.
            int bar = ((x + static_cast<int>(n % 64) * 4) * 8 / (width > 0 ? width : 1)) % 8;
            uint8_t* p = &frame.bgra[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
            p[0] = bars[bar][0];
            p[1] = bars[bar][1];
            p[2] = bars[bar][2];
            p[3] = 255;
        }
    int size = PatternCell(width);
    if (size < 4 || height < 2 * size) return;
    for (int i = 0; i < kPatternBits; ++i) {
        // The highest bit comes first, at the left.
        uint8_t v = (n >> (kPatternBits - 1 - i)) & 1 ? 255 : 0;
        for (int y = 0; y < size; ++y)
            for (int x = i * size; x < (i + 1) * size; ++x) {
                uint8_t* p = &frame.bgra[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
                p[0] = p[1] = p[2] = v;
            }
    }
}
