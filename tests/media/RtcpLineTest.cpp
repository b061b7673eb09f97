// Two lines streaming over loopback on virtual time while a third party
// throws bad RTCP at one of them: compounds that lie about their lengths,
// reports about streams that are not ours, forged reports with a wrong
// SRTCP tag, reports from another address, a flood of junk on the RTCP port
// and on the RTP port. The line refuses them, keeps streaming, and its
// figures stay those of the real peer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "media/CKivCryptoMedia.h"
#include "media/CKivMainRTP.h"
#include "support/LoopbackSender.h"
#include "support/NetTestSupport.h"

namespace {
using Sender = LoopbackSender;

// A receiver report from `sender` about `about`: everything lost, a round trip that would be huge.
std::vector<uint8_t> Poisoned(uint32_t sender, uint32_t about) {
    kivrtcp::ReportBlock block;
    block.ssrc = about;
    block.fractionLost = 255;
    block.cumulativeLost = 100000;
    block.highestSequence = 70000;
    block.jitter = 80000;
    block.lastSenderReport = 1;
    block.delaySinceLast = 0;
    std::vector<uint8_t> out;
    kivrtcp::AppendReceiverReport(sender, {block}, out);
    kivrtcp::AppendCname(sender, "mallory@127.0.0.1", out);
    return out;
}

struct Endpoint {
    CKivLibRTP facade;
    CLine* line = nullptr;
};

class RtcpUnderAttack : public ::testing::TestWithParam<bool> {
protected:
    CKivManualClock clock{1000000};
    OwnerThread owner{&clock};
    Endpoint a, b;

