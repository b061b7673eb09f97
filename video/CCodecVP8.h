#pragma once
// VP8 through libvpx, with colour conversion between BGRA and YUV 4:2:0 by
// libswscale. One object is an encoder or a decoder; it lives on one codec thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "video/CVideoFrame.h"

struct vpx_codec_ctx;

class CCodecVP8 {
public:
    CCodecVP8();
    ~CCodecVP8();
    CCodecVP8(const CCodecVP8&) = delete;
    CCodecVP8& operator=(const CCodecVP8&) = delete;

    // Real time, constant bit rate (kbit/s), a key frame at least every 6
    // frames, error resilient: a receiver that lost a packet recovers soon.
    bool InitEncoder(int width, int height, int bitRateKbps);
    bool InitDecoder();
    void Destroy();
    bool IsInitialised() const { return m_initialised; }

    // One frame in (planes used as they are, else BGRA converted and scaled
    // to the configured size); false when nothing came out.
    bool Encode(const CVideoFrame& frame, std::vector<uint8_t>& out, bool forceKeyframe = false);
    // One VP8 frame in, its picture out as BGRA.
    bool Decode(const uint8_t* data, int size, std::vector<uint8_t>& bgra, int& width, int& height);

private:
    std::unique_ptr<vpx_codec_ctx> m_ctx;
    bool m_initialised = false;
    bool m_encoder = false;
    int m_width = 0, m_height = 0;
    int64_t m_pts = 0;
};

namespace kivvideo {
// The largest picture decoded: 4096 x 2304.
constexpr int64_t kMaxPixels = 4096LL * 2304;
// The picture size a key frame announces; false for any other frame.
bool KeyframeSize(const uint8_t* data, int size, int& width, int& height);
// BGRA of one size into I420 planes of another; false when libswscale refuses.
bool BgraToI420(const uint8_t* bgra, int width, int height, uint8_t* const planes[3], const int strides[3],
                int outWidth, int outHeight);
// I420 planes into BGRA of the same size.
bool I420ToBgra(const uint8_t* const planes[3], const int strides[3], int width, int height, uint8_t* bgra);
}  // namespace kivvideo
