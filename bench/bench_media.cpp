// The whole audio path per line and 10 ms tick: microphone frame -> encode ->
// packetise -> send, receive -> jitter buffer -> decode -> mix, with many
// lines streaming between two media roots over loopback. Also the resident
// memory of an open, streaming line.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <unistd.h>
#include <vector>

#include "media/CKivCryptoMedia.h"
#include "media/CKivMainRTP.h"
#include "runtime/CKivThreadUILib.h"

namespace {
class Owner : public CKivThreadUILib {
public:
    Owner() { Start("bench-media"); }
    ~Owner() override { Stop(); }

protected:
    void OnThreadCommand(int, void*, int64_t) override {}
};

long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// args: codec, srtp (0/1), lines per root
void BM_LineTick(benchmark::State& state) {
    int codec = static_cast<int>(state.range(0));
    bool srtp = state.range(1) != 0;
    int lines = static_cast<int>(state.range(2));
    Owner owner;
    CKivLibRTP a, b;
    long before = 0, after = 0;
    owner.Invoke([&] {
        before = ResidentKb();
        a.Main().InitializeMedia();
        b.Main().InitializeMedia();
        for (int n = 0; n < lines; ++n) {
            a.Main().OpenLineSocket(n, "127.0.0.1", "127.0.0.1", -1);
            b.Main().OpenLineSocket(n, "127.0.0.1", "127.0.0.1", -1);
        }
        for (int n = 0; n < lines; ++n) {
            CKivString ka = srtp ? kivcrypto::NewKeyText() : CKivString(), kb = srtp ? kivcrypto::NewKeyText() : CKivString();
            int pt = kivaudio::PayloadType(codec);
            a.Main().Line(n)->StartLineAudio({{{codec, pt}}, "127.0.0.1", b.Main().Line(n)->LocalAudioPort(), true, true, ka, kb});
            b.Main().Line(n)->StartLineAudio({{{codec, pt}}, "127.0.0.1", a.Main().Line(n)->LocalAudioPort(), true, true, kb, ka});
        }
    });
    CAudioFrame tone{};
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<short>(5000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    short stereo[160];
    int ticks = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        // One tick of both roots; the loop delivers the datagrams between ticks.
        owner.Invoke([&] {
            a.Main().DeviceTick(tone, stereo);
            b.Main().DeviceTick(tone, stereo);
        });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        ++ticks;
    }
    owner.Invoke([&] { after = ResidentKb(); });
    state.counters["us_per_line_tick"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2 * lines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    state.counters["rss_kb_per_line"] = static_cast<double>(after - before) / (2.0 * lines);
    owner.Invoke([&] {
        a.Main().UnInitializeMedia();
        b.Main().UnInitializeMedia();
    });
}
BENCHMARK(BM_LineTick)
    ->ArgNames({"codec", "srtp", "lines"})
    ->Args({kivaudio::kPcmu, 0, 100})
    ->Args({kivaudio::kPcmu, 1, 100})
    ->Args({kivaudio::kGsm, 0, 100})
    ->Args({kivaudio::kG729, 0, 100})
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
