/*
 * Turns pictures into VP8 frames and back through libvpx, with libswscale converting colour and
 * size where needed. One libvpx context serves either direction: InitEncoder or InitDecoder must
 * succeed first, and Encode and Decode refuse to run on a context set up for the other. Encode
 * hands matching planes straight to the encoder and converts BGRA otherwise. Decode checks the
 * size a key frame announces before libvpx sees the data, then converts the picture to BGRA.
 */
#include "video/CCodecVP8.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {
// The scaler context is built and freed within each call, so nothing carries over between calls
// and the sizes may change freely. Success means that libswscale reported at least one output row.
bool Convert(const uint8_t* const in[], const int inStrides[], int inWidth, int inHeight, AVPixelFormat inFormat,
             uint8_t* const out[], const int outStrides[], int outWidth, int outHeight, AVPixelFormat outFormat) {
    if (inWidth <= 0 || inHeight <= 0 || outWidth <= 0 || outHeight <= 0) return false;
    SwsContext* sws = sws_getContext(inWidth, inHeight, inFormat, outWidth, outHeight, outFormat, SWS_FAST_BILINEAR,
                                     nullptr, nullptr, nullptr);
    if (!sws) return false;
    int rows = sws_scale(sws, in, inStrides, 0, inHeight, out, outStrides);
    sws_freeContext(sws);
    return rows > 0;
}
}  // namespace

// The input rows must be packed without padding: the stride is taken as 4 bytes a pixel, so 640
// pixels make 2560 bytes.
bool kivvideo::BgraToI420(const uint8_t* bgra, int width, int height, uint8_t* const planes[3],
                          const int strides[3], int outWidth, int outHeight) {
    const uint8_t* in[1] = {bgra};
    int inStrides[1] = {width * 4};
    return Convert(in, inStrides, width, height, AV_PIX_FMT_BGRA, planes, strides, outWidth, outHeight,
                   AV_PIX_FMT_YUV420P);
}

// The caller provides width * height * 4 bytes at bgra, as the rows are written without padding.
bool kivvideo::I420ToBgra(const uint8_t* const planes[3], const int strides[3], int width, int height,
                          uint8_t* bgra) {
    uint8_t* out[1] = {bgra};
    int outStrides[1] = {width * 4};
    return Convert(planes, strides, width, height, AV_PIX_FMT_YUV420P, out, outStrides, width, height,
                   AV_PIX_FMT_BGRA);
}

// The constructor and destructor are defined here because the header only forward-declares
// vpx_codec_ctx, and unique_ptr needs the complete type to delete it.
CCodecVP8::CCodecVP8() : m_ctx(std::make_unique<vpx_codec_ctx>()) {}
CCodecVP8::~CCodecVP8() { Destroy(); }

void CCodecVP8::Destroy() {
    // The flag keeps libvpx from being asked to destroy a context that was never set up, and makes
    // a second call do nothing.
    if (m_initialised) vpx_codec_destroy(m_ctx.get());
    m_initialised = false;
}

