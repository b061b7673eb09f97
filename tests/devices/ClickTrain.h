#pragma once
// Mouth-to-ear on a clocked device: the recording holds the clicks that went
// into a microphone and what came out of a speaker on one clock, so each
// click's delay is a sample count, whatever the wall clock did.

#include <cstdlib>
#include <vector>

// One channel of interleaved samples.
inline std::vector<short> Channel(const std::vector<short>& interleaved, int channels, int index) {
    std::vector<short> one;
    for (size_t i = static_cast<size_t>(index); i < interleaved.size(); i += static_cast<size_t>(channels))
        one.push_back(interleaved[i]);
    return one;
}

// Where clicks start: a loud sample after at least 100 ms of quiet.
inline std::vector<size_t> ClickOnsets(const std::vector<short>& samples, int threshold = 3000) {
    std::vector<size_t> onsets;
    size_t quietSince = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < threshold) continue;
        if (onsets.empty() || i - quietSince >= 800) onsets.push_back(i);
        quietSince = i;
    }
    return onsets;
}

// Milliseconds from each click in `mouth` to the first click heard in `ear`
// after it and before the next one (1.5 s later); clicks not heard are skipped.
inline std::vector<double> ClickDelaysMs(const std::vector<short>& mouth, const std::vector<short>& ear) {
    std::vector<size_t> sent = ClickOnsets(mouth), heard = ClickOnsets(ear);
    std::vector<double> delays;
    size_t h = 0;
    for (size_t s = 0; s < sent.size(); ++s) {
        size_t until = s + 1 < sent.size() ? sent[s + 1] : sent[s] + 12000;
        while (h < heard.size() && heard[h] < sent[s]) ++h;
        if (h < heard.size() && heard[h] < until) delays.push_back(static_cast<double>(heard[h] - sent[s]) / 8.0);
    }
    return delays;
}
