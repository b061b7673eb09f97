/*
 * Writes the packets of one outgoing RTP stream and keeps its sequence number, timestamps, marker
 * and SSRC. Each packet is written with the current values before they advance, so calls must
 * follow sending order.
 */
#include "media/CPacketRTP.h"

#include <random>

#include "runtime/KivThreadRandom.h"

void CPacketRTP::InitRTP() {
    std::mt19937& random = kivsys::ThreadRandom();
    uint32_t previous = m_ssrc;
    do {
        // Drawn again until it differs from the last SSRC, so a restart shows as a new stream.
        m_ssrc = static_cast<uint32_t>(random());
    } while (m_ssrc == previous);
    m_sequence = 1;
    m_timestamp = 160;
    m_eventTimestamp = 160;
    m_marker = true;
}

void CPacketRTP::Build(int payloadType, const unsigned char* payload, int length, uint32_t samples,
                       std::vector<unsigned char>& out) {
    Write(payloadType, m_marker, m_timestamp, payload, length, out);
    m_marker = false;
    Skip(samples);
}

// Used without a packet, this leaves a gap in the sequence numbers, which a receiver sees as loss.
void CPacketRTP::Skip(uint32_t samples) {
    m_timestamp += samples;
    ++m_sequence;
}

// Time passes but the sequence number stays, so the pause doesn't look like loss.
void CPacketRTP::Silence(uint32_t samples) {
    m_timestamp += samples;
    m_marker = true;
}

void CPacketRTP::BuildComfortNoise(int payloadType, unsigned char level, uint32_t samples,
                                   std::vector<unsigned char>& out) {
    Write(payloadType, false, m_timestamp, &level, 1, out);
    ++m_sequence;
    m_timestamp += samples;
    m_marker = true;
}

// All packets of an event share m_eventTimestamp; only the sequence number moves.
void CPacketRTP::BuildEvent(int payloadType, bool marker, const unsigned char* payload, int length,
                            std::vector<unsigned char>& out) {
    Write(payloadType, marker, m_eventTimestamp, payload, length, out);
    ++m_sequence;
}

void CPacketRTP::EndEvent(uint32_t durationSamples) {
    uint32_t end = m_eventTimestamp + durationSamples;
    // The signed difference survives wraparound: end 0x10 against 0xFFFFFFF0 gives 32, so the
    // clock moves on. It never moves back.
    if (static_cast<int32_t>(end - m_timestamp) > 0) m_timestamp = end;
    m_marker = true;
}

void CPacketRTP::Write(int payloadType, bool marker, uint32_t timestamp, const unsigned char* payload, int length,
                       std::vector<unsigned char>& out) const {
    out.resize(12 + static_cast<size_t>(length));
    out[0] = 0x80;
    out[1] = static_cast<unsigned char>((payloadType & 0x7F) | (marker ? 0x80 : 0));
    out[2] = static_cast<unsigned char>(m_sequence >> 8);
    out[3] = static_cast<unsigned char>(m_sequence);
    // Both fields go out high byte first, as network order demands.
    for (int i = 0; i < 4; ++i) {
        out[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
        out[8 + static_cast<size_t>(i)] = static_cast<unsigned char>(m_ssrc >> (24 - 8 * i));
    }
    for (int i = 0; i < length; ++i) out[12 + static_cast<size_t>(i)] = payload[i];
}
