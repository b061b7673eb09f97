#pragma once
// One received RTP datagram, parsed: version 2 only; CSRCs, a header
// extension and padding are left out of the payload. Parsing never reads
// outside the datagram.

#include <cstdint>
#include <vector>

class CKivRtpPacket {
public:
    // False (and the packet left empty) for anything that is not acceptable RTP.
    bool Parse(const unsigned char* data, int length);

    uint32_t Timestamp() const { return m_timestamp; }
    uint16_t Sequence() const { return m_sequence; }
    int PayloadType() const { return m_payloadType; }
    bool Marker() const { return m_marker; }
    uint32_t Ssrc() const { return m_ssrc; }
    const unsigned char* Payload() const { return m_datagram.data() + m_payloadOffset; }
    int PayloadLength() const { return m_payloadLength; }
    // The codec of the payload type (-1 for none); set by the receiver.
    int codec = -1;

private:
    std::vector<unsigned char> m_datagram;
    uint32_t m_timestamp = 0;
    uint16_t m_sequence = 0;
    int m_payloadType = -1;
    bool m_marker = false;
    uint32_t m_ssrc = 0;
    int m_payloadOffset = 0;
    int m_payloadLength = 0;
};
