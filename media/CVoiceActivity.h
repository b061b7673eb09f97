#pragma once
// Voice activity on a line's outgoing audio: frames judged silent are not
// transmitted. Silence is decided over 40 ms, speech over 3 s, so speech
// keeps the stream open for at least three seconds.

#include <vector>

#include "media/CKivByteQueue.h"
#include "media/CLineFrame.h"

class CVoiceActivity {
public:
    static constexpr size_t kSilentWindow = 640;    // 40 ms
    static constexpr size_t kSpeechWindow = 48000;  // 3 s
    static constexpr int kSilentBelow = 30;         // meter level

    void Enable(bool enable);
    bool IsEnabled() const { return m_enabled; }
    // The silence flag for this outgoing frame.
    bool Update(const CAudioFrame& frame);
    void Clear();

private:
    bool m_enabled = false;
    bool m_silent = false;
    CKivByteQueue m_queue{8};
    std::vector<short> m_window;
};
