// A line asks a STUN server where its datagrams come from: coturn on
// loopback answers for real; a scripted server on a test socket shows what
// the probe must not take (strangers, other transactions, error answers) and
// its retransmission schedule on virtual time.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stun/stunagent.h>
#include <stun/usages/bind.h>
#include <sys/wait.h>

#include <optional>
#include <vector>

#include "media/CKivMainRTP.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"
#include "support/Spawn.h"
#include "support/StunServer.h"

namespace {
using Datagram = std::vector<unsigned char>;

// A UDP socket on 127.0.0.1 that the test reads and answers from.
struct TestSocket {
    int fd = -1, port = 0;
    TestSocket() { fd = BindLoopback(SOCK_DGRAM, port); }
    ~TestSocket() { close(fd); }
    // The next datagram within `ms`, and its sender.
    std::optional<Datagram> Next(int ms, sockaddr_in* from = nullptr) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return std::nullopt;
        Datagram d(1500);
        sockaddr_in a{};
        socklen_t n = sizeof a;
        ssize_t got = recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), &n);
        if (got < 0) return std::nullopt;
        d.resize(static_cast<size_t>(got));
        if (from) *from = a;
        return d;
    }
    void SendTo(const Datagram& d, int toPort) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(toPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
};

class StunProbe : public ::testing::Test {
protected:
    CKivManualClock clock{1000000};
    OwnerThread owner{&clock};
    CKivLibRTP facade;
    CLine* line = nullptr;
    int done = 0;  // 0 waiting, 1 mapped, 2 gave up

    void SetUp() override {
        owner.Invoke([&] {
            ASSERT_TRUE(facade.Main().InitializeMedia());
            ASSERT_TRUE(facade.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
            line = facade.Main().Line(1);
        });
    }
    void TearDown() override {
        owner.Invoke([&] { facade.Main().UnInitializeMedia(); });
    }
    void Probe(int serverPort) {
        owner.Invoke([&] {
            CSocketAddr server;
            server.Assign("127.0.0.1", serverPort);
            line->ProbeMapping(server, [this](bool mapped) { done = mapped ? 1 : 2; });
        });
    }
    // Waits (in real time, for the owner thread to read its socket) for the probe to end.
    int WaitDone(int ms = 3000) {
        for (int waited = 0; waited < ms; waited += 10) {
            int now = 0;
            owner.Invoke([&] { now = done; });
            if (now) return now;
            usleep(10000);
        }
        return 0;
    }
    int Get(std::function<int()> read) {
        int value = 0;
        owner.Invoke([&] { value = read(); });
        return value;
    }
};
}  // namespace

