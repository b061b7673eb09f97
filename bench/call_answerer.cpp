// An engine that answers every incoming call from its OnIncomingCallStarted
// handler and, optionally, loops a wave file into each answered call, for the
// call setup benchmark (scripts/bench-calls). Runs for the given number of
// seconds, then prints what it answered, the most calls it held at once and
// the CPU time it used.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

#include "kivsip/KivSIPUserAgentLib.h"

namespace {
class Answerer : public CKivSIPUserAgentLib {
public:
    std::string wave;
    int accepted = 0, refused = 0, connected = 0, maxConnected = 0;

    void OnIncomingCallStarted(const char*, const char* callId, const char*, const char*, const char*, const char*,
                               const char*) override {
        if (AcceptCall(-1, callId, -2, -2)) ++accepted;
        else ++refused;
    }
    void OnConnectedCall(const char*, int line, const char*, int) override {
        if (++connected > maxConnected) maxConnected = connected;
        if (!wave.empty() && PlayWaveOpen(line, wave.c_str())) PlayWaveStart(line, 0);
    }
    void OnHungupCall(const char*, int) override { --connected; }
    // The file plays in a loop for as long as the call lasts.
    void OnPlayWaveDone(const char*, int line) override {
        if (PlayWaveSkipTo(line, 0)) PlayWaveStart(line, 0);
    }
};
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s listen-port peer-port seconds [wave]\n", argv[0]);
        return 2;
    }
    Answerer engine;
    if (argc > 4) engine.wave = argv[4];
    if (!engine.Initialize() ||
        !engine.AddAccountSIP("bench", 0, "127.0.0.1", static_cast<unsigned>(atoi(argv[1])), "", "bench", "bench", "",
                              "", "127.0.0.1", static_cast<unsigned>(atoi(argv[2])))) {
        std::fprintf(stderr, "engine start failed: %s\n", engine.GetKivErrorMsg());
        return 1;
    }
    engine.DeselectAllAudioCodec();
    engine.SelectAudioCodec(0);
    std::printf("ready\n");
    std::fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(atoi(argv[3]));
    while (std::chrono::steady_clock::now() < end) engine.ProcessEvents(50);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("accepted %d\nrefused %d\nmax_concurrent %d\ncpu_seconds %.3f\n", engine.accepted, engine.refused,
                engine.maxConnected, cpu);
    engine.UnInitialize();
    return 0;
}
