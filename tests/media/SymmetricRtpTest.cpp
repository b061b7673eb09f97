// Symmetric RTP behind NATs: A's description of B names an address B's
// packets do not come from (B's private address, say), so A must send where
// they do come from; and nobody else's packets may take the call over.
// Real sockets on loopback, lines ticked on virtual time.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "media/CKivCryptoMedia.h"
#include "media/CKivLibSRTP.h"
#include "media/CKivMainRTP.h"
#include "media/CPacketRTP.h"
#include "support/LoopbackSocket.h"
#include "support/LoopbackSender.h"
#include "support/NetTestSupport.h"

namespace {
// A loopback host (127.0.0.x) sending crafted RTP to a port on 127.0.0.1.
class Sender : public LoopbackSender {
public:
    using LoopbackSender::LoopbackSender;
    // count PCMU packets of a loud tone (SRTP under key when given).
    void Rtp(int port, int count, uint32_t ssrc, const char* key = nullptr) {
        CKivLibSRTP srtp;
        if (key) srtp.SetKeys(key, "");
        for (int i = 0; i < count; ++i, ++m_sequence) {
            std::vector<unsigned char> p(12 + 160, 0x55);
            p[0] = 0x80;
            p[1] = 0;  // PCMU
            p[2] = static_cast<unsigned char>(m_sequence >> 8);
            p[3] = static_cast<unsigned char>(m_sequence);
            uint32_t timestamp = m_sequence * 160u;
            for (int b = 0; b < 4; ++b) {
                p[4 + b] = static_cast<unsigned char>(timestamp >> (24 - 8 * b));
                p[8 + b] = static_cast<unsigned char>(ssrc >> (24 - 8 * b));
            }
            if (key && !srtp.Protect(p)) continue;
            To(port, p);
        }
    }

private:
    uint16_t m_sequence = 1;
};

struct Endpoint {
    CKivLibRTP facade;
    CLine* line = nullptr;
};

class SymmetricRtp : public ::testing::Test {
protected:
    CKivManualClock clock{1000000};
    OwnerThread owner{&clock};
    Endpoint a, b;
    CKivString keyA, keyB;
    int deadPort = 0;  // where A's description says B is: nothing listens there

