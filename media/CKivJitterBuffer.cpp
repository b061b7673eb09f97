/*
 * Decodes packets into a timestamp-ordered queue and plays them out as fixed 160-byte frames.
 * Insert fills m_packets; ReadFrame calls Fetch, which chooses between waiting, adapting the
 * depth, repeating the last packet and taking the oldest, and passes the PCM through m_output. The
 * played timestamp and sequence number set by PopOldest let Insert refuse late packets and let
 * losses be counted.
 */
#include "media/CKivJitterBuffer.h"

#include <algorithm>

void CKivJitterBuffer::Insert(const CKivRtpPacket& packet) {
    short pcm[4096];
    int pcmBytes = 0;
    int length = packet.PayloadLength();
    // The decoded size is checked before decoding because pcm holds only 8192 bytes.
    if (length <= 0 || m_codecs.GetDecodedSize(packet.codec, length) > static_cast<int>(sizeof pcm)) return;
    if (!m_codecs.Decode(packet.codec, packet.Payload(), length, pcm, &pcmBytes) || pcmBytes <= 0) return;
    if (Queued() > kResetAbove) {
        Reset();
        return;
    }
    // A new source starts a new timestamp and sequence base (RFC 3550 8.2).
    if (m_ssrc && *m_ssrc != packet.Ssrc()) Reset();
    m_ssrc = packet.Ssrc();
    uint32_t timestamp = packet.Timestamp();
    // Timestamps compare as serial numbers (RFC 3550 5.1), so the 32-bit wrap keeps the order.
    auto before = [](uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; };
    if (m_played && !before(*m_played, timestamp)) return;  // too late, or a repeat of one played
    // upper_bound lands behind an equal timestamp, so a duplicate can only be the entry just
    // before it.
    auto at = std::upper_bound(m_packets.begin(), m_packets.end(), timestamp,
                               [&](uint32_t ts, const Entry& e) { return before(ts, e.timestamp); });
    if (at != m_packets.begin() && std::prev(at)->timestamp == timestamp) return;  // a duplicate
    m_packets.insert(at, Entry{std::vector<unsigned char>(reinterpret_cast<unsigned char*>(pcm),
                                                          reinterpret_cast<unsigned char*>(pcm) + pcmBytes),
                               packet.Sequence(), packet.codec, timestamp});
    if (Queued() >= kOverflow) {
        // Zero underruns keep Fetch out of the branch that would raise the target.
        m_underruns = 0;
        m_frames = 100;  // forces an adaptation step at the next fetch
    }
}

CKivJitterBuffer::Entry CKivJitterBuffer::PopOldest() {
    Entry e = std::move(m_packets.front());
    m_packets.pop_front();
    // Lost: the sequence numbers skipped since the last one played.
    if (m_playedSequence) {
        // The 16-bit cast carries the count over the wrap: 2 after 65535 differs by 3, so two
        // packets were lost.
        int gap = static_cast<int16_t>(e.sequence - *m_playedSequence) - 1;
        if (gap > 0) m_lost += gap;
    }
    m_played = e.timestamp;
    m_playedSequence = e.sequence;
    // Packets dropped during adaptation pass here too, so they become the one to repeat and do not
    // count as lost.
    m_last = e;
    m_repeats = 1;
    return e;
}

std::optional<CKivJitterBuffer::Entry> CKivJitterBuffer::Fetch() {
    if (m_buffering) {
        if (Queued() < m_target) return std::nullopt;
        m_buffering = false;
    }
    if (m_adaptive && m_frames >= 99) {
        bool overflowCheck = true;
        // More than one underrun in the window deepens the queue, for example from 4 to 6. A
        // quieter window lowers the target, not below 2, and drops a packet to shorten the delay.
        if (m_underruns > 1) {
            m_target = std::min(m_target + 2, kMaxTarget);
            m_underruns = 0;
            m_frames = 0;
            overflowCheck = false;
        } else if (m_overflow) {
            m_target = kInitialTarget;
            m_underruns = 0;
            m_frames = 0;
        } else {
            if (Queued() <= m_target + 2) m_target = std::max(m_target - 2, 2);
            if (Queued() > 2) PopOldest();
            m_underruns = 0;
            m_frames = 0;
        }
        if (overflowCheck) {
            if (!m_overflow && Queued() >= kOverflow) {
                m_overflowDrop = 2;
                m_overflow = true;
                m_target = kInitialTarget;
            }
            if (Queued() <= m_target) {
                m_overflow = false;
            } else if (m_overflow) {
                // Starting at 60 brings the next step after 39 deliveries instead of 99, while the
                // overflow lasts.
                m_frames = 60;
                // With m_overflowDrop at 2 this removes three packets, fewer if the queue empties.
                for (int i = 0; i < m_overflowDrop + 1 && !m_packets.empty(); ++i) PopOldest();
            }
        }
    }
    if (m_packets.empty()) {
        // Nothing later known: a late packet or the end of a talk spurt. One
        // repeat covers the first; the second must not echo.
        if (m_last && m_repeats < kMaxEmptyRepeats) {
            if (++m_repeats == 2) ++m_underruns;
            m_frames = (m_frames + 1) % 100;
            return m_last;
        }
        m_buffering = true;
        m_last.reset();
        m_repeats = 0;
        return std::nullopt;
    }
    // m_repeats counts plays including the first. After 10 with 13 in front, the difference is 2,
    // then 1, then 0: two repeats stand in for 11 and 12, then 13 is taken.
    if (m_last && static_cast<int16_t>(m_packets.front().sequence - m_last->sequence - m_repeats) > 0) {
        if (m_repeats >= kMaxRepeats) {
            m_last.reset();
            m_buffering = true;
            m_repeats = 0;
            return std::nullopt;
        }
        ++m_repeats;
        m_frames = (m_frames + 1) % 100;
        return m_last;
    }
    Entry e = PopOldest();
    m_frames = (m_frames + 1) % 100;
    return e;
}

bool CKivJitterBuffer::ReadFrame(unsigned char* destination) {
    // A packet of 320 bytes serves two frames, so Fetch is not called for each frame; a shorter
    // remainder stays queued.
    while (!m_output.HasAtLeast(kFrameBytes)) {
        std::optional<Entry> next = Fetch();
        if (!next) break;
        m_output.Write(next->pcm.data(), next->pcm.size());
    }
    if (!m_output.HasAtLeast(kFrameBytes)) return false;
    m_output.Read(destination, kFrameBytes);
    return true;
}

void CKivJitterBuffer::Reset() {
    // m_lost is left alone, so losses not yet taken survive a reset.
    m_packets.clear();
    m_ssrc.reset();
    m_played.reset();
    m_playedSequence.reset();
    m_last.reset();
    m_repeats = 0;
    m_target = kInitialTarget;
    m_buffering = true;
    m_adaptive = true;
    m_underruns = 0;
    m_frames = 0;
    m_overflow = false;
    m_overflowDrop = 1;
    m_output.Clear();
}

int CKivJitterBuffer::TakeLost() {
    int lost = m_lost;
    m_lost = 0;
    return lost;
}
