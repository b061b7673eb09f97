#pragma once
// Received audio packets in, a steady stream of 10 ms frames out. Packets are
// kept encoded in RTP timestamp order and decoded as they are played, so a
// codec's decoder sees them in order and can stand in for the lost ones
// (G.729's frame erasure, iLBC's concealment, spandsp's PLC behind G.711 and
// GSM; the next packet's in-band FEC for Opus). Playback waits for a target
// depth that adapts to underruns every 99 deliveries; a gap is concealed for
// up to 5 packets, an empty queue for one; lost packets are counted. A packet
// at or before the last one played, or already queued, is dropped; a new SSRC
// starts afresh. After an Opus packet, a queue run dry is filled for up to
// 500 ms by the decoder's concealment: a sender in DTX stops in a silence
// and updates it every 400 ms, and its decoder makes comfort noise of it.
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
    static constexpr int kFrameBytes = 160;  // at 8 kHz; FrameBytes() at the codecs' rate
    static constexpr int kMaxPacketBytes = 8192;  // decoded audio of one packet, at most
    static constexpr int kComfortFrames = 50;     // 10 ms frames filled after an Opus packet

    explicit CKivJitterBuffer(CAudioCodecLib& codecs) : m_codecs(codecs) {}

    // Queues an accepted packet (its codec set); one that carries no whole frame is dropped.
    void Insert(const CKivRtpPacket& packet);
    // One 10 ms frame (80 samples at 8 kHz, 160 at 16 kHz); false when there is none this tick.
    bool ReadFrame(unsigned char* destination);
    int FrameBytes() const { return m_codecs.PcmRate() / 50; }
    void Reset();
    int Queued() const { return static_cast<int>(m_packets.size()); }
    // Returns the count and clears it.
    int TakeLost();
    // A packet of the stream that carries no audio (comfort noise, an RFC 4733
    // event): its sequence number is no gap in the audio.
    void NoteWithoutAudio(uint16_t sequence);

    // Lost packets get a copy of the last one instead of the codec's
    // concealment: the old way, kept to measure concealment against.
    void SetRepeatOnLoss(bool repeat) { m_repeatOnLoss = repeat; }
    // The RTP timestamp of the last packet played, when one was.
    std::optional<uint32_t> PlayedTimestamp() const { return m_played; }
    // Packets concealed since the counts were last reset (Reset keeps them).
    int Concealed() const { return m_concealed; }
    // Lost packets rebuilt from the next one's redundancy (Opus in-band FEC) instead.
    int Recovered() const { return m_recovered; }
    void ResetCounts() {
        m_concealed = 0;
        m_recovered = 0;
        m_discarded = 0;
    }
    // Packets that came too late, twice, or were dropped to shorten the queue.
    uint64_t Discarded() const { return m_discarded; }
    // The audio waiting to be played, in ms.
    int DelayMs() const;

    int Target() const { return m_target; }
    bool Buffering() const { return m_buffering; }
    bool Overflowing() const { return m_overflow; }

private:
    struct Entry {
        std::vector<unsigned char> payload;  // encoded
        uint16_t sequence;
        int codec;
        uint32_t timestamp;
        int samples;
    };
    // What the next packet's worth of audio is: a packet to decode, or
    // concealment standing in for the last one's length.
    enum class Step { kNothing, kPacket, kConceal };
    Step Fetch(Entry& out);
    Entry PopOldest();
    // One packet's worth of audio into the output queue.
    void Play(Step step, const Entry& packet);
    void Conceal(int codec, int samples);
    // A frame of the Opus decoder's comfort noise for a silence the sender did not send.
    bool FillSilence(size_t frameBytes);
    // The first queued packet goes on from a DTX silence (RFC 7587 3.1.3).
    bool ResumesAfterDtx() const;
    // Audio packets missing between two sequence numbers (exclusive).
    int MissingBetween(uint16_t from, uint16_t to) const;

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
    bool m_repeatOnLoss = false;
    std::vector<short> m_lastPcm;  // the last packet's audio, for repeating
    int m_concealed = 0;
    int m_recovered = 0;
    int m_comfortLeft = 0;      // frames FillSilence may still give
    bool m_dtxUnderrun = false;  // the last underrun came while FillSilence could carry on
    uint64_t m_discarded = 0;
    int m_underruns = 0;
    int m_frames = 0;
    int m_lost = 0;
    std::optional<uint32_t> m_ssrc;
    std::optional<uint32_t> m_played;  // timestamp of the last packet played
    std::optional<uint16_t> m_playedSequence;
    std::deque<uint16_t> m_withoutAudio;  // recent sequence numbers of packets without audio
};
