#include "media/CVoiceActivity.h"

#include <vector>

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
    size_t window = m_silent ? kSilentWindow : kSpeechWindow;
    if (m_queue.HasAtLeast(window)) {
        std::vector<short> samples(window / 2);
        m_queue.Read(samples.data(), window);
        CKivLevelMeter meter;  // a fresh meter per decision
        meter.Feed(samples.data(), static_cast<int>(samples.size()));
        m_silent = meter.ReadLevel() < kSilentBelow;
    }
    return m_silent;
}
