#pragma once
// Test signals for the iLBC tests: a plain tone and a voiced-speech stand-in.

#include <cmath>
#include <random>
#include <vector>

inline std::vector<short> Tone(double hz, double amplitude, int samples) {
    std::vector<short> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) pcm[static_cast<size_t>(i)] = static_cast<short>(amplitude * std::sin(2 * M_PI * hz * i / 8000));
    return pcm;
}

// Voiced-speech stand-in: a gliding 20-harmonic pulse train under a syllable envelope, with a little noise.
inline std::vector<short> SpeechLike(int samples) {
    std::mt19937 rng(1);
    std::vector<short> pcm(static_cast<size_t>(samples));
    double phase = 0;
    for (int i = 0; i < samples; ++i) {
        double t = i / 8000.0, f0 = 120 + 30 * std::sin(2 * M_PI * 0.7 * t);
        phase += 2 * M_PI * f0 / 8000;
        double v = 0;
        for (int h = 1; h < 20; ++h) v += std::sin(h * phase + h) / h;
        double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 2 * t);
        pcm[static_cast<size_t>(i)] = static_cast<short>(6000 * envelope * v + static_cast<int>(rng() % 200) - 100);
    }
    return pcm;
}
