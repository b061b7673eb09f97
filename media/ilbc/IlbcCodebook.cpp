/*
 * Rebuilds excitation vectors from codebook indices and a window of past samples. ConstructVector
 * is the full path: it derives the three gains, filters the memory once, then sums the three
 * scaled vectors. CodeVectorView does the index arithmetic underneath and may return a pointer
 * into the memory, so its result holds only while mem, filtered and scratch stay unchanged.
 * Nothing is kept between calls.
 */
#include "media/ilbc/IlbcCodebook.h"

#include <algorithm>
#include <cmath>

#include "media/ilbc/IlbcTables.h"

namespace ilbc {
namespace {
constexpr int kSubBlock = 40;

// A lag shorter than the vector (lag = span / 2): its first part repeats
// from lag back, the rest from span back, with a five-sample cross-fade.
void Interpolated(const float* s, int memLength, int span, int length, float* out) {
    // Span 40 gives high 20 and low 15: samples 0 to 14 come from lag 20, samples 15 to 19 blend
    // with alpha 0 to 0.8, and samples 20 to 39 come from lag 40.
    int high = span / 2, low = high - 5;
    for (int j = 0; j < low; ++j) out[j] = s[memLength - span / 2 + j];
    float alpha = 0.0f;
    for (int j = low; j < high; ++j) {
        out[j] = (1.0f - alpha) * s[memLength - span / 2 + j] + alpha * s[memLength - span + j];
        alpha += 0.2f;
    }
    for (int j = high; j < length; ++j) out[j] = s[memLength - span + j];
}
}  // namespace

void ExpandMemory(const float* mem, int memLength, float* filtered) {
    // The 8-tap expansion filter centred four samples back; zeros outside mem.
    for (int p = 0; p < memLength; ++p) {
        float sum = 0;
        for (int t = 0; t < 8; ++t) {
            // Reads up to four samples ahead of p, so filtered must not overlap mem.
            int q = p - 3 + t;
            if (q >= 0 && q < memLength) sum += mem[q] * kCodebookFilter[7 - t];
        }
        filtered[p] = sum;
    }
}

int CodebookSize(int memLength, int vectorLength) {
    // Memory 147 with 40-sample vectors gives 108 + 20 = 128, doubled to 256; memory 85 with
    // 22-sample vectors gives 64, doubled to 128.
    int plain = memLength - vectorLength + 1;
    return 2 * (plain + (vectorLength == kSubBlock ? vectorLength / 2 : 0));
}

const float* CodeVectorView(const float* mem, const float* filtered, int memLength, int index, int vectorLength,
                           float* scratch) {
    int plain = memLength - vectorLength + 1;                                  // whole lags
    int section = plain + (vectorLength == kSubBlock ? vectorLength / 2 : 0);  // plus short lags
    const float* source = mem;
    if (index >= section) {
        index -= section;
        source = filtered;
    }
    // Index 0 is the newest stretch and higher indices start further back.
    if (index < plain) return source + memLength - (index + vectorLength);
    Interpolated(source, memLength, 2 * (index - plain) + vectorLength, vectorLength, scratch);
    return scratch;
}

void CodeVector(const float* mem, const float* filtered, int memLength, int index, int vectorLength, float* out) {
    const float* view = CodeVectorView(mem, filtered, memLength, index, vectorLength, out);
    // An interpolated vector was built in out itself and needs no copy.
    if (view != out) std::copy(view, view + vectorLength, out);
}

void StageGains(const int* gainIndex, float* gain) {
    const float* levels[3] = {kGainLevels5, kGainLevels4, kGainLevels3};
    float scale = 1.0f;
    for (int k = 0; k < 3; ++k) {
        // Each stage is scaled by the size of the one before (at least 0.1).
        float s = std::fabs(scale);
        if (s < 0.1f) s = 0.1f;
        gain[k] = s * levels[k][gainIndex[k]];
        scale = gain[k];
    }
}

void ConstructVector(const float* mem, int memLength, const int* index, const int* gainIndex, int vectorLength,
                     float* out) {
    float gain[3], vector[kSubBlock], filtered[147];
    StageGains(gainIndex, gain);
    ExpandMemory(mem, memLength, filtered);
    CodeVector(mem, filtered, memLength, index[0], vectorLength, vector);
    // The first stage overwrites out while later stages still read mem, so the two must not
    // overlap.
    for (int j = 0; j < vectorLength; ++j) out[j] = gain[0] * vector[j];
    for (int k = 1; k < 3; ++k) {
        CodeVector(mem, filtered, memLength, index[k], vectorLength, vector);
        for (int j = 0; j < vectorLength; ++j) out[j] += gain[k] * vector[j];
    }
}
}  // namespace ilbc
