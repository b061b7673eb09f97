#pragma once
// The test-pattern camera's pictures: colour bars that move with each frame
// and the frame's number written as 16 black or white blocks along the top,
// large enough to be read back after lossy coding.

#include <cstdint>

#include "video/CVideoFrame.h"

namespace kivvideo {
// Fills a BGRA frame of the size with picture number n (sizes below 64 x 32 carry no number).
void DrawTestPattern(CVideoFrame& frame, int width, int height, uint32_t n);
// The number drawn into a BGRA picture, or -1 when there is none to read.
int64_t ReadTestPatternNumber(const uint8_t* bgra, int width, int height);
}  // namespace kivvideo
