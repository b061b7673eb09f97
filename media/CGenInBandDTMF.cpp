/*
 * Synthesises keypad tones as 16-bit samples and buffers them for playout. Queue renders a whole
 * digit at once and appends it to the queue, from which TakeFrame later draws one frame at a time.
 */
#include "media/CGenInBandDTMF.h"

#include <cmath>
#include <cstring>

namespace {
// Angular frequencies per 8000 Hz sample, by event code.
struct Pair {
    double low, high;
};
constexpr Pair kTones[12] = {
    {0.738685, 1.04876},  {0.547145, 0.949065}, {0.547145, 1.04876},  {0.547145, 1.159445},
    {0.60445, 0.949065},  {0.60445, 1.04876},   {0.60445, 1.159445},  {0.66882, 0.949065},
    {0.66882, 1.04876},   {0.66882, 1.159445},  {0.738685, 0.949065}, {0.738685, 1.159445},
};
}  // namespace

namespace kivdtmf {
const char* DigitText(int code) {
    static const char* const kTexts[kCodeCount] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                                   "9", "*", "#", "A", "B", "C", "D", "R"};
    return code >= 0 && code < kCodeCount ? kTexts[code] : nullptr;
}

void Tone(int code, short* samples, int count) {
    // Codes from 12 up may have a text but have no tone pair, so they give silence of the same
    // length.
    if (code < 0 || code > 11) {
        memset(samples, 0, sizeof(short) * static_cast<size_t>(count));
        return;
    }
    const Pair& p = kTones[code];
    for (int i = 0; i < count; ++i) {
        // An 8-bit unsigned tone value moved into the top byte of the sample.
        int byte = static_cast<int>(63 * (std::sin(p.low * i) + std::sin(p.high * i)) + 128);
        samples[i] = static_cast<short>((byte - 128) * 256);
    }
}
}  // namespace kivdtmf

void CGenInBandDTMF::Queue(int code) {
    short tone[kDigitSamples];
    kivdtmf::Tone(code, tone, kDigitSamples);
    m_queue.Write(tone, sizeof tone);
}

void CGenInBandDTMF::TakeFrame(short* frame) {
    // Cleared first so that whatever Read leaves unfilled plays as silence.
    memset(frame, 0, kFrameBytes);
    m_queue.Read(frame, kFrameBytes);
}
