// Sound devices on ALSA, headless (file-backed devices as in the tests):
//  - mouth-to-ear latency the engine adds between two engines on loopback:
//    clicks in A's microphone file are found in B's speaker file; each file
//    position maps to wall time through the moment each side opened its
//    devices (its capture stream then delivers one frame per 10 ms);
//  - CPU used by an idle open call with file-backed devices on both sides,
//    beside the same call without devices (the software tick).
// Each run is one call of a few seconds.

#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "calls/TwoPhones.h"
#include "devices/AlsaTestConfig.h"
#include "support/ProcessCpu.h"

namespace {
using Clock = std::chrono::steady_clock;


int IndexOf(RecordingPhone& phone, bool input, const std::string& name) {
    int total = input ? phone.GetAudioInDevTotal() : phone.GetAudioOutDevTotal();
    for (int i = 0; i < total; ++i)
        if (name == (input ? phone.GetAudioInDevName(i) : phone.GetAudioOutDevName(i))) return i;
    return -100;
}

constexpr int kClickEvery = 4000;  // samples (500 ms)
constexpr int kFirstClick = 8000;  // after the call is up

void WriteClicks(const std::string& path, double seconds) {
    std::vector<short> samples(static_cast<size_t>(seconds * 8000));
    for (size_t at = kFirstClick; at + 40 < samples.size(); at += kClickEvery)
        for (size_t i = 0; i < 40; ++i) samples[at + i] = static_cast<short>(20000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                                static_cast<std::streamsize>(samples.size() * 2));
}

struct Timed {
    Clock::time_point before, after;
    Clock::time_point Mid() const { return before + (after - before) / 2; }
};

void BM_MouthToEarLatency(benchmark::State& state) {
    AlsaTestConfig alsa;
    WriteClicks(alsa.File("clicks.raw"), 8);
    WriteToneRaw(alsa.File("quiet.raw"), 0, 8);
    alsa.Write({{"amic", "A microphone", alsa.File("clicks.raw"), ""},
                {"aspk", "A speaker", "", alsa.File("a-spk.raw")},
                {"bmic", "B microphone", alsa.File("quiet.raw"), ""},
                {"bspk", "B speaker", "", alsa.File("b-spk.raw")}},
               "bmic", "bspk");
    std::vector<double> latencies;
    for (auto _ : state) {
        TwoPhones phones;
        Timed a, b;
        a.before = Clock::now();
        phones.a.DialCall("a", -1, "", "", "bob", IndexOf(phones.a, true, "A microphone"),
                          IndexOf(phones.a, false, "A speaker"));
        a.after = Clock::now();
        phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallStarted"); });
        b.before = Clock::now();
        phones.b.AcceptCall(-1, "", IndexOf(phones.b, true, "B microphone"), IndexOf(phones.b, false, "B speaker"));
        b.after = Clock::now();
        phones.Wait(5000);
        phones.a.DisconnectCall(0);
        phones.Until([&] { return TwoPhones::Has(phones.logB, "OnHungupCall"); });
        phones.Wait(100);

        // Where each click lands in B's speaker file, in B's ticks.
        std::vector<short> heard = Left(ReadRaw(alsa.File("b-spk.raw")));
        double offsetMs = std::chrono::duration<double, std::milli>(b.Mid() - a.Mid()).count();
        size_t from = 0;
        for (int click = kFirstClick; click < 7 * 8000; click += kClickEvery) {
            // B's file position p was played at b + p/8000 s; A captured the click at a + click/8000 s.
            long earliest = std::max<long>(0, static_cast<long>(click - offsetMs * 8));
            auto it = std::find_if(heard.begin() + std::max<long>(earliest, static_cast<long>(from)), heard.end(),
                                   [](short s) { return std::abs(s) > 8000; });
            if (it == heard.end()) break;
            size_t position = static_cast<size_t>(it - heard.begin());
            from = position + kClickEvery / 2;
            latencies.push_back(offsetMs + (static_cast<double>(position) - click) / 8.0);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["clicks"] = static_cast<double>(latencies.size());
    if (!latencies.empty()) {
        state.counters["latency_ms_min"] = latencies.front();
        state.counters["latency_ms_median"] = latencies[latencies.size() / 2];
        state.counters["latency_ms_max"] = latencies.back();
    }
}
BENCHMARK(BM_MouthToEarLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time of the whole process (both engines) per second of an idle open call.
void IdleCallCpu(benchmark::State& state, bool devices) {
    AlsaTestConfig alsa;
    WriteToneRaw(alsa.File("quiet.raw"), 0, 12);
    alsa.Write({{"mic", "Microphone", alsa.File("quiet.raw"), ""}, {"spk", "Speaker", "", "/dev/null"}}, "mic", "spk");
    double cpuPerSecond = 0;
    for (auto _ : state) {
        TwoPhones phones;
        int in = devices ? IndexOf(phones.a, true, "Microphone") : -2;
        int out = devices ? IndexOf(phones.a, false, "Speaker") : -2;
        phones.a.DialCall("a", -1, "", "", "bob", in, out);
        phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallStarted"); });
        phones.b.AcceptCall(-1, "", in, out);
        phones.Until([&] { return TwoPhones::Has(phones.logA, "OnConnectedCall"); });
        phones.Wait(500);
        double cpu = ProcessCpuSeconds();
        auto start = Clock::now();
        // Sleep rather than pump: the application thread costs nothing while the call idles.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        cpuPerSecond = (ProcessCpuSeconds() - cpu) / wall;
        phones.a.DisconnectCall(0);
        phones.Wait(200);
    }
    state.counters["cpu_percent_two_engines"] = cpuPerSecond * 100;
}
void BM_IdleCallCpu_FileDevices(benchmark::State& state) { IdleCallCpu(state, true); }
void BM_IdleCallCpu_NoDevices(benchmark::State& state) { IdleCallCpu(state, false); }
BENCHMARK(BM_IdleCallCpu_FileDevices)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCallCpu_NoDevices)->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
