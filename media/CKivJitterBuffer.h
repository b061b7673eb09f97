#pragma once
// Received audio packets in, a steady stream of 10 ms frames out. Packets are
// decoded once on arrival and kept in RTP timestamp order; playback waits for
// a target depth that adapts to underruns every 99 deliveries; a gap is
// concealed by repeating the last packet (up to 5 times), an empty queue by
// one repeat; lost packets are counted. A packet at or before the last one
// played, or already queued, is dropped; a new SSRC starts afresh.
//
//   buffering (until T packets) --> playing --(empty after 1 repeat, or a gap after 5)--> buffering
//   playing --(30 or more queued)--> overflow (drops packets until queued <= T)

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "media/CAudioCodecLib.h"
#include "media/CKivByteQueue.h"
#include "media/CKivRtpPacket.h"

class CKivJitterBuffer {
public:
    static constexpr int kInitialTarget = 4;
    static constexpr int kMaxTarget = 30;
    static constexpr int kOverflow = 30;
    static constexpr int kResetAbove = 1000;
    static constexpr int kMaxRepeats = 5;
    static constexpr int kMaxEmptyRepeats = 2;  // counting the first play
    static constexpr int kFrameBytes = 160;

    explicit CKivJitterBuffer(CAudioCodecLib& codecs) : m_codecs(codecs) {}

    // Decodes and queues an accepted packet (its codec set); undecodable ones are dropped.
    void Insert(const CKivRtpPacket& packet);
    // One 10 ms frame of 80 samples; false when there is none this tick.
    bool ReadFrame(unsigned char* destination);
    void Reset();
    int Queued() const { return static_cast<int>(m_packets.size()); }
    // Returns the count and clears it.
    int TakeLost();

    int Target() const { return m_target; }
    bool Buffering() const { return m_buffering; }
    bool Overflowing() const { return m_overflow; }

private:
    struct Entry {
        std::vector<unsigned char> pcm;
        uint16_t sequence;
        int codec;
        uint32_t timestamp;
    };
    std::optional<Entry> Fetch();
    Entry PopOldest();

    CAudioCodecLib& m_codecs;
    std::deque<Entry> m_packets;
    CKivByteQueue m_output{640};
    int m_target = kInitialTarget;
    bool m_buffering = true;
    bool m_adaptive = true;
    bool m_overflow = false;
    int m_overflowDrop = 1;
    std::optional<Entry> m_last;
    int m_repeats = 0;
    int m_underruns = 0;
    int m_frames = 0;
    int m_lost = 0;
    std::optional<uint32_t> m_ssrc;
    std::optional<uint32_t> m_played;  // timestamp of the last packet played
    std::optional<uint16_t> m_playedSequence;
};
