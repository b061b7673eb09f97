// RTCP packets, the statistics of one stream and its reports, and the MOS
// estimate, without sockets: two sessions talk through a simulated network
// with loss, jitter and delay on virtual time.

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>

#include "media/CRtcpSession.h"
#include "media/KivEModel.h"
#include "media/KivRtcpPacket.h"

namespace {
std::vector<uint8_t> EveryKind() {
    std::vector<uint8_t> out;
    kivrtcp::ReportBlock a{0x11111111, 13, -5, 70000, 321, 0xABCD1234, 6553};
    kivrtcp::ReportBlock b{0x22222222, 255, 0x7FFFFF, 2, 0, 0, 0};
    kivrtcp::AppendSenderReport(0xCAFE0001, {0x0123456789ABCDEFull, 160000, 500, 80000}, {a, b}, out);
    kivrtcp::AppendCname(0xCAFE0001, "alice@host.example", out);
    kivrtcp::VoipMetrics v;
    v.ssrc = 0x11111111;
    v.lossRate = 12;
    v.roundTripDelay = 80;
    v.mosLq = 41;
    v.jitterBufferNominal = 60;
    kivrtcp::AppendVoipMetrics(0xCAFE0001, v, out);
    kivrtcp::AppendPictureLoss(0xCAFE0001, 0x33333333, out);
    kivrtcp::AppendFullIntra(0xCAFE0001, 0x44444444, 7, out);
    kivrtcp::AppendBye(0xCAFE0001, out);
    return out;
}
}  // namespace

TEST(RtcpPacket, EveryKindReadsBackAsWritten) {
    std::vector<uint8_t> packet = EveryKind();
    ASSERT_EQ(packet.size() % 4, 0u);
    kivrtcp::Compound c;
    ASSERT_TRUE(kivrtcp::Parse(packet.data(), packet.size(), c));
    EXPECT_TRUE(c.hasSenderInfo);
    EXPECT_EQ(c.senderSsrc, 0xCAFE0001u);
    EXPECT_EQ(c.senderInfo.ntp, 0x0123456789ABCDEFull);
    EXPECT_EQ(c.senderInfo.packets, 500u);
    ASSERT_EQ(c.blocks.size(), 2u);
    EXPECT_EQ(c.blocks[0].cumulativeLost, -5) << "24-bit signed";
    EXPECT_EQ(c.blocks[0].highestSequence, 70000u);
    EXPECT_EQ(c.blocks[0].lastSenderReport, 0xABCD1234u);
    EXPECT_EQ(c.blocks[1].cumulativeLost, 0x7FFFFF);
    EXPECT_EQ(c.blocks[1].fractionLost, 255);
    EXPECT_EQ(c.cname, "alice@host.example");
    ASSERT_TRUE(c.hasVoipMetrics);
    EXPECT_EQ(c.voip.lossRate, 12);
    EXPECT_EQ(c.voip.roundTripDelay, 80);
    EXPECT_EQ(c.voip.mosLq, 41);
    EXPECT_EQ(c.voip.jitterBufferNominal, 60);
    EXPECT_EQ(c.pictureLoss, std::vector<uint32_t>{0x33333333});
    EXPECT_EQ(c.fullIntra, std::vector<uint32_t>{0x44444444});
    EXPECT_EQ(c.byes, std::vector<uint32_t>{0xCAFE0001});
    EXPECT_TRUE(kivrtcp::LooksLikeRtcp(packet.data(), packet.size()));
}

// RFC 3550 A.2: a compound packet that lies about itself is not read at all.
TEST(RtcpPacket, CompoundsThatLieAboutTheirLengthsAreRefused) {
    std::vector<uint8_t> good = EveryKind();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = good;
        b[at] = value;
        return b;
    };
    std::vector<uint8_t> cut(good.begin(), good.end() - 3), padded = good;
    padded[0] |= 0x20;  // padding on the first of several packets
    std::vector<uint8_t> overPadded = good;
    overPadded.back() = 200;
    overPadded[good.size() - 8] |= 0x20;  // the BYE (8 bytes) claims 200 bytes of padding
    const Case cases[] = {
        {"cut short", cut},
        {"version 1", with(0, 0x40 | (good[0] & 0x3F))},
        {"first packet's length past the end", with(2, 0x40)},
        {"more report blocks than the length holds", with(0, 0x9F)},
        {"padding not on the last packet", padded},
        {"padding larger than the packet", overPadded},
        {"first packet not RTCP", with(1, 96)},
        {"nothing", {}},
        {"a lone header", {0x80, 200, 0, 0}},
    };
    for (const Case& c : cases) {
        kivrtcp::Compound out;
        out.cname = "kept";
        EXPECT_FALSE(kivrtcp::Parse(c.bytes.data(), c.bytes.size(), out)) << c.what;
        EXPECT_EQ(out.cname, "kept") << c.what << ": nothing is half read";
    }
    // A reduced-size packet (RFC 5506): feedback alone.
    std::vector<uint8_t> pli;
    kivrtcp::AppendPictureLoss(1, 2, pli);
    kivrtcp::Compound out;
    EXPECT_TRUE(kivrtcp::Parse(pli.data(), pli.size(), out));
    EXPECT_EQ(out.pictureLoss, std::vector<uint32_t>{2});
    const uint8_t rtp[12] = {0x80, 0, 0, 1};
    EXPECT_FALSE(kivrtcp::LooksLikeRtcp(rtp, sizeof rtp));
}

