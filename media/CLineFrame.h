#pragma once
// The units of audio inside the engine. CAudioFrame: 10 ms of 8000 Hz mono
// 16-bit PCM, what the narrowband codecs and sources work in. CPcmFrame:
// 10 ms at the rate of the tick that carries it (8 or 16 kHz), what the
// devices, the mixer and the lines exchange.

#include <algorithm>
#include <array>

using CAudioFrame = std::array<short, 80>;

struct CPcmFrame {
    static constexpr int kMaxSamples = 160;  // 10 ms at 16 kHz

    CPcmFrame() = default;
    explicit CPcmFrame(int frameRate) : rate(frameRate) {}
    // An 8 kHz frame carried as it is.
    explicit CPcmFrame(const CAudioFrame& narrow) : rate(8000) { std::copy(narrow.begin(), narrow.end(), samples.begin()); }

    int Count() const { return rate / 100; }
    short* data() { return samples.data(); }
    const short* data() const { return samples.data(); }
    short& operator[](int i) { return samples[static_cast<size_t>(i)]; }
    short operator[](int i) const { return samples[static_cast<size_t>(i)]; }
    void Clear() { samples.fill(0); }

    int rate = 8000;
    std::array<short, kMaxSamples> samples{};
};
