#include "media/CKivJitterBuffer.h"

#include <algorithm>

void CKivJitterBuffer::Insert(const CKivRtpPacket& packet) {
    int length = packet.PayloadLength();
    if (!kivaudio::CarriesWholeFrames(packet.codec, length) || !m_codecs.IsAvailable(packet.codec) ||
        m_codecs.GetDecodedSize(packet.codec, length) > kMaxPacketBytes)
        return;
    // PCM samples, which differ from the RTP clock's ticks for Opus.
    int samples = m_codecs.DecodedSamples(packet.codec, packet.Payload(), length);
    if (samples <= 0) return;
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
    if (m_played && !before(*m_played, timestamp)) {
        ++m_discarded;  // too late, or a repeat of one played
        return;
    }
    auto at = std::upper_bound(m_packets.begin(), m_packets.end(), timestamp,
                               [&](uint32_t ts, const Entry& e) { return before(ts, e.timestamp); });
    if (at != m_packets.begin() && std::prev(at)->timestamp == timestamp) {
        ++m_discarded;  // a duplicate
        return;
    }
    m_packets.insert(at, Entry{std::vector<unsigned char>(packet.Payload(), packet.Payload() + length),
                               packet.Sequence(), packet.codec, timestamp, samples});
    if (Queued() >= kOverflow) {
        m_underruns = 0;
        m_frames = 100;  // forces an adaptation step at the next fetch
    }
}

CKivJitterBuffer::Entry CKivJitterBuffer::PopOldest() {
    Entry e = std::move(m_packets.front());
    m_packets.pop_front();
    // Lost: the sequence numbers skipped since the last one played.
    if (m_playedSequence) {
        int gap = MissingBetween(*m_playedSequence, e.sequence);
        if (gap > 0) m_lost += gap;
    }
    m_played = e.timestamp;
    m_playedSequence = e.sequence;
    m_last = e;
    m_repeats = 1;
    return e;
}

bool CKivJitterBuffer::ResumesAfterDtx() const {
    if (m_comfortLeft <= 0 || m_packets.empty() || !m_playedSequence || !m_played || m_lastPcm.empty()) return false;
    const Entry& next = m_packets.front();
    // The next sequence number, but later than the last packet's end: frames left out, none lost.
    auto lastTicks = static_cast<int64_t>(m_lastPcm.size()) * kivaudio::ClockRate(kivaudio::kOpus) / m_codecs.PcmRate();
    return next.codec == kivaudio::kOpus && static_cast<uint16_t>(*m_playedSequence + 1) == next.sequence &&
           static_cast<int32_t>(next.timestamp - *m_played) > lastTicks;
}

CKivJitterBuffer::Step CKivJitterBuffer::Fetch(Entry& out) {
    if (m_buffering) {
        // A DTX sender's next packet goes on from the comfort noise at once; running
        // dry before it was no underrun of the network.
        bool resumes = ResumesAfterDtx();
        if (resumes && m_dtxUnderrun && m_underruns > 0) --m_underruns;
        m_dtxUnderrun = false;
        if (Queued() < m_target && !resumes) return Step::kNothing;
        m_buffering = false;
    }
    if (m_adaptive && m_frames >= 99) {
        bool overflowCheck = true;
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
            if (Queued() > 2) {
                PopOldest();
                ++m_discarded;
            }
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
                m_frames = 60;
                for (int i = 0; i < m_overflowDrop + 1 && !m_packets.empty(); ++i) {
                    PopOldest();
                    ++m_discarded;
                }
            }
        }
    }
    if (m_packets.empty()) {
        // Nothing later known: a late packet or the end of a talk spurt. One
        // repeat covers the first; the second must not echo.
        if (m_last && m_repeats < kMaxEmptyRepeats) {
            if (++m_repeats == 2) {
                ++m_underruns;
                m_dtxUnderrun = m_comfortLeft > 0;
            }
            m_frames = (m_frames + 1) % 100;
            out = *m_last;
            return Step::kConceal;
        }
        m_buffering = true;
        m_last.reset();
        m_repeats = 0;
        return Step::kNothing;
    }
    if (m_last && MissingBetween(m_last->sequence, m_packets.front().sequence) > m_repeats - 1) {
        if (m_repeats >= kMaxRepeats) {
            m_last.reset();
            m_buffering = true;
            m_repeats = 0;
            return Step::kNothing;
        }
        ++m_repeats;
        m_frames = (m_frames + 1) % 100;
        out = *m_last;
        return Step::kConceal;
    }
    out = PopOldest();
    m_frames = (m_frames + 1) % 100;
    return Step::kPacket;
}

