// CPU of a recorded call beside the same call unrecorded, in one run: two
// engines in a call playing tones to each other, PCMU or G.729, with and
// without a recording leg to a session recording server played by sipp (PCMU
// only, so the G.729 call is transcoded and the PCMU call relayed as is).
// Reported: the CPU both engines used during the call, in percent of one
// core; the recording's cost is the difference from the unrecorded row.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "calls/TwoPhones.h"
#include "integration/Sipp.h"
#include "media/RtpSink.h"
#include "support/ProcessCpu.h"

namespace {
constexpr int kCallSeconds = 10;

std::string Tone(int hz) {
    std::string path = TempPath("bench-tone" + std::to_string(hz) + ".wav");
    std::string command = "sox -n -r 8000 -c 1 -b 16 " + path + " synth " + std::to_string(kCallSeconds + 5) +
                          " sine " + std::to_string(hz) + " vol 0.5";
    return std::system(command.c_str()) == 0 ? path : std::string();
}

void RecordedCall(benchmark::State& state, int codec, bool record) {
    std::string toneA = Tone(600), toneB = Tone(1000);
    if (toneA.empty() || toneB.empty()) {
        state.SkipWithError("sox is missing; scripts/setup installs it");
        return;
    }
    double cpu = 0;
    for (auto _ : state) {
        RtpSink stream1, stream2;
        int srsPort = FreePort();
        TwoPhones phones;
        for (RecordingPhone* phone : {&phones.a, &phones.b}) {
            phone->DeselectAllAudioCodec();
            phone->SelectAudioCodec(codec);
            phone->SelectAudioCodec(0);
        }
        phones.a.AddAccountSIP("rec", 0, "127.0.0.1", static_cast<unsigned>(FreePort()), "Alice", "alice", "alice", "pa",
                               "127.0.0.1", "127.0.0.1", static_cast<unsigned>(srsPort));
        if (!phones.Connect()) {
            state.SkipWithError("the call did not connect");
            return;
        }
        phones.a.PlayWaveOpen(0, toneA.c_str());
        phones.b.PlayWaveOpen(0, toneB.c_str());
        phones.a.PlayWaveStart(0, 0);
        phones.b.PlayWaveStart(0, 0);
        Sipp server("siprec-server.xml", srsPort, false, "", 1,
                    {"-key", "rec1", std::to_string(stream1.port), "-key", "rec2", std::to_string(stream2.port)});
        if (record) {
            std::string uri = "sip:srs@127.0.0.1:" + std::to_string(srsPort);
            if (phones.a.DialCallToREC("rec", 0, uri.c_str()) != 1 ||
                !phones.Until([&] { return TwoPhones::Count(phones.logA, "OnConnectedCall") == 2; })) {
                state.SkipWithError("the recording leg did not connect");
                return;
            }
        }
        cpu = ProcessCpuSeconds();
        phones.Wait(kCallSeconds * 1000);
        cpu = ProcessCpuSeconds() - cpu;
        phones.a.DisconnectCall(0);
        phones.Wait(200);
    }
    state.counters["cpu_percent_pair"] = cpu * 100 / kCallSeconds;
}

void BM_Pcmu_Unrecorded(benchmark::State& state) { RecordedCall(state, 0, false); }
void BM_Pcmu_RecordedAsIs(benchmark::State& state) { RecordedCall(state, 0, true); }
void BM_G729_Unrecorded(benchmark::State& state) { RecordedCall(state, 4, false); }
void BM_G729_RecordedTranscoded(benchmark::State& state) { RecordedCall(state, 4, true); }
BENCHMARK(BM_Pcmu_Unrecorded)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Pcmu_RecordedAsIs)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_G729_Unrecorded)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_G729_RecordedTranscoded)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

BENCHMARK_MAIN();
