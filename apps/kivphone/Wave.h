#pragma once
// Small WAVE helpers for the demo: writing a 16-bit mono 8000 Hz tone and
// reading back the samples of a recording.

#include <string>
#include <vector>

namespace kivwave {
bool WriteTone(const std::string& path, double hz, double seconds, double amplitude);
// The samples of a 16-bit PCM WAVE file (interleaved when it has several
// channels); empty for any other file.
std::vector<short> ReadPcm16(const std::string& path);
// The frequency (Hz, 200..3400 in 5 Hz steps) holding the most power.
double DominantFrequency(const std::vector<short>& samples);
// Root mean square level.
double Rms(const std::vector<short>& samples);
}  // namespace kivwave
