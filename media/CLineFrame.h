#pragma once
// The units of audio inside the engine. CAudioFrame: 10 ms of 8000 Hz mono
// 16-bit PCM, what the narrowband codecs and sources work in. CPcmFrame:
// 10 ms at the rate of the tick that carries it (8 or 16 kHz), what the
// devices, the mixer and the lines exchange.

#include <algorithm>
#include <array>

using CAudioFrame = std::array<short, 80>;

// 8 kHz for what only measures loudness (meters, voice activity): an 80-sample
// frame as it is, every other sample of a 160-sample one.
inline CAudioFrame LevelView(const short* samples, int count) {
    CAudioFrame view{};
    const size_t step = count >= 160 ? 2 : 1;
    for (size_t i = 0; i < view.size(); ++i) view[i] = samples[i * step];
    return view;
}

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
