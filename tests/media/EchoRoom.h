#pragma once
// A room for echo tests: what the speaker plays comes back into the
// microphone through a synthetic room impulse response after the devices'
// delay, together with the near-end talker. Speech comes from espeak-ng.
// The figures: echo return loss enhancement (ERLE) where only the far end
// talks, and how much of the near-end talker survives double talk.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "media/CLineFrame.h"

// Speech at `rate` (8000 Hz unless asked), 16-bit, from espeak-ng through sox; empty when either is missing.
inline std::vector<short> Speak(const std::string& text, const std::string& voice, const std::string& name,
                                int rate = 8000) {
    std::string wav = "/tmp/kivsip-speech-" + name + ".wav", raw = "/tmp/kivsip-speech-" + name + ".raw";
    std::string command = "espeak-ng -v " + voice + " -s 160 -w " + wav + " \"" + text + "\" 2>/dev/null && sox " +
                          wav + " -t raw -r " + std::to_string(rate) + " -e signed -b 16 -c 1 " + raw + " 2>/dev/null";
    std::vector<short> samples;
    if (std::system(command.c_str()) != 0) return samples;
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t i = 0; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<short>(static_cast<unsigned char>(bytes[i]) | bytes[i + 1] << 8));
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    return samples;
}

// A direct path and exponentially decaying diffuse reflections (RT60 about
// 150 ms), 64 ms long: an office speakerphone; in samples at `rate`.
inline std::vector<float> SyntheticRoom(unsigned seed = 7, int rate = 8000) {
    const size_t scale = static_cast<size_t>(rate / 8000);
    std::vector<float> h(512 * scale, 0.0f);
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    h[8 * scale] = 0.5f;
    for (size_t n = 24 * scale; n < h.size(); ++n)
        h[n] = 0.12f * std::exp(-6.9f * static_cast<float>(n) / (1200.0f * static_cast<float>(scale))) * noise(random);
    return h;
}

// The acoustic path from the speaker to the microphone.
class EchoRoom {
public:
    // delay: samples from a frame being played to it entering the room (the devices' buffers).
    EchoRoom(std::vector<float> ir, int delay)
        : m_ir(std::move(ir)), m_history(m_ir.size() + kLongestDelay + 160, 0.0f), m_delay(delay) {}
    static constexpr size_t kLongestDelay = 2000;
    // The devices' delay changes (an underrun, a resumed stream): 80..kLongestDelay.
    void SetDelay(int delay) { m_delay = delay; }
    void Played(const CAudioFrame& frame) { Played(frame.data(), static_cast<int>(frame.size())); }
    void Played(const short* frame, int count) {
        for (int i = 0; i < count; ++i) {
            m_history.pop_front();
            m_history.push_back(static_cast<float>(frame[i]));
        }
    }
    // The echo in the microphone's next frame: sample i of it hears what was
    // played `delay` samples earlier, through the room (delay >= the frame).
    CAudioFrame Echo() const {
        CAudioFrame out{};
        Echo(out.data(), static_cast<int>(out.size()));
        return out;
    }
    void Echo(short* out, int count) const {
        long size = static_cast<long>(m_history.size());
        for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
            double sum = 0;
            long at = size - m_delay + static_cast<long>(i);
            for (size_t k = 0; k < m_ir.size() && at - static_cast<long>(k) >= 0; ++k)
                sum += m_ir[k] * m_history[static_cast<size_t>(at - static_cast<long>(k))];
            out[i] = static_cast<short>(std::max(-32768.0, std::min(32767.0, sum)));
        }
    }

private:
    std::vector<float> m_ir;
    std::deque<float> m_history;
    int m_delay;
};

struct EchoFigures {
    double erle = 0;          // dB, where only the far end talks (after convergence)
    double nearLoss = 0;      // dB the near-end talker lost in double talk
    double nearCorrelation = 0;  // of what was sent with the near-end talker in double talk, at the best lag
};

// echo, near and out are aligned sample by sample (out is what was sent for
// the microphone samples at the same index). Frames where the echo (or the
// near end) is quiet do not count.
inline EchoFigures MeasureEcho(const std::vector<short>& echo, const std::vector<short>& nearEnd,
                               const std::vector<short>& out, size_t farOnlyFrom, size_t farOnlyTo,
                               size_t doubleFrom, size_t doubleTo, size_t maxLag = 200) {
    auto energy = [](const std::vector<short>& v, size_t at) {
        double e = 0;
        for (size_t i = at; i < at + 80 && i < v.size(); ++i) e += double(v[i]) * v[i];
        return e;
    };
    EchoFigures f;
    double in = 0, left = 0;
    for (size_t at = farOnlyFrom; at + 80 <= farOnlyTo && at + 80 <= out.size(); at += 80) {
        double e = energy(echo, at);
        if (e < 80.0 * 300 * 300) continue;  // the pauses between words
        in += e;
        left += energy(out, at);
    }
    f.erle = 10 * std::log10(in / std::max(left, 1.0));
    double nearEnergy = 0, sent = 0;
    std::vector<size_t> talking;
    for (size_t at = doubleFrom; at + 80 <= doubleTo && at + 80 <= out.size(); at += 80) {
        if (energy(nearEnd, at) < 80.0 * 300 * 300) continue;
        talking.push_back(at);
        nearEnergy += energy(nearEnd, at);
        sent += energy(out, at);
    }
    f.nearLoss = 10 * std::log10(nearEnergy / std::max(sent, 1.0));
    // Processing may delay the signal a little (WebRTC's canceller by 14 ms): the best lag up to maxLag.
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double cross = 0, a = 0, b = 0;
        for (size_t at : talking)
            for (size_t i = at; i < at + 80 && i + lag < out.size(); ++i) {
                cross += double(out[i + lag]) * nearEnd[i];
                a += double(out[i + lag]) * out[i + lag];
                b += double(nearEnd[i]) * nearEnd[i];
            }
        f.nearCorrelation = std::max(f.nearCorrelation, cross / std::sqrt(std::max(a * b, 1.0)));
    }
    return f;
}
