#pragma once
// The unit of all audio inside the engine: 10 ms of 8000 Hz mono 16-bit PCM.

#include <array>

using CAudioFrame = std::array<short, 80>;
