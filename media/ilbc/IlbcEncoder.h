#pragma once
// iLBC encoder (RFC 3951) for 20 ms and 30 ms frames. The bitstream is the
// standard one; the searches are ours: LPC by autocorrelation and split VQ,
// the start state where the residual is strongest, its samples quantised
// against the decoder's own reconstruction, and each codebook stage chosen
// with its quantised gain by analysis-by-synthesis on the residual.

#include <array>
#include <cstdint>

#include "media/ilbc/IlbcBitstream.h"
#include "media/ilbc/IlbcLpc.h"

namespace ilbc {
class Encoder {
public:
    explicit Encoder(bool thirtyMs = false) { Reset(thirtyMs); }
    void Reset(bool thirtyMs);
    bool ThirtyMs() const { return m_thirtyMs; }
    int FrameSamples() const { return m_thirtyMs ? 240 : 160; }
    size_t FrameBytes() const { return m_thirtyMs ? kBytes30 : kBytes20; }

    // FrameSamples() samples into FrameBytes() bytes.
    void Encode(const int16_t* pcm, uint8_t* payload);
    // The same, keeping the indices (for tests).
    FrameIndices EncodeIndices(const int16_t* pcm);

private:
    void Excitation(FrameIndices& f, const float* residual, const Lpc* synthesis) const;

    bool m_thirtyMs = false;
    std::array<float, 4> m_highPass{};  // two inputs, two outputs
    std::array<float, 300> m_lpcBuffer{};
    std::array<float, kOrder> m_analysisMemory{};
    LpcInterpolator m_lpc;
};
}  // namespace ilbc
