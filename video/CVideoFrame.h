#pragma once
// One picture: planar YUV 4:2:0 (BT.601), 32-bit BGRA, or both. Copying a
// frame copies its buffers.

#include <cstdint>
#include <vector>

struct CVideoFrame {
    int width = 0, height = 0;
    int deviceIndex = -1;
    int frameRate = 0;  // pictures per second as the source measured it
    // Planes: Y is width x height; U and V are (width+1)/2 x (height+1)/2.
    std::vector<uint8_t> y, u, v;
    int yStride = 0;       // non-zero: the planes hold the picture
    int chromaStride = 0;
    std::vector<uint8_t> bgra;  // blue, green, red, alpha; rows top-down, no padding
    int bgraSize = 0;           // non-zero: bgra holds the picture

    bool HasPlanes() const { return yStride > 0; }
    bool HasBgra() const { return bgraSize > 0; }
};
