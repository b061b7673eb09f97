#pragma once
// The numeric tables of iLBC (RFC 3951) shared by every conforming encoder
// and decoder; the values are generated into IlbcTables.cpp.

namespace ilbc {
// Bits of one quantisation index in each protection class (1, 2, 3).
struct ClassBits {
    int c1, c2, c3;
    int Total() const { return c1 + c2 + c3; }
};

// Where each parameter's bits go, in bitstream order: LSF splits (three per
// LSF set, two sets at most), the start-state block's position, which half
// holds the 57/58-sample state, the state's scale, one state sample (all
// samples alike), the three codebook stages of the 22/23-sample block (index,
// gain), then per remaining sub-block (up to four) three stages of index and gain.
struct BitAllocation {
    ClassBits lsf[6];
    ClassBits startBlock, startFirst, scale, stateSample;
    ClassBits extraIndex[3];
    ClassBits extraGain[3];
    ClassBits index[4][3];
    ClassBits gain[4][3];
};

extern const BitAllocation kBits20, kBits30;

extern const float kHighPassInZeros[3], kHighPassInPoles[3];
extern const float kHighPassOutZeros[3], kHighPassOutPoles[3];
extern const float kStateLevels[8];     // scalar quantiser of the start state
extern const float kStateScales[64];    // its scale factors (log domain)
extern const float kCodebookFilter[8];  // codebook expansion filter
extern const float kGainLevels3[8], kGainLevels4[16], kGainLevels5[32];
extern const float kEnhancerPolyphase[28];
extern const float kLsfMean[10];
extern const float kLsfWeights30[6], kLsfWeights20[4];
extern const float kLpcWindow[240], kLpcAsymmetricWindow[240], kLpcLagWindow[11];
extern const float kLsfCodebook[64 * 3 + 128 * 3 + 128 * 4];
extern const int kLsfSplitDims[3], kLsfSplitSizes[3];
}  // namespace ilbc
