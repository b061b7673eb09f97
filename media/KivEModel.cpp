#include "media/KivEModel.h"

#include <algorithm>

#include "media/CAudioCodecBase.h"

namespace kivemodel {
CodecImpairment ImpairmentOf(int codec) {
    switch (codec) {
    case kivaudio::kPcmu:
    case kivaudio::kPcma: return {0, 25.1};  // G.711 with packet-loss concealment (G.113 I.3)
    case kivaudio::kG729: return {11, 19.0};  // G.729 Annex A (G.113 I.3)
    case kivaudio::kGsm:
    case kivaudio::kGsmWav49: return {20, 10.0};  // GSM 06.10: Ie of G.113 I.1; Bpl provisional, as for EFR
    case kivaudio::kIlbc: return {10, 32.0};  // not in G.113: provisional, from published iLBC assessments
    default: return {0, 25.1};
    }
}

double RFactor(double delayMs, double lossPercent, double burstRatio, int codec) {
    double d = std::max(0.0, delayMs);
    double id = 0.024 * d + (d > 177.3 ? 0.11 * (d - 177.3) : 0.0);
    CodecImpairment c = ImpairmentOf(codec);
    double ppl = std::clamp(lossPercent, 0.0, 100.0);
    double burst = std::max(1.0, burstRatio);
    double ieEffective = c.ie + (95 - c.ie) * ppl / (ppl / burst + c.bpl);
    return std::clamp(93.2 - id - ieEffective, 0.0, 100.0);
}

double MosFromR(double r) {
    if (r <= 0) return 1.0;
    if (r >= 100) return 4.5;
    return 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
}
}  // namespace kivemodel