void CKivJitterBuffer::Play(Step step, const Entry& packet) {
    if (step == Step::kPacket) {
        std::vector<short> pcm(static_cast<size_t>(kMaxPacketBytes / 2));
        int bytes = 0;
        if (m_codecs.Decode(packet.codec, packet.payload.data(), static_cast<int>(packet.payload.size()), pcm.data(),
                            &bytes) &&
            bytes > 0) {
            pcm.resize(static_cast<size_t>(bytes / 2));
            m_output.Write(pcm.data(), static_cast<size_t>(bytes));
            m_lastPcm = std::move(pcm);
            m_comfortLeft = packet.codec == kivaudio::kOpus ? kComfortFrames : 0;
            return;
        }
    }
    // The last of a gap is rebuilt from the next packet's redundancy when it carries some.
    if (step == Step::kConceal && !m_repeatOnLoss && !m_packets.empty() && m_last &&
        m_packets.front().codec == packet.codec &&
        MissingBetween(m_last->sequence, m_packets.front().sequence) == m_repeats - 1) {
        const Entry& next = m_packets.front();
        short pcm[kMaxPacketBytes / 2];
        int bytes = 0;
        if (m_codecs.Recover(packet.codec, next.payload.data(), static_cast<int>(next.payload.size()), packet.samples,
                             pcm, &bytes) &&
            bytes > 0) {
            ++m_recovered;
            m_output.Write(pcm, static_cast<size_t>(bytes));
            return;
        }
    }
    Conceal(packet.codec, packet.samples);  // lost, or a packet its decoder refused
}

void CKivJitterBuffer::Conceal(int codec, int samples) {
    ++m_concealed;
    short frame[kMaxPacketBytes / 2];
    int done = 0;
    while (!m_repeatOnLoss && m_codecs.IsAvailable(codec) && done < samples) {
        int bytes = 0;
        if (!m_codecs.Conceal(codec, frame, &bytes) || bytes <= 0) break;
        int take = std::min(bytes / 2, samples - done);
        m_output.Write(frame, static_cast<size_t>(take) * 2);
        done += take;
    }
    if (done >= samples) return;
    // Without concealment: the last packet again, or silence when there is none.
    std::vector<short> rest(static_cast<size_t>(samples - done), 0);
    for (size_t i = 0; i < rest.size() && !m_lastPcm.empty(); ++i) rest[i] = m_lastPcm[(done + i) % m_lastPcm.size()];
    m_output.Write(rest.data(), rest.size() * 2);
}

bool CKivJitterBuffer::ReadFrame(unsigned char* destination) {
    const size_t frameBytes = static_cast<size_t>(FrameBytes());
    while (!m_output.HasAtLeast(frameBytes)) {
        Entry next;
        Step step = Fetch(next);
        if (step == Step::kNothing) break;
        Play(step, next);
    }
    if (!m_output.HasAtLeast(frameBytes) && !FillSilence(frameBytes)) return false;
    m_output.Read(destination, frameBytes);
    return true;
}

// RFC 7587 3.1.3: the frames a DTX sender leaves out are the decoder's to
// conceal, which turns them into comfort noise; not counted as losses.
bool CKivJitterBuffer::FillSilence(size_t frameBytes) {
    if (m_comfortLeft <= 0 || m_repeatOnLoss) return false;
    short pcm[kMaxPacketBytes / 2];
    int bytes = 0;
    if (!m_codecs.Conceal(kivaudio::kOpus, pcm, &bytes) || bytes <= 0) return false;
    m_comfortLeft -= std::max(1, bytes / static_cast<int>(frameBytes));
    m_output.Write(pcm, static_cast<size_t>(bytes));
    return m_output.HasAtLeast(frameBytes);
}

void CKivJitterBuffer::Reset() {
    m_packets.clear();
    m_ssrc.reset();
    m_played.reset();
    m_playedSequence.reset();
    m_last.reset();
    m_lastPcm.clear();
    m_withoutAudio.clear();
    m_repeats = 0;
    m_comfortLeft = 0;
    m_dtxUnderrun = false;
    m_target = kInitialTarget;
    m_buffering = true;
    m_adaptive = true;
    m_underruns = 0;
    m_frames = 0;
    m_overflow = false;
    m_overflowDrop = 1;
    m_output.Clear();
}

void CKivJitterBuffer::NoteWithoutAudio(uint16_t sequence) {
    m_withoutAudio.push_back(sequence);
    if (m_withoutAudio.size() > 64) m_withoutAudio.pop_front();
}

int CKivJitterBuffer::MissingBetween(uint16_t from, uint16_t to) const {
    int missing = static_cast<int16_t>(to - from) - 1;
    for (uint16_t s : m_withoutAudio)
        if (static_cast<int16_t>(s - from) > 0 && static_cast<int16_t>(to - s) > 0) --missing;
    return missing;
}

int CKivJitterBuffer::DelayMs() const {
    int samples = static_cast<int>(m_output.Size() / 2);
    for (const Entry& e : m_packets) samples += e.samples;
    return samples / (m_codecs.PcmRate() / 1000);
}

int CKivJitterBuffer::TakeLost() {
    int lost = m_lost;
    m_lost = 0;
    return lost;
}
