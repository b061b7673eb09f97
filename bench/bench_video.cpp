// Per picture at 640x480, the steps of a video call beside bare libvpx on the
// same picture, in one run: camera conversion (YUY2), encode (BGRA in, as the
// camera's pictures come), packetise, depacketise, decode (BGRA out). Also the
// bit rate libvpx actually produces for the default 15000 kbit/s target at 14
// pictures a second, and the user-agent thread's share of one sent picture.

#include <benchmark/benchmark.h>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <vector>

#include "video/CCodecVP8.h"
#include "video/CDePacketRFC7741.h"
#include "video/CEnPacketRFC7741.h"
#include "video/KivFrameConvert.h"
#include "video/KivTestPattern.h"

namespace {
constexpr int kW = 640, kH = 480;

CVideoFrame Picture(uint32_t n) {
    CVideoFrame f;
    kivvideo::DrawTestPattern(f, kW, kH, n);
    f.frameRate = 14;
    return f;
}

// A few encoded pictures of the moving pattern (the first a key frame).
std::vector<std::vector<uint8_t>> Encoded(int count, int bitRate = 15000) {
    CCodecVP8 encoder;
    encoder.InitEncoder(kW, kH, bitRate);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> vp8;
        if (encoder.Encode(Picture(static_cast<uint32_t>(i + 1)), vp8)) out.push_back(vp8);
    }
    return out;
}

void BM_CameraConvertYuy2(benchmark::State& state) {
    std::vector<uint8_t> yuy2(static_cast<size_t>(kW) * kH * 2, 0x80);
    CVideoFrame frame;
    for (auto _ : state) benchmark::DoNotOptimize(kivvideo::ConvertCapture(CCaptureLayout::kYuy2, yuy2.data(), kW * 2, kW, kH, frame));
}

// Encodes the pictures in turn; reports the bit rate they make at 14 a second.
void EncodeLoop(benchmark::State& state, const std::vector<CVideoFrame>& pictures) {
    CCodecVP8 encoder;
    encoder.InitEncoder(kW, kH, 15000);
    std::vector<uint8_t> out;
    size_t bytes = 0, n = 0;
    for (auto _ : state) {
        encoder.Encode(pictures[n % pictures.size()], out);
        bytes += out.size();
        ++n;
    }
    state.counters["kbit_s_at_14fps"] = n ? static_cast<double>(bytes) / static_cast<double>(n) * 14 * 8 / 1000 : 0;
}

void BM_EngineEncodeFromBgra(benchmark::State& state) {
    std::vector<CVideoFrame> pictures;
    for (uint32_t i = 1; i <= 14; ++i) pictures.push_back(Picture(i));
    EncodeLoop(state, pictures);
}

// A busy picture (fresh noise each time): what the bit-rate target lets through at most.
void BM_EngineEncodeNoise(benchmark::State& state) {
    std::vector<CVideoFrame> pictures(14, Picture(1));
    uint32_t seed = 1;
    for (auto& p : pictures)
        for (auto& byte : p.bgra) byte = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    EncodeLoop(state, pictures);
}

void BM_BareLibvpxEncodeI420(benchmark::State& state) {
    vpx_codec_ctx_t ctx;
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
    cfg.g_w = kW;
    cfg.g_h = kH;
    cfg.g_timebase.num = 1;
    cfg.g_error_resilient = 1;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = 15000;
    cfg.kf_max_dist = 6;
    vpx_codec_enc_init(&ctx, vpx_codec_vp8_cx(), &cfg, 0);
    std::vector<vpx_image_t*> images;
    for (uint32_t i = 1; i <= 14; ++i) {
        vpx_image_t* image = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, kW, kH, 1);
        CVideoFrame f = Picture(i);
        uint8_t* planes[3] = {image->planes[0], image->planes[1], image->planes[2]};
        int strides[3] = {image->stride[0], image->stride[1], image->stride[2]};
        kivvideo::BgraToI420(f.bgra.data(), kW, kH, planes, strides, kW, kH);
        images.push_back(image);
    }
    int64_t pts = 0;
    for (auto _ : state) {
        vpx_codec_encode(&ctx, images[static_cast<size_t>(pts) % images.size()], pts, 1, 0, VPX_DL_REALTIME);
        ++pts;
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx, &iter)) benchmark::DoNotOptimize(p);
    }
    for (auto* image : images) vpx_img_free(image);
    vpx_codec_destroy(&ctx);
}

