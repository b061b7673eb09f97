#pragma once
// RTCP of one RTP stream and its peer (RFC 3550): what we sent, what we
// received (sequence checks of A.1, loss of A.3, jitter of A.8), when the
// next report is due (the interval of 6.3 and A.7 with timer
// reconsideration), the compound reports themselves, and what the peer's
// reports say about our stream (its loss and jitter, the round trip from
// LSR and DLSR). Pure: the stream hands it its packets, the peer's RTCP and
// the time.
//
//   stopped --Start--> running --Due/Report every 2.5..7.5 s (first: half)--> running
//   running --Stop--> stopped (a BYE is built by Bye())

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "media/KivRtcpPacket.h"

struct CRtcpFigures {
    uint64_t sentPackets = 0, sentOctets = 0;
    uint64_t receivedPackets = 0, receivedOctets = 0;
    int64_t lost = 0;              // cumulative, our receiver (RFC 3550 A.3)
    double lossPercent = 0;        // of the packets expected so far
    double fractionLost = 0;       // percent, over the last report interval
    double jitterMs = 0;           // interarrival jitter (A.8)
    bool peerReported = false;     // the peer reported on our stream
    int64_t peerLost = 0;
    double peerLossPercent = 0;    // of what we had sent when its last report came
    double peerFractionLost = 0;   // percent
    double peerJitterMs = 0;
    double roundTripMs = -1;       // -1 until a report echoes one of ours
    uint32_t localSsrc = 0, remoteSsrc = 0;
};

class CRtcpSession {
public:
    // clockRate: the RTP clock (8000 for our audio, 90000 for video);
    // bandwidth: the session's, in bits per second (RTCP gets 5 % of it).
    CRtcpSession(uint32_t clockRate, double bandwidth);

    void SetCname(const std::string& cname) { m_cname = cname; }
    // Our stream's SSRC, for reports before (or without) anything sent.
    void SetLocalSsrc(uint32_t ssrc) { m_ssrc = ssrc; }
    // The RTP clock of the call's codec (Opus runs at 48000).
    void SetClockRate(uint32_t clockRate) { m_clockRate = clockRate; }
    // Figures start afresh; the first report comes after the initial interval.
    void Start(uint64_t nowMs);
    void Stop() { m_running = false; }
    bool Running() const { return m_running; }

    // One RTP packet of ours, as sent.
    void OnSent(uint32_t ssrc, uint32_t rtpTimestamp, size_t payloadBytes, uint64_t nowMs);
    // One RTP packet of the peer's.
    void OnReceived(uint32_t ssrc, uint16_t sequence, uint32_t rtpTimestamp, size_t payloadBytes, uint64_t nowMs);
    // The peer's RTCP.
    void OnRtcp(const kivrtcp::Compound& compound, uint64_t nowMs);

    // Whether a report is due now; a report made is then scheduled from here (A.7 OnExpire).
    bool Due(uint64_t nowMs);
    // SR (when we sent since the report before last) or RR, with SDES CNAME,
    // and the VoIP metrics block when given.
    std::vector<uint8_t> Report(uint64_t nowMs, const kivrtcp::VoipMetrics* metrics = nullptr);
    // The last report of a stream that ends (RFC 3550 6.6); empty when we
    // never sent RTP or a report.
    std::vector<uint8_t> Bye(uint64_t nowMs);
    // Feedback about the peer's stream: a picture was lost (RFC 4585 6.3.1).
    std::vector<uint8_t> PictureLoss() const;

    // The peer asked for a new key frame (PLI or FIR about our stream) since the last call.
    bool TakeKeyframeRequest();
    // The peer's VoIP metrics about our stream, when it sent them.
    const std::optional<kivrtcp::VoipMetrics>& PeerMetrics() const { return m_peerMetrics; }
    CRtcpFigures Figures() const;
    uint32_t LocalSsrc() const { return m_ssrc; }

    // RFC 3550 A.7's rtcp_interval, in seconds, with a random factor in [0, 1).
    static double Interval(int members, int senders, double rtcpBandwidth, bool weSent, double averageSize, bool initial,
                           double random);

private:
    struct Source {
        uint32_t ssrc = 0;
        bool seen = false;   // a packet of it arrived
        bool valid = false;  // out of probation (A.1)
        uint16_t maxSequence = 0;
        uint32_t cycles = 0, baseSequence = 0, badSequence = 0, probation = 0;
        uint32_t received = 0, expectedPrior = 0, receivedPrior = 0;
        uint64_t octets = 0;
        uint32_t transit = 0;
        bool transitKnown = false;
        double jitter = 0;
        uint8_t lastFraction = 0;
    };
    void InitSequence(uint16_t sequence);
    bool UpdateSequence(uint16_t sequence);
    uint64_t Ntp(uint64_t nowMs) const;
    void Schedule(uint64_t nowMs, bool initial);
    std::optional<kivrtcp::ReportBlock> Block(uint64_t nowMs);

    uint32_t m_clockRate;
    double m_rtcpBandwidth;  // octets per second
    std::string m_cname;
    bool m_running = false;
    uint64_t m_ntpBaseMs = 0;  // wall time at the clock's zero, in ms since 1900

    // Ours.
    uint32_t m_ssrc = 0;
    uint64_t m_sentPackets = 0, m_sentOctets = 0;
    uint32_t m_lastTimestamp = 0;
    uint64_t m_lastSentMs = 0;
    bool m_sentThisInterval = false, m_sentLastInterval = false;

    // The peer's stream.
    Source m_source;
    uint32_t m_lastSenderReport = 0;  // LSR
    uint64_t m_senderReportAt = 0;    // when it came, ms
    bool m_peerSending = false;

    // What the peer said about ours.
    bool m_peerReported = false;
    kivrtcp::ReportBlock m_peerBlock;
    uint64_t m_sentAtPeerReport = 0;
    double m_roundTripMs = -1;
    std::optional<kivrtcp::VoipMetrics> m_peerMetrics;
    bool m_keyframeRequested = false;

    // Schedule (A.7).
    uint64_t m_previousMs = 0, m_nextMs = 0;
    bool m_initial = true;
    double m_averageSize = 128;  // octets with UDP and IP headers
};
