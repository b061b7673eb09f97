#pragma once
// What tests measure to recognise tones after codecs and mixing: how much of
// a signal's power lies at one frequency (Goertzel), 0..1 for a pure tone,
// and its level.

#include <cmath>
#include <cstddef>
#include <vector>

// skip: leading samples left out (a codec's start-up); rate: of the samples.
inline double ToneShare(const std::vector<short>& pcm, double hz, size_t skip = 0, double rate = 8000.0) {
    double coeff = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0, total = 0;
    size_t n = 0;
    for (size_t i = skip; i < pcm.size(); ++i, ++n) {
        double s = pcm[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s;
        total += static_cast<double>(pcm[i]) * pcm[i];
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return total > 0 ? power / (total * static_cast<double>(n) / 2) : 0;
}

// Root-mean-square level; skip as above (0 when no sample is left).
inline double Rms(const std::vector<short>& pcm, size_t skip = 0) {
    double sum = 0;
    for (size_t i = skip; i < pcm.size(); ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    return pcm.size() > skip ? std::sqrt(sum / static_cast<double>(pcm.size() - skip)) : 0;
}
