#include "media/CGenRTPBasedDTMF.h"

void CGenRTPBasedDTMF::Queue(int payloadType, int code) {
    const auto event = static_cast<unsigned char>(code);
    const std::array<unsigned char, 4> start{event, 0x0A, 0x00, 0x00};   // volume 10, duration 0
    const std::array<unsigned char, 4> finish{event, 0x8A, 0x06, 0x40};  // end bit, duration 1600
    m_entries.push_back({start, payloadType, true, false, false});
    m_entries.push_back({start, payloadType, true, false, false});
    m_entries.push_back({start, payloadType, true, true, false});
    m_entries.push_back({start, payloadType, false, true, false});
    m_entries.push_back({start, payloadType, false, true, false});
    m_entries.push_back({finish, payloadType, false, false, false});
    m_entries.push_back({finish, payloadType, false, false, false});
    m_entries.push_back({finish, payloadType, false, true, true});
}

CGenRTPBasedDTMF::Entry CGenRTPBasedDTMF::Take() {
    Entry entry = m_entries.front();
    m_entries.pop_front();
    return entry;
}
