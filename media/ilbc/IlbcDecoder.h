#pragma once
// iLBC decoder (RFC 3951) for 20 ms (38-byte) and 30 ms (50-byte) frames:
// the LPC filters, the start state, the adaptive-codebook excitation forward
// and backward from it, the enhancer, synthesis and the output high-pass
// filter; a lost or unusable frame is concealed.

#include <array>
#include <cstdint>

#include "media/ilbc/IlbcBitstream.h"
#include "media/ilbc/IlbcConcealment.h"
#include "media/ilbc/IlbcEnhancer.h"
#include "media/ilbc/IlbcLpc.h"

namespace ilbc {
class Decoder {
public:
    // Without the enhancer the output is the plain decode, with no delay.
    explicit Decoder(bool thirtyMs = false, bool enhance = true) : m_enhance(enhance) { Reset(thirtyMs); }
    void Reset(bool thirtyMs);
    // How far the output lags the coded audio: the enhancer's lookahead.
    int Delay() const { return m_enhance ? m_enhancer.Delay() : 0; }
    bool ThirtyMs() const { return m_thirtyMs; }
    int FrameSamples() const { return m_thirtyMs ? 240 : 160; }
    size_t FrameBytes() const { return m_thirtyMs ? kBytes30 : kBytes20; }

    // One frame of FrameBytes() bytes into FrameSamples() samples.
    void Decode(const uint8_t* payload, int16_t* pcm);
    // The same before rounding to 16 bits (for comparisons).
    void Decode(const uint8_t* payload, float* out);
    // FrameSamples() samples standing in for a frame that never arrived.
    void Conceal(int16_t* pcm);
    void Conceal(float* out);

private:
    void Excitation(const FrameIndices& f, const Lpc* synthesis, float* residual) const;
    // Enhancer (when on), synthesis filters and high-pass: excitation to output.
    void Synthesise(const float* residual, const Lpc* synthesis, float* out);

    bool m_thirtyMs = false;
    bool m_enhance = true;
    LpcInterpolator m_lpc;
    Enhancer m_enhancer;
    Concealer m_concealer;
    Lpc m_lastSynthesis{};               // the last received sub-block's filter, for concealment
    std::array<Lpc, 2> m_delayedSynthesis{};  // the previous frame's last filters, for the enhancer's delay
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