bool CCodecVP8::InitEncoder(int width, int height, int bitRateKbps) {
    Destroy();
    // 16383 is 0x3fff, the largest value that fits the 14-bit size fields of a VP8 key frame. The
    // earlier codec is already gone at this point, so a refusal leaves the object uninitialised.
    if (width <= 0 || height <= 0 || width > 16383 || height > 16383) return false;
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
    cfg.g_w = static_cast<unsigned>(width);
    cfg.g_h = static_cast<unsigned>(height);
    cfg.g_timebase.num = 1;
    cfg.g_error_resilient = 1;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = static_cast<unsigned>(bitRateKbps);
    cfg.kf_max_dist = 6;
    if (vpx_codec_enc_init(m_ctx.get(), vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return false;
    m_initialised = true;
    m_encoder = true;
    m_width = width;
    m_height = height;
    // Timestamps start over with the new context. Encode raises the counter by one per attempt,
    // since libvpx expects them to increase.
    m_pts = 0;
    return true;
}

bool CCodecVP8::InitDecoder() {
    Destroy();
    // No picture size is passed, because the decoder learns it from the stream's key frames.
    if (vpx_codec_dec_init(m_ctx.get(), vpx_codec_vp8_dx(), nullptr, 0) != VPX_CODEC_OK) return false;
    m_initialised = true;
    m_encoder = false;
    return true;
}

bool CCodecVP8::Encode(const CVideoFrame& frame, std::vector<uint8_t>& out, bool forceKeyframe) {
    out.clear();
    if (!m_initialised || !m_encoder) return false;
    // The image brings its own pixel memory, which only the BGRA path fills. The plane path just
    // redirects the pointers.
    vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned>(m_width),
                                       static_cast<unsigned>(m_height), 1);
    if (!image) return false;
    bool ready = false;
    // Chroma has half the rows, rounded up: a height of 5 needs 3.
    int chromaHeight = (frame.height + 1) / 2;
    if (frame.HasPlanes() && frame.width == m_width && frame.height == m_height &&
        frame.y.size() >= static_cast<size_t>(frame.yStride) * static_cast<size_t>(frame.height) &&
        frame.u.size() >= static_cast<size_t>(frame.chromaStride) * static_cast<size_t>(chromaHeight) &&
        frame.v.size() >= static_cast<size_t>(frame.chromaStride) * static_cast<size_t>(chromaHeight)) {
        // Planes of our size are encoded where they are: no conversion.
        image->planes[VPX_PLANE_Y] = const_cast<uint8_t*>(frame.y.data());
        // The const is cast away because vpx_image_t holds mutable pointers. The frame keeps
        // ownership and must stay alive until the encode call returns.
        image->planes[VPX_PLANE_U] = const_cast<uint8_t*>(frame.u.data());
        image->planes[VPX_PLANE_V] = const_cast<uint8_t*>(frame.v.data());
        image->stride[VPX_PLANE_Y] = frame.yStride;
        image->stride[VPX_PLANE_U] = image->stride[VPX_PLANE_V] = frame.chromaStride;
        ready = true;
    } else if (frame.HasBgra() && frame.bgra.size() >= static_cast<size_t>(frame.width) * frame.height * 4) {
        uint8_t* planes[3] = {image->planes[0], image->planes[1], image->planes[2]};
        int strides[3] = {image->stride[0], image->stride[1], image->stride[2]};
        ready = kivvideo::BgraToI420(frame.bgra.data(), frame.width, frame.height, planes, strides, m_width, m_height);
    }
    bool encoded = false;
    // The timestamp advances only when there is a picture to encode, because the right-hand side
    // is not evaluated otherwise.
    if (ready && vpx_codec_encode(m_ctx.get(), image, m_pts++, 1, forceKeyframe ? VPX_EFLAG_FORCE_KF : 0,
                                  VPX_DL_REALTIME) == VPX_CODEC_OK) {
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(m_ctx.get(), &iter)) {
            if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            const auto* bytes = static_cast<const uint8_t*>(packet->data.frame.buf);
            // The bytes are copied because libvpx owns the packet's buffer and may reuse it on the
            // next call. If no frame packet turns up, out stays empty and the result is false.
            out.assign(bytes, bytes + packet->data.frame.sz);
            encoded = true;
            break;
        }
    }
    // This frees the image's own allocation, not whatever the plane pointers refer to, so the
    // frame's planes are untouched.
    vpx_img_free(image);
    return encoded;
}

bool kivvideo::KeyframeSize(const uint8_t* data, int size, int& width, int& height) {
    // RFC 6386 9.1: a 3-byte frame tag (P bit clear), the start code, then 14-bit width and height.
    if (!data || size < 10 || (data[0] & 0x01) || data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a)
        return false;
    // Little endian, with the top two bits holding a scaling hint that the mask removes: bytes
    // 0x80 0x42 give 0x4280, and masked 0x0280, which is 640.
    width = (data[6] | data[7] << 8) & 0x3fff;
    height = (data[8] | data[9] << 8) & 0x3fff;
    return true;
}

bool CCodecVP8::Decode(const uint8_t* data, int size, std::vector<uint8_t>& bgra, int& width, int& height) {
    if (!m_initialised || m_encoder || !data || size <= 0) return false;
    // For an inter frame KeyframeSize returns false and the size check is passed over, as such a
    // frame carries no size of its own.
    int w = 0, h = 0;
    // The header's size is the peer's word: a picture no camera makes would cost gigabytes.
    if (kivvideo::KeyframeSize(data, size, w, h) &&
        (w == 0 || h == 0 || static_cast<int64_t>(w) * h > kivvideo::kMaxPixels))
        return false;
    if (vpx_codec_decode(m_ctx.get(), data, static_cast<unsigned>(size), nullptr, 0) != VPX_CODEC_OK) return false;
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* image = vpx_codec_get_frame(m_ctx.get(), &iter);
    if (!image || image->fmt != VPX_IMG_FMT_I420) return false;
    // The size outputs are written before the conversion, so they may have changed even when the
    // result is false. They hold the visible size, while the strides may be wider.
    width = static_cast<int>(image->d_w);
    height = static_cast<int>(image->d_h);
    bgra.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    const uint8_t* planes[3] = {image->planes[0], image->planes[1], image->planes[2]};
    int strides[3] = {image->stride[0], image->stride[1], image->stride[2]};
    return kivvideo::I420ToBgra(planes, strides, width, height, bgra.data());
}
