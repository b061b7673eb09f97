#pragma once
// VP8 frames into RTP packets (RFC 7741): chunks of at most 1239 bytes, each
// behind a one-byte payload descriptor (S set on the first), one timestamp
// per frame, the marker bit on the frame's last packet.

#include <cstdint>
#include <vector>

class CEnPacketRFC7741 {
public:
    static constexpr int kChunkBytes = 1239;
    static constexpr uint32_t kClockRate = 90000;

    // A new stream: the SSRC, sequence 0 and timestamp 0 (the first packet carries sequence 1).
    void Reset(uint32_t ssrc);
    // Appends the packets of one encoded frame; frameRate (pictures per
    // second, at least 1) sets how far the timestamp moves for it.
    void Packetise(int payloadType, const unsigned char* frame, int size, int frameRate,
                   std::vector<std::vector<unsigned char>>& out);
    uint16_t Sequence() const { return m_sequence; }
    uint32_t Timestamp() const { return m_timestamp; }
    uint32_t Ssrc() const { return m_ssrc; }

private:
    uint32_t m_ssrc = 0;
    uint16_t m_sequence = 0;
    uint32_t m_timestamp = 0;
};
