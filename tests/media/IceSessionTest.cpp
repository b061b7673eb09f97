// The ICE session on its own: host candidates on 127.0.0.1, what it takes of
// a peer's attributes (absurd candidates are dropped, never a crash), and two
// sessions selecting a pair and carrying datagrams over it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/CIceSession.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"

namespace {
class IceSession : public ::testing::Test {
protected:
    OwnerThread owner;
    CIceSession a, b;
    std::vector<std::string> heardByB;

    void StartBoth() {
        CIceServers local;
        local.localAddress = "127.0.0.1";
        int portA = 0, portB = 0;
        close(BindLoopback(SOCK_DGRAM, portA));
        close(BindLoopback(SOCK_DGRAM, portB));
        owner.Invoke([&] {
            ASSERT_TRUE(a.Start(true, portA, local, [] {}, [](const unsigned char*, size_t) {}));
            ASSERT_TRUE(b.Start(false, portB, local, [] {}, [this](const unsigned char* d, size_t n) {
                heardByB.emplace_back(reinterpret_cast<const char*>(d), n);
            }));
        });
        ASSERT_TRUE(Until([&] { return a.GetState() == CIceSession::State::kGathered && b.GetState() == CIceSession::State::kGathered; }));
    }
    bool Until(const std::function<bool()>& condition, int ms = 5000) {
        for (int waited = 0; waited < ms; waited += 10) {
            bool done = false;
            owner.Invoke([&] { done = condition(); });
            if (done) return true;
            usleep(10000);
        }
        return false;
    }
    void TearDown() override {
        owner.Invoke([&] {
            a.Stop();
            b.Stop();
        });
    }
};

std::vector<std::string> Credentials() { return {"ice-ufrag:peer", "ice-pwd:peerpassword0123456789ab"}; }
}  // namespace

TEST_F(IceSession, AbsurdCandidatesAreDroppedAndNothingStartsWithoutCredentials) {
    StartBoth();
    owner.Invoke([&] {
        std::vector<std::string> ours = a.LocalAttributes();
        ASSERT_GE(ours.size(), 3u) << "ufrag, password and a host candidate";
        EXPECT_EQ(ours[0].rfind("ice-ufrag:", 0), 0u);
        EXPECT_EQ(ours[1].rfind("ice-pwd:", 0), 0u);
        CSocketAddr def;
        ASSERT_TRUE(a.DefaultCandidate(def));
        EXPECT_STREQ(def.ToText().GetBuffer(), "127.0.0.1");

        EXPECT_FALSE(a.SetRemote({"candidate:1 1 UDP 2130706431 127.0.0.1 4000 typ host"})) << "no credentials";
        std::vector<std::string> absurd = Credentials();
        for (const char* c : {"candidate:", "candidate:1", "candidate:1 1 UDP 99999999999999999999 127.0.0.1 4000 typ host",
                              "candidate:1 1 UDP 1 999.1.1.1 4000 typ host", "candidate:1 1 UDP 1 127.0.0.1 70000 typ host",
                              "candidate:1 1 TCP 1 127.0.0.1 4000 typ host tcptype active",
                              "candidate:1 2 UDP 1 127.0.0.1 4001 typ host", "candidate:1 1 UDP 1 127.0.0.1 4000 typ nonsense",
                              "candidate:\x01\x02\xff 1 UDP 1 127.0.0.1 4000 typ host"})
            absurd.push_back(c);
        EXPECT_FALSE(a.SetRemote(absurd)) << "none of them is a UDP candidate of our component";
        EXPECT_EQ(a.GetState(), CIceSession::State::kGathered);
        EXPECT_FALSE(a.Send(reinterpret_cast<const unsigned char*>("x"), 1)) << "nothing goes out before a pair is selected";
    });
}

TEST_F(IceSession, TwoSessionsSelectAPairAndCarryDatagrams) {
    StartBoth();
    owner.Invoke([&] {
        ASSERT_TRUE(a.SetRemote(b.LocalAttributes()));
        ASSERT_TRUE(b.SetRemote(a.LocalAttributes()));
        EXPECT_TRUE(a.SetRemote(b.LocalAttributes())) << "the same credentials again: no restart";
    });
    ASSERT_TRUE(Until([&] { return a.GetState() == CIceSession::State::kReady && b.GetState() == CIceSession::State::kReady; }));
    ASSERT_TRUE(Until([&] {
        a.Send(reinterpret_cast<const unsigned char*>("\x80rtp"), 4);
        return !heardByB.empty();
    }));
    owner.Invoke([&] {
        EXPECT_EQ(heardByB.front(), "\x80rtp");
        EXPECT_EQ(a.LocalType(), "host");
        EXPECT_EQ(a.RemoteType(), "host");
    });
}
