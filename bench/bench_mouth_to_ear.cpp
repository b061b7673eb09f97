// Mouth-to-ear on clocked sound devices that run in real time (JACK's dummy
// driver through ALSA's jack plugin, a PulseAudio null sink through ALSA's
// pulse plugin): A's microphone hears a click every 1.5 s, B's speaker is
// recorded on the same clock, and each click's delay is read from the
// recording. Two engines call each other, then two baresip instances do the
// same on the same devices, PCMU both ways. Reported per pair: min/median/max
// delay of the clicks heard, and the CPU both sides of the pair used during
// the call (percent of one core). baresip opens the devices through ALSA's
// plug layer, as the engine does (the jack plugin speaks only float samples).
// BENCH_LOGS=1 prints baresip's logs.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "calls/TwoPhones.h"
#include "devices/AlsaTestConfig.h"
#include "devices/ClickTrain.h"
#include "devices/JackServer.h"
#include "devices/PulseServer.h"
#include "integration/Baresip.h"
#include "support/ProcessCpu.h"

namespace {
constexpr int kCallSeconds = 20;

double CpuSecondsOf(pid_t pid) { return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

int IndexOf(RecordingPhone& phone, bool input, const std::string& name) {
    int total = input ? phone.GetAudioInDevTotal() : phone.GetAudioOutDevTotal();
    for (int i = 0; i < total; ++i)
        if (name == (input ? phone.GetAudioInDevName(i) : phone.GetAudioOutDevName(i))) return i;
    return -100;
}

// Runs one call of kCallSeconds while the server records; returns the CPU seconds the pair used.
double EngineCall() {
    TwoPhones phones;
    phones.a.DialCall("a", -1, "", "", "bob", IndexOf(phones.a, true, "Mouth microphone"),
                      IndexOf(phones.a, false, "Aside speaker"));
    phones.Until([&] { return TwoPhones::Has(phones.logB, "OnIncomingCallStarted"); });
    phones.b.AcceptCall(-1, "", IndexOf(phones.b, true, "Quiet microphone"), IndexOf(phones.b, false, "Ear speaker"));
    phones.Until([&] { return TwoPhones::Has(phones.logA, "OnConnectedCall"); });
    double cpu = ProcessCpuSeconds();
    phones.Wait((kCallSeconds - 2) * 1000);
    cpu = ProcessCpuSeconds() - cpu;
    phones.a.DisconnectCall(0);
    phones.Wait(200);
    return cpu;
}

double BaresipCall() {
    BaresipOptions a, b;
    a.sipPort = FreePort();
    a.controlPort = FreePort(SOCK_STREAM);
    a.audioSource = "alsa,plug:mouth";
    a.audioPlayer = "alsa,plug:aside";
    a.accountParams = ";audio_codecs=PCMU/8000/1";
    b = a;
    b.sipPort = a.sipPort + 2;  // TLS would take the port after each
    b.controlPort = FreePort(SOCK_STREAM);
    b.audioSource = "alsa,plug:quiet";
    b.audioPlayer = "alsa,plug:ear";
    Baresip caller(a), callee(b);
    if (!caller.Ready() || !callee.Ready()) return -1;
    caller.Command("dial", "sip:bob@127.0.0.1:" + std::to_string(b.sipPort));
    for (int i = 0; i < 50 && callee.Log().find("Call established") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double cpu = CpuSecondsOf(caller.Pid()) + CpuSecondsOf(callee.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(kCallSeconds - 2));
    cpu = CpuSecondsOf(caller.Pid()) + CpuSecondsOf(callee.Pid()) - cpu;
    caller.Command("hangup");
    if (getenv("BENCH_LOGS")) std::fprintf(stderr, "%s\n----\n%s\n", caller.Log().c_str(), callee.Log().c_str());
    return cpu;
}

template <class Server>
void MouthToEar(benchmark::State& state, double (*call)()) {
    Server server;
    if (!server.Running()) {
        state.SkipWithError("the sound server is not available; scripts/setup installs it");
        return;
    }
    AlsaTestConfig alsa;
    alsa.WriteText(Server::AlsaDevices());
    std::vector<double> delays;
    double cpu = 0;
    for (auto _ : state) {
        if (!server.StartClicks() || !server.StartRecorder(alsa.File("call.wav"), kCallSeconds + 1)) {
            state.SkipWithError("the click train or the recorder did not start");
            return;
        }
        cpu = call();
        server.WaitRecorder();
        std::vector<short> samples = ReadWaveSamples(alsa.File("call.wav"));
        delays = ClickDelaysMs(Channel(samples, Server::kChannels, 0), Channel(samples, Server::kChannels, 1));
    }
    std::sort(delays.begin(), delays.end());
    state.counters["clicks"] = static_cast<double>(delays.size());
    if (!delays.empty()) {
        state.counters["delay_ms_min"] = delays.front();
        state.counters["delay_ms_median"] = delays[delays.size() / 2];
        state.counters["delay_ms_max"] = delays.back();
    }
    state.counters["cpu_percent_pair"] = cpu * 100 / (kCallSeconds - 2);
}

void BM_Jack_Engines(benchmark::State& state) { MouthToEar<JackServer>(state, EngineCall); }
void BM_Jack_Baresip(benchmark::State& state) { MouthToEar<JackServer>(state, BaresipCall); }
void BM_Pulse_Engines(benchmark::State& state) { MouthToEar<PulseServer>(state, EngineCall); }
void BM_Pulse_Baresip(benchmark::State& state) { MouthToEar<PulseServer>(state, BaresipCall); }
BENCHMARK(BM_Jack_Engines)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Jack_Baresip)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Pulse_Engines)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Pulse_Baresip)->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

BENCHMARK_MAIN();
