#include "runtime/KivSystem.h"

#include <pthread.h>

#include <cstdlib>
#include <initializer_list>
#include <ctime>
#include <unistd.h>

namespace kivsys {
uint64_t MonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t MonotonicMs() { return MonotonicUs() / 1000u; }

uint64_t EpochSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec);
}

bool LocalTimeText(char* buffer, int size) {
    if (!buffer || size <= 0) return false;
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The text takes 19 characters and a terminator, so any size below 20 returns false.
    return strftime(buffer, static_cast<size_t>(size), "%Y-%m-%dT%H:%M:%S", &local) != 0;
}

int ProcessorCount() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

void SeedRandom(unsigned seed) { srand(seed); }
int DrawRandom() { return rand(); }

CKivSignalShield::CKivSignalShield() {
    sigset_t block;
    sigemptyset(&block);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE}) sigaddset(&block, signal);
    pthread_sigmask(SIG_BLOCK, &block, &m_saved);
}

CKivSignalShield::~CKivSignalShield() { pthread_sigmask(SIG_SETMASK, &m_saved, nullptr); }
}  // namespace kivsys
