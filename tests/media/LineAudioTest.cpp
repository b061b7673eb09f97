// Lines streaming real RTP over loopback between two media roots, driven tick
// by tick on a framework thread, plain and with SRTP, for every codec.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "media/CKivCryptoMedia.h"
#include "media/CG711Codec.h"
#include "media/CKivMainRTP.h"
#include "media/ilbc/IlbcDecoder.h"
#include "media/ilbc/IlbcEncoder.h"
#include "RtpSink.h"
#include "support/NetTestSupport.h"
#include "ToneShare.h"

namespace {
// The phase comes from tick * 80 + i, so consecutive ticks join into one unbroken sine: tick 3
// covers samples 240 to 319, 10 ms at 8 kHz. Skipping or repeating a tick number would put a jump
// in the tone and spread its energy to other frequencies.
CAudioFrame ToneFrame(double hz, int tick, double amplitude = 6000) {
    CAudioFrame f{};
    for (int i = 0; i < 80; ++i)
        f[static_cast<size_t>(i)] = static_cast<short>(amplitude * std::sin(2 * M_PI * hz * (tick * 80 + i) / 8000.0));
    return f;
}

struct Endpoint {
    CKivLibRTP facade;
    CLine* line = nullptr;
    std::vector<short> heard;  // left channel of the speaker
};

// Runs a complete call between two media roots that share one owner thread, and hands back how
// much of what each side heard is the other side's tone. Both sockets are opened before either
// line starts, because each start needs the port the other side was given.
void RunCall(int codec, bool srtp, double& aHearsB, double& bHearsA) {
    OwnerThread owner;
    Endpoint a, b;
    owner.Invoke([&] {
        for (Endpoint* e : {&a, &b}) {
            ASSERT_TRUE(e->facade.Main().InitializeMedia());
            ASSERT_TRUE(e->facade.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
            e->line = e->facade.Main().Line(1);
            ASSERT_EQ(e->line->LocalAudioPort() % 2, 0) << "an even port";
        }
        // The key order is mirrored below: A passes keyA then keyB, B passes keyB then keyA. What
        // one side sends with is therefore what the other receives with; giving both the same
        // order would break the SRTP runs.
        CKivString keyA = srtp ? kivcrypto::NewKeyText() : CKivString();
        CKivString keyB = srtp ? kivcrypto::NewKeyText() : CKivString();
        CLineAudioStart toB{{{codec, kivaudio::PayloadType(codec)}}, "127.0.0.1", b.line->LocalAudioPort(), true, true,
                            keyA, keyB};
        CLineAudioStart toA{{{codec, kivaudio::PayloadType(codec)}}, "127.0.0.1", a.line->LocalAudioPort(), true, true,
                            keyB, keyA};
        a.line->StartLineAudio(toB);
        b.line->StartLineAudio(toA);
    });
    short stereo[160];
    for (int tick = 0; tick < 300; ++tick) {
        owner.Invoke([&] {
            a.facade.Main().DeviceTick(ToneFrame(1000, tick), stereo);
            // The first 150 ticks, 1.5 s, are left out so that start-up does not dilute the
            // measurement. The 150 ticks after them give 150 * 80 = 12000 samples. The stereo
            // buffer is interleaved, with the left channel at even indexes.
            if (tick >= 150)
                for (int i = 0; i < 80; ++i) a.heard.push_back(stereo[2 * i]);
            b.facade.Main().DeviceTick(ToneFrame(600, tick), stereo);
            if (tick >= 150)
                for (int i = 0; i < 80; ++i) b.heard.push_back(stereo[2 * i]);
        });
    }
    aHearsB = ToneShare(a.heard, 600);
    bHearsA = ToneShare(b.heard, 1000);
    owner.Invoke([&] {
        a.facade.Main().UnInitializeMedia();
        b.facade.Main().UnInitializeMedia();
    });
}
}  // namespace

// A sends 1 kHz and B sends 600 Hz, so a line that merely heard itself would fail the check. Both
// results start at 0, which also fails if RunCall stops before measuring. The trace names the
// codec and transport, since one loop covers ten calls.
TEST(LineAudio, TwoLinesExchangeTonesForEveryCodecPlainAndSrtp) {
    for (int codec : {kivaudio::kPcmu, kivaudio::kPcma, kivaudio::kGsm, kivaudio::kIlbc, kivaudio::kG729}) {
        for (bool srtp : {false, true}) {
            SCOPED_TRACE(std::to_string(codec) + (srtp ? " SRTP" : " RTP"));
            double aHearsB = 0, bHearsA = 0;
            RunCall(codec, srtp, aHearsB, bHearsA);
            EXPECT_GT(aHearsB, 0.8) << "the 600 Hz tone dominates what A hears";
            EXPECT_GT(bHearsA, 0.8) << "the 1 kHz tone dominates what B hears";
        }
    }
}


TEST(LineAudio, PacketsHeadersAndTheRestartAfterUnhold) {
    OwnerThread owner;
    CKivLibRTP facade;
    RtpSink sink;
    CLine* line = nullptr;
    short stereo[160];
    owner.Invoke([&] {
        facade.Main().InitializeMedia();
        ASSERT_TRUE(facade.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
        line = facade.Main().Line(1);
        line->StartLineAudio({{{kivaudio::kPcmu, 0}}, "127.0.0.1", sink.port, true, true, "", ""});
        // A tick is 10 ms and a packet 20 ms, so four ticks yield the two packets read below.
        for (int t = 0; t < 4; ++t) facade.Main().DeviceTick(ToneFrame(1000, t), stereo);
    });
    std::vector<unsigned char> first = sink.Next(), second = sink.Next();
    ASSERT_EQ(first.size(), 12u + 160u) << "20 ms of G.711 in 160 bytes";
    // Byte 1 of the RTP header holds the marker in its top bit and the payload type in the other
    // seven. Bytes 2 and 3 are the sequence number, 4 to 7 the timestamp and 8 to 11 the SSRC.
    EXPECT_EQ(first[1], 0x80) << "marker, payload type 0";
    EXPECT_EQ(second[1], 0x00);
    EXPECT_EQ(Timestamp(second) - Timestamp(first), 160u);
    // Compares the low sequence byte alone, and the sum is an int, so this holds as long as that
    // byte does not wrap from 255 to 0 between the two packets.
    EXPECT_EQ(second[3], first[3] + 1);
    owner.Invoke([&] {
        line->HoldLineMedia();
        // Two held ticks would fill a whole packet. Had it gone out, it would be waiting ahead of
        // the resumed one and sink.Next() would return it first.
        facade.Main().DeviceTick(ToneFrame(1000, 4), stereo);
        facade.Main().DeviceTick(ToneFrame(1000, 5), stereo);
        line->UnHoldLineMedia();
        for (int t = 6; t < 8; ++t) facade.Main().DeviceTick(ToneFrame(1000, t), stereo);
    });
    std::vector<unsigned char> resumed = sink.Next();
    ASSERT_EQ(resumed.size(), 172u) << "nothing was sent while held";
    EXPECT_EQ(resumed[1], 0x80) << "the first packet after unhold is marked";
    // The stream starts over instead of carrying on from the second packet: sequence 1, and a
    // timestamp of one 160-sample payload. The new SSRC checked below is what lets a receiver
    // accept numbers that jump back.
    EXPECT_EQ(resumed[2] << 8 | resumed[3], 1);
    EXPECT_EQ(Timestamp(resumed), 160u);
    EXPECT_NE(std::vector<unsigned char>(resumed.begin() + 8, resumed.begin() + 12),
              std::vector<unsigned char>(first.begin() + 8, first.begin() + 12))
        << "under a new SSRC";
    owner.Invoke([&] { facade.Main().UnInitializeMedia(); });
}

// A peer that sends 30 ms iLBC (two frames, 100 bytes, per packet) switches
// the line's decoder to 30 ms, and the line answers with 50-byte packets.
TEST(LineAudio, IlbcFollowsAPeerSendingThirtyMillisecondFrames) {
    OwnerThread owner;
    CKivLibRTP facade;
    RtpSink peer;
    CLine* line = nullptr;
    owner.Invoke([&] {
        facade.Main().InitializeMedia();
        ASSERT_TRUE(facade.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
        line = facade.Main().Line(1);
        line->StartLineAudio({{{kivaudio::kIlbc, 97}}, "127.0.0.1", peer.port, true, true, "", ""});
    });
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(line->LocalAudioPort()));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ilbc::Encoder encoder(true);
    std::vector<short> heard;
    std::vector<std::vector<unsigned char>> received;
    short stereo[160];
    uint16_t sequence = 0;
    for (int tick = 0; tick < 300; ++tick) {
        // Starting at tick 12 leaves the line time to send some packets in its initial 20 ms mode,
        // which the check on received.front() relies on.
        if (tick >= 12 && tick % 6 == 0) {  // from 120 ms on, every 60 ms: two 30 ms frames of a 600 Hz tone
            std::vector<unsigned char> packet = {0x80, 97, static_cast<unsigned char>(sequence >> 8),
                                                 static_cast<unsigned char>(sequence), 0, 0, 0, 0, 1, 2, 3, 4};
            // Two frames of 240 samples advance the clock by 480, the same as the six 80-sample
            // ticks between packets. Sequence 3 gives 1440, written high byte first as RTP
            // requires.
            uint32_t timestamp = static_cast<uint32_t>(sequence) * 480;
            for (int i = 0; i < 4; ++i) packet[static_cast<size_t>(4 + i)] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
            ++sequence;
            // The encoder keeps state between frames, so one instance serves the whole stream. The
            // sample index also runs on across packets: the second frame at tick 12 ends at 960 +
            // 240 + 239 = 1439, and tick 18 starts at 1440.
            for (int frame = 0; frame < 2; ++frame) {
                int16_t pcm[240];
                for (int i = 0; i < 240; ++i)
                    pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 600 * ((tick * 80) + frame * 240 + i) / 8000.0));
                uint8_t bytes[50];
                encoder.Encode(pcm, bytes);
                packet.insert(packet.end(), bytes, bytes + 50);
            }
            sendto(peer.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            usleep(2000);  // let the line's socket take it before the tick
        }
        owner.Invoke([&] {
            facade.Main().DeviceTick(ToneFrame(1000, tick), stereo);
            if (tick >= 150)
                for (int i = 0; i < 80; ++i) heard.push_back(stereo[2 * i]);
        });
        // Empties the sink after each tick; an empty vector ends the loop. This keeps packets from
        // piling up in the socket during 300 ticks.
        for (std::vector<unsigned char> p; !(p = peer.Next(0)).empty();) received.push_back(p);
    }
    owner.Invoke([&] { facade.Main().UnInitializeMedia(); });
    EXPECT_GT(ToneShare(heard, 600), 0.8) << "the peer's 30 ms frames were decoded";
    ASSERT_GT(received.size(), 40u);
    EXPECT_EQ(received.front().size(), 12u + 38u) << "20 ms frames before the peer's first packet";
    ilbc::Decoder decoder(true);
    std::vector<short> peerHeard;
    // The second half lies well past the switch, so its packets must all be in 30 ms mode. With
    // more than 40 packets the index starts at 20 or later, which keeps received[i - 1] valid.
    for (size_t i = received.size() / 2; i < received.size(); ++i) {
        ASSERT_EQ(received[i].size(), 12u + 50u) << "one 30 ms frame per packet after the switch";
        EXPECT_EQ(Timestamp(received[i]) - Timestamp(received[i - 1]), 240u);
        int16_t pcm[240];
        // The 12 skipped bytes are the fixed RTP header.
        decoder.Decode(received[i].data() + 12, pcm);
        peerHeard.insert(peerHeard.end(), pcm, pcm + 240);
    }
    EXPECT_GT(ToneShare(peerHeard, 1000, 480), 0.8) << "our 1 kHz tone in the line's 30 ms frames";
}

// Silent frames take up time but no sequence numbers. After two of them the next packet is 160 +
// 160 + 160 = 480 units later, yet its sequence number is just one higher. A receiver can thus
// tell a pause from lost packets, which would leave a gap in the sequence.
TEST(CPacketRTP, SilenceMovesTheTimestampAndMarksTheNextTalkSpurt) {
    CPacketRTP rtp;
    std::vector<unsigned char> first, second, after;
    unsigned char payload[160] = {};
    rtp.Build(0, payload, 160, 160, first);
    rtp.Build(0, payload, 160, 160, second);
    rtp.Silence(160);  // two frames judged silent by voice activity
    rtp.Silence(160);
    rtp.Build(0, payload, 160, 160, after);
    EXPECT_EQ((after[2] << 8 | after[3]) - (second[2] << 8 | second[3]), 1) << "contiguous (RFC 3551 4.1)";
    EXPECT_EQ(Timestamp(after) - Timestamp(second), 480u);
    EXPECT_EQ(first[1], 0x80) << "the stream's first packet is marked";
    EXPECT_EQ(second[1], 0x00);
    EXPECT_EQ(after[1], 0x80) << "so is the first of a talk spurt";
}

TEST(LineAudio, GainAndLineVolumeLaws) {
    struct Case {
        int volume;
        short in, out;
    };
    // Zero leaves the sample alone and the negative cases scale by (100 + volume) / 100, so -50
    // halves. Halves round away from zero: 1001 gives 501 and -1001 gives -501. Positive volumes
    // amplify, and the case at 100 checks that the result stops at 32767 instead of wrapping to a
    // negative sample.
    for (Case c : {Case{0, 1000, 1000}, Case{-100, 1000, 0}, Case{-50, 1001, 501}, Case{-50, -1001, -501},
                   Case{100, 1000, 32767}, Case{10, 1000, 1495}}) {
        short s = c.in;
        CKivMainRTP::ApplyGain(&s, 1, c.volume);
        EXPECT_EQ(s, c.out) << c.volume << " " << c.in;
    }
    // The line volume: monotonic from silence at 0 to unchanged at 100, 0.5 dB a step.
    short previous = 0;
    for (int volume = 0; volume <= 100; ++volume) {
        short out = CKivMainRTP::LineVolume(20000, volume);
        EXPECT_GE(out, previous) << volume;
        EXPECT_EQ(CKivMainRTP::LineVolume(-20000, volume), -out) << "no inversion";
        previous = out;
    }
    // Zero is a special case. Following the half-decibel steps down to it would give -50 dB, about
    // 63 for this input, and not silence.
    EXPECT_EQ(CKivMainRTP::LineVolume(20000, 0), 0);
    EXPECT_EQ(CKivMainRTP::LineVolume(20000, 100), 20000);
    // Twelve steps below 100 make 6 dB, and 20000 * 10^(-6/20) rounds to 10024. Forty steps make
    // 20 dB, a factor of exactly 0.1.
    EXPECT_EQ(CKivMainRTP::LineVolume(20000, 88), 10024) << "-6 dB";
    EXPECT_EQ(CKivMainRTP::LineVolume(20000, 60), 2000) << "-20 dB";
    CLine line(7);
    // An out-of-range volume is clamped to 0..100, while an unknown channel is refused with false.
    line.SetSpeakerVolume(150);
    EXPECT_EQ(line.SpeakerVolume(), 100);
    line.SetSpeakerVolume(-5);
    EXPECT_EQ(line.SpeakerVolume(), 0);
    EXPECT_FALSE(line.SetChannel(3));
    EXPECT_TRUE(line.SetChannel(0));
}

namespace {
// 20 ms of µ-law tone as an RTP datagram.
std::vector<unsigned char> TonePacket(double hz, int index) {
    CAudioCodecLib codecs;
    short pcm[160];
    for (int i = 0; i < 160; ++i) pcm[i] = static_cast<short>(6000 * std::sin(2 * M_PI * hz * (index * 160 + i) / 8000.0));
    unsigned char payload[160];
    int n = 0;
    // The input length is in bytes, so 160 samples are passed as 320; n receives the payload size.
    codecs.Encode(kivaudio::kPcmu, pcm, 320, payload, &n);
    CPacketRTP rtp;
    // The packetizer is new on each call, so the packets before this one are made up by skips.
    // Index 3 skips 3 * 160 = 480 samples, which is also where the sine above begins, so packets
    // from separate calls line up as one stream.
    for (int i = 0; i < index; ++i) rtp.Skip(160);
    std::vector<unsigned char> packet;
    rtp.Build(0, payload, n, 160, packet);
    for (size_t i = 8; i < 12; ++i) packet[i] = 0x5A;  // one stream: one SSRC
    return packet;
}

// Decodes what a line sent to a sink: µ-law payloads in order.
std::vector<short> Drain(RtpSink& sink) {
    std::vector<short> pcm;
    for (std::vector<unsigned char> p = sink.Next(); !p.empty(); p = sink.Next())
        for (size_t i = 12; i < p.size(); ++i) pcm.push_back(kivg711::UlawToLinear(p[i]));
    return pcm;
}

// Two lines in one media root, each sending to its own sink. Call Start once and then Run once:
// Start applies the test's settings after both lines are streaming, and Run ends by shutting the
// media down. Afterwards left and right hold the second half of the speaker output, while sent1
// and sent2 hold all that the sinks received.
struct Conference : ::testing::Test {
    void Start(const std::function<void(CKivMainRTP&)>& configure) {
        owner.Invoke([&] {
            root.Main().InitializeMedia();
            for (int n : {1, 2}) {
                ASSERT_TRUE(root.Main().OpenLineSocket(n, "127.0.0.1", "127.0.0.1", -1));
                root.Main().Line(n)->StartLineAudio(
                    {{{kivaudio::kPcmu, 0}}, "127.0.0.1", n == 1 ? sink1.port : sink2.port, true, true, "", ""});
            }
            configure(root.Main());
        });
    }
    // Line 1 receives 1 kHz, line 2 receives 600 Hz; the microphone is silent.
    void Run(int ticks) {
        short stereo[160];
        owner.Invoke([&] {
            for (int t = 0; t < ticks; ++t) {
                // A packet carries 20 ms, so one is due every second tick. It is handed straight
                // to the line, which spares the test any wait for a socket.
                if (t % 2 == 0) {
                    std::vector<unsigned char> a = TonePacket(1000, t / 2), b = TonePacket(600, t / 2);
                    root.Main().Line(1)->ReceiveDatagram(a.data(), static_cast<int>(a.size()));
                    root.Main().Line(2)->ReceiveDatagram(b.data(), static_cast<int>(b.size()));
                }
                root.Main().DeviceTick(CAudioFrame{}, stereo);
                if (t >= ticks / 2)
                    for (int i = 0; i < 80; ++i) {
                        left.push_back(stereo[2 * i]);
                        right.push_back(stereo[2 * i + 1]);
                    }
            }
        });
        // The sinks are read after the loop, so the whole run waits in their sockets until here:
        // about 100 packets each for 200 ticks.
        sent1 = Drain(sink1);
        sent2 = Drain(sink2);
        owner.Invoke([&] { root.Main().UnInitializeMedia(); });
    }

