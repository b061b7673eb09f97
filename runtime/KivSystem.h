#pragma once
// Small system helpers used across the library.

#include <csignal>
#include <cstdint>

namespace kivsys {
// Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC).
uint64_t MonotonicMs();
// Microseconds on the same clock.
uint64_t MonotonicUs();
// Seconds since 1970 (CLOCK_REALTIME).
uint64_t EpochSeconds();
// Local time as "%Y-%m-%dT%H:%M:%S"; returns false when it does not fit.
bool LocalTimeText(char* buffer, int size);
int ProcessorCount();
void SeedRandom(unsigned seed);
int DrawRandom();

// While alive, the calling thread blocks the signals an application handles
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD, SIGPIPE);
// threads it starts inherit that mask, so those signals reach the
// application's own threads and never interrupt the engine's.
class CKivSignalShield {
public:
    CKivSignalShield();
    ~CKivSignalShield();
    CKivSignalShield(const CKivSignalShield&) = delete;
    CKivSignalShield& operator=(const CKivSignalShield&) = delete;

private:
    sigset_t m_saved;
};
}  // namespace kivsys
