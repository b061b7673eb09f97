/*
 * Feed tracks the energy of sample differences and stores a dB value; ReadLevel maps that to
 * 0..100. The previous sample and the energy carry over between calls.
 */
#include "media/CKivLevelMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

void CKivLevelMeter::Reset() { *this = CKivLevelMeter(); }

void CKivLevelMeter::Feed(const short* samples, int count) {
    if (m_readCounter > 0) --m_readCounter;
    for (int start = 0; start < count; start += 40) {
        int end = std::min(count, start + 40);
        int64_t lowest = INT64_MAX;
        for (int i = start; i < end; ++i) {
            int64_t d = samples[i] - m_previous;
            m_previous = samples[i];
            int64_t delta = m_rising ? (d * d >> 5) - (m_energy >> 6) : (d * d >> 8) - (m_energy >> 9);
            m_energy += delta;
            // The floor of 1 keeps the logarithm below finite.
            if (m_energy < 1) m_energy = 1;
            m_rising = delta > 0;
            lowest = std::min(lowest, m_energy);
        }
        m_level = static_cast<int>(10.0 * std::log10(static_cast<double>(lowest)) - 93.32);
    }
}

int CKivLevelMeter::ReadLevel() {
    // Feed takes one off this counter, so alternating feeds and reads never reach the limit.
    if (++m_readCounter > 10) m_level = 58;
    int magnitude = std::abs(m_level);
    if (magnitude > 58) return 0;
    // A stored -53 reads as 116 - 106 = 10; magnitudes of 8 or less read as 100.
    return std::clamp(116 - 2 * magnitude, 0, 100);
}
