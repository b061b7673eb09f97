/*
 * Keeps the RTCP bookkeeping of one RTP stream and builds its packets, with no socket or timer of
 * its own. OnSent, OnReceived and OnRtcp gather the figures; the caller polls Due and, on true,
 * calls Report, which closes the interval and schedules the next. Bye makes a last report and
 * stops the session. The times passed in must share the clock given to Start, since NTP stamps,
 * intervals and round trips are all differences on it.
 */
#include "media/CRtcpSession.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>

#include "runtime/KivThreadRandom.h"

namespace {
constexpr uint32_t kSequenceModulo = 1u << 16;
constexpr uint32_t kMaxDropout = 3000, kMaxMisorder = 100, kMinSequential = 2;  // RFC 3550 A.1
constexpr uint64_t kNtpEpochOffset = 2208988800ull;                             // 1900 to 1970, seconds
constexpr int kHeaders = 28;                                                   // UDP and IPv4

// Wall time now, in ms since 1900.
uint64_t WallMs1900() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<uint64_t>(now.tv_sec) + kNtpEpochOffset) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
}  // namespace

namespace {
// One generator per thread, seeded once: a session starts afresh with every
// call, and seeding from the system's entropy each time cost more than the call.
double Random01() {
    std::mt19937& random = kivsys::ThreadRandom();
    return std::uniform_real_distribution<double>(0, 1)(random);
}
}  // namespace

CRtcpSession::CRtcpSession(uint32_t clockRate, double bandwidth)
    : m_clockRate(clockRate), m_rtcpBandwidth(bandwidth * 0.05 / 8) {}

double CRtcpSession::Interval(int members, int senders, double rtcpBandwidth, bool weSent, double averageSize,
                              bool initial, double random) {
    // e - 1.5 offsets the timer reconsideration done in Due, which would otherwise stretch the
    // average interval.
    const double kSenderFraction = 0.25, kReceiverFraction = 1 - kSenderFraction, kCompensation = 2.71828 - 1.5;
    double minimum = initial ? 2.5 : 5.0;
    int n = members;
    // Senders get a quarter of the bandwidth to themselves while they are at most a quarter of the
    // members. With the one or two members counted in this class that holds only when nobody
    // sends; otherwise all share the whole.
    if (senders <= members * kSenderFraction) {
        if (weSent) {
            rtcpBandwidth *= kSenderFraction;
            n = senders;
        } else {
            rtcpBandwidth *= kReceiverFraction;
            n -= senders;
        }
    }
    // With 64000 bit/s, RTCP has 400 octets/s: two members sending 128 octets need 0.64 s, so the
    // 5 s minimum applies and the result lies between about 2.05 and 6.16 s. No bandwidth also
    // means the minimum, not a division by zero.
    double t = rtcpBandwidth > 0 ? averageSize * n / rtcpBandwidth : minimum;
    if (t < minimum) t = minimum;
    return t * (random + 0.5) / kCompensation;
}

void CRtcpSession::Start(uint64_t nowMs) {
    // The assignment below resets every figure, so CNAME and SSRC are carried across it. The
    // bandwidth is converted back to the session's bits per second because the constructor takes
    // its 5 % again.
    std::string cname = m_cname;
    uint32_t ssrc = m_ssrc;
    *this = CRtcpSession(m_clockRate, m_rtcpBandwidth * 8 / 0.05);
    m_cname = cname;
    m_ssrc = ssrc;
    m_running = true;
    // The wall clock is read only here. Later NTP stamps advance with the caller's clock, so
    // setting the system time during a call does not upset the round trip.
    m_ntpBaseMs = WallMs1900() - nowMs;
    Schedule(nowMs, true);
}

void CRtcpSession::Schedule(uint64_t nowMs, bool initial) {
    // We are one member; the peer is the second once its stream is valid or it has reported on
    // ours.
    int members = 1 + (m_source.valid || m_peerReported ? 1 : 0);
    bool weSent = m_sentThisInterval || m_sentLastInterval;
    int senders = (weSent ? 1 : 0) + (m_peerSending ? 1 : 0);
    double t = Interval(members, senders, m_rtcpBandwidth, weSent, m_averageSize, initial,
                        Random01());
    m_previousMs = nowMs;
    m_nextMs = nowMs + static_cast<uint64_t>(t * 1000);
}

