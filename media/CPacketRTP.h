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
    // A telephone-event packet on the stream's numbers; nothing advances (the
    // event entries say when the sequence moves and when the event ends).
    void BuildEvent(int payloadType, bool marker, const unsigned char* payload, int length,
                    std::vector<unsigned char>& out) const;
    void NextSequence() { ++m_sequence; }
    // Moves the timestamp past a finished 2833 event.
    void EndEvent() {
        m_timestamp = m_previousTimestamp + 2880;
        m_previousTimestamp += 960;
    }

    uint16_t Sequence() const { return m_sequence; }
    uint32_t Timestamp() const { return m_timestamp; }
    uint32_t Ssrc() const { return m_ssrc; }
    bool MarkerPending() const { return m_marker; }

private:
    void Write(int payloadType, bool marker, const unsigned char* payload, int length,
               std::vector<unsigned char>& out) const;

    uint32_t m_timestamp = 160;
    uint32_t m_previousTimestamp = 160;
    uint16_t m_sequence = 1;
    uint32_t m_ssrc = 0;
    bool m_marker = true;
};
