// Costs of the per-call audio analyses and effects, each beside a baseline
// that runs anyway: the voice changer per 10 ms microphone frame against the
// microphone gain step and a G.729 encode of the same frame; the answering-
// machine analysis of a 3 s buffer against one plain energy pass over it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "media/CAudioCodecLib.h"
#include "media/CDetectAMD.h"
#include "media/CKivMainRTP.h"
#include "media/CPitchShift.h"

namespace {
// Times audio work on a synthetic 8 kHz signal that is built before each timing loop, so only the
// processing counts. The frame benchmarks step through one second of it in 80-sample frames and
// start over at the end, which puts loud and silent frames into the same average. The
// answering-machine benchmarks take 24000 samples at once: one analyses the buffer directly, one
// feeds it through packets first, and the energy pass shows what merely reading the buffer costs.
std::vector<short> Speechlike(size_t samples) {
    std::vector<short> pcm(samples);
    for (size_t i = 0; i < samples; ++i) {
        double t = static_cast<double>(i) / 8000;
        // t * 4 numbers the quarter seconds: at t = 0.6 it is 2, which is silent; at t = 0.8 it is
        // 3, and 3 % 3 = 0 is voiced again.
        bool voiced = static_cast<int>(t * 4) % 3 != 2;  // 250 ms on, on, off
        // The two sines together stay within 6000 + 2000 = 8000, so the cast to short cannot
        // overflow.
        pcm[i] = voiced ? static_cast<short>(6000 * std::sin(2 * M_PI * 220 * t) + 2000 * std::sin(2 * M_PI * 1330 * t)) : 0;
    }
    return pcm;
}

// arg: voice changer mode
void BM_VoiceChangerFrame(benchmark::State& state) {
    auto pcm = Speechlike(8000);
    CPitchShift shifter;
    // Mode 6 gives (4 + 6) / 10 = 1.0 and mode 16 gives 2.0.
    float factor = static_cast<float>(4 + state.range(0)) / 10;
    size_t at = 0;
    for (auto _ : state) {
        float frame[80];
        for (size_t i = 0; i < 80; ++i) frame[i] = pcm[at + i] * (1.0f / 32768);
        shifter.Process(factor, frame, 80);
        benchmark::DoNotOptimize(frame);
        // 8000 is a multiple of 80, so the offset goes from 7920 back to 0 and a frame never reads
        // past the end.
        at = (at + 80) % pcm.size();
    }
}
BENCHMARK(BM_VoiceChangerFrame)->ArgNames({"mode"})->Arg(6)->Arg(16)->Unit(benchmark::kMicrosecond);

void BM_Baseline_MicGainFrame(benchmark::State& state) {
    auto pcm = Speechlike(8000);
    size_t at = 0;
    for (auto _ : state) {
        short frame[80];
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at), 80, frame);
        CKivMainRTP::ApplyGain(frame, 80, 20);
        benchmark::DoNotOptimize(frame);
        at = (at + 80) % pcm.size();
    }
}
BENCHMARK(BM_Baseline_MicGainFrame)->Unit(benchmark::kMicrosecond);

void BM_Baseline_G729EncodeFrame(benchmark::State& state) {
    auto pcm = Speechlike(8000);
    CAudioCodecLib codecs;
    size_t at = 0;
    for (auto _ : state) {
        unsigned char out[16];
        int length = 0;
        // The input length is in bytes: 160 bytes are 80 samples, the same 10 ms as in the other
        // frame benchmarks.
        codecs.Encode(kivaudio::kG729, pcm.data() + at, 160, out, &length);
        benchmark::DoNotOptimize(out);
        at = (at + 80) % pcm.size();
    }
}
BENCHMARK(BM_Baseline_G729EncodeFrame)->Unit(benchmark::kMicrosecond);

void BM_AmdAnalysis3s(benchmark::State& state) {
    auto pcm = Speechlike(24000);
    for (auto _ : state) benchmark::DoNotOptimize(CDetectAMD::Analyse(pcm.data(), pcm.size(), 500, 1));
}
BENCHMARK(BM_AmdAnalysis3s)->Unit(benchmark::kMicrosecond);

// Collection of 150 received 20 ms µ-law packets (decode, order) and the analysis.
void BM_AmdCollectAndAnalyse3s(benchmark::State& state) {
    auto pcm = Speechlike(24000);
    CAudioCodecLib codecs;
    std::vector<std::vector<unsigned char>> packets;
    for (size_t at = 0; at < pcm.size(); at += 160) {
        std::vector<unsigned char> p(12 + 160, 0);
        // RTP version 2 without padding, extension or CSRC entries. The sequence number stays 0,
        // so the headers differ only in the big-endian timestamp, which grows by 160 per packet.
        p[0] = 0x80;
        uint32_t ts = static_cast<uint32_t>(at);
        p[4] = static_cast<unsigned char>(ts >> 24), p[5] = static_cast<unsigned char>(ts >> 16);
        p[6] = static_cast<unsigned char>(ts >> 8), p[7] = static_cast<unsigned char>(ts);
        int length = 0;
        codecs.Encode(kivaudio::kPcmu, pcm.data() + at, 320, p.data() + 12, &length);
        packets.push_back(std::move(p));
    }
    for (auto _ : state) {
        CDetectAMD amd;
        amd.Configure(true, 3000, 500, 1);
        amd.Start();
        int result = -1;
        for (auto& p : packets) {
            CKivRtpPacket packet;
            packet.Parse(p.data(), static_cast<int>(p.size()));
            packet.codec = kivaudio::kPcmu;
            amd.Collect(packet);
            // Two 10 ms credits per 20 ms packet: 150 packets give 300 credits, the 3000 ms passed
            // to Configure.
            for (int t = 0; t < 2; ++t)
                if (auto r = amd.Credit10ms()) result = *r;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_AmdCollectAndAnalyse3s)->Unit(benchmark::kMicrosecond);

void BM_Baseline_EnergyPass3s(benchmark::State& state) {
    auto pcm = Speechlike(24000);
    for (auto _ : state) {
        // Needs 64 bits: one sample of 8000 already adds 64,000,000, so 32 bits would overflow
        // within a few dozen samples.
        int64_t energy = 0;
        for (short s : pcm) energy += static_cast<int64_t>(s) * s;
        benchmark::DoNotOptimize(energy);
    }
}
BENCHMARK(BM_Baseline_EnergyPass3s)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
