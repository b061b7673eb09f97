// iLBC encode and decode cost per 20 ms and 30 ms frame, beside G.729
// (bcg729) on the same audio in the same run; decoding with and without the
// enhancer, and concealing a lost frame. Items are frames; compare the time
// per 10 ms of audio (G.729 frames are 10 ms).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "media/CG729Codec.h"
#include "media/ilbc/IlbcDecoder.h"
#include "media/ilbc/IlbcEncoder.h"

namespace {
// Two seconds of a voiced-speech stand-in (gliding harmonics under an envelope).
std::vector<int16_t> Speech() {
    std::vector<int16_t> pcm(16000);
    double phase = 0;
    for (size_t i = 0; i < pcm.size(); ++i) {
        // The pitch swings between 90 and 150 Hz, 0.7 times a second, as 120 ± 30.
        double t = static_cast<double>(i) / 8000, f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        // The phase is summed sample by sample instead of computed as f0 times t, so the waveform
        // stays continuous while the pitch changes.
        phase += 2 * M_PI * f0 / 8000;
        double v = 0;
        // Harmonics 1 to 19 fall off as 1/h. The highest reaches 19 * 150 = 2850 Hz, below the
        // 4000 Hz limit of 8 kHz sampling, so nothing aliases.
        for (int h = 1; h < 20; ++h) v += std::sin(h * phase + h) / h;
        // The envelope runs from 0 to 1 twice a second. The 1/h weights add up to about 3.55, so a
        // sample stays below 6000 * 3.55 = 21300 and the cast to 16 bits cannot overflow.
        pcm[i] = static_cast<int16_t>(6000 * (0.5 + 0.5 * std::sin(2 * M_PI * 2 * t)) * v);
    }
    return pcm;
}

void BM_IlbcEncode(benchmark::State& state) {
    bool thirty = state.range(0) == 30;
    ilbc::Encoder encoder(thirty);
    std::vector<int16_t> pcm = Speech();
    size_t n = static_cast<size_t>(encoder.FrameSamples()), at = 0;
    // Room for the larger frame: 30 ms takes 50 bytes, 20 ms takes 38.
    uint8_t out[50];
    for (auto _ : state) {
        encoder.Encode(pcm.data() + at, out);
        // Steps on only if another whole frame fits after this one. With n = 160 the last start is
        // 15840; with n = 240 it is 15600, and the final 160 samples go unused. The encoder keeps
        // its state across the jump back to 0.
        at = at + 2 * n > pcm.size() ? 0 : at + n;
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    // Rate and invert together turn the count into time per unit. A 30 ms frame counts as 3 units
    // and a 20 ms frame as 2, which makes both modes comparable with G.729.
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * (thirty ? 3 : 2),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_IlbcDecode(benchmark::State& state) {
    bool thirty = state.range(0) == 30;
    ilbc::Encoder encoder(thirty);
    ilbc::Decoder decoder(thirty, state.range(1) != 0);
    std::vector<int16_t> pcm = Speech();
    std::vector<std::vector<uint8_t>> frames;
    // The bound is the longer frame for both modes, so no read passes the end: 99 frames at 20 ms,
    // 66 at 30 ms. Encoding happens before the timed loop.
    for (size_t at = 0; at + 240 <= pcm.size(); at += static_cast<size_t>(encoder.FrameSamples())) {
        frames.emplace_back(encoder.FrameBytes());
        encoder.Encode(pcm.data() + at, frames.back().data());
    }
    int16_t out[240];
    size_t i = 0;
    for (auto _ : state) {
        decoder.Decode(frames[i].data(), out);
        // Frames are decoded in the order they were encoded, since the decoder carries state
        // between them; only the wrap to frame 0 breaks the sequence.
        i = (i + 1) % frames.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * (thirty ? 3 : 2),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One lost frame after every received one: the concealment's cost on its own.
void BM_IlbcConceal(benchmark::State& state) {
    bool thirty = state.range(0) == 30;
    ilbc::Encoder encoder(thirty);
    ilbc::Decoder decoder(thirty);
    std::vector<int16_t> pcm = Speech();
    uint8_t frame[50];
    // Starts half a second in, where the envelope is at half level and rising, so the frame holds
    // signal and not silence.
    encoder.Encode(pcm.data() + 4000, frame);
    int16_t out[240];
    for (auto _ : state) {
        // The good frame is decoded off the clock. Without it, the second and later passes would
        // time a growing run of losses instead of a first loss.
        state.PauseTiming();
        decoder.Decode(frame, out);
        state.ResumeTiming();
        decoder.Conceal(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * (thirty ? 3 : 2),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Baseline: bcg729 on 20 ms (two 10 ms frames) of the same audio.
void BM_G729Encode(benchmark::State& state) {
    CG729Codec codec;
    std::vector<int16_t> pcm = Speech();
    unsigned char out[20];
    size_t at = 0;
    for (auto _ : state) {
        int n = 0;
        // The 320 is a length in bytes, that is 160 samples.
        codec.Encode(pcm.data() + at, 320, out, &n);
        // Here 320 counts samples, this block and the next, so the last start is 15840.
        at = at + 320 > pcm.size() ? 0 : at + 160;
        benchmark::DoNotOptimize(out);
    }
    // One item is a 20 ms block, two G.729 frames.
    state.SetItemsProcessed(state.iterations());
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_G729Decode(benchmark::State& state) {
    CG729Codec codec;
    std::vector<int16_t> pcm = Speech();
    std::vector<unsigned char> stream(pcm.size() / 8);  // 160 samples -> 20 bytes
    for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
        int n = 0;
        // Sample offset / 8 is the byte offset: block 1 starts at sample 160 and byte 20.
        codec.Encode(pcm.data() + at, 320, stream.data() + at / 8, &n);
    }
    short out[160];
    size_t at = 0;
    for (auto _ : state) {
        int n = 0;
        codec.Decode(stream.data() + at, 20, out, &n);
        // Steps by one 20-byte block; the last of the 2000 bytes' blocks starts at 1980.
        at = at + 40 > stream.size() ? 0 : at + 20;
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["us_per_10ms"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
}  // namespace

BENCHMARK(BM_IlbcEncode)->ArgName("ms")->Arg(20)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IlbcDecode)->ArgNames({"ms", "enhancer"})->ArgsProduct({{20, 30}, {1, 0}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IlbcConceal)->ArgName("ms")->Arg(20)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G729Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_G729Decode)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
