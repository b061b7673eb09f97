/*
 * Makes and measures test sound at 8000 samples a second. WriteTone produces a file with
 * libsndfile, ReadPcm16 loads one into memory, and the two measuring functions work on the loaded
 * samples. DominantFrequency assumes mono at 8000 Hz, which ReadPcm16 does not check.
 */
#include "Wave.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace kivwave {
// amplitude is in sample units and must not exceed 32767.
bool WriteTone(const std::string& path, double hz, double seconds, double amplitude) {
    SF_INFO info{};
    info.samplerate = 8000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) return false;
    auto count = static_cast<size_t>(seconds * 8000);
    std::vector<short> samples(count);
    for (size_t i = 0; i < count; ++i) {
        // Short fades keep the ends free of clicks.
        double fade = std::min({1.0, static_cast<double>(i) / 400.0, static_cast<double>(count - i) / 400.0});
        samples[i] = static_cast<short>(amplitude * fade * std::sin(2 * M_PI * hz * static_cast<double>(i) / 8000));
    }
    bool written = sf_writef_short(file, samples.data(), static_cast<sf_count_t>(count)) == static_cast<sf_count_t>(count);
    // sf_close stands first so that a short write cannot skip it.
    return sf_close(file) == 0 && written;
}

std::vector<short> ReadPcm16(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) return {};
    std::vector<short> samples;
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        samples.resize(static_cast<size_t>(info.frames * info.channels));
        // Shrinks to the samples actually read.
        samples.resize(static_cast<size_t>(sf_read_short(file, samples.data(), static_cast<sf_count_t>(samples.size()))));
    }
    sf_close(file);
    return samples;
}

// Runs the Goertzel recurrence per frequency. Equal powers keep the lower one; silence or no
// samples give 0.
double DominantFrequency(const std::vector<short>& samples) {
    double best = 0, bestHz = 0;
    for (double hz = 200; hz <= 3400; hz += 5) {
        double coeff = 2 * std::cos(2 * M_PI * hz / 8000), s1 = 0, s2 = 0;
        for (short x : samples) {
            double s = x + coeff * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
        if (power > best) best = power, bestHz = hz;
    }
    return bestHz;
}

double Rms(const std::vector<short>& samples) {
    double sum = 0;
    for (short x : samples) sum += static_cast<double>(x) * x;
    // Avoids dividing by zero.
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}
}  // namespace kivwave
