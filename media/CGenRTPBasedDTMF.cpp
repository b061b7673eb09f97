/*
 * Expands a digit into 13 queued packets, ten updates and three end packets, which Take hands out
 * in sending order.
 */
#include "media/CGenRTPBasedDTMF.h"

void CGenRTPBasedDTMF::Queue(int payloadType, int code) {
    const auto event = static_cast<unsigned char>(code);
    auto payload = [event](bool end, uint32_t duration) {
        // Volume 10 (-10 dBm0), the end bit, the duration so far.
        return std::array<unsigned char, 4>{event, static_cast<unsigned char>(end ? 0x8A : 0x0A),
                                            static_cast<unsigned char>(duration >> 8),
                                            static_cast<unsigned char>(duration)};
    };
    for (int k = 1; k <= kUpdates; ++k) {
        uint32_t duration = kTickSamples * static_cast<uint32_t>(k);
        m_entries.push_back({payload(false, duration), payloadType, k == 1, k == 1, false, duration});
    }
    // 800 samples, 0x0320, so the last two payload bytes of the end packets are 3 and 32.
    const uint32_t total = kTickSamples * kUpdates;
    for (int repeat = 1; repeat <= 3; ++repeat)
        m_entries.push_back({payload(true, total), payloadType, false, false, repeat == 3, total});
}

CGenRTPBasedDTMF::Entry CGenRTPBasedDTMF::Take() {
    // front() on an empty deque is undefined, so the caller must check IsEmpty first.
    Entry entry = m_entries.front();
    m_entries.pop_front();
    return entry;
}
