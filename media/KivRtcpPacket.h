#pragma once
// RTCP packets (RFC 3550 6): sender and receiver reports, SDES CNAME, BYE,
// the payload-specific feedback a video stream needs (PLI, RFC 4585 6.3.1;
// FIR, RFC 5104 4.3.1) and the VoIP metrics report block of RTCP XR (RFC
// 3611 4.7). Compound packets are read whole or not at all (RFC 3550 A.2,
// with the reduced-size packets of RFC 5506 allowed): a length that does not
// add up rejects the datagram.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivrtcp {
constexpr int kSenderReport = 200, kReceiverReport = 201, kSourceDescription = 202, kBye = 203, kApp = 204,
              kTransportFeedback = 205, kPayloadFeedback = 206, kExtendedReport = 207;

struct ReportBlock {
    uint32_t ssrc = 0;          // the source it is about
    uint8_t fractionLost = 0;   // since the last report, /256
    int32_t cumulativeLost = 0; // 24-bit signed
    uint32_t highestSequence = 0;
    uint32_t jitter = 0;        // timestamp units
    uint32_t lastSenderReport = 0;  // middle 32 bits of its NTP time
    uint32_t delaySinceLast = 0;    // 1/65536 s
};

struct SenderInfo {
    uint64_t ntp = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packets = 0;
    uint32_t octets = 0;
};

// RFC 3611 4.7: 127 (or 0x7F) where a value is unavailable.
struct VoipMetrics {
    uint32_t ssrc = 0;
    uint8_t lossRate = 0, discardRate = 0, burstDensity = 0, gapDensity = 0;
    uint16_t burstDuration = 0, gapDuration = 0, roundTripDelay = 0, endSystemDelay = 0;
    int8_t signalLevel = 127, noiseLevel = 127;
    uint8_t echoReturnLoss = 127, gmin = 16, rFactor = 127, externalRFactor = 127, mosLq = 127, mosCq = 127, rxConfig = 0;
    uint16_t jitterBufferNominal = 0, jitterBufferMaximum = 0, jitterBufferAbsoluteMaximum = 0;
};

// What one compound packet says.
struct Compound {
    bool hasSenderInfo = false;
    uint32_t senderSsrc = 0;  // of the SR or RR
    SenderInfo senderInfo;
    std::vector<ReportBlock> blocks;
    std::string cname;
    std::vector<uint32_t> byes;
    std::vector<uint32_t> pictureLoss;  // media SSRCs a PLI names
    std::vector<uint32_t> fullIntra;    // SSRCs a FIR names
    bool hasVoipMetrics = false;
    VoipMetrics voip;
};

// RTCP on an RTP port (RFC 5761 4): payload types 64..95 with the marker
// bit, i.e. a second byte of 192..223.
bool LooksLikeRtcp(const uint8_t* data, size_t size);
// False (and nothing kept) for a datagram that is not a valid compound packet.
bool Parse(const uint8_t* data, size_t size, Compound& out);

// Builders; each appends one packet to `out`.
void AppendSenderReport(uint32_t ssrc, const SenderInfo& info, const std::vector<ReportBlock>& blocks,
                        std::vector<uint8_t>& out);
void AppendReceiverReport(uint32_t ssrc, const std::vector<ReportBlock>& blocks, std::vector<uint8_t>& out);
void AppendCname(uint32_t ssrc, const std::string& cname, std::vector<uint8_t>& out);
void AppendBye(uint32_t ssrc, std::vector<uint8_t>& out);
void AppendPictureLoss(uint32_t sender, uint32_t media, std::vector<uint8_t>& out);
void AppendFullIntra(uint32_t sender, uint32_t media, uint8_t sequence, std::vector<uint8_t>& out);
void AppendVoipMetrics(uint32_t sender, const VoipMetrics& metrics, std::vector<uint8_t>& out);

// The middle 32 bits of an NTP timestamp (LSR, RFC 3550 6.4.1).
inline uint32_t Middle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }
}  // namespace kivrtcp