TEST_F(StunProbe, CoturnTellsTheLineItsAddress) {
    if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "coturn is not installed";
    int port = 0;
    close(BindLoopback(SOCK_DGRAM, port));
    pid_t server = Spawn({"turnserver", "-c", "/dev/null", "--stun-only", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                          "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout", "--simple-log"});
    ASSERT_GT(server, 0);
    int result = 0;
    // coturn takes a moment to listen: a probe that gave up is started again.
    for (int attempt = 0; attempt < 5 && result != 1; ++attempt) {
        owner.Invoke([&] { done = 0; });
        Probe(port);
        result = WaitDone();
        if (result != 1) owner.Invoke([&] { clock.Advance(4000); });
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    ASSERT_EQ(result, 1);
    owner.Invoke([&] {
        EXPECT_STREQ(line->MappedAddress().ToText().GetBuffer(), "127.0.0.1");
        EXPECT_EQ(line->SdpPort(), line->LocalAudioPort()) << "no NAT on loopback: the mapping is the socket";
        EXPECT_EQ(line->SdpRtcpPort(), 0) << "only RTP's mapping is known";
    });
}

// What may not end the probe: a stranger's answer, an answer to another
// transaction, damage. The server's real answer does; the next request
// repeats the first one (the same transaction, RFC 8489 6.2.1).
TEST_F(StunProbe, OnlyTheServersAnswerToOurRequestCounts) {
    TestSocket server, stranger;
    StunAnswers answers;
    Probe(server.port);
    sockaddr_in from{};
    std::optional<Datagram> request = server.Next(2000, &from);
    ASSERT_TRUE(request);
    int linePort = ntohs(from.sin_port);
    EXPECT_EQ(linePort, Get([&] { return line->LocalAudioPort(); })) << "from the line's own socket";
    sockaddr_in mapped = Ipv4Address("203.0.113.7", 40000);

    Datagram genuine = answers.To(*request, mapped);
    ASSERT_FALSE(genuine.empty());
    stranger.SendTo(genuine, linePort);  // right bytes, wrong sender
    Datagram otherTransaction = genuine;
    otherTransaction[10] ^= 0xFF;
    server.SendTo(otherTransaction, linePort);
    Datagram damaged = genuine;
    damaged[genuine.size() - 1] ^= 0x01;  // the fingerprint no longer matches
    server.SendTo(damaged, linePort);
    server.SendTo(Datagram(genuine.begin(), genuine.begin() + 20), linePort);  // a header that lies about its length
    usleep(50000);
    EXPECT_EQ(Get([&] { return done; }), 0) << "none of these ends the probe";

    owner.Invoke([&] { clock.Advance(500); });
    std::optional<Datagram> again = server.Next(2000);
    ASSERT_TRUE(again) << "retransmitted after 500 ms";
    EXPECT_EQ(*again, *request);

    server.SendTo(genuine, linePort);
    ASSERT_EQ(WaitDone(), 1);
    owner.Invoke([&] {
        EXPECT_STREQ(line->MappedAddress().ToText().GetBuffer(), "203.0.113.7");
        EXPECT_EQ(line->SdpPort(), 40000);
        line->CloseLineMedia();
        EXPECT_EQ(line->MappedAddress().GetKind(), CSocketAddr::kUnspecified) << "a closed line forgets its mapping";
    });
}

TEST_F(StunProbe, AnErrorAnswerOrSilenceGivesUp) {
    TestSocket server;
    StunAnswers answers;
    Probe(server.port);
    sockaddr_in from{};
    std::optional<Datagram> request = server.Next(2000, &from);
    ASSERT_TRUE(request);
    server.SendTo(answers.To(*request, Ipv4Address("203.0.113.7", 40000), STUN_ERROR_BAD_REQUEST), ntohs(from.sin_port));
    EXPECT_EQ(WaitDone(), 2);
    EXPECT_EQ(Get([&] { return line->SdpPort(); }), Get([&] { return line->LocalAudioPort(); }));

    // Silence: requests at 0, 0.5 and 1.5 s, the end at 3.5 s.
    owner.Invoke([&] { done = 0; });
    Probe(server.port);
    int requests = server.Next(2000) ? 1 : 0;
    for (uint32_t step : {500u, 1000u, 1999u}) {
        owner.Invoke([&] { clock.Advance(step); });
        if (server.Next(200)) ++requests;
    }
    EXPECT_EQ(requests, 3);
    EXPECT_EQ(Get([&] { return done; }), 0) << "still waiting 1 ms before the end";
    owner.Invoke([&] { clock.Advance(1); });
    EXPECT_EQ(WaitDone(), 2);
    EXPECT_FALSE(server.Next(100)) << "nothing more is sent";
}

// An RTP packet from the server's address while the probe waits is still the line's to judge.
TEST(StunMessage, IsToldFromRtpByItsHeader) {
    Datagram request(512);
    StunAgent agent;
    stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
    StunMessage message;
    request.resize(stun_usage_bind_create(&agent, &message, request.data(), request.size()));
    EXPECT_TRUE(CStunProbe::LooksLikeStun(request.data(), request.size()));
    Datagram rtp(172, 0);
    rtp[0] = 0x80;
    EXPECT_FALSE(CStunProbe::LooksLikeStun(rtp.data(), rtp.size()));
    Datagram shortened(request.begin(), request.end() - 4);
    EXPECT_FALSE(CStunProbe::LooksLikeStun(shortened.data(), shortened.size())) << "length field disagrees";
    EXPECT_FALSE(CStunProbe::LooksLikeStun(request.data(), 12));
}
