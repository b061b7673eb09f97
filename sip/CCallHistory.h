#pragma once
// The history record of one call: who, when, how long and how it ended.
// Reported once per started record.

#include <cstdint>
#include <optional>

#include "runtime/CKivString.h"

struct CCallHistoryEntry {
    bool outgoing = false;
    CKivString text1, text2, text3;  // outgoing: caller name, caller id, dialled number
    uint64_t start = 0, end = 0, duration = 0;
    int status = 0;  // 0 outgoing, 1 incoming answered, 2 incoming not answered, 3 incoming rejected
};

class CCallHistory {
public:
    enum Status { kOutgoing = 0, kAnswered = 1, kMissed = 2, kRejected = 3 };

    void StartOutgoing(const char* name, const char* id, const char* number);
    void StartIncoming(const char* name, const char* user, const char* to);
    // An incoming call answered by the application (its ACK may never come).
    void Answer();
    void Connect();
    // The record to report, once; empty when none is pending.
    std::optional<CCallHistoryEntry> Finish();
    std::optional<CCallHistoryEntry> Reject();
    bool IsPending() const { return m_pending; }

    // Seconds since 1970; tests may replace it.
    static uint64_t Now();

private:
    CCallHistoryEntry m_entry;
    bool m_connected = false;
    bool m_pending = false;
};
