#pragma once
// Call quality by the E-model (ITU-T G.107) in its simplified planning form:
// R = 93.2 - Id - Ie,eff, with the delay impairment Id of one-way delay d
// (0.024 d + 0.11 (d - 177.3) above 177.3 ms) and the effective equipment
// impairment Ie,eff = Ie + (95 - Ie) Ppl / (Ppl / BurstR + Bpl) of G.107
// 7.2; the codecs' Ie and Bpl are G.113 Appendix I's where it has them.
// MOS from R as G.107 Annex B gives it.

namespace kivemodel {
struct CodecImpairment {
    double ie;   // equipment impairment
    double bpl;  // packet-loss robustness
};
// The codec numbers of the engine (0 PCMU .. 4 G.729).
CodecImpairment ImpairmentOf(int codec);
// delayMs: mouth to ear, one way; lossPercent: packets lost or discarded;
// burstRatio: 1 for random loss, more for bursts.
double RFactor(double delayMs, double lossPercent, double burstRatio, int codec);
double MosFromR(double r);
}  // namespace kivemodel
