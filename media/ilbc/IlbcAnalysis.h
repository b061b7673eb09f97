#pragma once
// iLBC's encoder-side LPC work: windowed autocorrelation, Levinson-Durbin,
// direct form to LSF (roots of the symmetric and antisymmetric polynomials,
// found on a grid and refined by bisection) and the split VQ of the LSFs.

#include "media/ilbc/IlbcLpc.h"

namespace ilbc {
// LPC of 240 windowed samples (autocorrelation with the lag window), with the
// synthesis bandwidth widening applied.
Lpc AnalyseLpc(const float* samples, const float* window);
// The LSFs of a stable direct-form filter, in radians, increasing.
Lsf LpcToLsf(const Lpc& a);
// The closest codebook entry of each split (squared error); writes three indices.
Lsf QuantiseLsf(const Lsf& lsf, int* splitIndex);
}  // namespace ilbc
