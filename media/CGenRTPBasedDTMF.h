#pragma once
// RFC 4733 telephone events waiting to be sent, one packet per 10 ms line
// tick: a digit is kUpdates packets whose duration grows by a tick each (the
// first marked), then its final packet three times with the end bit and the
// whole duration. Each packet takes a sequence number of its own; the event
// keeps the timestamp of its start.

#include <array>
#include <cstdint>
#include <deque>

class CGenRTPBasedDTMF {
public:
    static constexpr int kUpdates = 10;             // 100 ms of tone
    static constexpr uint32_t kTickSamples = 80;    // 10 ms at 8 kHz

    struct Entry {
        std::array<unsigned char, 4> payload;
        int payloadType;
        bool marker;
        bool startOfEvent;  // the event takes the stream's timestamp now
        bool endOfEvent;    // the stream's timestamp moves past the event after this packet
        uint32_t duration;  // samples
    };

    void Queue(int payloadType, int code);
    bool IsEmpty() const { return m_entries.empty(); }
    Entry Take();
    void Clear() { m_entries.clear(); }

private:
    std::deque<Entry> m_entries;
};
