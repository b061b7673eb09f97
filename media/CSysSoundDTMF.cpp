/*
 * Builds 800 samples of tone for a code from 0 to 11, applies the volume as gain unless it is 0,
 * and hands them to m_output when one is set.
 */
#include "media/CSysSoundDTMF.h"

#include "media/CGenInBandDTMF.h"
#include "media/CKivMainRTP.h"

std::vector<short> CSysSoundDTMF::FeedbackTone(int code) const {
    if (code < 0 || code > 11) return {};
    std::vector<short> samples(kFeedbackSamples);
    kivdtmf::Tone(code, samples.data(), kFeedbackSamples);
    if (m_volume != 0) CKivMainRTP::ApplyGain(samples.data(), kFeedbackSamples, m_volume);
    return samples;
}

void CSysSoundDTMF::PlayDigitLocal(int code) {
    if (!m_output) return;
    std::vector<short> tone = FeedbackTone(code);
    if (!tone.empty()) m_output(tone.data(), static_cast<int>(tone.size()));
}
