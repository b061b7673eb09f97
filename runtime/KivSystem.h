#pragma once
// Small system helpers used across the library.

#include <cstdint>

namespace kivsys {
// Milliseconds since an arbitrary fixed point (CLOCK_MONOTONIC).
uint64_t MonotonicMs();
// Seconds since 1970 (CLOCK_REALTIME).
uint64_t EpochSeconds();
// Local time as "%Y-%m-%dT%H:%M:%S"; returns false when it does not fit.
bool LocalTimeText(char* buffer, int size);
int ProcessorCount();
void SeedRandom(unsigned seed);
int DrawRandom();
}  // namespace kivsys
