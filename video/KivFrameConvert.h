#pragma once
// Camera pictures into frames. BGRA bytes are blue, green, red, alpha; YUV is
// BT.601 limited range. Rows are read top-down from `first`, `pitch` bytes apart.

#include <cstdint>

#include "video/CVideoFrame.h"

enum class CCaptureLayout { kRgb32, kRgb24, kNv12, kYuy2 };

namespace kivvideo {
// False when the picture size is unusable (odd sizes are fine for the RGB layouts only).
bool ConvertCapture(CCaptureLayout layout, const uint8_t* first, int pitch, int width, int height, CVideoFrame& out);
// One BT.601 limited-range pixel.
void YuvToBgra(int y, int u, int v, uint8_t* bgra);
}  // namespace kivvideo
