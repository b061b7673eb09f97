/*
 * Gathers outgoing frames in a queue and judges a whole window at a time by its meter level;
 * between decisions Update returns the last verdict.
 */
#include "media/CVoiceActivity.h"

#include "media/CKivLevelMeter.h"

void CVoiceActivity::Enable(bool enable) {
    m_enabled = enable;
    m_silent = false;
    m_queue.Reset(enable ? 49280 : 8);
}

void CVoiceActivity::Clear() {
    m_silent = false;
    m_queue.Clear();
}

bool CVoiceActivity::Update(const CAudioFrame& frame) {
    if (!m_enabled) return m_silent = false;
    m_queue.Write(frame.data(), sizeof frame);
    // The current verdict picks the window: 300 frames of 10 ms must gather before speech can turn
    // silent, but only four before silence can end.
    size_t window = m_silent ? kSilentWindow : kSpeechWindow;
    if (m_queue.HasAtLeast(window)) {
        m_window.resize(window / 2);  // reused: no allocation in the audio tick once grown
        m_queue.Read(m_window.data(), window);
        CKivLevelMeter meter;  // a fresh meter per decision
        meter.Feed(m_window.data(), static_cast<int>(m_window.size()));
        m_silent = meter.ReadLevel() < kSilentBelow;
    }
    return m_silent;
}