TEST(RtcpInterval, FollowsTheRulesOfRfc3550) {
    // Two members on a 80 kbit/s call: the minimum, randomised by 0.5..1.5 and compensated.
    for (double r : {0.0, 0.5, 0.999}) {
        double t = CRtcpSession::Interval(2, 2, 500, true, 100, false, r);
        EXPECT_NEAR(t, 5.0 * (r + 0.5) / 1.21828, 1e-3);
        EXPECT_NEAR(CRtcpSession::Interval(2, 2, 500, true, 100, true, r), t / 2, 1e-3) << "the first comes sooner";
    }
    // A large session: the RTCP bandwidth, not the minimum, sets the pace; senders share a quarter.
    double receivers = CRtcpSession::Interval(1000, 10, 500, false, 100, false, 0.5);
    EXPECT_NEAR(receivers, 100.0 * 990 / (500 * 0.75) / 1.21828, 0.01);
    double senders = CRtcpSession::Interval(1000, 10, 500, true, 100, false, 0.5);
    EXPECT_NEAR(senders, 100.0 * 10 / (500 * 0.25) / 1.21828, 0.01);
}

namespace {
// A one-way path with a fixed delay, random extra delay (jitter) and loss.
struct Path {
    double delayMs, jitterMs, loss;
    std::mt19937 random{9};
    struct InFlight {
        uint64_t at;
        std::vector<uint8_t> rtcp;
        uint16_t sequence;
        uint32_t timestamp;
    };
    std::deque<InFlight> flight = {};
    std::vector<uint16_t> dropped = {};
    void Send(uint64_t now, InFlight p) {
        if (p.rtcp.empty() && std::uniform_real_distribution<double>(0, 1)(random) < loss) {
            dropped.push_back(p.sequence);
            return;
        }
        double extra = jitterMs > 0 ? std::uniform_real_distribution<double>(0, jitterMs)(random) : 0;
        p.at = now + static_cast<uint64_t>(delayMs + extra);
        flight.push_back(std::move(p));
    }
};
}  // namespace

// A sends audio to B (50 packets a second) over a path with loss, jitter and
// 40 ms of delay each way; both report. B measures the loss and jitter, A
// learns both from B's reports and the round trip from their LSR/DLSR.
TEST(RtcpSession, LossJitterAndRoundTripAsTheNetworkMadeThem) {
    struct Case {
        double loss, jitterMs;
    } cases[] = {{0.0, 0.0}, {0.05, 20.0}, {0.15, 40.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.loss);
        CRtcpSession a(8000, 80000), b(8000, 80000);
        a.SetCname("a@test");
        b.SetCname("b@test");
        uint64_t now = 5000;
        a.Start(now);
        b.Start(now);
        Path ab{40, k.jitterMs, k.loss}, ba{40, 0, 0};
        uint16_t sequence = 1000;
        uint32_t timestamp = 1234;
        int reportsAtA = 0;
        uint16_t highest = 0;
        for (int ms = 0; ms < 60000; ++ms, ++now) {
            if (ms % 20 == 0) {
                a.OnSent(0xA, timestamp, 160, now);
                ab.Send(now, {0, {}, sequence++, timestamp});
                timestamp += 160;
            }
            b.OnSent(0xB, 0, 0, now);  // B sends too (its own stream is not measured here)
            if (a.Due(now)) ab.Send(now, {0, a.Report(now), 0, 0});
            if (b.Due(now)) ba.Send(now, {0, b.Report(now), 0, 0});
            // Arrivals in time order (jitter may reorder RTP, as a network does).
            for (Path* p : {&ab, &ba}) {
                std::sort(p->flight.begin(), p->flight.end(), [](auto& x, auto& y) { return x.at < y.at; });
                while (!p->flight.empty() && p->flight.front().at <= now) {
                    Path::InFlight f = std::move(p->flight.front());
                    p->flight.pop_front();
                    CRtcpSession& to = p == &ab ? b : a;
                    if (f.rtcp.empty()) {
                        to.OnReceived(0xA, f.sequence, f.timestamp, 160, now);
                        highest = std::max(highest, f.sequence);
                    } else {
                        kivrtcp::Compound c;
                        ASSERT_TRUE(kivrtcp::Parse(f.rtcp.data(), f.rtcp.size(), c));
                        to.OnRtcp(c, now);
                        if (&to == &a) ++reportsAtA;
                    }
                }
            }
        }
        CRtcpFigures atB = b.Figures(), atA = a.Figures();
        EXPECT_GE(reportsAtA, 8) << "every 2.5..7.5 s for a minute";
        EXPECT_LE(reportsAtA, 24);
        EXPECT_NEAR(atB.lossPercent, k.loss * 100, 1.5);
        // Uniform extra delay of width W has mean |D| of W/3 between packets (RFC 3550 A.8's estimate).
        EXPECT_NEAR(atB.jitterMs, k.jitterMs / 3, 2.0 + k.jitterMs * 0.15);
        ASSERT_TRUE(atA.peerReported);
        EXPECT_NEAR(atA.peerJitterMs, atB.jitterMs, 3.0 + k.jitterMs * 0.2);
        // The peer's last report is at most one interval (7.5 s: 375 packets) old.
        EXPECT_LE(atA.peerLost, atB.lost);
        EXPECT_GE(atA.peerLost, atB.lost - static_cast<int64_t>(k.loss * 375) - 5);
        EXPECT_NEAR(atA.roundTripMs, 80 + k.jitterMs / 2, 3 + k.jitterMs / 2);
        // Lost is what the path dropped up to the last packet that arrived (the first counts from probation).
        int64_t dropped = std::count_if(ab.dropped.begin(), ab.dropped.end(), [&](uint16_t s) { return s > 1001 && s < highest; });
        EXPECT_EQ(atB.lost, dropped);
    }
}