void BM_Packetise(benchmark::State& state) {
    auto frames = Encoded(14);
    CEnPacketRFC7741 en;
    en.Reset(1);
    std::vector<std::vector<unsigned char>> out;
    size_t n = 0;
    for (auto _ : state) {
        out.clear();
        const auto& f = frames[n++ % frames.size()];
        en.Packetise(96, f.data(), static_cast<int>(f.size()), 14, out);
    }
}

void BM_Depacketise(benchmark::State& state) {
    auto frames = Encoded(14);
    CEnPacketRFC7741 en;
    en.Reset(1);
    std::vector<std::vector<unsigned char>> packets;
    for (const auto& f : frames) en.Packetise(96, f.data(), static_cast<int>(f.size()), 14, packets);
    CDePacketRFC7741 de;
    std::vector<unsigned char> frame;
    uint16_t offset = 0;
    size_t n = 0;
    for (auto _ : state) {
        // One whole stream per pass, renumbered so that passes follow each other.
        for (const auto& p : packets) {
            uint16_t seq = static_cast<uint16_t>((p[2] << 8 | p[3]) + offset);
            de.Insert(seq, p[1] & 0x80, p.data() + 12, static_cast<int>(p.size()) - 12, frame);
        }
        offset = static_cast<uint16_t>(offset + packets.size());
        n += frames.size();
    }
    state.counters["pictures_per_pass"] = static_cast<double>(frames.size());
}

void BM_EngineDecodeToBgra(benchmark::State& state) {
    auto frames = Encoded(14);
    std::vector<uint8_t> bgra;
    int w = 0, h = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CCodecVP8 decoder;
        decoder.InitDecoder();
        state.ResumeTiming();
        for (const auto& f : frames) decoder.Decode(f.data(), static_cast<int>(f.size()), bgra, w, h);
    }
    state.counters["pictures_per_iteration"] = static_cast<double>(frames.size());
}

void BM_BareLibvpxDecode(benchmark::State& state) {
    auto frames = Encoded(14);
    for (auto _ : state) {
        state.PauseTiming();
        vpx_codec_ctx_t ctx;
        vpx_codec_dec_init(&ctx, vpx_codec_vp8_dx(), nullptr, 0);
        state.ResumeTiming();
        for (const auto& f : frames) {
            vpx_codec_decode(&ctx, f.data(), static_cast<unsigned>(f.size()), nullptr, 0);
            vpx_codec_iter_t iter = nullptr;
            benchmark::DoNotOptimize(vpx_codec_get_frame(&ctx, &iter));
        }
        state.PauseTiming();
        vpx_codec_destroy(&ctx);
        state.ResumeTiming();
    }
    state.counters["pictures_per_iteration"] = static_cast<double>(frames.size());
}

// What the user-agent thread does for one sent picture: the copy handed to
// the encoder thread, and the packets of the encoded frame.
void BM_UserAgentThreadPerPicture(benchmark::State& state) {
    CVideoFrame picture = Picture(1);
    auto frames = Encoded(14);
    CEnPacketRFC7741 en;
    en.Reset(1);
    std::vector<std::vector<unsigned char>> out;
    size_t n = 0;
    for (auto _ : state) {
        CVideoFrame copy = picture;
        benchmark::DoNotOptimize(copy.bgra.data());
        out.clear();
        const auto& f = frames[n++ % frames.size()];
        en.Packetise(96, f.data(), static_cast<int>(f.size()), 14, out);
    }
}

BENCHMARK(BM_CameraConvertYuy2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineEncodeFromBgra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineEncodeNoise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLibvpxEncodeI420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Packetise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Depacketise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineDecodeToBgra)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLibvpxDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UserAgentThreadPerPicture)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
