/*
 * Rebuilds VP8 frames from RTP payloads by stripping the descriptor and joining the data until the
 * marker arrives. ParseDescriptor runs first on each payload, and a state machine then decides
 * whether to store it, skip it or wait for a key frame. The last accepted sequence number and the
 * partial frame are kept between calls, so one object serves one stream, fed in order.
 */
#include "video/CDePacketRFC7741.h"

bool kivvp8::ParseDescriptor(const unsigned char* payload, int length, CVp8Descriptor& out) {
    out = CVp8Descriptor();
    if (!payload || length < 1) return false;
    int at = 1;
    bool extended = payload[0] & 0x80;
    out.start = payload[0] & 0x10;
    out.partition = payload[0] & 0x07;
    if (extended) {
        if (length < 2) return false;
        unsigned char x = payload[1];
        at = 2;
        if (x & 0x80) {  // I: picture id of 7 or 15 bits
            if (length < at + 1) return false;
            at += (payload[at] & 0x80) ? 2 : 1;
        }
        if (x & 0x40) ++at;           // L: TL0PICIDX
        if (x & 0x30) ++at;           // T or K: TID, Y, KEYIDX
    }
    // The L, T and K bytes above were counted without being read, so this one check covers them
    // all. It also guarantees that payload[at] exists.
    if (length <= at) return false;
    out.headerBytes = at;
    // The VP8 frame header's P bit is clear on a key frame (RFC 6386 9.1).
    out.keyframe = out.start && out.partition == 0 && !(payload[at] & 0x01);
    return true;
}

void CDePacketRFC7741::Reset() {
    m_state = kWaitingForKeyframe;
    m_expected = 0;
    m_buffer.clear();
}

bool CDePacketRFC7741::Insert(uint16_t sequence, bool marker, const unsigned char* payload, int length,
                              std::vector<unsigned char>& frame) {
    CVp8Descriptor d;
    if (!kivvp8::ParseDescriptor(payload, length, d)) return false;
    // A packet without the marker goes on into the switch below in the same call, so a key frame
    // beginning with it is not missed.
    if (m_state == kAfterLoss) {
        if (marker) return false;
        m_state = kWaitingForKeyframe;
    }
    switch (m_state) {
    case kWaitingForKeyframe:
        // A key frame that fits in one packet starts the picture too.
        if (!d.keyframe) return false;
        m_buffer.clear();
        m_expected = sequence;
        m_state = kAssembling;
        break;
    case kAssembling:
        // The cast makes the count wrap as RTP does: 65535 is followed by 0.
        if (sequence != static_cast<uint16_t>(m_expected + 1)) {
            m_buffer.clear();
            m_state = marker ? kAfterLoss : kSkippingRestOfFrame;
            return false;
        }
        m_expected = sequence;
        break;
    case kSkippingRestOfFrame:
        if (marker) m_state = kAfterLoss;
        return false;
    case kAfterLoss:
        return false;
    }
    if (m_buffer.size() + static_cast<size_t>(length - d.headerBytes) > kMaxFrameBytes) {
        m_buffer.clear();
        m_state = marker ? kAfterLoss : kSkippingRestOfFrame;
        return false;
    }
    m_buffer.insert(m_buffer.end(), payload + d.headerBytes, payload + length);
    if (!marker || m_buffer.empty()) return false;
    // The swap hands over the bytes without a copy, and the clear then discards what the caller's
    // vector held. The state stays assembling, so the next frame must continue the numbering.
    frame.swap(m_buffer);
    m_buffer.clear();
    return true;
}