    void SetUp() override {
        bool srtp = GetParam();
        owner.Invoke([&] {
            for (Endpoint* e : {&a, &b}) {
                ASSERT_TRUE(e->facade.Main().InitializeMedia());
                ASSERT_TRUE(e->facade.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
                e->line = e->facade.Main().Line(1);
            }
            CKivString keyA = srtp ? kivcrypto::NewKeyText() : CKivString();
            CKivString keyB = srtp ? kivcrypto::NewKeyText() : CKivString();
            int pcmu = kivaudio::PayloadType(kivaudio::kPcmu);
            a.line->StartLineAudio({{{kivaudio::kPcmu, pcmu}}, "127.0.0.1", b.line->LocalAudioPort(), true, true, keyA, keyB});
            b.line->StartLineAudio({{{kivaudio::kPcmu, pcmu}}, "127.0.0.1", a.line->LocalAudioPort(), true, true, keyB, keyA});
        });
    }
    void TearDown() override {
        owner.Invoke([&] {
            a.facade.Main().UnInitializeMedia();
            b.facade.Main().UnInitializeMedia();
        });
    }
    // 10 ms device ticks of both lines on virtual time.
    void Run(int ticks) {
        CAudioFrame tone{};
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<short>((i % 16) * 400 - 3000);
        short stereo[160];
        for (int tick = 0; tick < ticks; ++tick) {
            owner.Invoke([&] {
                clock.Advance(10);
                a.facade.Main().DeviceTick(tone, stereo);
                b.facade.Main().DeviceTick(tone, stereo);
            });
            usleep(200);  // the loop reads the datagrams between ticks
        }
    }
    CLine::Statistics Figures(Endpoint& e) {
        CLine::Statistics s;
        owner.Invoke([&] { s = e.line->GetStatistics(); });
        return s;
    }
};
}  // namespace

TEST_P(RtcpUnderAttack, BadRtcpIsRefusedAndTheFiguresStayThePeers) {
    bool srtp = GetParam();
    Run(1000);  // ten seconds: reports both ways, each echoing one of the other's
    CLine::Statistics before = Figures(a);
    ASSERT_TRUE(before.rtcp.peerReported) << "B's reports reached A";
    ASSERT_GE(before.rtcp.roundTripMs, 0);
    uint32_t ssrcA = 0, ssrcB = 0;
    int rtcpPort = 0, rtpPort = 0;
    uint64_t refusedBefore = 0;
    owner.Invoke([&] {
        ssrcA = a.line->Rtcp().Session().LocalSsrc();
        ssrcB = b.line->Rtcp().Session().LocalSsrc();
        rtcpPort = a.line->LocalRtcpPort();
        rtpPort = a.line->LocalAudioPort();
        refusedBefore = a.line->Rtcp().Refused();
    });
    ASSERT_GT(rtcpPort, 0);

    Sender peerAddress("127.0.0.1"), stranger("127.0.0.2");
    ASSERT_TRUE(peerAddress.Bound());
    int sent = 0;
    auto send = [&](const Sender& from, int port, std::vector<uint8_t> datagram) {
        from.To(port, datagram);
        ++sent;
    };
    std::vector<uint8_t> honest = Poisoned(ssrcB, 0xDEADBEEF);  // about a stream that is not A's
    std::vector<uint8_t> lying = honest;
    lying[3] += 5;  // the RR claims more words than the datagram holds
    std::vector<uint8_t> shortened = honest;
    shortened[3] -= 1;  // and fewer: the compound no longer adds up
    std::vector<uint8_t> forged = Poisoned(ssrcB, ssrcA);
    std::vector<uint8_t> forgedSrtcp = forged;
    for (uint8_t byte : {0x80, 0x00, 0x00, 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) forgedSrtcp.push_back(byte);  // E, index, tag
    if (!srtp) send(peerAddress, rtcpPort, honest);  // well formed but about someone else: read, and ignored
    send(peerAddress, rtcpPort, lying);
    send(peerAddress, rtcpPort, shortened);
    send(stranger, rtcpPort, forged);  // from an address that is not the peer's
    if (srtp) {
        send(peerAddress, rtcpPort, forged);       // plain where SRTCP is due
        send(peerAddress, rtcpPort, forgedSrtcp);  // SRTCP with a tag that is not the key's
        send(peerAddress, rtpPort, forgedSrtcp);   // on the RTP port too
    }
    Run(3);
    // Right away, before B's next report could mend anything.
    CLine::Statistics during = Figures(a);
    EXPECT_EQ(during.rtcp.peerLost, 0) << "no forged loss";
    EXPECT_LT(during.rtcp.peerFractionLost, 1);
    EXPECT_LT(during.rtcp.peerJitterMs, 20);
    EXPECT_EQ(during.rtcp.roundTripMs, before.rtcp.roundTripMs) << "no forged round trip";
    // A bounded flood of junk, some of it looking like RTCP, on both ports.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> junk(8 + random() % 200);
        for (uint8_t& byte : junk) byte = static_cast<uint8_t>(random());
        junk[0] = 0x80 | (junk[0] & 0x1F);
        if (i % 2) junk[1] = static_cast<uint8_t>(200 + random() % 8);
        send(peerAddress, i % 4 ? rtcpPort : rtpPort, junk);
        if (i % 100 == 99) Run(1);
    }
    Run(600);  // six more seconds: more of B's reports after the attack

    CLine::Statistics after = Figures(a);
    uint64_t refused = 0;
    owner.Invoke([&] { refused = a.line->Rtcp().Refused(); });
    EXPECT_GT(refused - refusedBefore, 1000u) << "the junk, the lies and the forgeries were refused";
    EXPECT_TRUE(after.rtcp.peerReported);
    EXPECT_EQ(after.rtcp.peerLost, 0) << "no forged loss";
    EXPECT_LT(after.rtcp.peerFractionLost, 1);
    EXPECT_LT(after.rtcp.peerJitterMs, 20);
    EXPECT_GE(after.rtcp.roundTripMs, 0);
    EXPECT_LT(after.rtcp.roundTripMs, 100) << "no forged round trip";
    EXPECT_EQ(after.rtcp.remoteSsrc, ssrcB) << "the junk on the RTP port did not become the peer's stream";
    EXPECT_GT(after.rtcp.receivedPackets, before.rtcp.receivedPackets + 250) << "B's audio kept coming";
    EXPECT_LT(after.rtcp.lossPercent, 1);
    EXPECT_GT(after.mos, 4.0);
    EXPECT_GT(sent, 2000);
}

INSTANTIATE_TEST_SUITE_P(Media, RtcpUnderAttack, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "SRTP" : "RTP"); });
