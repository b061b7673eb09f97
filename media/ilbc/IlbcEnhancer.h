#pragma once
// iLBC's decoder-side enhancer (RFC 3951, 4.6): each 80-sample block of the
// decoded excitation is pulled towards a smoothed average of up to six
// pitch-synchronous neighbours (three earlier, three later), but never moved
// further from the decoded block than the codec's own error budget allows.
// The later neighbours need lookahead, so the enhanced excitation comes out
// 40 (20 ms frames) or 80 samples (30 ms frames) late.

#include <array>

namespace ilbc {
class Enhancer {
public:
    static constexpr int kHistory = 640;  // eight 80-sample blocks
    static constexpr int kBlock = 80;

    explicit Enhancer(bool thirtyMs = false) { Reset(thirtyMs); }
    void Reset(bool thirtyMs);
    int Delay() const { return m_thirtyMs ? 80 : 40; }

    // One frame (160 or 240 samples) of decoded excitation in; the same
    // number of enhanced samples out, Delay() samples behind the input.
    void Process(const float* excitation, float* enhanced);

private:
    bool m_thirtyMs = false;
    std::array<float, kHistory> m_history{};
};

// The pitch of the 80 samples at `start`: the lag in [20, 120] at which they
// best match the samples before them, and how well (normalised correlation,
// 0 when nothing matches). May be a multiple of the period: the neighbours
// found there are pitch-synchronous too. Needs start >= 120.
struct Pitch {
    int lag = 20;
    float correlation = 0;
};
Pitch EstimatePitch(const float* signal, int start);

// The enhanced version of the 80 samples at `start` of a kHistory-sample
// excitation, given their pitch lag.
void EnhanceBlock(const float* history, int start, int lag, float* out);
}  // namespace ilbc
