// The recording line's relay: packets in the recording stream's codec pass
// unchanged, others are transcoded under the stream's own RTP numbers and
// keep their sound; each direction feeds its own stream.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "RtpSink.h"
#include "media/CAudioCodecLib.h"
#include "media/CLine.h"
#include "media/CKivRtpPacket.h"
#include "media/CPacketRTP.h"
#include "media/CRecordingRelay.h"
#include "media/ToneShare.h"
#include "support/NetTestSupport.h"

namespace {
// One second of a tone as RTP packets of the codec, numbered as a peer would (sequence near the wrap).
std::vector<std::vector<unsigned char>> TonePackets(int codec, int payloadType, double hz) {
    // The codec and RTP objects live for the whole tone, so codec state and packet numbers carry
    // on from one packet to the next.
    CAudioCodecLib codecs;
    CPacketRTP rtp;
    for (int i = 0; i < 65530; ++i) rtp.Skip(0);  // start near the wrap
    int frameBytes = codecs.GetFramePCMBytes(codec);
    std::vector<std::vector<unsigned char>> packets;
    // GetFramePCMBytes counts bytes and a sample is two of them, hence the halving.
    std::vector<short> pcm(static_cast<size_t>(frameBytes / 2));
    // The running index at is not reset between frames, so the sine keeps its phase and has no
    // clicks at frame edges. The end is tested only between whole frames: with 240-sample frames
    // the 34th would still be made, giving 8160 samples.
    for (int n = 0, at = 0; at < 8000; ++n) {
        for (short& s : pcm) s = static_cast<short>(8000 * std::sin(2 * M_PI * hz * at++ / 8000.0));
        unsigned char encoded[640];
        int length = 0;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // cannot stand in a function that returns one.
        EXPECT_TRUE(codecs.Encode(codec, pcm.data(), frameBytes, encoded, &length));
        packets.emplace_back();
        rtp.Build(payloadType, encoded, length, kivaudio::SamplesOf(codec, length), packets.back());
    }
    return packets;
}

// One codec object decodes the whole list in order, since a codec such as G.729 or GSM predicts
// from earlier frames. Packets that do not parse or decode are left out without a failure, so
// callers check the packet count or the tone themselves.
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
    // The two streams get different codecs on purpose: direction 1 feeds stream 0 and direction 0
    // feeds stream 1, so a PCMU packet passes unchanged only if it is sent to the right one.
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
    // Forward appends to the vector, as the transcoding test below relies on, so the earlier
    // packet has to go before emptiness can be checked again.
    out.clear();
    relay.Forward(2, kivaudio::kPcmu, packets[0].data(), static_cast<int>(packets[0].size()), out);
    // The first byte carries RTP version 2, so it is the length that rules this out: two bytes
    // against a fixed header of twelve.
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
        // Only stream 1 is configured, because the packets below come with direction 0. Its list
        // holds two codecs and the checks expect payload type 0, the first entry, even for the
        // PCMA case whose codec is second in the list.
        relay.Configure(1, {{kivaudio::kPcmu, 0}, {kivaudio::kPcma, 8}});
        relay.SetActive(true);
        std::vector<std::vector<unsigned char>> out;
        auto packets = TonePackets(c.codec, c.payloadType, 700);
        for (const auto& p : packets) relay.Forward(0, c.codec, p.data(), static_cast<int>(p.size()), out);
        // This has to be an ASSERT: out[0] is read right after it.
        ASSERT_GT(out.size(), 20u);
        CKivRtpPacket first, inbound;
        ASSERT_TRUE(first.Parse(out[0].data(), static_cast<int>(out[0].size())));
        ASSERT_TRUE(inbound.Parse(packets[0].data(), static_cast<int>(packets[0].size())));
        EXPECT_NE(first.Ssrc(), inbound.Ssrc()) << "a stream of its own";
        for (size_t i = 0; i < out.size(); ++i) {
            CKivRtpPacket p;
            ASSERT_TRUE(p.Parse(out[i].data(), static_cast<int>(out[i].size())));
            EXPECT_EQ(p.PayloadType(), 0);
            // The cast makes the expected number wrap as the 16-bit field does: after a first
            // sequence of 65535, packet 1 must carry 0.
            EXPECT_EQ(p.Sequence(), static_cast<uint16_t>(first.Sequence() + i));
            // The timestamp must advance by the samples sent so far, taking equal packet sizes.
            // PCMU has one byte per sample, so with 160-byte payloads packet 3 is 480 past the
            // first.
            EXPECT_EQ(p.Timestamp(), first.Timestamp() + static_cast<uint32_t>(i) * kivaudio::SamplesOf(kivaudio::kPcmu, p.PayloadLength()));
        }
        std::vector<short> heard = DecodeAll(kivaudio::kPcmu, out);
        // The first 800 samples, 100 ms at 8 kHz, are skipped as codec start-up. The bound is well
        // below 1 because a lossy codec spreads some of the tone's power to other frequencies.
        EXPECT_GT(ToneShare(heard, 700, 800), 0.7) << "the tone survives";
    }
}

