// Two engines in a call, audio only and then with VP8 video both ways from
// the test-pattern camera at 640x480: the CPU of the user-agent threads (which
// also run the audio tick) and of the video codec threads, in percent of one
// core. The user-agent threads' share is what video adds to the thread the
// audio tick shares.

#include <benchmark/benchmark.h>

#include <string>

#include "calls/TwoPhones.h"
#include "support/ProcessCpu.h"

namespace {
constexpr int kCallSeconds = 10;

void Call(benchmark::State& state, bool video) {
    double userAgent = 0, codecs = 0, process = 0;
    size_t pictures = 0;
    for (auto _ : state) {
        TwoPhones phones;
        if (video) {
            for (RecordingPhone* phone : {&phones.a, &phones.b}) {
                phone->EnableVideo(0, 1, 1);
                phone->OpenVideoDev(phone->TestPatternCamera(), 2);  // 640x480
            }
        }
        if (!phones.Connect()) {
            state.SkipWithError("the call did not connect");
            return;
        }
        phones.Wait(1500);  // past the camera's silent first second
        double ua = ThreadsCpuSeconds("xKivUserAgentThread"), enc = ThreadsCpuSeconds("xVideoCodecEncodeThreadMM"),
               dec = ThreadsCpuSeconds("xVideoCodecDecodeThreadMM"), all = ProcessCpuSeconds();
        size_t before = phones.b.remotePictures.size();
        phones.Wait(kCallSeconds * 1000);
        userAgent = ThreadsCpuSeconds("xKivUserAgentThread") - ua;
        codecs = ThreadsCpuSeconds("xVideoCodecEncodeThreadMM") - enc + ThreadsCpuSeconds("xVideoCodecDecodeThreadMM") - dec;
        process = ProcessCpuSeconds() - all;
        pictures = phones.b.remotePictures.size() - before;
        phones.a.DisconnectCall(0);
        phones.Wait(200);
    }
    state.counters["user_agent_threads_percent"] = userAgent * 100 / kCallSeconds;
    state.counters["codec_threads_percent"] = codecs * 100 / kCallSeconds;
    state.counters["process_percent"] = process * 100 / kCallSeconds;
    state.counters["pictures_per_second_at_b"] = static_cast<double>(pictures) / kCallSeconds;
}

void BM_AudioOnlyCall(benchmark::State& state) { Call(state, false); }
void BM_VideoCall640x480(benchmark::State& state) { Call(state, true); }
BENCHMARK(BM_AudioOnlyCall)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_VideoCall640x480)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

BENCHMARK_MAIN();
