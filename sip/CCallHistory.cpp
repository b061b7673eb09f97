/*
 * Keeps the record of one call: a Start method opens it, Answer and Connect update it, and Finish
 * or Reject hands it out once.
 */
#include "sip/CCallHistory.h"

#include <ctime>

uint64_t CCallHistory::Now() { return static_cast<uint64_t>(std::time(nullptr)); }

void CCallHistory::StartOutgoing(const char* name, const char* id, const char* number) {
    m_entry = CCallHistoryEntry{true, name, id, number, Now(), 0, 0, kOutgoing};
    m_entry.end = m_entry.start;
    m_connected = false;
    m_pending = true;
}

void CCallHistory::StartIncoming(const char* name, const char* user, const char* to) {
    // Counts as missed until Answer, Connect or Reject changes it.
    m_entry = CCallHistoryEntry{false, name, user, to, Now(), 0, 0, kMissed};
    m_entry.end = m_entry.start;
    m_connected = false;
    m_pending = true;
}

void CCallHistory::Answer() {
    if (!m_entry.outgoing) m_entry.status = kAnswered;
}

void CCallHistory::Connect() {
    m_connected = true;
    // Moves the start from ringing to connecting: ringing at 100, connected at 110 and finished at
    // 170 gives a duration of 60.
    m_entry.start = m_entry.end = Now();
    if (!m_entry.outgoing) m_entry.status = kAnswered;
}

std::optional<CCallHistoryEntry> CCallHistory::Finish() {
    if (!m_pending) return std::nullopt;
    m_pending = false;
    if (m_connected) {
        m_entry.end = Now();
        // The wall clock may be set back during a call; the unsigned difference would then wrap to
        // a huge number.
        m_entry.duration = m_entry.end >= m_entry.start ? m_entry.end - m_entry.start : 0;
    } else {
        m_entry.duration = 0;
    }
    return m_entry;
}

std::optional<CCallHistoryEntry> CCallHistory::Reject() {
    if (!m_pending) return std::nullopt;
    m_entry.status = kRejected;
    m_entry.duration = 0;
    m_pending = false;
    return m_entry;
}