uint64_t CRtcpSession::Ntp(uint64_t nowMs) const {
    uint64_t ms = m_ntpBaseMs + nowMs;
    // The low half counts in 1/2^32 s: 500 ms becomes 2147483648.
    uint64_t fraction = (ms % 1000) * (1ull << 32) / 1000;
    return (ms / 1000) << 32 | fraction;
}

void CRtcpSession::OnSent(uint32_t ssrc, uint32_t rtpTimestamp, size_t payloadBytes, uint64_t nowMs) {
    if (ssrc != m_ssrc) {  // a new stream of ours (re-keyed): its counts start again
        m_ssrc = ssrc;
        m_sentPackets = m_sentOctets = 0;
        m_peerReported = false;
    }
    ++m_sentPackets;
    m_sentOctets += payloadBytes;
    m_lastTimestamp = rtpTimestamp;
    m_lastSentMs = nowMs;
    m_sentThisInterval = true;
}

void CRtcpSession::InitSequence(uint16_t sequence) {
    m_source.baseSequence = sequence;
    m_source.maxSequence = sequence;
    // 65537 fits no 16-bit sequence number, so nothing passes for a restart until a jump has been
    // noted.
    m_source.badSequence = kSequenceModulo + 1;
    m_source.cycles = 0;
    m_source.received = 0;
    m_source.receivedPrior = 0;
    m_source.expectedPrior = 0;
}

// RFC 3550 A.1: false for a packet that does not count (probation, a jump).
bool CRtcpSession::UpdateSequence(uint16_t sequence) {
    Source& s = m_source;
    // Distance ahead of the highest number, modulo 65536: from 65534 to 2 it is 4, while a packet
    // one behind gives 65535.
    uint16_t delta = static_cast<uint16_t>(sequence - s.maxSequence);
    if (s.probation) {
        if (sequence == static_cast<uint16_t>(s.maxSequence + 1)) {
            --s.probation;
            s.maxSequence = sequence;
            if (s.probation == 0) {
                InitSequence(sequence);
                ++s.received;
                return true;
            }
        } else {
            // A gap during probation starts the run again with this packet as its first, so one
            // more in sequence is still needed.
            s.probation = kMinSequential - 1;
            s.maxSequence = sequence;
        }
        return false;
    }
    if (delta < kMaxDropout) {
        if (sequence < s.maxSequence) s.cycles += kSequenceModulo;  // wrapped
        s.maxSequence = sequence;
    } else if (delta <= kSequenceModulo - kMaxMisorder) {
        if (sequence == s.badSequence) {
            InitSequence(sequence);  // the source restarted: two in a row say so
        } else {
            // A big jump is not counted, but the number after it is remembered: 5000 followed by
            // 5001 is taken as a restart, and counting begins anew at 5001.
            s.badSequence = (sequence + 1u) & (kSequenceModulo - 1);
            return false;
        }
    }
    // Duplicates and packets up to 99 behind are counted here too, without moving the highest
    // number back. That is why received can exceed expected.
    ++s.received;
    return true;
}

void CRtcpSession::OnReceived(uint32_t ssrc, uint16_t sequence, uint32_t rtpTimestamp, size_t payloadBytes,
                              uint64_t nowMs) {
    if (!m_source.seen || m_source.ssrc != ssrc) {
        m_source = Source();
        m_source.seen = true;
        m_source.ssrc = ssrc;
        InitSequence(sequence);
        // Makes the first packet look like a successor, which uses up one step of probation. A
        // stream starting 100, 101 becomes valid at 101; that is its base, and 100 is not counted.
        m_source.maxSequence = static_cast<uint16_t>(sequence - 1);
        m_source.probation = kMinSequential;
    }
    if (!UpdateSequence(sequence)) return;
    m_source.valid = true;
    m_source.octets += payloadBytes;
    m_peerSending = true;
    // Interarrival jitter (A.8), in timestamp units.
    uint32_t arrival = static_cast<uint32_t>(nowMs * m_clockRate / 1000);
    // The offset between the two clocks is unknown but cancels out in the difference of two
    // transits. At 8000 Hz, a packet stamped 160 later that arrives 30 ms later gives 240 - 160 =
    // 80, which moves a jitter of 0 to 5.
    uint32_t transit = arrival - rtpTimestamp;
    if (m_source.transitKnown) {
        int32_t d = static_cast<int32_t>(transit - m_source.transit);
        m_source.jitter += (std::abs(static_cast<double>(d)) - m_source.jitter) / 16.0;
    }
    m_source.transit = transit;
    m_source.transitKnown = true;
}

