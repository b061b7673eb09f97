/*
 * Turns one frame of PCM into iLBC parameters and packs them into a payload. The input is
 * high-pass filtered, LPC filters are derived and quantised, and the residual through those
 * quantised filters is coded in closed loop: after each piece is quantised, the decoder's own
 * routines rebuild it, and later searches draw on that rebuilt signal instead of the true
 * residual. Filter memories, the LPC sample buffer and the interpolator's last LSF carry over
 * between calls, so frames must be encoded in order and once each, with Reset starting a new
 * stream.
 */
#include "media/ilbc/IlbcEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "media/ilbc/IlbcAnalysis.h"
#include "media/ilbc/IlbcCodebook.h"
#include "media/ilbc/IlbcDecoder.h"
#include "media/ilbc/IlbcDot.h"
#include "media/ilbc/IlbcHighPass.h"
#include "media/ilbc/IlbcTables.h"

namespace ilbc {
namespace {
// In samples. Codebook memories are right-aligned: the newest decoded sample sits at the last
// position and unknown older ones are zero.
constexpr int kSubBlock = 40, kStateLength = 80, kMemory = 147, kStartStateMemory = 85;
// Samples the LPC buffer holds ahead of the newest 240: 60 + 240 fills its 300 entries.
constexpr int kLookback = 60;

double Energy(const float* x, int n) {
    double e = 0;
    for (int i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
    return e;
}

// Codebook indices a stage may use: the first sub-block's later stages travel
// in a 7-bit range that reaches only part of the 8-bit codebook.
bool Allowed(int index, bool compressed) {
    // The three ranges hold 44 + 64 + 20 = 128 indices, exactly what 7 bits can number.
    return !compressed || index < 44 || (index >= 108 && index < 172) || index >= 236;
}

// Three stages on target (length n): each picks the vector and quantised gain
// that remove the most error, scaled as the decoder scales them. The few
// vectors that fit best unquantised are tried with the quantised gains.
void SearchStages(const float* mem, int memLength, const float* target, int n, bool compressedLater, int* index,
                  int* gainIndex) {
    // Trying quantised gains on eight candidates keeps the level search out of the loop over the
    // whole codebook.
    constexpr int kShortList = 8;
    float rest[kSubBlock];
    std::copy(target, target + n, rest);
    float previousGain = 1.0f;
    const float* levels[3] = {kGainLevels5, kGainLevels4, kGainLevels3};
    const int levelCount[3] = {32, 16, 8};
    int size = CodebookSize(memLength, n);
    // CodeVectorView may return a pointer into mem or filtered, or fill the offered slot. These
    // buffers must stay unchanged until the last stage is done, since vectors only points into
    // them.
    float filtered[kMemory], interpolated[2 * (kSubBlock / 2)][kSubBlock];
    ExpandMemory(mem, memLength, filtered);
    // Every vector once: a stretch of memory, or built into its own slot; and its energy.
    const float* vectors[256];
    float energies[256];
    int built = 0;
    for (int i = 0; i < size; ++i) {
        vectors[i] = CodeVectorView(mem, filtered, memLength, i, n, interpolated[built]);
        // A slot is used up only when the view was really built there; otherwise the next vector
        // is offered the same one. There are 40 slots for up to 256 vectors.
        if (vectors[i] == interpolated[built]) ++built;
        energies[i] = Dot(vectors[i], vectors[i], n);
    }
    for (int stage = 0; stage < 3; ++stage) {
        // Gains are coded relative to the magnitude of the previous stage's gain, with a floor of
        // 0.1 so that a tiny gain doesn't shrink the later stages to nothing. A previous gain of
        // -0.5 gives 0.5, one of 0.02 gives 0.1.
        float scale = std::max(std::fabs(previousGain), 0.1f);
        struct Candidate {
            float score, corr, energy;
            int index;
        } shortList[kShortList];
        int listed = 0;
        for (int i = 0; i < size; ++i) {
            float energy = energies[i];
            // Near-silent vectors are skipped because the score and the ideal gain both divide by
            // the energy.
            if (energy <= 1e-6f || !Allowed(i, compressedLater && stage > 0)) continue;
            float corr = Dot(rest, vectors[i], n);
            if (stage == 0 && corr <= 0) continue;  // the first stage's gains are positive
            // The score is the error energy removed at the ideal gain corr / energy. With corr 6
            // and energy 4 the gain is 1.5 and the score 9.
            Candidate c{corr * corr / energy, corr, energy, i};
            if (listed < kShortList) shortList[listed++] = c;
            else {
                int worst = 0;
                for (int k = 1; k < kShortList; ++k)
                    if (shortList[k].score < shortList[worst].score) worst = k;
                if (c.score > shortList[worst].score) shortList[worst] = c;
            }
        }
        // Starting this low means the best candidate is taken even if its quantised gain adds
        // error, as the format has no way to skip a stage. With an empty short list the defaults
        // below stand.
        double bestGain = -1e30;
        int bestIndex = 0, bestLevel = stage == 0 ? 0 : levelCount[stage] / 2;
        for (int k = 0; k < listed; ++k) {
            const Candidate& c = shortList[k];
            // Dividing by scale brings the ideal gain into the units of the level table.
            double ideal = c.corr / c.energy / scale;
            int level = 0;
            double closest = 1e30;
            for (int l = 0; l < levelCount[stage]; ++l) {
                double d = std::fabs(levels[stage][l] - ideal);
                if (d < closest) closest = d, level = l;
            }
            double g = scale * levels[stage][level];
            // For corr 6 and energy 4, a quantised gain of 1 removes 12 - 4 = 8, against 9 for the
            // ideal 1.5. A lower-scored vector whose gain quantises better can therefore win.
            double removed = 2 * g * c.corr - g * g * c.energy;  // error energy taken away
            if (removed > bestGain) bestGain = removed, bestIndex = c.index, bestLevel = level;
        }
        index[stage] = bestIndex;
        gainIndex[stage] = bestLevel;
        float g = scale * levels[stage][bestLevel];
        const float* v = vectors[bestIndex];
        // The next stage codes what this one leaves over.
        for (int j = 0; j < n; ++j) rest[j] -= g * v[j];
        previousGain = g;
    }
}

// Quantises the scalar part of the start state so that the decoder's
// reconstruction is close to target: a scale from the transposed filter's
// peak, nearest levels, then two passes of per-sample improvement.
void QuantiseState(const float* target, const Lpc& a, int length, int& scaleIndex, int* sampleIndex) {
    // Columns of the (linear) state filter: sample i of the state lands as the
    // dispersion filter's impulse response h, folded: column_i[k] = h[i-k] + h[L+i-k].
    float h[2 * 58] = {};
    {
        // The numerator is the LPC polynomial reversed, over the polynomial itself as denominator,
        // which makes the filter all-pass: it spreads the samples in time without changing their
        // spectrum's magnitude.
        float numerator[kOrder + 1];
        for (int k = 0; k < kOrder; ++k) numerator[k] = a[static_cast<size_t>(kOrder - k)];
        numerator[kOrder] = a[0];
        // Folding needs 2 * length taps: for length 57, h[length + i - k] runs from h[1] to
        // h[113].
        for (int n = 0; n < 2 * length; ++n) {
            float y = n <= kOrder ? numerator[n] : 0.0f;
            for (int k = 1; k <= kOrder && k <= n; ++k) y -= a[static_cast<size_t>(k)] * h[n - k];
            h[n] = y;
        }
    }
    float column[58][58];
    for (int i = 0; i < length; ++i)
        for (int k = 0; k < length; ++k) column[i][k] = (i - k >= 0 ? h[i - k] : 0.0f) + h[length + i - k];
    // Each sample is first estimated alone, by projecting the target on its column. Overlap
    // between columns is ignored here and made up for by the passes below.
    double projected[58], peak = 0;
    for (int i = 0; i < length; ++i) {
        double sum = 0, norm = 0;
        for (int k = 0; k < length; ++k) {
            sum += column[i][k] * target[k];
            norm += column[i][k] * column[i][k];
        }
        projected[i] = norm > 0 ? sum / norm : 0;
        peak = std::max(peak, std::fabs(projected[i]));
    }
    // The step unit puts the peak near the outermost level (about 4 units).
    double wanted = peak > 0 ? std::log10(peak / 4.0 * 4.5) : -10;
    // The nearest scale is sought in the log domain. A peak of 800 wants log10(900), about 2.95; a
    // zero peak wants -10, which avoids the logarithm of zero.
    scaleIndex = 0;
    for (int s = 1; s < 64; ++s)
        if (std::fabs(kStateScales[s] - wanted) < std::fabs(kStateScales[scaleIndex] - wanted)) scaleIndex = s;
    float step = StateUnit(scaleIndex);
    auto nearest = [&](double v) {
        int best = 0;
        for (int l = 1; l < 8; ++l)
            if (std::fabs(kStateLevels[l] * step - v) < std::fabs(kStateLevels[best] * step - v)) best = l;
        return best;
    };
    for (int i = 0; i < length; ++i) sampleIndex[i] = nearest(projected[i]);
    // Error of the reconstruction, then coordinate passes.
    std::vector<double> error(static_cast<size_t>(length));
    // Starts as the target and loses each chosen sample's contribution, leaving target minus
    // reconstruction.
    for (int k = 0; k < length; ++k) error[static_cast<size_t>(k)] = target[k];
    for (int i = 0; i < length; ++i)
        for (int k = 0; k < length; ++k)
            error[static_cast<size_t>(k)] -= kStateLevels[sampleIndex[i]] * step * column[i][k];
    // Each sample is requantised with the others held fixed, and the error is updated at once so
    // that the next sample sees the change. The second pass lets early samples react to later
    // ones.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < length; ++i) {
            const float* c = column[i];
            double dot = 0, norm = 0;
            for (int k = 0; k < length; ++k) dot += error[static_cast<size_t>(k)] * c[k], norm += c[k] * c[k];
            double current = kStateLevels[sampleIndex[i]] * step;
            int best = sampleIndex[i];
            double bestChange = 0;
            for (int l = 0; l < 8; ++l) {
                double d = kStateLevels[l] * step - current;
                // Change in squared error when the sample moves by d. With dot 3 and norm 2, d = 1
                // gives -6 + 2 = -4 and is an improvement, while d = 4 gives -24 + 32 = 8 and is
                // rejected.
                double change = -2 * d * dot + d * d * norm;
                if (change < bestChange) bestChange = change, best = l;
            }
            double d = kStateLevels[best] * step - current;
            for (int k = 0; k < length; ++k) error[static_cast<size_t>(k)] -= d * c[k];
            sampleIndex[i] = best;
        }
}
}  // namespace

// Also sets the frame length. All history is dropped, so the next frame is analysed as if silence
// came before it.
void Encoder::Reset(bool thirtyMs) {
    m_thirtyMs = thirtyMs;
    m_highPass.fill(0);
    m_lpcBuffer.fill(0);
    m_analysisMemory.fill(0);
    m_lpc.Reset();
}

// Codes the residual outwards from its strongest part: the scalar start state, the 22 or 23
// samples completing its 80, the sub-blocks after it, then those before it in reversed time. The
// order matters, since each step's codebook memory is made of what earlier steps decoded.
void Encoder::Excitation(FrameIndices& f, const float* residual, const Lpc* synthesis) const {
    const int subBlocks = m_thirtyMs ? 6 : 4;
    const int stateLength = m_thirtyMs ? 58 : 57;
    const int rest = kStateLength - stateLength;

    // The start state where the residual is strongest; its scalar part at the stronger end.
    double best = -1;
    // Position start covers sub-blocks start - 1 and start. Beginning at -1 lets a silent frame
    // still choose position 1, and ties keep the earliest.
    for (int start = 1; start < subBlocks; ++start) {
        double e = Energy(residual + (start - 1) * kSubBlock, kStateLength);
        if (e > best) best = e, f.startBlock = start;
    }
    const float* block = residual + (f.startBlock - 1) * kSubBlock;
    // For a 20 ms frame with startBlock 2 the 80 samples are 40..119. The scalar part takes 40..96
    // if this is 1, leaving 97..119 to the codebook; otherwise it takes 63..119, leaving 40..62.
    f.startFirst = Energy(block, stateLength) >= Energy(block + rest, stateLength) ? 1 : 0;
    const int statePos = (f.startBlock - 1) * kSubBlock + (f.startFirst ? 0 : rest);

    // Everything below mirrors the decoder, on the decoder's reconstruction.
    float decoded[240] = {};
    QuantiseState(residual + statePos, synthesis[f.startBlock - 1], stateLength, f.scale, f.state.data());
    DecodeStartState(f.scale, f.state.data(), synthesis[f.startBlock - 1], stateLength, decoded + statePos);

    float mem[kMemory], target[240], reversed[240];
    if (f.startFirst) {
        std::fill(mem, mem + kMemory - stateLength, 0.0f);
        std::memcpy(mem + kMemory - stateLength, decoded + statePos, sizeof(float) * static_cast<size_t>(stateLength));
        // Only the last 85 memory samples are searched: with a 57-sample state, 28 zeros and then
        // the state.
        SearchStages(mem + kMemory - kStartStateMemory, kStartStateMemory, residual + statePos + stateLength, rest,
                     false, f.extraIndex.data(), f.extraGain.data());
        ConstructVector(mem + kMemory - kStartStateMemory, kStartStateMemory, f.extraIndex.data(), f.extraGain.data(),
                        rest, decoded + statePos + stateLength);
    } else {
        std::fill(mem, mem + kMemory, 0.0f);
        // The missing samples lie before the state, so time is reversed: the state's first sample
        // becomes the newest in memory, and the target runs backwards from the gap's end. The
        // result is flipped back when copied to decoded.
        for (int k = 0; k < stateLength; ++k) mem[kMemory - 1 - k] = decoded[statePos + k];
        for (int k = 0; k < rest; ++k) target[k] = residual[statePos - 1 - k];
        SearchStages(mem + kMemory - kStartStateMemory, kStartStateMemory, target, rest, false, f.extraIndex.data(),
                     f.extraGain.data());
        ConstructVector(mem + kMemory - kStartStateMemory, kStartStateMemory, f.extraIndex.data(), f.extraGain.data(),
                        rest, reversed);
        for (int k = 0; k < rest; ++k) decoded[statePos - 1 - k] = reversed[k];
    }

    // Counts coded sub-blocks across both directions, not codebook stages. It selects the slots in
    // index and gain, and its value 0 marks the one sub-block with the compressed range.
    int stage = 0;
    // Forward and backward sub-blocks add up to subBlocks - 2, so 2 or 4 per frame.
    int forward = subBlocks - f.startBlock - 1;
    if (forward > 0) {
        std::fill(mem, mem + kMemory - kStateLength, 0.0f);
        std::memcpy(mem + kMemory - kStateLength, decoded + (f.startBlock - 1) * kSubBlock, sizeof(float) * kStateLength);
        for (int s = 0; s < forward; ++s, ++stage) {
            int at = (f.startBlock + 1 + s) * kSubBlock;
            SearchStages(mem, kMemory, residual + at, kSubBlock, stage == 0, f.index.data() + 3 * stage,
                         f.gain.data() + 3 * stage);
            ConstructVector(mem, kMemory, f.index.data() + 3 * stage, f.gain.data() + 3 * stage, kSubBlock, decoded + at);
            // Slides the memory by one sub-block so that the vector just decoded becomes its
            // newest part.
            std::memmove(mem, mem + kSubBlock, sizeof(float) * (kMemory - kSubBlock));
            std::memcpy(mem + kMemory - kSubBlock, decoded + at, sizeof(float) * kSubBlock);
        }
    }
    int backward = f.startBlock - 1;
    if (backward > 0) {
        // Everything from the start state to the frame's end is decoded by now, which is why the
        // forward loop must run first. A 20 ms frame with startBlock 2 knows 120 samples; a 30 ms
        // one has 200, cut to 147.
        int known = std::min(kSubBlock * (subBlocks + 1 - f.startBlock), kMemory);
        std::fill(mem, mem + kMemory, 0.0f);
        for (int k = 0; k < known; ++k) mem[kMemory - 1 - k] = decoded[(f.startBlock - 1) * kSubBlock + k];
        for (int i = 0; i < kSubBlock * backward; ++i) target[i] = residual[kSubBlock * backward - 1 - i];
        for (int s = 0; s < backward; ++s, ++stage) {
            // Stays in reversed time, since from here on only the memory needs these samples.
            float* out = reversed + s * kSubBlock;
            SearchStages(mem, kMemory, target + s * kSubBlock, kSubBlock, stage == 0, f.index.data() + 3 * stage,
                         f.gain.data() + 3 * stage);
            ConstructVector(mem, kMemory, f.index.data() + 3 * stage, f.gain.data() + 3 * stage, kSubBlock, out);
            std::memmove(mem, mem + kSubBlock, sizeof(float) * (kMemory - kSubBlock));
            std::memcpy(mem + kMemory - kSubBlock, out, sizeof(float) * kSubBlock);
        }
    }
}

// Advances the encoder's state by a frame, just as Encode does. The codebook indices returned are
// still in the full range, before CompressIndices.
FrameIndices Encoder::EncodeIndices(const int16_t* pcm) {
    const int samples = FrameSamples();
    FrameIndices f;
    f.thirtyMs = m_thirtyMs;
    float x[240];
    for (int n = 0; n < samples; ++n) x[n] = pcm[n];
    HighPass(kHighPassInZeros, kHighPassInPoles, m_highPass, x, x, samples);
    // LPC: the newest 240 samples with the asymmetric window; 30 ms frames
    // also analyse the window centred earlier (symmetric window).
    const int kept = kLookback + 240 - samples;
    // The buffer keeps 140 older samples for 20 ms frames and 60 for 30 ms, so the new frame
    // always ends at entry 300.
    std::memcpy(m_lpcBuffer.data() + kept, x, sizeof(float) * static_cast<size_t>(samples));
    Lsf lsf[2];
    int vectors = m_thirtyMs ? 2 : 1;
    for (int v = 0; v < vectors; ++v) {
        bool last = v == vectors - 1;
        Lpc a = AnalyseLpc(m_lpcBuffer.data() + (last ? kLookback : 0), last ? kLpcAsymmetricWindow : kLpcWindow);
        // The quantised LSF replaces the analysed one, so the filters below are built from what
        // the indices can convey.
        lsf[v] = QuantiseLsf(LpcToLsf(a), f.lsf.data() + 3 * v);
        KeepApart(lsf[v]);
    }
    // Moves the newest samples to the front as history for the next frame.
    std::memmove(m_lpcBuffer.data(), m_lpcBuffer.data() + (300 - kept), sizeof(float) * static_cast<size_t>(kept));
    Lpc synthesis[6], weighting[6];
    // Also remembers this frame's last LSF for the next interpolation, so it must run exactly once
    // per frame.
    m_lpc.Interpolate(lsf, m_thirtyMs, synthesis, weighting);

    // Residual through the quantised analysis filter A(z), sub-frame by sub-frame.
    float residual[240];
    for (int n = 0; n < samples; ++n) {
        const Lpc& a = synthesis[n / kSubBlock];
        float e = x[n];
        // Taps reaching before the frame read the previous frame's tail, newest last: n = 0 and k
        // = 1 reads entry 9, k = 10 reads entry 0.
        for (int k = 1; k <= kOrder; ++k)
            e += a[static_cast<size_t>(k)] * (n - k >= 0 ? x[n - k] : m_analysisMemory[static_cast<size_t>(kOrder + n - k)]);
        residual[n] = e;
    }
    // Saved only after the loop, which still needs the old tail. These are filtered input samples,
    // not residual.
    std::memcpy(m_analysisMemory.data(), x + samples - kOrder, sizeof(float) * kOrder);

    Excitation(f, residual, synthesis);
    return f;
}

// Compression comes after the search, which works on full codebook indices, and before packing,
// which writes the fields.
void Encoder::Encode(const int16_t* pcm, uint8_t* payload) {
    FrameIndices f = EncodeIndices(pcm);
    CompressIndices(f);
    Pack(f, payload);
}
}  // namespace ilbc
