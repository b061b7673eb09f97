// The recording line's relay: packets in the recording stream's codec pass
// unchanged, others are transcoded under the stream's own RTP numbers and
// keep their sound; each direction feeds its own stream.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/CAudioCodecLib.h"
#include "media/CKivRtpPacket.h"
#include "media/CPacketRTP.h"
#include "media/CRecordingRelay.h"
#include "media/ToneShare.h"

namespace {
// One second of a tone as RTP packets of the codec, numbered as a peer would (sequence near the wrap).
std::vector<std::vector<unsigned char>> TonePackets(int codec, int payloadType, double hz) {
    CAudioCodecLib codecs;
    CPacketRTP rtp;
    for (int i = 0; i < 65530; ++i) rtp.Skip(0);  // start near the wrap
    int frameBytes = codecs.GetFramePCMBytes(codec);
    std::vector<std::vector<unsigned char>> packets;
    std::vector<short> pcm(static_cast<size_t>(frameBytes / 2));
    for (int n = 0, at = 0; at < 8000; ++n) {
        for (short& s : pcm) s = static_cast<short>(8000 * std::sin(2 * M_PI * hz * at++ / 8000.0));
        unsigned char encoded[640];
        int length = 0;
        EXPECT_TRUE(codecs.Encode(codec, pcm.data(), frameBytes, encoded, &length));
        packets.emplace_back();
        rtp.Build(payloadType, encoded, length, kivaudio::SamplesOf(codec, length), packets.back());
    }
    return packets;
}

std::vector<short> DecodeAll(int codec, const std::vector<std::vector<unsigned char>>& packets) {
    CAudioCodecLib codecs;
    std::vector<short> pcm;
    for (const auto& p : packets) {
        CKivRtpPacket packet;
        if (!packet.Parse(p.data(), static_cast<int>(p.size()))) continue;
        short out[4096];
        int bytes = 0;
        if (codecs.Decode(codec, packet.Payload(), packet.PayloadLength(), out, &bytes)) pcm.insert(pcm.end(), out, out + bytes / 2);
    }
    return pcm;
}
}  // namespace

TEST(RecordingRelay, SameCodecPassesUnchangedOnTheDirectionsStream) {
    CRecordingRelay relay;
    relay.Configure(0, {{kivaudio::kPcmu, 0}});
    relay.Configure(1, {{kivaudio::kPcma, 8}});
    auto packets = TonePackets(kivaudio::kPcmu, 0, 600);
    std::vector<std::vector<unsigned char>> out;
    relay.Forward(1, kivaudio::kPcmu, packets[0].data(), static_cast<int>(packets[0].size()), out);
    EXPECT_TRUE(out.empty()) << "inactive";
    relay.SetActive(true);
    relay.Forward(1, kivaudio::kPcmu, packets[0].data(), static_cast<int>(packets[0].size()), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], packets[0]) << "sent audio goes to stream 0 as it came";
    out.clear();
    relay.Forward(2, kivaudio::kPcmu, packets[0].data(), static_cast<int>(packets[0].size()), out);
    const unsigned char garbage[] = {0x80, 0x00};
    relay.Forward(0, kivaudio::kPcmu, garbage, sizeof garbage, out);  // stream 1 is PCMA: it would have to decode
    EXPECT_TRUE(out.empty()) << "no such direction; a datagram that is not RTP";
    CRecordingRelay unconfigured;
    unconfigured.SetActive(true);
    unconfigured.Forward(0, kivaudio::kPcmu, packets[0].data(), static_cast<int>(packets[0].size()), out);
    EXPECT_TRUE(out.empty()) << "a stream without a codec sends nothing";
}

// The recorded call on GSM, G.729 or PCMA, the recording server on PCMU.
TEST(RecordingRelay, OtherCodecsAreTranscodedUnderTheStreamsOwnNumbers) {
    struct Case {
        int codec, payloadType;
    } cases[] = {{kivaudio::kGsm, 3}, {kivaudio::kG729, 18}, {kivaudio::kPcma, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        CRecordingRelay relay;
        relay.Configure(1, {{kivaudio::kPcmu, 0}, {kivaudio::kPcma, 8}});
        relay.SetActive(true);
        std::vector<std::vector<unsigned char>> out;
        auto packets = TonePackets(c.codec, c.payloadType, 700);
        for (const auto& p : packets) relay.Forward(0, c.codec, p.data(), static_cast<int>(p.size()), out);
        ASSERT_GT(out.size(), 20u);
        CKivRtpPacket first, inbound;
        ASSERT_TRUE(first.Parse(out[0].data(), static_cast<int>(out[0].size())));
        ASSERT_TRUE(inbound.Parse(packets[0].data(), static_cast<int>(packets[0].size())));
        EXPECT_NE(first.Ssrc(), inbound.Ssrc()) << "a stream of its own";
        for (size_t i = 0; i < out.size(); ++i) {
            CKivRtpPacket p;
            ASSERT_TRUE(p.Parse(out[i].data(), static_cast<int>(out[i].size())));
            EXPECT_EQ(p.PayloadType(), 0);
            EXPECT_EQ(p.Sequence(), static_cast<uint16_t>(first.Sequence() + i));
            EXPECT_EQ(p.Timestamp(), first.Timestamp() + static_cast<uint32_t>(i) * kivaudio::SamplesOf(kivaudio::kPcmu, p.PayloadLength()));
        }
        std::vector<short> heard = DecodeAll(kivaudio::kPcmu, out);
        EXPECT_GT(ToneShare(heard, 700, 800), 0.7) << "the tone survives";
    }
}