void CRtcpSession::OnRtcp(const kivrtcp::Compound& c, uint64_t nowMs) {
    if (!m_running) return;
    // Kept for the LSR and DLSR of our next block. Until the peer's stream is valid there is no
    // SSRC to compare with, so any sender report is taken.
    if (c.hasSenderInfo && (!m_source.valid || c.senderSsrc == m_source.ssrc)) {
        m_lastSenderReport = kivrtcp::Middle(c.senderInfo.ntp);
        m_senderReportAt = nowMs;
    }
    for (const kivrtcp::ReportBlock& b : c.blocks) {
        if (b.ssrc != m_ssrc || m_ssrc == 0) continue;  // about someone else
        m_peerReported = true;
        m_peerBlock = b;
        // The base for the peer's loss percentage in Figures: packets sent after its report must
        // not dilute it.
        m_sentAtPeerReport = m_sentPackets;
        // Zero means the peer has no sender report of ours to echo, so there is no round trip to
        // compute.
        if (b.lastSenderReport == 0) continue;
        // RFC 3550 6.4.1: arrival - LSR - DLSR, in 1/65536 s, all on our own clock.
        uint32_t roundTrip = kivrtcp::Middle(Ntp(nowMs)) - b.lastSenderReport - b.delaySinceLast;
        // A slightly negative result wraps to a huge unsigned value, so this limit of 10 s drops
        // it as well. 6554 units are about 100 ms.
        if (roundTrip < 65536u * 10) m_roundTripMs = roundTrip * 1000.0 / 65536;
    }
    for (uint32_t s : c.pictureLoss) m_keyframeRequested = m_keyframeRequested || s == m_ssrc;
    for (uint32_t s : c.fullIntra) m_keyframeRequested = m_keyframeRequested || s == m_ssrc;
    if (c.hasVoipMetrics && c.voip.ssrc == m_ssrc) m_peerMetrics = c.voip;
}

bool CRtcpSession::Due(uint64_t nowMs) {
    if (!m_running || nowMs < m_nextMs) return false;
    // Timer reconsideration (A.7 OnExpire): the interval as it stands now.
    int members = 1 + (m_source.valid || m_peerReported ? 1 : 0);
    bool weSent = m_sentThisInterval || m_sentLastInterval;
    int senders = (weSent ? 1 : 0) + (m_peerSending ? 1 : 0);
    double t = Interval(members, senders, m_rtcpBandwidth, weSent, m_averageSize, m_initial,
                        Random01());
    // Measured from the last report, not from now. If the group or the packet size grew meanwhile,
    // the report is put off instead of sent.
    uint64_t next = m_previousMs + static_cast<uint64_t>(t * 1000);
    if (next > nowMs) {
        m_nextMs = next;
        return false;
    }
    return true;
}

// Moves the prior counts forward, so it may run only once per report; a second call would see an
// empty interval and report no loss.
std::optional<kivrtcp::ReportBlock> CRtcpSession::Block(uint64_t nowMs) {
    Source& s = m_source;
    if (!s.valid) return std::nullopt;
    kivrtcp::ReportBlock b;
    b.ssrc = s.ssrc;
    uint32_t extended = s.cycles + s.maxSequence;
    uint32_t expected = extended - s.baseSequence + 1;
    int64_t lost = static_cast<int64_t>(expected) - s.received;
    // The field has 24 signed bits; duplicates can make the loss negative.
    b.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
    uint32_t expectedInterval = expected - s.expectedPrior, receivedInterval = s.received - s.receivedPrior;
    s.expectedPrior = expected;
    s.receivedPrior = s.received;
    int64_t lostInterval = static_cast<int64_t>(expectedInterval) - receivedInterval;
    // In 1/256: 5 lost of 50 expected gives 1280 / 50 = 25. Duplicates that outweigh the loss give
    // 0.
    s.lastFraction = expectedInterval == 0 || lostInterval <= 0
                         ? 0
                         : static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
    b.fractionLost = s.lastFraction;
    b.highestSequence = extended;
    b.jitter = static_cast<uint32_t>(s.jitter);
    b.lastSenderReport = m_lastSenderReport;
    // In 1/65536 s: 2 s after the sender report this is 131072.
    b.delaySinceLast = m_lastSenderReport ? static_cast<uint32_t>((nowMs - m_senderReportAt) * 65536 / 1000) : 0;
    return b;
}

