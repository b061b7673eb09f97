// An engine with one account that answers whatever sipp sends it, for the
// stateless answering benchmark (scripts/bench-options). Runs for the given
// number of seconds, then prints the CPU time it used.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

#include "kivsip/KivSIPUserAgentLib.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s listen-port peer-port seconds\n", argv[0]);
        return 2;
    }
    unsigned listenPort = static_cast<unsigned>(atoi(argv[1]));
    unsigned peerPort = static_cast<unsigned>(atoi(argv[2]));
    int seconds = atoi(argv[3]);
    CKivSIPUserAgentLib engine;
    if (!engine.Initialize() || !engine.AddAccountSIP("bench", 0, "127.0.0.1", listenPort, "", "bench", "bench", "",
                                                       "", "127.0.0.1", peerPort)) {
        std::fprintf(stderr, "engine start failed: %s\n", engine.GetKivErrorMsg());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) engine.ProcessEvents(100);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("cpu_seconds %.3f\n", cpu);
    engine.UnInitialize();
    return 0;
}
