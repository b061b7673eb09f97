/*
 * Turns a received datagram into header fields and the bounds of its payload. Each length is
 * checked before the bytes it covers are read, and the fields are filled only after the last
 * check, so a refused datagram leaves the reset values.
 */
#include "media/CKivRtpPacket.h"

bool CKivRtpPacket::Parse(const unsigned char* data, int length) {
    *this = CKivRtpPacket();
    if (!data || length < 12) return false;
    unsigned char first = data[0];
    if ((first & 0xC0) != 0x80) return false;  // version 2 only
    int header = 12 + 4 * (first & 0x0F);  // CSRCs skipped
    if (length < header) return false;
    if (first & 0x10) {  // a header extension is skipped (RFC 3550 5.3.1)
        if (length < header + 4) return false;
        // The length field counts 32-bit words after the 4-byte extension header: with no CSRCs
        // and a length of 2, header goes from 12 to 24.
        header += 4 + 4 * (data[header + 2] << 8 | data[header + 3]);
        if (length < header) return false;
    }
    int padding = (first & 0x20) ? data[length - 1] : 0;
    if ((first & 0x20) && padding == 0) return false;  // the count includes itself
    if (length < header + padding) return false;
    m_marker = (data[1] & 0x80) != 0;
    m_payloadType = data[1] & 0x7F;
    m_sequence = static_cast<uint16_t>(data[2] << 8 | data[3]);
    m_timestamp = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                  static_cast<uint32_t>(data[6]) << 8 | data[7];
    m_ssrc = static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
             static_cast<uint32_t>(data[10]) << 8 | data[11];
    m_datagram.assign(data, data + length);
    m_payloadOffset = header;
    m_payloadLength = length - header - padding;
    return true;
}
