/*
 * Turns a captured picture in one of four pixel layouts into a BGRA frame. ConvertCapture checks
 * the size, resets the strides, then copies or converts row by row, with YUV pixels going through
 * YuvToBgra. Only NV12 also fills the Y, U and V planes, from which PlanesToBgra then builds the
 * BGRA picture.
 */
#include "video/KivFrameConvert.h"

#include <cstddef>
#include <cstring>

namespace {
uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Needs the planes and both strides set. One U and V sample serves a 2 x 2 block: pixels (2,2) to
// (3,3) all read chroma row 1, column 1.
void PlanesToBgra(CVideoFrame& f) {
    f.bgra.resize(static_cast<size_t>(f.width) * f.height * 4);
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) {
            size_t c = static_cast<size_t>(y / 2) * f.chromaStride + x / 2;
            kivvideo::YuvToBgra(f.y[static_cast<size_t>(y) * f.yStride + x], f.u[c], f.v[c],
                                &f.bgra[(static_cast<size_t>(y) * f.width + x) * 4]);
        }
    f.bgraSize = static_cast<int>(f.bgra.size());
}
}  // namespace

void kivvideo::YuvToBgra(int y, int u, int v, uint8_t* bgra) {
    // Factors are scaled by 256 and the 128 rounds before the shift. With neutral chroma, Y 16
    // gives 0 and Y 235 gives (298 * 219 + 128) >> 8 = 255.
    int c = y - 16, d = u - 128, e = v - 128;
    bgra[2] = Clamp((298 * c + 409 * e + 128) >> 8);
    bgra[1] = Clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
    bgra[0] = Clamp((298 * c + 516 * d + 128) >> 8);
    bgra[3] = 255;
}

bool kivvideo::ConvertCapture(CCaptureLayout layout, const uint8_t* first, int pitch, int width, int height,
                              CVideoFrame& out) {
    // At 8192 x 8192 the BGRA picture takes 268435456 bytes, which still fits the int bgraSize.
    if (!first || width <= 0 || height <= 0 || width > 8192 || height > 8192) return false;
    bool yuv = layout == CCaptureLayout::kNv12 || layout == CCaptureLayout::kYuy2;
    // Pixel pairs share chroma; at an odd width the YUY2 loop would write past the row's end.
    if (yuv && (width % 2 || height % 2)) return false;
    out.width = width;
    out.height = height;
    // A reused frame keeps its old y, u and v bytes, so only the zero strides tell that this
    // picture has no planes.
    out.yStride = out.chromaStride = 0;
    out.bgraSize = 0;
    size_t row = static_cast<size_t>(width) * 4;
    switch (layout) {
    case CCaptureLayout::kRgb32:
        out.bgra.resize(row * height);
        // The signed offset lets a negative pitch step backwards through memory.
        for (int y = 0; y < height; ++y) memcpy(&out.bgra[row * y], first + static_cast<ptrdiff_t>(y) * pitch, row);
        out.bgraSize = static_cast<int>(out.bgra.size());
        return true;
    case CCaptureLayout::kRgb24:
        out.bgra.resize(row * height);
        for (int y = 0; y < height; ++y) {
            const uint8_t* in = first + static_cast<ptrdiff_t>(y) * pitch;
            uint8_t* o = &out.bgra[row * y];
            for (int x = 0; x < width; ++x, in += 3, o += 4) {
                o[0] = in[0];
                o[1] = in[1];
                o[2] = in[2];
                o[3] = 255;
            }
        }
        out.bgraSize = static_cast<int>(out.bgra.size());
        return true;
    case CCaptureLayout::kNv12: {
        out.yStride = width;
        out.chromaStride = width / 2;
        out.y.resize(static_cast<size_t>(width) * height);
        out.u.resize(static_cast<size_t>(width / 2) * (height / 2));
        out.v.resize(out.u.size());
        for (int y = 0; y < height; ++y)
            memcpy(&out.y[static_cast<size_t>(y) * width], first + static_cast<ptrdiff_t>(y) * pitch, static_cast<size_t>(width));
        // The interleaved chroma plane follows the luma rows.
        const uint8_t* chroma = first + static_cast<ptrdiff_t>(height) * pitch;
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) {
                out.u[static_cast<size_t>(y) * (width / 2) + x] = chroma[static_cast<ptrdiff_t>(y) * pitch + 2 * x];
                out.v[static_cast<size_t>(y) * (width / 2) + x] = chroma[static_cast<ptrdiff_t>(y) * pitch + 2 * x + 1];
            }
        PlanesToBgra(out);
        return true;
    }
    case CCaptureLayout::kYuy2:
        out.bgra.resize(row * height);
        for (int y = 0; y < height; ++y) {
            const uint8_t* in = first + static_cast<ptrdiff_t>(y) * pitch;
            uint8_t* o = &out.bgra[row * y];
            // Four bytes Y0 U Y1 V hold two pixels.
            for (int x = 0; x < width; x += 2, in += 4, o += 8) {
                YuvToBgra(in[0], in[1], in[3], o);
                YuvToBgra(in[2], in[1], in[3], o + 4);
            }
        }
        out.bgraSize = static_cast<int>(out.bgra.size());
        return true;
    }
    return false;
}
