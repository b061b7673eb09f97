/*
 * Cuts an encoded frame into RTP packets, writing a 12-byte header and a one-byte descriptor
 * before each chunk. Sequence number and timestamp carry on from call to call until Reset.
 */
#include "video/CEnPacketRFC7741.h"

#include <algorithm>

void CEnPacketRFC7741::Reset(uint32_t ssrc) {
    m_ssrc = ssrc;
    m_sequence = 0;
    m_timestamp = 0;
}

void CEnPacketRFC7741::Packetise(int payloadType, const unsigned char* frame, int size, int frameRate,
                                 std::vector<std::vector<unsigned char>>& out) {
    if (!frame || size <= 0) return;
    // A rate below 1 counts as 1, which avoids a division by zero. At 30 pictures a second the
    // step is 3000.
    m_timestamp += kClockRate / static_cast<uint32_t>(std::max(frameRate, 1));
    for (int at = 0; at < size; at += kChunkBytes) {
        int chunk = std::min(kChunkBytes, size - at);
        bool last = at + chunk >= size;
        ++m_sequence;
        // The packet is built in place at the end of out, sized for header, descriptor and data:
        // 1252 bytes for a full chunk.
        std::vector<unsigned char>& p = out.emplace_back(12 + 1 + static_cast<size_t>(chunk));
        p[0] = 0x80;
        p[1] = static_cast<unsigned char>((payloadType & 0x7F) | (last ? 0x80 : 0));
        p[2] = static_cast<unsigned char>(m_sequence >> 8);
        p[3] = static_cast<unsigned char>(m_sequence);
        for (int i = 0; i < 4; ++i) {
            p[4 + i] = static_cast<unsigned char>(m_timestamp >> (24 - 8 * i));
            p[8 + i] = static_cast<unsigned char>(m_ssrc >> (24 - 8 * i));
        }
        p[12] = at == 0 ? 0x10 : 0x00;  // S on the frame's first chunk, partition 0
        std::copy(frame + at, frame + at + chunk, p.begin() + 13);
    }
}
