#pragma once
// Outgoing RTP header state of one stream. Every (re)start takes a new SSRC,
// sequence number 1 and timestamp 160, and marks the first packet.

#include <cstdint>
#include <vector>

class CPacketRTP {
public:
    CPacketRTP() { InitRTP(); }
    void InitRTP();
    // Header + payload; then advances the sequence and the timestamp by `samples`.
    void Build(int payloadType, const unsigned char* payload, int length, uint32_t samples,
               std::vector<unsigned char>& out);
    // Consumes a sequence number and timestamp without a packet (for tests of receivers).
    void Skip(uint32_t samples);
    // Time that passes without a packet (suppressed silence, a held-off
    // source): the timestamp moves, the sequence does not, and the next packet
    // starts a talk spurt (RFC 3551 4.1).
    void Silence(uint32_t samples);
    // A comfort-noise packet (RFC 3389) at the current time, standing for
    // `samples` of suppressed silence; the next packet starts a talk spurt.
    void BuildComfortNoise(int payloadType, unsigned char level, uint32_t samples, std::vector<unsigned char>& out);

    // RFC 4733 events: every packet has a sequence number of its own and the
    // event's start timestamp; afterwards the timestamp is at least past the
    // event, so what follows never overlaps it.
    void BeginEvent() { m_eventTimestamp = m_timestamp; }
    void BuildEvent(int payloadType, bool marker, const unsigned char* payload, int length,
                    std::vector<unsigned char>& out);
    void EndEvent(uint32_t durationSamples);

    uint16_t Sequence() const { return m_sequence; }
    uint32_t Timestamp() const { return m_timestamp; }
    uint32_t Ssrc() const { return m_ssrc; }
    bool MarkerPending() const { return m_marker; }

private:
    void Write(int payloadType, bool marker, uint32_t timestamp, const unsigned char* payload, int length,
               std::vector<unsigned char>& out) const;

    uint32_t m_timestamp = 160;
    uint32_t m_eventTimestamp = 160;
    uint16_t m_sequence = 1;
    uint32_t m_ssrc = 0;
    bool m_marker = true;
};
