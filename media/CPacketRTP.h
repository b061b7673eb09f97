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
    // Consumes a sequence number and timestamp without a packet (a silent frame).
    void Skip(uint32_t samples);

    uint16_t Sequence() const { return m_sequence; }
    uint32_t Timestamp() const { return m_timestamp; }
    uint32_t Ssrc() const { return m_ssrc; }
    bool MarkerPending() const { return m_marker; }

private:
    uint32_t m_timestamp = 160;
    uint32_t m_previousTimestamp = 160;
    uint16_t m_sequence = 1;
    uint32_t m_ssrc = 0;
    bool m_marker = true;
};