    OwnerThread owner;
    CKivLibRTP root;
    RtpSink sink1, sink2;
    std::vector<short> left, right, sent1, sent2;
};

// Mean square, so its square root is the RMS level. An empty recording gives 0 instead of dividing
// by zero.
double Energy(const std::vector<short>& pcm) {
    double e = 0;
    for (short v : pcm) e += static_cast<double>(v) * v;
    return pcm.empty() ? 0 : e / static_cast<double>(pcm.size());
}
}  // namespace

TEST_F(Conference, EachLineSendsTheOtherLinesAudioAndTheSpeakerHearsBoth) {
    Start([](CKivMainRTP&) {});
    Run(200);
    EXPECT_GT(ToneShare(sent1, 600), 0.8) << "line 1 carries line 2's audio";
    EXPECT_GT(ToneShare(sent2, 1000), 0.8) << "line 2 carries line 1's audio";
    // Two tones of equal amplitude split the energy, leaving each near a half, so the bound is
    // lower than where one tone stands alone.
    EXPECT_GT(ToneShare(left, 1000), 0.3);
    EXPECT_GT(ToneShare(left, 600), 0.3);
    EXPECT_EQ(left, right) << "both channels by default";
}

TEST_F(Conference, ListenOffKeepsALineOutOfTheOthersFeedsButOnTheSpeaker) {
    Start([](CKivMainRTP& m) { m.Line(1)->SetConference(true, false); });
    Run(200);
    // A bound of 1000 is an RMS of about 32, against a mean square near 18,000,000 for a tone of
    // amplitude 6000.
    EXPECT_LT(Energy(sent2), 1000) << "line 1's audio reaches no other line";
    EXPECT_GT(ToneShare(sent1, 600), 0.8);
    EXPECT_GT(ToneShare(left, 1000), 0.3) << "but the speaker still hears it";
}

TEST_F(Conference, ChannelSelectionAndLineVolume) {
    Start([](CKivMainRTP& m) {
        m.Line(1)->SetChannel(0);           // left only
        m.Line(2)->SetChannel(1);           // right only
        m.Line(2)->SetSpeakerVolume(60);    // -20 dB
    });
    Run(200);
    EXPECT_GT(ToneShare(left, 1000), 0.9);
    EXPECT_GT(ToneShare(right, 600), 0.9);
    // Both tones have the same amplitude at the source, so the volume of 60 alone sets the ratio:
    // 40 steps of 0.5 dB are 20 dB, a factor of ten in RMS. The tolerance is a tenth of the left
    // level.
    EXPECT_NEAR(std::sqrt(Energy(right)) * 10, std::sqrt(Energy(left)), std::sqrt(Energy(left)) * 0.1)
        << "a tenth of the level";
}

namespace {

// The last left sample after a run of ticks, with or without a line receiving µ-law silence.
short SpeakerWithRings(bool dial, bool busy, bool lineAudio) {
    OwnerThread owner;
    CKivLibRTP root;
    short stereo[160] = {};
    owner.Invoke([&] {
        root.Main().InitializeMedia();
        // Each ring is a constant, so a single output sample tells which one is playing, and 1100
        // can only be their sum. The content lasts 100 ms and the run 400 ms, so a ring must
        // repeat to be heard at the end.
        root.Main().DialRing().SetContent(std::vector<short>(800, 100));
        root.Main().BusyRing().SetContent(std::vector<short>(800, 1000));
        if (dial) root.Main().DialRing().Start();
        if (busy) root.Main().BusyRing().Start();
        if (lineAudio) {
            ASSERT_TRUE(root.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
            root.Main().Line(1)->StartLineAudio({{{kivaudio::kPcmu, 0}}, "127.0.0.1", 9, false, true, "", ""});
        }
        CPacketRTP rtp;
        unsigned char silence[160];
        // 0xFF is zero in µ-law. The line counts as having audio yet adds nothing to the mix,
        // which lets the expected values be exact.
        memset(silence, 0xFF, sizeof silence);
        for (int t = 0; t < 40; ++t) {
            if (lineAudio && t % 2 == 0) {
                std::vector<unsigned char> packet;
                rtp.Build(0, silence, 160, 160, packet);
                root.Main().Line(1)->ReceiveDatagram(packet.data(), static_cast<int>(packet.size()));
            }
            root.Main().DeviceTick(CAudioFrame{}, stereo);
        }
        root.Main().UnInitializeMedia();
    });
    return stereo[0];
}
}  // namespace

TEST(Mix, RingTonesOverSilenceAndOverLineAudio) {
    struct Case {
        bool dial, busy, lineAudio;
        short heard;
    };
    // With no line audio the dial ring displaces the busy ring, so both together give 100. Once a
    // line has audio the rings are added: 100 + 1000 = 1100.
    for (Case c : {Case{false, false, false, 0}, Case{true, false, false, 100}, Case{false, true, false, 1000},
                   Case{true, true, false, 100}, Case{true, true, true, 1100}, Case{false, true, true, 1000}}) {
        EXPECT_EQ(SpeakerWithRings(c.dial, c.busy, c.lineAudio), c.heard)
            << "dial " << c.dial << " busy " << c.busy << " line audio " << c.lineAudio;
    }
}

// What the offer/answer settled is what the line takes in: PCMU under a
// dynamic number, telephone-event under the peer's number (and ours, 101);
// another number means nothing.
TEST(LineAudio, NegotiatedPayloadNumbersAreReceived) {
    struct Digits : CKivLibRTP {
        void OnDigitDTMF(int, const char* digit) override { heard += digit; }
        std::string heard;
    };
    OwnerThread owner;
    Digits facade;
    RtpSink sink;
    std::vector<short> heard;
    // A 12-byte RTP header followed by a four-byte telephone-event: the digit, then 0x8a for the
    // end bit with volume 10, then a duration of 0x0320 = 800 samples. With the end bit set, one
    // packet is a complete key press.
    auto event = [](int payloadType, int digit, uint16_t sequence, uint32_t timestamp) {
        return std::vector<unsigned char>{0x80, static_cast<unsigned char>(payloadType), 0, static_cast<unsigned char>(sequence),
                                          0, 0, static_cast<unsigned char>(timestamp >> 8), static_cast<unsigned char>(timestamp),
                                          1, 2, 3, 4, static_cast<unsigned char>(digit), 0x8a, 0x03, 0x20};
    };
    owner.Invoke([&] {
        facade.Main().InitializeMedia();
        ASSERT_TRUE(facade.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
        CLineAudioStart start{{{kivaudio::kPcmu, 112}}, "127.0.0.1", sink.port, true, true, "", ""};
        start.telephoneEvent = 126;
        CLine* line = facade.Main().Line(1);
        line->StartLineAudio(start);
        short stereo[160];
        for (int t = 0; t < 40; ++t) {
            if (t % 2 == 0) {
                std::vector<unsigned char> p = TonePacket(1000, t / 2);
                // Keeps the marker bit and replaces the payload type below it.
                p[1] = static_cast<unsigned char>((p[1] & 0x80) | 112);
                line->ReceiveDatagram(p.data(), static_cast<int>(p.size()));
            }
            facade.Main().DeviceTick(CAudioFrame{}, stereo);
            for (int i = 0; i < 80; ++i) heard.push_back(stereo[2 * i]);
        }
        for (auto [type, digit] : {std::pair{126, 7}, std::pair{101, 3}, std::pair{98, 9}}) {
            // Each event gets its own timestamp, because packets that share one are repeats of the
            // same key press. Just the low 16 bits are written, so 126000 goes out as 60464, still
            // distinct from the other two.
            std::vector<unsigned char> p = event(type, digit, static_cast<uint16_t>(type), static_cast<uint32_t>(type) * 1000);
            line->ReceiveDatagram(p.data(), static_cast<int>(p.size()));
        }
        facade.Main().UnInitializeMedia();
    });
    EXPECT_GT(ToneShare(heard, 1000, 800), 0.8) << "PCMU under 112 is decoded";
    EXPECT_EQ(facade.heard, "73") << "events under 126 and 101; 98 is not an event of this call";
}
