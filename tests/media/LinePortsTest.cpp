// A line's ports between calls: one picked at random stays bound for the
// line's next call and is let go after a while; a named one is let go at
// once; what arrives in between reaches no call. Real sockets on loopback,
// timers and the line ticked on virtual time.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "media/CKivMainRTP.h"
#include "runtime/CKivTimerService.h"
#include "support/LoopbackSender.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"

namespace {
class LinePorts : public ::testing::Test {
protected:
    CKivManualClock clock{1000000};
    OwnerThread owner{&clock};
    CKivLibRTP facade;
    CLine* line = nullptr;

    void SetUp() override {
        owner.Invoke([&] {
            ASSERT_TRUE(facade.Main().InitializeMedia());
            line = facade.Main().Line(1);
        });
    }
    void TearDown() override {
        owner.Invoke([&] { facade.Main().UnInitializeMedia(); });
    }
    // Opens the line (port -1: picked at random); its RTP and RTCP ports.
    std::pair<int, int> Open(int port = -1) {
        std::pair<int, int> ports{0, 0};
        owner.Invoke([&] {
            EXPECT_TRUE(facade.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", port));
            ports = {line->LocalAudioPort(), line->LocalRtcpPort()};
        });
        return ports;
    }
    void Close() {
        owner.Invoke([&] { facade.Main().CloseLineMedia(1); });
    }
    bool Kept() {
        bool kept = false;
        owner.Invoke([&] { kept = line->PortsKept(); });
        return kept;
    }
    void Advance(uint64_t ms) {
        owner.Invoke([&] {
            clock.Advance(ms);
            CKivTimerService::Current()->RunDue();
        });
    }
};
}  // namespace

TEST_F(LinePorts, APickedPortServesTheNextCallAndIsLetGoAfterAWhile) {
    auto [rtp, rtcp] = Open();
    ASSERT_GT(rtp, 0);
    ASSERT_GT(rtcp, 0);
    Close();
    EXPECT_TRUE(Kept());
    EXPECT_FALSE(UdpPortFree(rtp));
    EXPECT_FALSE(UdpPortFree(rtcp));

    // Closing a closed line (as a new call does first) keeps them too.
    Close();
    EXPECT_EQ(Open(), std::make_pair(rtp, rtcp));
    EXPECT_FALSE(Kept());

    // Let go within a second of its time, with no tick running (no call is left).
    Close();
    Advance(CLine::kKeepPortsMs - 1000);
    EXPECT_TRUE(Kept());
    Advance(2000);
    EXPECT_FALSE(Kept());
    EXPECT_TRUE(UdpPortFree(rtp));
    EXPECT_TRUE(UdpPortFree(rtcp));
}

TEST_F(LinePorts, ANamedPortOrAShutDownIsLetGoAtOnce) {
    int named = FreeUdpTcpPorts(3);  // an even one and RTCP above it
    ASSERT_GT(named, 0);
    named += named % 2;
    ASSERT_EQ(Open(named).first, named);
    Close();
    EXPECT_FALSE(Kept());
    EXPECT_TRUE(UdpPortFree(named));

    // A named port is bound again even when another one is kept.
    int picked = Open().first;
    Close();
    ASSERT_TRUE(Kept());
    EXPECT_EQ(Open(named).first, named);
    EXPECT_TRUE(UdpPortFree(picked));
    Close();

    picked = Open().first;
    Close();
    owner.Invoke([&] { facade.Main().UnInitializeMedia(); });
    EXPECT_TRUE(UdpPortFree(picked));
}

// The previous call's peer goes on sending to the kept port: nothing of it is
// taken, before or after the next call starts with another peer. (A peer that
// looks NATed may be latched to by the first source from its host, as on any
// port.)
TEST_F(LinePorts, WhatArrivesBetweenCallsReachesNoCall) {
    LoopbackSender old("127.0.0.1"), next("127.0.0.1");
    ASSERT_TRUE(old.Bound() && next.Bound());
    auto start = [&](int peer) {
        owner.Invoke([&] {
            int pcmu = kivaudio::PayloadType(kivaudio::kPcmu);
            CLineAudioStart audio{{{kivaudio::kPcmu, pcmu}}, "127.0.0.1", peer, true, true, "", ""};
            audio.signallingSources = {"127.0.0.1"};  // not behind a NAT: held to its description
            line->StartLineAudio(audio);
        });
    };
    // The old peer's packets are loud, the new peer's silent (µ-law 0x00, 0xFF).
    auto send = [&](LoopbackSender& from, int port, int first, int last) {
        std::vector<uint8_t> rtp(12 + 160, &from == &old ? 0x00 : 0xFF);
        rtp[0] = 0x80;
        rtp[1] = 0;  // PCMU
        rtp[8] = 0x55;  // SSRC
        for (int i = first; i < last; ++i) {
            rtp[3] = static_cast<uint8_t>(i);
            rtp[7] = static_cast<uint8_t>(i * 160);
            rtp[6] = static_cast<uint8_t>(i * 160 >> 8);
            from.To(port, rtp);
        }
    };
    int port = Open().first;
    start(old.Port());
    Close();
    send(old, port, 0, 5);
    ASSERT_EQ(Open().first, port);
    start(next.Port());
    send(old, port, 5, 10);
    send(next, port, 10, 20);
    // Read once the count stays put for 20 ms (a source counts from its second
    // packet in sequence: 9 or 10 of the new peer's).
    uint64_t received = 0;
    for (int i = 0, still = 0; i < 300 && still < 10; ++i) {
        uint64_t now = 0;
        owner.Invoke([&] { now = line->GetStatistics().rtcp.receivedPackets; });
        still = now == received && now >= 9 ? still + 1 : 0;
        received = now;
        usleep(2000);
    }
    EXPECT_GE(received, 9u);
    EXPECT_LE(received, 10u);
    int loud = 0;
    for (int i = 0; i < 30; ++i) {
        owner.Invoke([&] {
            clock.Advance(10);
            facade.Main().LinesTick();
            CPcmFrame frame(8000);
            if (line->ReceivedFrame(frame))
                for (int k = 0; k < frame.Count(); ++k) loud += frame[k] > 1000 || frame[k] < -1000;
        });
    }
    EXPECT_EQ(loud, 0);
}
