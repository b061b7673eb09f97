/*
 * Reads an RTCP datagram into a Compound and builds RTCP packets at the end of a byte vector, all
 * in network byte order. Parse walks the packets by their length fields, checks each one's bounds
 * and hands report blocks, SDES chunks and XR blocks to the Read helpers, which rely on those
 * checks. Each Append function reserves a header with Begin, writes its body and calls Finish,
 * which pads and fills in the length. No state is kept between calls, so several Append calls on
 * one vector make up a compound packet.
 */
#include "media/KivRtcpPacket.h"

namespace kivrtcp {
namespace {
uint32_t Read32(const uint8_t* p) {
    // A uint8_t promotes to signed int, so without the cast a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// A header whose length is filled in by Finish once the packet is complete.
size_t Begin(std::vector<uint8_t>& out, int count, int type) {
    // The result is an offset rather than a pointer, because later push_back calls may reallocate
    // the vector.
    size_t at = out.size();
    out.push_back(static_cast<uint8_t>(0x80 | (count & 0x1F)));
    out.push_back(static_cast<uint8_t>(type));
    Put16(out, 0);
    return at;
}
void Finish(std::vector<uint8_t>& out, size_t at) {
    while ((out.size() - at) % 4) out.push_back(0);
    // The length field counts 32-bit words minus one: a receiver report with one block is 32
    // bytes, so 7 is stored, and Parse gets back 4 * (7 + 1) = 32.
    uint16_t words = static_cast<uint16_t>((out.size() - at) / 4 - 1);
    out[at + 2] = static_cast<uint8_t>(words >> 8);
    out[at + 3] = static_cast<uint8_t>(words);
}

void PutBlock(std::vector<uint8_t>& out, const ReportBlock& b) {
    Put32(out, b.ssrc);
    // The mask keeps the sign bits of a negative count out of the fraction byte that shares this
    // word: -2 goes out as 0xFFFFFE.
    uint32_t lost = static_cast<uint32_t>(b.cumulativeLost) & 0xFFFFFF;
    Put32(out, static_cast<uint32_t>(b.fractionLost) << 24 | lost);
    Put32(out, b.highestSequence);
    Put32(out, b.jitter);
    Put32(out, b.lastSenderReport);
    Put32(out, b.delaySinceLast);
}

// Needs 24 readable bytes at p; Parse checks the packet length against its block count before
// calling.
ReportBlock ReadBlock(const uint8_t* p) {
    ReportBlock b;
    b.ssrc = Read32(p);
    b.fractionLost = p[4];
    uint32_t lost = Read32(p + 4) & 0xFFFFFF;
    // Bit 23 is the sign of the 24-bit count, so it is extended by hand: 0xFFFFFE becomes
    // 0xFFFFFFFE, which is -2.
    b.cumulativeLost = lost & 0x800000 ? static_cast<int32_t>(lost | 0xFF000000u) : static_cast<int32_t>(lost);
    b.highestSequence = Read32(p + 8);
    b.jitter = Read32(p + 12);
    b.lastSenderReport = Read32(p + 16);
    b.delaySinceLast = Read32(p + 20);
    return b;
}

void ReadSdes(const uint8_t* p, size_t length, int chunks, Compound& out) {
    size_t at = 0;
    for (int c = 0; c < chunks && at + 4 <= length; ++c) {
        at += 4;  // the chunk's SSRC
        while (at < length && p[at] != 0) {
            if (at + 2 > length) return;
            uint8_t type = p[at], size = p[at + 1];
            if (at + 2 + size > length) return;
            // Type 1 is CNAME. The first one that is not empty is kept, even over those of later
            // chunks or SDES packets in the datagram.
            if (type == 1 && out.cname.empty()) out.cname.assign(reinterpret_cast<const char*>(p + at + 2), size);
            at += 2u + size;
        }
        // With the null at offset 9 the next chunk starts at 12; with it at 8, a whole word of
        // nulls is skipped and the result is again 12.
        at = (at + 4) & ~static_cast<size_t>(3);  // the null item, then to the next word
    }
}

void ReadExtended(const uint8_t* p, size_t length, Compound& out) {
    for (size_t at = 4; at + 4 <= length;) {  // after the sender's SSRC
        uint8_t type = p[at];
        // The block's length field counts the words after its own 4-byte header, so a VoIP metrics
        // block carries 8 and gives 36 bytes. Blocks of other types are stepped over by the same
        // size.
        size_t size = 4u + 4u * Read16(p + at + 2);
        if (at + size > length) return;
        if (type == 7 && size == 36) {
            const uint8_t* b = p + at + 4;
            VoipMetrics& v = out.voip;
            v.ssrc = Read32(b);
            v.lossRate = b[4];
            v.discardRate = b[5];
            v.burstDensity = b[6];
            v.gapDensity = b[7];
            v.burstDuration = Read16(b + 8);
            v.gapDuration = Read16(b + 10);
            v.roundTripDelay = Read16(b + 12);
            v.endSystemDelay = Read16(b + 14);
            // Levels are signed bytes: 0xC4 is read as -60.
            v.signalLevel = static_cast<int8_t>(b[16]);
            v.noiseLevel = static_cast<int8_t>(b[17]);
            v.echoReturnLoss = b[18];
            v.gmin = b[19];
            v.rFactor = b[20];
            v.externalRFactor = b[21];
            v.mosLq = b[22];
            v.mosCq = b[23];
            v.rxConfig = b[24];
            // b[25] is a reserved byte, which is why the 16-bit fields resume at 26.
            v.jitterBufferNominal = Read16(b + 26);
            v.jitterBufferMaximum = Read16(b + 28);
            v.jitterBufferAbsoluteMaximum = Read16(b + 30);
            out.hasVoipMetrics = true;
        }
        at += size;
    }
}
}  // namespace

// The size test comes first so that data[1] is read only when it exists.
bool LooksLikeRtcp(const uint8_t* data, size_t size) { return size >= 8 && data[1] >= 192 && data[1] <= 223; }

// Everything is collected in a local result and moved to out at the very end, so a rejected
// datagram leaves the caller's Compound as it was. Blocks, BYEs and feedback from several packets
// accumulate, while the sender's SSRC is that of the last SR or RR.
bool Parse(const uint8_t* data, size_t size, Compound& out) {
    Compound result;
    if (!data || size < 4) return false;
    for (size_t at = 0; at < size;) {
        // Four bytes must remain before the length field can be read, and the top two bits must
        // hold RTP version 2.
        if (size - at < 4 || (data[at] >> 6) != 2) return false;
        const uint8_t* p = data + at;
        // This is at least 4 even for a zero length field, so the loop moves forward on each pass.
        size_t length = 4u * (Read16(p + 2) + 1u);
        if (length > size - at) return false;
        bool padding = p[0] & 0x20;
        if (padding) {
            // Only the last packet may be padded, and by no more than it holds (RFC 3550 A.2).
            if (at + length != size || p[length - 1] == 0 || p[length - 1] > length - 4) return false;
            // Taking the padding off here keeps the checks and readers below from treating it as
            // content.
            length -= p[length - 1];
        }
        int count = p[0] & 0x1F, type = p[1];
        if (at == 0 && (type < kSenderReport || type > kExtendedReport)) return false;
        switch (type) {
        case kSenderReport:
            // 28 is the header, the SSRC and 20 bytes of sender info; with two blocks the packet
            // needs 76 bytes. Extra bytes after the blocks are accepted and ignored.
            if (length < 28u + 24u * count) return false;
            result.hasSenderInfo = true;
            result.senderSsrc = Read32(p + 4);
            result.senderInfo.ntp = static_cast<uint64_t>(Read32(p + 8)) << 32 | Read32(p + 12);
            result.senderInfo.rtpTimestamp = Read32(p + 16);
            result.senderInfo.packets = Read32(p + 20);
            result.senderInfo.octets = Read32(p + 24);
            for (int i = 0; i < count; ++i) result.blocks.push_back(ReadBlock(p + 28 + 24 * i));
            break;
        case kReceiverReport:
            if (length < 8u + 24u * count) return false;
            result.senderSsrc = Read32(p + 4);
            for (int i = 0; i < count; ++i) result.blocks.push_back(ReadBlock(p + 8 + 24 * i));
            break;
        case kSourceDescription:
            ReadSdes(p + 4, length - 4, count, result);
            break;
        case kBye:
            // The length test bounds the list when the count claims more sources than the packet
            // holds; a reason text after them is not read.
            for (int i = 0; i < count && 8u + 4u * i <= length; ++i) result.byes.push_back(Read32(p + 4 + 4 * i));
            break;
        case kPayloadFeedback:
            // In feedback packets the 5-bit count field is the message format: 1 is PLI, with the
            // media SSRC at byte 8, and 4 is FIR, whose 8-byte entries start at byte 12.
            if (count == 1 && length >= 12) result.pictureLoss.push_back(Read32(p + 8));
            if (count == 4)
                for (size_t f = 12; f + 8 <= length; f += 8) result.fullIntra.push_back(Read32(p + f));
            break;
        case kExtendedReport:
            if (length >= 8) ReadExtended(p + 4, length - 4, result);
            break;
        default:
            break;  // APP, transport feedback, types of later extensions: not ours to read
        }
        // The length is read again from the header because the local one may have been shortened
        // by padding.
        at += 4u * (Read16(p + 2) + 1u);
    }
    out = std::move(result);
    return true;
}

void AppendSenderReport(uint32_t ssrc, const SenderInfo& info, const std::vector<ReportBlock>& blocks,
                        std::vector<uint8_t>& out) {
    // The header's count has five bits, and Begin would mask 32 down to 0, so blocks past the 31st
    // are left out.
    size_t count = blocks.size() > 31 ? 31 : blocks.size();
    size_t at = Begin(out, static_cast<int>(count), kSenderReport);
    Put32(out, ssrc);
    Put32(out, static_cast<uint32_t>(info.ntp >> 32));
    Put32(out, static_cast<uint32_t>(info.ntp));
    Put32(out, info.rtpTimestamp);
    Put32(out, info.packets);
    Put32(out, info.octets);
    for (size_t i = 0; i < count; ++i) PutBlock(out, blocks[i]);
    Finish(out, at);
}

void AppendReceiverReport(uint32_t ssrc, const std::vector<ReportBlock>& blocks, std::vector<uint8_t>& out) {
    size_t count = blocks.size() > 31 ? 31 : blocks.size();
    size_t at = Begin(out, static_cast<int>(count), kReceiverReport);
    Put32(out, ssrc);
    for (size_t i = 0; i < count; ++i) PutBlock(out, blocks[i]);
    Finish(out, at);
}

void AppendCname(uint32_t ssrc, const std::string& cname, std::vector<uint8_t>& out) {
    size_t at = Begin(out, 1, kSourceDescription);
    Put32(out, ssrc);
    // An SDES item's length is a single byte, so a longer name is cut to its first 255 bytes.
    size_t size = cname.size() > 255 ? 255 : cname.size();
    out.push_back(1);
    out.push_back(static_cast<uint8_t>(size));
    out.insert(out.end(), cname.begin(), cname.begin() + static_cast<long>(size));
    out.push_back(0);  // the end of the chunk's items; Finish pads to the word
    Finish(out, at);
}

void AppendBye(uint32_t ssrc, std::vector<uint8_t>& out) {
    size_t at = Begin(out, 1, kBye);
    Put32(out, ssrc);
    Finish(out, at);
}

void AppendPictureLoss(uint32_t sender, uint32_t media, std::vector<uint8_t>& out) {
    size_t at = Begin(out, 1, kPayloadFeedback);
    Put32(out, sender);
    Put32(out, media);
    Finish(out, at);
}

void AppendFullIntra(uint32_t sender, uint32_t media, uint8_t sequence, std::vector<uint8_t>& out) {
    size_t at = Begin(out, 4, kPayloadFeedback);
    Put32(out, sender);
    Put32(out, 0);  // RFC 5104 4.3.1.2: the media source field is not used
    Put32(out, media);
    // The command sequence number takes the top byte; the other three are reserved and zero.
    Put32(out, static_cast<uint32_t>(sequence) << 24);
    Finish(out, at);
}

void AppendVoipMetrics(uint32_t sender, const VoipMetrics& v, std::vector<uint8_t>& out) {
    size_t at = Begin(out, 0, kExtendedReport);
    Put32(out, sender);
    out.push_back(7);
    out.push_back(0);
    // Eight words follow the block header. The fields below must add up to exactly 32 bytes, since
    // ReadExtended accepts only a 36-byte block.
    Put16(out, 8);
    Put32(out, v.ssrc);
    for (uint8_t b : {v.lossRate, v.discardRate, v.burstDensity, v.gapDensity}) out.push_back(b);
    Put16(out, v.burstDuration);
    Put16(out, v.gapDuration);
    Put16(out, v.roundTripDelay);
    Put16(out, v.endSystemDelay);
    out.push_back(static_cast<uint8_t>(v.signalLevel));
    out.push_back(static_cast<uint8_t>(v.noiseLevel));
    for (uint8_t b : {v.echoReturnLoss, v.gmin, v.rFactor, v.externalRFactor, v.mosLq, v.mosCq, v.rxConfig}) out.push_back(b);
    // The reserved byte that ReadExtended skips at b[25].
    out.push_back(0);
    Put16(out, v.jitterBufferNominal);
    Put16(out, v.jitterBufferMaximum);
    Put16(out, v.jitterBufferAbsoluteMaximum);
    Finish(out, at);
}
}  // namespace kivrtcp
