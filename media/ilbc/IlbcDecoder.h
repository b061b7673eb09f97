#pragma once
// iLBC decoder (RFC 3951) for 20 ms (38-byte) and 30 ms (50-byte) frames:
// the LPC filters, the start state, the adaptive-codebook excitation forward
// and backward from it, synthesis and the output high-pass filter.
//
// Not yet: the enhancer and packet-loss concealment (an unusable frame
// decodes to silence until then).

#include <array>
#include <cstdint>

#include "media/ilbc/IlbcBitstream.h"
#include "media/ilbc/IlbcLpc.h"

namespace ilbc {
class Decoder {
public:
    explicit Decoder(bool thirtyMs = false) { Reset(thirtyMs); }
    void Reset(bool thirtyMs);
    bool ThirtyMs() const { return m_thirtyMs; }
    int FrameSamples() const { return m_thirtyMs ? 240 : 160; }
    size_t FrameBytes() const { return m_thirtyMs ? kBytes30 : kBytes20; }

    // One frame of FrameBytes() bytes into FrameSamples() samples.
    void Decode(const uint8_t* payload, int16_t* pcm);
    // The same before rounding to 16 bits (for comparisons).
    void Decode(const uint8_t* payload, float* out);

private:
    void Excitation(const FrameIndices& f, const Lpc* synthesis, float* residual) const;

    bool m_thirtyMs = false;
    LpcInterpolator m_lpc;
    std::array<float, kOrder> m_synthesisMemory{};
    std::array<float, 4> m_highPass{};  // two inputs, two outputs
};

// The 57/58 scalar-coded start-state samples.
void DecodeStartState(int scaleIndex, const int* sampleIndex, const Lpc& synthesis, int length, float* out);
// The linear part of that: the state's dispersion filter on already scaled values.
void StateFilter(const float* values, const Lpc& synthesis, int length, float* out);
// The amplitude of one quantiser step at a scale index.
float StateUnit(int scaleIndex);
}  // namespace ilbc
