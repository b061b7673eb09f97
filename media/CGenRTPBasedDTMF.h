#pragma once
// RFC 2833 telephone events waiting to be sent, one packet per line tick.
// A digit is eight packets: three marked starts, two more starts, then three
// end packets with duration 1600; the sequence and timestamp move only where
// the entries say so.

#include <array>
#include <cstdint>
#include <deque>

class CGenRTPBasedDTMF {
public:
    struct Entry {
        std::array<unsigned char, 4> payload;
        int payloadType;
        bool marker;
        bool nextSequence;  // the sequence number advances after this packet
        bool endOfEvent;    // the timestamp jumps past the event after this packet
    };

    void Queue(int payloadType, int code);
    bool IsEmpty() const { return m_entries.empty(); }
    Entry Take();
    void Clear() { m_entries.clear(); }

private:
    std::deque<Entry> m_entries;
};