// A stranger's report blocks, a BYE of another source and feedback about
// another stream change nothing of ours.
// RFC 3550 6.3.7: leaving, only a participant that sent RTP or RTCP says BYE.
TEST(RtcpSession, ByeOnlyFromAParticipantThatSent) {
    struct Case {
        const char* name;
        bool sentRtp, sentReport, bye;
    } cases[] = {{"nothing sent", false, false, false},
                 {"RTP sent", true, false, true},
                 {"a report sent", false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CRtcpSession s(8000, 80000);
        s.Start(1000);
        if (c.sentRtp) s.OnSent(0x1234, 0, 160, 1000);
        if (c.sentReport) s.Report(1500);
        std::vector<uint8_t> bye = s.Bye(2000);
        EXPECT_FALSE(s.Running());
        kivrtcp::Compound parsed;
        EXPECT_EQ(!bye.empty() && kivrtcp::Parse(bye.data(), bye.size(), parsed) && !parsed.byes.empty(), c.bye);
    }
}

TEST(RtcpSession, ReportsAboutOthersAreNotOurs) {
    CRtcpSession s(8000, 80000);
    s.Start(1000);
    s.OnSent(0x1234, 0, 160, 1000);
    std::vector<uint8_t> noise;
    kivrtcp::AppendReceiverReport(0x9999, {{0x5555, 200, 1000, 1, 99999, 0, 0}}, noise);
    kivrtcp::AppendPictureLoss(0x9999, 0x5555, noise);
    kivrtcp::Compound c;
    ASSERT_TRUE(kivrtcp::Parse(noise.data(), noise.size(), c));
    s.OnRtcp(c, 2000);
    EXPECT_FALSE(s.Figures().peerReported);
    EXPECT_FALSE(s.TakeKeyframeRequest());
    std::vector<uint8_t> ours;
    kivrtcp::AppendPictureLoss(0x9999, 0x1234, ours);
    ASSERT_TRUE(kivrtcp::Parse(ours.data(), ours.size(), c));
    s.OnRtcp(c, 2000);
    EXPECT_TRUE(s.TakeKeyframeRequest());
    EXPECT_FALSE(s.TakeKeyframeRequest()) << "once";
}

TEST(EModel, MosFallsWithLossAndDelayAndDependsOnTheCodec) {
    EXPECT_NEAR(kivemodel::MosFromR(kivemodel::RFactor(0, 0, 1, 0)), 4.41, 0.01) << "G.711, no impairment: R 93.2";
    EXPECT_NEAR(kivemodel::RFactor(0, 0, 1, 4), 82.2, 0.01) << "G.729A's Ie of 11";
    double previous = 5;
    for (double loss : {0.0, 1.0, 3.0, 5.0, 10.0, 20.0}) {
        double mos = kivemodel::MosFromR(kivemodel::RFactor(60, loss, 1, 0));
        EXPECT_LT(mos, previous) << loss;
        previous = mos;
    }
    EXPECT_LT(kivemodel::RFactor(300, 0, 1, 0), kivemodel::RFactor(100, 0, 1, 0) - 15) << "past 177 ms delay hurts fast";
    EXPECT_LT(kivemodel::RFactor(0, 5, 3, 0), kivemodel::RFactor(0, 5, 1, 0)) << "bursts hurt more";
    EXPECT_EQ(kivemodel::MosFromR(-5), 1.0);
    EXPECT_EQ(kivemodel::MosFromR(120), 4.5);
}
