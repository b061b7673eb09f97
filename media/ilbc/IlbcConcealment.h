#pragma once
// Packet-loss concealment for iLBC, on the excitation (RFC 3951, 4.5): a lost
// frame is replaced by the last received excitation repeated pitch period by
// pitch period, mixed with noise as far as that excitation was unvoiced, and
// faded out over consecutive losses; the first frame received after a loss is
// cross-faded in from the concealment at the best-matching phase.

#include <array>
#include <cstdint>

namespace ilbc {
class Concealer {
public:
    Concealer() { Reset(); }
    void Reset();

    // A decoded frame's excitation: remembered for a later loss, and after a
    // loss faded in from the concealment (changed in place).
    void Received(float* excitation, int samples);
    // The excitation to use for a lost frame.
    void Conceal(float* excitation, int samples);

    int LostFrames() const { return m_lostFrames; }
    int Lag() const { return m_lag; }
    float Voicing() const { return m_voicing; }

private:
    static constexpr int kPast = 360;  // enough for the longest lag's analysis
    static constexpr int kFadeIn = 80;

    void Remember(const float* excitation, int samples);
    void Analyse();
    // The next `samples` concealment samples, starting `shift` samples into the period.
    void Continue(float* out, int samples, int shift);
    float Gain(int sample) const;
    float Noise();

    std::array<float, kPast> m_past{};
    std::array<float, 120> m_period{};  // one pitch period of excitation, repeated
    int m_lag = 20;
    float m_voicing = 0;
    float m_rms = 0;
    int m_phase = 0;         // position in m_period
    int m_lostFrames = 0;
    int m_lostSamples = 0;   // concealed so far in this loss
    uint32_t m_seed = 1;
};
}  // namespace ilbc