    // A is told B is at deadPort; B knows A's real address. seen, named: the
    // hosts A's signalling came from and named.
    void Start(bool srtp, std::vector<CKivString> seen = {}, std::vector<CKivString> named = {}) {
        close(BindLoopback(SOCK_DGRAM, deadPort));
        keyA = srtp ? kivcrypto::NewKeyText() : CKivString();
        keyB = srtp ? kivcrypto::NewKeyText() : CKivString();
        owner.Invoke([&] {
            for (Endpoint* e : {&a, &b}) {
                ASSERT_TRUE(e->facade.Main().InitializeMedia());
                ASSERT_TRUE(e->facade.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
                e->line = e->facade.Main().Line(1);
            }
            int pcmu = kivaudio::PayloadType(kivaudio::kPcmu);
            CLineAudioStart toB{{{kivaudio::kPcmu, pcmu}}, "127.0.0.1", deadPort, true, true, keyA, keyB};
            toB.signallingSources = seen;
            toB.plausibleSources = named;
            a.line->StartLineAudio(toB);
            b.line->StartLineAudio({{{kivaudio::kPcmu, pcmu}}, "127.0.0.1", a.line->LocalAudioPort(), true, true, keyB, keyA});
        });
    }
    void TearDown() override {
        owner.Invoke([&] {
            a.facade.Main().UnInitializeMedia();
            b.facade.Main().UnInitializeMedia();
        });
    }
    void Run(int ticks, bool bSends = true) {
        CAudioFrame tone{};
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<short>((i % 16) * 400 - 3000);
        CAudioFrame silence{};
        short stereo[160];
        for (int tick = 0; tick < ticks; ++tick) {
            owner.Invoke([&] {
                clock.Advance(10);
                a.facade.Main().DeviceTick(tone, stereo);
                b.facade.Main().DeviceTick(bSends ? tone : silence, stereo);
            });
            usleep(200);
        }
    }
    int RemotePortOfA() {
        int port = 0;
        owner.Invoke([&] { port = a.line->RemoteAddress().GetPort(); });
        return port;
    }
    uint64_t Received(Endpoint& e) {
        uint64_t n = 0;
        owner.Invoke([&] { n = e.line->GetStatistics().rtcp.receivedPackets; });
        return n;
    }
};
}  // namespace

// One NAT: B's packets come from elsewhere than A was told; A answers there,
// B hears A, and later packets of a stranger from B's own host change nothing.
TEST_F(SymmetricRtp, PlainRtpLatchesOnceToThePeersSource) {
    Start(false);
    Sender stranger("127.0.0.2");  // not a host the signalling names; its packets come first
    stranger.Rtp(a.line->LocalAudioPort(), 20, 0xBAD);
    usleep(20000);
    Run(100);
    EXPECT_EQ(RemotePortOfA(), b.line->LocalAudioPort()) << "A sends where B's packets come from";
    EXPECT_GT(Received(b), 40u) << "and B hears A";
    EXPECT_GT(Received(a), 40u);

    Sender sameHost("127.0.0.1");
    sameHost.Rtp(a.line->LocalAudioPort(), 50, 0xBAD);
    uint64_t before = Received(a);
    Run(50);
    EXPECT_EQ(RemotePortOfA(), b.line->LocalAudioPort()) << "locked to the first source: no hijacking";
    uint64_t dropped = 0;
    owner.Invoke([&] { dropped = a.line->Latch().DroppedCount(); });
    EXPECT_GE(dropped, 60u) << "the stranger's 20 and 50 packets";
    EXPECT_LE(Received(a) - before, 30u) << "only B's packets counted";
}

// Plain RTP from a host the signalling came from (the NAT's public address,
// as a Via received shows it) is taken; from any other host it is not.
TEST_F(SymmetricRtp, PlainRtpFromAHostTheSignallingCameFrom) {
    Start(false, {"127.0.0.3"}, {"127.0.0.9"});
    Sender nat("127.0.0.3");  // first: B's own packets come after these
    nat.Rtp(a.line->LocalAudioPort(), 10, 0x1234);
    usleep(20000);
    Run(3, false);
    CSocketAddr remote;
    owner.Invoke([&] { remote = a.line->RemoteAddress(); });
    EXPECT_STREQ(remote.ToText(), "127.0.0.3");
    EXPECT_EQ(remote.GetPort(), nat.Port());
}

// A peer whose description names the host its signalling comes from is not
// behind a NAT: plain RTP from any other port of that host is dropped.
TEST_F(SymmetricRtp, APeerThatLooksDirectIsHeldToItsDescription) {
    Start(false, {"127.0.0.1"});
    Run(50);
    EXPECT_EQ(RemotePortOfA(), deadPort);
    EXPECT_EQ(Received(a), 0u);
}

// SRTP: only authentic packets move A; they may move it again (a peer that
// changes network); forged ones from anywhere are dropped.
TEST_F(SymmetricRtp, SrtpFollowsAuthenticPacketsOnly) {
    Start(true);
    Sender forger("127.0.0.1");  // B's own host, before B: only authentication can tell
    forger.Rtp(a.line->LocalAudioPort(), 20, 0xBAD, kivcrypto::NewKeyText());  // a key that is not B's
    forger.Rtp(a.line->LocalAudioPort(), 20, 0xBAD);                            // plain RTP where SRTP is due
    usleep(20000);
    Run(100);
    EXPECT_EQ(RemotePortOfA(), b.line->LocalAudioPort());
    EXPECT_GT(Received(b), 40u) << "B hears A";
    uint64_t dropped = 0;
    owner.Invoke([&] { dropped = a.line->Latch().DroppedCount(); });
    EXPECT_GE(dropped, 40u) << "every forged packet";

    // B's stream from a new network: its old address falls silent, authentic
    // packets (B's key) come from another host.
    owner.Invoke([&] { b.line->ResetLineAudio(true, false); });
    Run(5);
    Sender moved("127.0.0.4");
    moved.Rtp(a.line->LocalAudioPort(), 10, 0x4444, keyB);
    usleep(20000);
    Run(1, false);
    CSocketAddr remote;
    owner.Invoke([&] { remote = a.line->RemoteAddress(); });
    EXPECT_STREQ(remote.ToText(), "127.0.0.4");
    EXPECT_EQ(remote.GetPort(), moved.Port());
}

// RTCP follows: A's reports go where B's RTCP came from, not to the dead address + 1.
TEST_F(SymmetricRtp, RtcpGoesWhereThePeersRtcpComesFrom) {
    Start(false);
    Run(1000);  // ten seconds: reports both ways
    CLine::Statistics ofB;
    owner.Invoke([&] { ofB = b.line->GetStatistics(); });
    EXPECT_TRUE(ofB.rtcp.peerReported) << "A's reports reached B";
    EXPECT_GE(ofB.rtcp.roundTripMs, 0) << "and they echo B's";
}
