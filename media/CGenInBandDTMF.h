#pragma once
// In-band DTMF: 120 ms of tone per digit queued as PCM, sent 10 ms per line
// tick through the line's codec like any audio.

#include <cstddef>

#include "media/CKivByteQueue.h"

namespace kivdtmf {
constexpr int kCodeCount = 17;  // 0-9, * #, A-D, R (flash)
// The digit text of an event code ("0".."9", "*", "#", "A".."D", "R"); nullptr above 16.
const char* DigitText(int code);
// Tone samples of a code: s(i) = (trunc(63 (sin wl i + sin wh i) + 128) - 128) * 256.
// Codes without a tone (12-16 and unknown ones) give silence.
void Tone(int code, short* samples, int count);
}  // namespace kivdtmf

class CGenInBandDTMF {
public:
    static constexpr int kDigitSamples = 960;
    static constexpr size_t kFrameBytes = 160;

    void Queue(int code);
    bool IsEmpty() const { return m_queue.IsEmpty(); }
    // The next 10 ms (zero-padded at the very end).
    void TakeFrame(short* frame);
    void Clear() { m_queue.Clear(); }

private:
    CKivByteQueue m_queue{kDigitSamples * sizeof(short)};  // grows as digits are queued
};