std::vector<uint8_t> CRtcpSession::Report(uint64_t nowMs, const kivrtcp::VoipMetrics* metrics) {
    std::vector<uint8_t> out;
    std::vector<kivrtcp::ReportBlock> blocks;
    if (auto b = Block(nowMs)) blocks.push_back(*b);
    bool weSent = m_sentThisInterval || m_sentLastInterval;
    if (weSent) {
        kivrtcp::SenderInfo info;
        info.ntp = Ntp(nowMs);
        // The RTP time that goes with the NTP time: the last sent, moved on by the time since.
        info.rtpTimestamp = m_lastTimestamp + static_cast<uint32_t>((nowMs - m_lastSentMs) * m_clockRate / 1000);
        info.packets = static_cast<uint32_t>(m_sentPackets);
        info.octets = static_cast<uint32_t>(m_sentOctets);
        kivrtcp::AppendSenderReport(m_ssrc, info, blocks, out);
    } else {
        kivrtcp::AppendReceiverReport(m_ssrc, blocks, out);
    }
    kivrtcp::AppendCname(m_ssrc, m_cname, out);
    if (metrics && m_source.valid) {
        kivrtcp::VoipMetrics v = *metrics;
        v.ssrc = m_source.ssrc;
        kivrtcp::AppendVoipMetrics(m_ssrc, v, out);
    }
    // Running mean with weight 1/16, which Schedule uses below: 100 octets plus 28 of headers
    // leave an average of 128 unchanged.
    m_averageSize = (out.size() + kHeaders) / 16.0 + m_averageSize * 15 / 16;
    // The flags shift before Schedule reads them, so having sent counts for two intervals.
    // m_peerSending is cleared only afterwards, so that the peer still counts as a sender for the
    // next interval.
    m_sentLastInterval = m_sentThisInterval;
    m_sentThisInterval = false;
    m_initial = false;
    Schedule(nowMs, false);
    m_peerSending = false;  // counted again from what arrives before the next report
    return out;
}

std::vector<uint8_t> CRtcpSession::Bye(uint64_t nowMs) {
    // RFC 3550 6.3.7: a participant that never sent an RTP or RTCP packet sends no BYE.
    if (m_sentPackets == 0 && m_initial) {
        m_running = false;
        return {};
    }
    std::vector<uint8_t> out = Report(nowMs);
    kivrtcp::AppendBye(m_ssrc, out);
    m_running = false;
    return out;
}

std::vector<uint8_t> CRtcpSession::PictureLoss() const {
    std::vector<uint8_t> out;
    // Feedback travels in a compound packet that opens with a report. It is left empty because
    // Block would use up the interval's loss figures.
    kivrtcp::AppendReceiverReport(m_ssrc, {}, out);
    kivrtcp::AppendCname(m_ssrc, m_cname, out);
    kivrtcp::AppendPictureLoss(m_ssrc, m_source.ssrc, out);
    return out;
}

bool CRtcpSession::TakeKeyframeRequest() {
    bool requested = m_keyframeRequested;
    m_keyframeRequested = false;
    return requested;
}

CRtcpFigures CRtcpSession::Figures() const {
    CRtcpFigures f;
    f.sentPackets = m_sentPackets;
    f.sentOctets = m_sentOctets;
    f.localSsrc = m_ssrc;
    const Source& s = m_source;
    if (s.valid) {
        f.remoteSsrc = s.ssrc;
        f.receivedPackets = s.received;
        f.receivedOctets = s.octets;
        uint32_t expected = s.cycles + s.maxSequence - s.baseSequence + 1;
        // Unlike the reported block, the figure shown never goes below zero.
        f.lost = std::max<int64_t>(0, static_cast<int64_t>(expected) - s.received);
        f.lossPercent = expected ? 100.0 * static_cast<double>(f.lost) / expected : 0;
        f.fractionLost = s.lastFraction * 100.0 / 256;
        f.jitterMs = s.jitter * 1000.0 / m_clockRate;
    }
    f.peerReported = m_peerReported;
    if (m_peerReported) {
        f.peerLost = m_peerBlock.cumulativeLost;
        if (m_sentAtPeerReport > 0) f.peerLossPercent = std::max<int64_t>(0, f.peerLost) * 100.0 / m_sentAtPeerReport;
        f.peerFractionLost = m_peerBlock.fractionLost * 100.0 / 256;
        f.peerJitterMs = m_peerBlock.jitter * 1000.0 / m_clockRate;
    }
    f.roundTripMs = m_roundTripMs;
    return f;
}
