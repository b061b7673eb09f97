/*
 * Turns one payload at a time into sound: unpack the indices, rebuild the LPC filters, rebuild the
 * excitation outward from the start state, then shape it with the synthesis and high-pass filters.
 * A lost or unusable frame takes its excitation from the concealer and its filter from the last
 * good frame, then joins the same Synthesise path. Filter memories, the enhancer and the concealer
 * carry over between frames, so each frame needs exactly one Decode or Conceal call, in playing
 * order. Rebuilding the excitation itself starts from zeroed memory in every frame.
 */
#include "media/ilbc/IlbcDecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/ilbc/IlbcCodebook.h"
#include "media/ilbc/IlbcHighPass.h"
#include "media/ilbc/IlbcTables.h"

namespace ilbc {
namespace {
constexpr int kSubBlock = 40;
constexpr int kStateLength = 80;      // the start state spans two sub-blocks
constexpr int kMemory = 147;          // adaptive codebook memory
constexpr int kStartStateMemory = 85;  // memory for the rest of the start state
}  // namespace

void StateFilter(const float* values, const Lpc& a, int length, float* out) {
    // The samples were coded time-reversed after an all-pass (phase) filter
    // A_rev(z)/A(z); undo it by filtering the reversed block, zero-extended,
    // and folding the tail back (a circular convolution).
    float in[2 * 58] = {}, filtered[2 * 58] = {};
    // Only the first half of in is filled; the zeros after it let the filter ring on for another
    // length samples. The buffers limit length to 58.
    for (int k = 0; k < length; ++k) in[k] = values[length - 1 - k];
    float numerator[kOrder + 1];
    // The numerator is the denominator's coefficients in reverse order, which is what makes the
    // filter all-pass.
    for (int k = 0; k < kOrder; ++k) numerator[k] = a[static_cast<size_t>(kOrder - k)];
    numerator[kOrder] = a[0];
    for (int n = 0; n < 2 * length; ++n) {
        float y = numerator[0] * in[n];
        for (int k = 1; k <= kOrder; ++k)
            if (n - k >= 0) y += numerator[k] * in[n - k];
        filtered[n] = y;
    }
    // Runs in place: by the time sample n is handled, the earlier entries already hold final
    // outputs, as the recursion needs.
    for (int n = 0; n < 2 * length; ++n)
        for (int k = 1; k <= kOrder; ++k)
            if (n - k >= 0) filtered[n] -= a[static_cast<size_t>(k)] * filtered[n - k];
    // Reverses time again while folding: for length 57, out[0] is filtered[56] + filtered[113].
    for (int k = 0; k < length; ++k) out[k] = filtered[length - 1 - k] + filtered[2 * length - 1 - k];
}

float StateUnit(int scaleIndex) {
    // The table holds base-10 logarithms, so an entry of 2 gives a step of 100 / 4.5, about 22.2.
    return static_cast<float>(std::pow(10.0, static_cast<double>(kStateScales[scaleIndex]))) / 4.5f;
}

void DecodeStartState(int scaleIndex, const int* sampleIndex, const Lpc& a, int length, float* out) {
    float unit = StateUnit(scaleIndex), values[58];
    for (int k = 0; k < length; ++k) values[k] = unit * kStateLevels[sampleIndex[k]];
    StateFilter(values, a, length, out);
}

void Decoder::Reset(bool thirtyMs) {
    m_thirtyMs = thirtyMs;
    m_lpc.Reset();
    m_enhancer.Reset(thirtyMs);
    m_concealer.Reset();
    // A leading 1 with zeros after it is a filter that changes nothing, so concealment before the
    // first good frame has a valid filter to use.
    m_lastSynthesis = Lpc{1.0f};
    m_delayedSynthesis.fill(Lpc{1.0f});
    m_synthesisMemory.fill(0);
    m_highPass.fill(0);
}

void Decoder::Excitation(const FrameIndices& f, const Lpc* synthesis, float* residual) const {
    const int subBlocks = m_thirtyMs ? 6 : 4;
    const int stateLength = m_thirtyMs ? 58 : 57;
    const int rest = kStateLength - stateLength;  // 22 or 23 samples coded by the codebook
    const int start = f.startBlock;                // 1-based sub-block where the state begins
    // With start 2 in a 20 ms frame, rest is 23. The state then fills samples 40 to 96 when
    // startFirst is set, with the rest at 97 to 119; otherwise it fills 63 to 119, with the rest
    // at 40 to 62.
    const int statePos = (start - 1) * kSubBlock + (f.startFirst ? 0 : rest);
    DecodeStartState(f.scale, f.state.data(), synthesis[start - 1], stateLength, residual + statePos);

    float mem[kMemory];
    float reversed[240];
    if (f.startFirst) {
        // The rest follows the scalar part: predict forward from it.
        std::fill(mem, mem + kMemory - stateLength, 0.0f);
        std::memcpy(mem + kMemory - stateLength, residual + statePos, sizeof(float) * static_cast<size_t>(stateLength));
        ConstructVector(mem + kMemory - kStartStateMemory, kStartStateMemory, f.extraIndex.data(), f.extraGain.data(),
                        rest, residual + statePos + stateLength);
    } else {
        // The rest precedes it: predict backward in time, on reversed signals.
        std::fill(mem, mem + kMemory, 0.0f);
        // The newest memory slot gets the state's first sample, so in reversed time the vector
        // being built follows directly on from it.
        for (int k = 0; k < stateLength; ++k) mem[kMemory - 1 - k] = residual[statePos + k];
        ConstructVector(mem + kMemory - kStartStateMemory, kStartStateMemory, f.extraIndex.data(), f.extraGain.data(),
                        rest, reversed);
        for (int k = 0; k < rest; ++k) residual[statePos - 1 - k] = reversed[k];
    }

    // Counts on through both loops below. Forward triples come first in the frame, and the
    // backward pass also draws on the sub-blocks the forward pass has filled, so the two loops
    // cannot be swapped.
    int stage = 0;  // index triples used so far
    // Sub-blocks after the state, forward.
    int forward = subBlocks - start - 1;
    if (forward > 0) {
        std::fill(mem, mem + kMemory - kStateLength, 0.0f);
        std::memcpy(mem + kMemory - kStateLength, residual + (start - 1) * kSubBlock, sizeof(float) * kStateLength);
        for (int s = 0; s < forward; ++s, ++stage) {
            float* out = residual + (start + 1 + s) * kSubBlock;
            ConstructVector(mem, kMemory, f.index.data() + 3 * stage, f.gain.data() + 3 * stage, kSubBlock, out);
            // Slides the memory by one sub-block, so the next vector can draw on the one just
            // built.
            std::memmove(mem, mem + kSubBlock, sizeof(float) * (kMemory - kSubBlock));
            std::memcpy(mem + kMemory - kSubBlock, out, sizeof(float) * kSubBlock);
        }
    }
    // Sub-blocks before the state, backward in time.
    int backward = start - 1;
    if (backward > 0) {
        // Takes everything decoded from the state onward, up to the memory size: start 2 gives 120
        // samples in a 20 ms frame, while a 30 ms frame has 200 and is cut to 147.
        int known = std::min(kSubBlock * (subBlocks + 1 - start), kMemory);
        std::fill(mem, mem + kMemory, 0.0f);
        for (int k = 0; k < known; ++k) mem[kMemory - 1 - k] = residual[(start - 1) * kSubBlock + k];
        for (int s = 0; s < backward; ++s, ++stage) {
            float* out = reversed + s * kSubBlock;
            ConstructVector(mem, kMemory, f.index.data() + 3 * stage, f.gain.data() + 3 * stage, kSubBlock, out);
            std::memmove(mem, mem + kSubBlock, sizeof(float) * (kMemory - kSubBlock));
            std::memcpy(mem + kMemory - kSubBlock, out, sizeof(float) * kSubBlock);
        }
        // reversed[0] is the sample just before the state block, so it lands at the highest index.
        for (int i = 0; i < kSubBlock * backward; ++i) residual[kSubBlock * backward - 1 - i] = reversed[i];
    }
}

void Decoder::Decode(const uint8_t* payload, float* out) {
    FrameIndices f = Unpack(payload, m_thirtyMs);
    // Checked before anything touches m_lpc, so a rejected frame leaves the filter interpolation
    // as it was.
    if (!IsUsable(f)) {
        // Bits no encoder writes: treated as a lost frame.
        Conceal(out);
        return;
    }
    ExpandIndices(f);
    Lsf lsf[2];
    for (int v = 0; v < (m_thirtyMs ? 2 : 1); ++v) lsf[v] = DequantiseLsf(f.lsf.data() + 3 * v);
    for (int v = 0; v < (m_thirtyMs ? 2 : 1); ++v) KeepApart(lsf[v]);
    Lpc synthesis[6], weighting[6];
    m_lpc.Interpolate(lsf, m_thirtyMs, synthesis, weighting);
    float residual[240] = {};
    Excitation(f, synthesis, residual);
    // Must come before Synthesise: after a loss this call changes residual in place to fade it in.
    m_concealer.Received(residual, FrameSamples());
    m_lastSynthesis = synthesis[FrameSamples() / kSubBlock - 1];
    Synthesise(residual, synthesis, out);
}

void Decoder::Conceal(float* out) {
    float residual[240];
    m_concealer.Conceal(residual, FrameSamples());
    Lpc synthesis[6];
    // No new filters arrived, so the last good one serves all sub-blocks; m_lpc is not advanced.
    std::fill(synthesis, synthesis + 6, m_lastSynthesis);
    Synthesise(residual, synthesis, out);
}

void Decoder::Synthesise(const float* residual, const Lpc* synthesis, float* out) {
    const int samples = FrameSamples(), subBlocks = samples / kSubBlock;
    float y[240];
    Lpc filters[6];
    if (m_enhance) {
        // The enhanced excitation lags by whole sub-blocks: so do the filters that shape it.
        m_enhancer.Process(residual, y);
        const int lag = m_enhancer.Delay() / kSubBlock;
        for (int s = 0; s < subBlocks; ++s)
            filters[s] = s < lag ? m_delayedSynthesis[static_cast<size_t>(s)] : synthesis[s - lag];
        // Saved only after the loop above has used the old entries. With a lag of one sub-block
        // and four per frame, the filters used are the saved one and then synthesis 0 to 2, and
        // synthesis 3 is kept for the next frame. The array has room for a lag of two.
        for (int s = 0; s < lag; ++s) m_delayedSynthesis[static_cast<size_t>(s)] = synthesis[subBlocks - lag + s];
    } else {
        std::memcpy(y, residual, sizeof(float) * static_cast<size_t>(samples));
        std::copy(synthesis, synthesis + subBlocks, filters);
    }
    // Synthesis: 1/A(z) per sub-block, memory carried across.
    for (int s = 0; s < subBlocks; ++s) {
        const Lpc& a = filters[s];
        for (int n = s * kSubBlock; n < (s + 1) * kSubBlock; ++n) {
            float v = y[n];
            for (int k = 1; k <= kOrder; ++k) {
                // The recursion runs on outputs, which y already holds for earlier samples. Before
                // the frame's start it reads the previous frame's tail, whose newest sample is at
                // kOrder - 1.
                float past = n - k >= 0 ? y[n - k] : m_synthesisMemory[static_cast<size_t>(kOrder + (n - k))];
                v -= a[static_cast<size_t>(k)] * past;
            }
            y[n] = v;
        }
    }
    // Taken before the high-pass, because the recursion must continue from the synthesis filter's
    // own output.
    std::memcpy(m_synthesisMemory.data(), y + samples - kOrder, sizeof(float) * kOrder);
    HighPass(kHighPassOutZeros, kHighPassOutPoles, m_highPass, y, out, samples);
}

namespace {
void ToPcm(const float* out, int samples, int16_t* pcm) {
    for (int n = 0; n < samples; ++n) {
        // Converting a float outside the 16-bit range would be undefined, so the clamp must come
        // before the cast.
        float v = std::clamp(out[n], -32768.0f, 32767.0f);
        pcm[n] = static_cast<int16_t>(v);  // truncation, as the reference decoder does
    }
}
}  // namespace

void Decoder::Decode(const uint8_t* payload, int16_t* pcm) {
    float out[240];
    Decode(payload, out);
    ToPcm(out, FrameSamples(), pcm);
}

void Decoder::Conceal(int16_t* pcm) {
    float out[240];
    Conceal(out);
    ToPcm(out, FrameSamples(), pcm);
}
}  // namespace ilbc