namespace {
// The SIP core's part: each relayed datagram of the user's line goes to its recording line.
struct RelayToRecorder : CLineEvents {
    // Not owned. It must be set before the user's line relays anything, as OnLineRecordPacket uses
    // it without a null check.
    CLine* recorder = nullptr;
    void OnLineDigit(int, const char*) override {}
    void OnLineWaveDone(int) override {}
    void OnLineRecorded(int, const unsigned char*, int, int) override {}
    void OnLineDetectedAMD(int, int) override {}
    void OnLineRecordPacket(int, int direction, int codec, const unsigned char* data, int length) override {
        recorder->ForwardToRecorder(direction, codec, data, length);
    }
};

// Collects datagrams until the socket stays quiet: up to 300 ms for the first, then a gap of 100
// ms ends the list. What is returned is gone from the socket, so a second call shows only later
// traffic.
std::vector<std::vector<unsigned char>> Drain(RtpSink& sink) {
    std::vector<std::vector<unsigned char>> packets;
    for (auto p = sink.Next(300); !p.empty(); p = sink.Next(100)) packets.push_back(std::move(p));
    return packets;
}
}  // namespace

// A call on G.729 recorded to a server that takes PCMU: what the user's line
// sends reaches stream 0 transcoded, what it receives (PCMU here) reaches
// stream 1 as it came; the recording line itself sends nothing else.
TEST(RecordingLine, CarriesBothSidesOfTheCallToTheirStreams) {
    OwnerThread owner;
    RtpSink peer, sentStream, receivedStream;
    RelayToRecorder relay;
    // The relay is declared before the lines, so it outlives them when the test ends and their
    // event pointer stays valid.
    CLine user(1, &relay), recorder(2);
    relay.recorder = &recorder;
    owner.Invoke([&] {
        // An ASSERT inside this lambda leaves only the lambda; the test body continues after
        // Invoke.
        ASSERT_EQ(recorder.OpenLineSocket("127.0.0.1", "127.0.0.1", -1), 0);
        recorder.SetRecorder(true);
        CLineAudioStart stream0{{{kivaudio::kPcmu, 0}}, "127.0.0.1", sentStream.port, true, false, "", ""};
        // Stream 1 differs from stream 0 only in its port and stream number; stream 0 keeps the
        // default number.
        CLineAudioStart stream1 = stream0;
        stream1.remotePort = receivedStream.port;
        stream1.recorderStream = 1;
        recorder.StartLineAudio(stream0);
        recorder.StartLineAudio(stream1);
        ASSERT_EQ(user.OpenLineSocket("127.0.0.1", "127.0.0.1", -1), 0);
        user.StartLineAudio({{{kivaudio::kG729, 18}}, "127.0.0.1", peer.port, true, true, "", ""});
        user.SetRelay(true);
        // 100 ticks of 80 samples are 8000 samples, one second at 8 kHz. The tone's phase runs on
        // over tick * 80 + i.
        for (int tick = 0; tick < 100; ++tick) {
            CAudioFrame mic{};
            for (int i = 0; i < 80; ++i)
                mic[static_cast<size_t>(i)] = static_cast<short>(8000 * std::sin(2 * M_PI * 600 * (tick * 80 + i) / 8000.0));
            user.OutgoingFrame(mic);
            recorder.OutgoingFrame(mic);  // a recording line has no microphone path
        }
        // The peer's tone is 900 Hz against the microphone's 600 Hz, which lets the checks below
        // tell whether the two sides were swapped or mixed.
        for (const auto& p : TonePackets(kivaudio::kPcmu, 0, 900)) user.ReceiveDatagram(p.data(), static_cast<int>(p.size()));
    });
    auto sent = Drain(sentStream), received = Drain(receivedStream);
    EXPECT_GT(Drain(peer).size(), 40u) << "the call itself goes on";
    ASSERT_GT(sent.size(), 40u);
    ASSERT_GT(received.size(), 40u);
    // The mask drops the RTP marker bit, the top bit of the second byte, and leaves the 7-bit
    // payload type, 0 for PCMU.
    for (const auto& p : sent) EXPECT_EQ(p[1] & 0x7F, 0) << "transcoded to the server's codec";
    EXPECT_GT(ToneShare(DecodeAll(kivaudio::kPcmu, sent), 600, 800), 0.7) << "our side on stream 0";
    EXPECT_GT(ToneShare(DecodeAll(kivaudio::kPcmu, received), 900, 800), 0.7) << "the peer's side on stream 1";
    owner.Invoke([&] {
        user.ResetLineAudio(false, false);
        recorder.ResetLineAudio(false, false);
        // Handed straight to the recording line, past the user's line, so it is the recorder's own
        // reset that is tested. Direction 0 goes to stream 1, hence the look at receivedStream,
        // which was drained before and can hold only new packets.
        for (const auto& p : TonePackets(kivaudio::kPcmu, 0, 900)) recorder.ForwardToRecorder(0, kivaudio::kPcmu, p.data(), static_cast<int>(p.size()));
    });
    EXPECT_TRUE(Drain(receivedStream).empty()) << "a reset recording line forwards nothing";
    owner.Invoke([&] {
        user.CloseLineMedia();
        recorder.CloseLineMedia();
    });
}
