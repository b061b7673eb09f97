#pragma once
// A ring player (dial ring, busy ring): the PCM of a wave file looped into
// the speaker mix while started.

#include <memory>
#include <vector>

#include "media/CKivByteQueue.h"
#include "media/CLineFrame.h"
#include "media/CResampler.h"

class CPlayTone {
public:
    // With enable set, loads the file (0, 21 or 35; a failure keeps the old
    // content); with it clear, drops the content. Playing is left as it is.
    int Enable(bool enable, const char* waveFile);
    void SetContent(std::vector<short> pcm);
    void Start();
    void Stop() { m_playing = false; }
    bool IsPlaying() const { return m_playing; }
    bool HasContent() const { return !m_content.empty(); }
    // The next 10 ms of the loop; false when stopped or empty.
    bool NextFrame(CAudioFrame& frame);
    // The same at the frame's rate (the content is 8 kHz, converted up).
    bool NextFrame(CPcmFrame& frame);

private:
    void Refill();

    std::unique_ptr<CResampler> m_up;

    std::vector<short> m_content;
    CKivByteQueue m_loop{160};
    bool m_playing = false;
};
