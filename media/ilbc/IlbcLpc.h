#pragma once
// iLBC's short-term filters on the decoder side: LSF vectors from their split
// codebook indices, kept apart so the filters stay stable, interpolated per
// 40-sample sub-frame and turned into direct-form coefficients.

#include <array>

namespace ilbc {
constexpr int kOrder = 10;
using Lsf = std::array<float, kOrder>;     // radians, 0..pi, increasing
using Lpc = std::array<float, kOrder + 1>;  // 1, a1..a10

// The LSF vector coded by three split indices (3 + 3 + 4 coefficients).
Lsf DequantiseLsf(const int* splitIndex);
// Moves neighbours closer than 50 Hz apart and clamps to (0, 4000 Hz); true when anything moved.
bool KeepApart(Lsf& lsf);
Lpc LsfToLpc(const Lsf& lsf);
// a[i] scaled by chirp^i: widens the formants' bandwidth.
Lpc Widen(const Lpc& a, float chirp);

// Per sub-frame synthesis filters, remembering the previous frame's last LSF
// (the codebook mean before the first frame).
class LpcInterpolator {
public:
    static constexpr float kWeightingChirp = 0.4222f;

    void Reset();
    // lsf: one vector (20 ms, 4 sub-frames) or two (30 ms, 6 sub-frames).
    // synthesis and weighting receive one filter per sub-frame.
    void Interpolate(const Lsf* lsf, bool thirtyMs, Lpc* synthesis, Lpc* weighting);

private:
    Lsf m_previous{};
    bool m_started = false;
};
}  // namespace ilbc
