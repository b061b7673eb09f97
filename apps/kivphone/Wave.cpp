#include "Wave.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace kivwave {
namespace {
void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
uint32_t Get32(const std::string& in, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + static_cast<size_t>(i)]);
    return v;
}
}  // namespace

bool WriteTone(const std::string& path, double hz, double seconds, double amplitude) {
    uint32_t count = static_cast<uint32_t>(seconds * 8000);
    std::string out = "RIFF";
    Put32(out, 36 + count * 2);
    out += "WAVEfmt ";
    Put32(out, 16);
    Put16(out, 1);
    Put16(out, 1);
    Put32(out, 8000);
    Put32(out, 16000);
    Put16(out, 2);
    Put16(out, 16);
    out += "data";
    Put32(out, count * 2);
    for (uint32_t i = 0; i < count; ++i) {
        // Short fades keep the ends free of clicks.
        double fade = std::min({1.0, i / 400.0, (count - i) / 400.0});
        Put16(out, static_cast<uint16_t>(static_cast<int16_t>(amplitude * fade * std::sin(2 * M_PI * hz * i / 8000))));
    }
    std::ofstream file(path, std::ios::binary);
    file << out;
    return static_cast<bool>(file);
}

std::vector<short> ReadPcm16(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0) return {};
    bool pcm16 = false;
    for (size_t at = 12; at + 8 <= in.size();) {
        std::string id = in.substr(at, 4);
        size_t size = Get32(in, at + 4);
        size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= in.size())
            pcm16 = (static_cast<unsigned char>(in[body]) == 1) && static_cast<unsigned char>(in[body + 14]) == 16;
        if (id == "data") {
            if (!pcm16) return {};
            size = std::min(size, in.size() - body);
            std::vector<short> samples(size / 2);
            std::memcpy(samples.data(), in.data() + body, samples.size() * 2);
            return samples;
        }
        at = body + size + (size & 1);
    }
    return {};
}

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
    return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}
}  // namespace kivwave
