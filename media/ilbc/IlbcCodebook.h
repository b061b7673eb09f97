#pragma once
// iLBC's adaptive codebook on the decoder side: code vectors cut from the
// past excitation (plain lags, lags under a vector's length completed by
// interpolation, and the same two again from a low-pass filtered copy), and
// the three-stage sum with its successively scaled gains.

namespace ilbc {
// The low-pass filtered copy of the memory that the upper half of the codebook reads.
void ExpandMemory(const float* mem, int memLength, float* filtered);
// Number of vectors: lags, short lags (40-sample vectors only), and both again filtered.
int CodebookSize(int memLength, int vectorLength);
// The vector of one codebook index, read from mem (length memLength, the most
// recent sample last) or its filtered copy. vectorLength is 40 for
// sub-blocks, 22/23 for the rest of the start state.
void CodeVector(const float* mem, const float* filtered, int memLength, int index, int vectorLength, float* out);
// The same without copying where the vector is a stretch of memory: returns
// that stretch, or scratch filled with the vector.
const float* CodeVectorView(const float* mem, const float* filtered, int memLength, int index, int vectorLength,
                           float* scratch);
// The three gains of a stage triple from their indices (5, 4 and 3 bits).
void StageGains(const int* gainIndex, float* gain);
// Sum of the three stages' vectors, each scaled by its gain.
void ConstructVector(const float* mem, int memLength, const int* index, const int* gainIndex, int vectorLength,
                     float* out);
}  // namespace ilbc
