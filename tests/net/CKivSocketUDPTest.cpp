#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/NetTestSupport.h"
#include "support/ReceiveQueueLimit.h"
#include "net/CKivSocketLibNET.h"
#include "net/CKivSocketLibUDP.h"
#include "net/CKivSocketUDP.h"
#include "runtime/KivErrorCodes.h"

namespace {
// Turns deliveries into log entries. The payload is copied because the log is read later, on
// another thread.
class RecordingNet : public CKivSocketLibNET {
public:
    explicit RecordingNet(EventLog& log) : m_log(log) {}
    std::function<void()> duringReceive;
    void OnReceived(int transport, const char* data, int size, const CSocketPeerRef& peer) override {
        SocketEvent e = MakeEvent("received", transport, peer);
        e.data.assign(data, static_cast<size_t>(size));
        // Reads one byte past the datagram on purpose: the transport has to put a zero there. The
        // outcome is kept in `code`, as 0 or -1, for the test to check.
        e.code = data[size] == '\0' ? 0 : -1;  // the zero byte after the datagram
        m_log.Add(e);
        // Runs after the entry is logged, so a hook that counts "received" events already sees the
        // current one.
        if (duringReceive) duringReceive();
    }

private:
    EventLog& m_log;
};

// A plain socket on the test thread to play the other side.
class RawUdp {
public:
    // The port is left at 0, so the kernel picks a free one. The socket is bound to the loopback
    // address of its family.
    explicit RawUdp(int family = AF_INET) : m_family(family) {
        m_fd = socket(family, SOCK_DGRAM, 0);
        if (family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    ~RawUdp() { close(m_fd); }
    void SendTo(const std::string& data, int port) {
        if (m_family == AF_INET) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            a.sin6_addr = in6addr_loopback;
            sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
    }
    int Port() const {
        sockaddr_storage a{};
        socklen_t n = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        // Both address structures keep the port at the same offset, so this cast also serves IPv6.
        return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    // Gives "<timeout>" for any receive error, which keeps it apart from an empty datagram,
    // returned as "". A timeout of 200 ms becomes 0 s and 200000 µs.
    std::string Receive(int timeoutMs = 2000) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[8192];
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        return n < 0 ? std::string("<timeout>") : std::string(buffer, static_cast<size_t>(n));
    }

    bool HasWaiting() {
        char byte;
        return recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    int m_family;
    int m_fd;
};

// Creates the transport on the owner thread and destroys it there in TearDown, while the thread
// and the log still exist.
class UdpTransport : public ::testing::Test {
protected:
    void SetUp() override {
        owner.Invoke([&] { net = std::make_unique<RecordingNet>(log); });
    }
    void TearDown() override {
        owner.Invoke([&] { net.reset(); });
    }
    // Returns the port the kernel chose for a transport opened with port 0, or 0 when the
    // transport reports none.
    int BoundPort(int transport = 0) {
        CKivString address;
        int port = 0;
        owner.Invoke([&] { net->GetLocalAddressFor(transport, "127.0.0.1", address, port); });
        return port;
    }

    OwnerThread owner;
    EventLog log;
    std::unique_ptr<RecordingNet> net;
};
}  // namespace

TEST_F(UdpTransport, EmptyHostOpensBothFamiliesOnOnePort) {
    bool ok = false;
    owner.Invoke([&] { ok = net->OpenTransport(0, "", 0); });
    ASSERT_TRUE(ok);
    int port = BoundPort();
    ASSERT_GT(port, 0);
    RawUdp v4(AF_INET), v6(AF_INET6);
    v4.SendTo("over-ipv4", port);
    v6.SendTo("over-ipv6", port);
    auto got = log.WaitFor("received", 2);
    ASSERT_EQ(got.size(), 2u);
    // The two datagrams come from different sockets and may be delivered in either order, so the
    // hosts are compared as a set.
    std::set<std::string> hosts{got[0].peerHost, got[1].peerHost};
    EXPECT_TRUE(hosts.count("127.0.0.1"));
    EXPECT_TRUE(hosts.count("::1"));
}

TEST_F(UdpTransport, BindErrorsMapToTheirCodes) {
    // Keeps its port bound for the whole test, which is what makes the first case fail.
    RawUdp taken;
    struct Case {
        const char* host;
        int port;
        int code;
    };
    // The second host is from a range reserved for documentation, so no local interface should
    // have it and the bind fails for a reason other than a busy port.
    for (Case c : {Case{"127.0.0.1", taken.Port(), kiverr::kSocketPortInUse}, Case{"203.0.113.7", 0, kiverr::kSocketBind}}) {
        SCOPED_TRACE(c.host);
        bool ok = true;
        int code = 0;
        // The error is read in the same Invoke as the failed open, so no other work on the owner
        // thread can come between them.
        owner.Invoke([&] {
            ok = net->OpenTransport(0, c.host, c.port);
            code = net->GetLastError();
        });
        EXPECT_FALSE(ok);
        EXPECT_EQ(code, c.code);
    }
}

TEST_F(UdpTransport, LargestDatagramsArriveWholeAndEmptyOnesDelivered) {
    owner.Invoke([&] { net->OpenTransport(0, "127.0.0.1", 0); });
    RawUdp peer;
    // 65535 bytes less 20 for the IP header and 8 for the UDP header.
    const std::string largest(65507, 'z');  // the largest IPv4 UDP payload
    peer.SendTo(largest, BoundPort());
    // An empty datagram is valid in UDP and does not mean end of stream, so it has to produce an
    // event of its own.
    peer.SendTo("", BoundPort());
    auto got = log.WaitFor("received", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, largest);
    EXPECT_EQ(got[0].code, 0) << "a zero byte follows the datagram";
    EXPECT_EQ(got[1].data, "");
}

TEST_F(UdpTransport, SendingToAClosedPortNeverStopsReception) {
    owner.Invoke([&] { net->OpenTransport(0, "127.0.0.1", 0); });
    int closedPort;
    {
        RawUdp gone;
        // The port is free again once `gone` is destroyed. Datagrams sent there can be answered
        // with an ICMP port unreachable error, which must not end the transport's reading.
        closedPort = gone.Port();
    }
    for (int i = 0; i < 3; ++i) owner.Invoke([&] { net->SendTo(0, "ping", 4, "127.0.0.1", closedPort); });
    RawUdp peer;
    peer.SendTo("still here", BoundPort());
    auto got = log.WaitFor("received", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "still here");
}

TEST_F(UdpTransport, SendsThroughAPeerReferenceUseItsFamily) {
    // The empty host opens both families, so one transport can serve both rounds of the loop.
    owner.Invoke([&] { net->OpenTransport(0, "", 0); });
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        RawUdp peer(family);
        CSocketPeerRef kept;
        owner.Invoke([&] {
            EXPECT_TRUE(net->ConnectPeer(0, family == AF_INET ? "127.0.0.1" : "::1", peer.Port(), kept));
            EXPECT_FALSE(kept.IsOwning()) << "a UDP peer is not owned";
            // The family is reported as 0 for IPv4 and 1 for IPv6, not as an AF_ constant.
            EXPECT_EQ(kept.GetFamily(), family == AF_INET ? 0 : 1);
            EXPECT_TRUE(net->IsPeerAlive(kept));
            net->SendToPeer("reply", 5, kept);
        });
        EXPECT_EQ(peer.Receive(), "reply");
        // The reference is released on the owner thread, before it goes out of scope on the test
        // thread.
        owner.Invoke([&] { kept.Clear(); });
    }
}

TEST_F(UdpTransport, ClosedTransportLeavesReferencesSafe) {
    CSocketPeerRef kept;
    // Everything runs in one Invoke, so the reference is used directly after its transport has
    // closed. Both kinds of send must return harmlessly, and clearing the reference must still
    // work.
    owner.Invoke([&] {
        net->OpenTransport(0, "127.0.0.1", 0);
        net->ConnectPeer(0, "127.0.0.1", 9, kept);
        net->CloseAllTransports();
        net->SendToPeer("x", 1, kept);  // does nothing
        net->SendTo(0, "x", 1, "127.0.0.1", 9);
        EXPECT_FALSE(net->IsPeerAlive(kept));
        EXPECT_EQ(net->GetLastError(), kiverr::kConnectFailed);
        kept.Clear();
    });
}

TEST_F(UdpTransport, ADatagramArrivingDuringDeliveryWaitsForTheNextCall) {
    owner.Invoke([&] { net->OpenTransport(0, "127.0.0.1", 0); });
    RawUdp peer;
    int port = BoundPort();
    // `depth` counts callbacks in progress and `maxDepth` keeps its peak. A delivery nested inside
    // another would raise the peak to 2.
    std::atomic<int> depth{0}, maxDepth{0};
    owner.Invoke([&] {
        net->duringReceive = [&] {
            int d = ++depth;
            maxDepth = std::max(maxDepth.load(), d);
            // True only in the first callback, so the second datagram does not trigger a third.
            // The sleep that follows gives it time to arrive while this callback still runs.
            if (log.CountOf("received") == 1) peer.SendTo("second", port);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            --depth;
        };
    });
    peer.SendTo("first", port);
    auto got = log.WaitFor("received", 2);
    owner.Invoke([&] { net->duringReceive = nullptr; });  // after the running callback, before its locals go
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, "second");
    EXPECT_EQ(maxDepth, 1);
}

TEST_F(UdpTransport, DatagramsSentInOnePassLeaveInOrderWhenItEnds) {
    owner.Invoke([&] { net->OpenTransport(0, "127.0.0.1", 0); });
    RawUdp peer;
    const int count = 3 * CKivSocketUDP::kSendBatch + 5;  // full batches and a rest
    const std::string oversized(70000, 'x');              // refused by the kernel: lost alone
    bool heldInThePass = false;
    owner.Invoke([&] {
        for (int i = 0; i < count; ++i) {
            std::string text = "d" + std::to_string(i);
            net->SendTo(0, text.c_str(), static_cast<int>(text.size()), "127.0.0.1", peer.Port());
            if (i == 40) net->SendTo(0, oversized.c_str(), static_cast<int>(oversized.size()), "127.0.0.1", peer.Port());
            if (i == 3) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                heldInThePass = !peer.HasWaiting();
            }
        }
    });
    EXPECT_TRUE(heldInThePass) << "the first datagrams left before the pass ended";
    for (int i = 0; i < count; ++i) ASSERT_EQ(peer.Receive(), "d" + std::to_string(i));
    EXPECT_EQ(peer.Receive(300), "<timeout>");
}

TEST_F(UdpTransport, ClosingSendsTheDatagramsStillWaiting) {
    owner.Invoke([&] { net->OpenTransport(0, "127.0.0.1", 0); });
    RawUdp peer;
    owner.Invoke([&] {
        net->SendTo(0, "last words", 10, "127.0.0.1", peer.Port());
        net->CloseAllTransports();
        net->OpenTransport(0, "127.0.0.1", 0);  // a socket open again is a new one: nothing left to send twice
    });
    EXPECT_EQ(peer.Receive(), "last words");
    EXPECT_EQ(peer.Receive(300), "<timeout>");
}

namespace {
// Keeps the socket thread in a job (after first, run there) until Release, so
// that datagrams queue up meanwhile; the queue fills only once it is held.
class HeldThread {
public:
    template <typename Owner>
    HeldThread(Owner& owner, std::function<void()> first = nullptr)
        : m_thread([this, &owner, first] {
              owner.Invoke([&] {
                  if (first) first();
                  m_holding = true;
                  while (!m_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              });
          }) {
        while (!m_holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HeldThread() { Release(); }
    void Release() {
        m_release = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_holding{false}, m_release{false};
    std::thread m_thread;
};
}  // namespace

TEST_F(UdpTransport, ACommandWaitsForNoLongQueueOfDatagrams) {
    owner.Invoke([&] { net->OpenTransport(0, "127.0.0.1", 0); });
    if (ReceiveQueueLimit() < 2 * 1024 * 1024) GTEST_SKIP() << "net.core.rmem_max is below the 2 MB the SIP socket asks for";
    int port = BoundPort();
    RawUdp peer;
    const int queued = 1000;
    HeldThread held(owner, [&] { net->duringReceive = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }; });
    for (int i = 0; i < queued; ++i) peer.SendTo("d" + std::to_string(i), port);
    held.Release();
    log.WaitFor("received", 1);
    size_t readWhenServed = 0;
    owner.Invoke([&] { readWhenServed = log.CountOf("received"); });
    EXPECT_LT(readWhenServed, static_cast<size_t>(queued) / 2) << "the command waited for the whole queue";
    auto got = log.WaitFor("received", queued);
    owner.Invoke([&] { net->duringReceive = nullptr; });
    ASSERT_EQ(got.size(), static_cast<size_t>(queued)) << "a datagram was lost when reading paused";
    EXPECT_EQ(got.back().data, "d" + std::to_string(queued - 1));
}

namespace {
// Records from the socket pair directly, without the facade's transport numbers.
class RecordingPair : public CKivSocketLibUDP {
public:
    explicit RecordingPair(EventLog& log) : m_log(log) {}
    void OnReceived(const char* data, int size, const CSocketPeerRef& peer) override {
        SocketEvent e = MakeEvent("received", 0, peer);
        e.data.assign(data, static_cast<size_t>(size));
        m_log.Add(e);
    }

private:
    EventLog& m_log;
};

// Stand in for the machine's own check of its address families. The fields are IPv4, then IPv6.
kivnet::AddressFamilies OnlyIPv4() { return {true, false}; }
kivnet::AddressFamilies NoFamilies() { return {false, false}; }
}  // namespace

TEST(CKivSocketLibUDP, PairFollowsTheMachinesFamilies) {
    OwnerThread owner;
    EventLog log;
    std::unique_ptr<RecordingPair> pair;
    owner.Invoke([&] { pair = std::make_unique<RecordingPair>(log); });

    // The probe is global, so it is set before the open that consults it and put back with nullptr
    // later in the test.
    kivnet::SetFamilyProbe(&OnlyIPv4);
    bool ok = false;
    owner.Invoke([&] { ok = pair->OpenPair("", 0); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(pair->GetFamilies(), 1);
    RawUdp v6(AF_INET6);
    owner.Invoke([&] { pair->SendDatagram("x", 1, "::1", v6.Port()); });  // no IPv6 socket: no effect
    // A short wait, because here the timeout is the expected result and is always waited out in
    // full.
    EXPECT_EQ(v6.Receive(200), "<timeout>");

    kivnet::SetFamilyProbe(&NoFamilies);
    // The pair is opened again without being closed first, so a new open has to replace the old
    // state, including the stored error.
    owner.Invoke([&] { ok = pair->OpenPair("", 0); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(pair->GetLastError(), 0) << "neither family: a failure without a code";

    kivnet::SetFamilyProbe(nullptr);
    owner.Invoke([&] { ok = pair->OpenPair("::1", 0); });
    EXPECT_TRUE(ok);
    // The value is 0 for IPv6 alone and was 1 for IPv4 alone, so it is not a bit mask.
    EXPECT_EQ(pair->GetFamilies(), 0);
    RawUdp sender(AF_INET6);
    int port = 0;
    owner.Invoke([&] { port = pair->GetLocalPort(); });
    sender.SendTo("media", port);
    EXPECT_EQ(log.WaitFor("received", 1).size(), 1u);
    owner.Invoke([&] { pair.reset(); });
}

// A preferred family opens only its socket on any address; the other family
// joins later on the same port (its socket is v6-only, so both can be bound).
TEST(CKivSocketLibUDP, PreferredFamilyThenBothOnTheSamePort) {
    kivnet::SetFamilyProbe(nullptr);
    if (!kivnet::ProbeAddressFamilies().ipv6 || !kivnet::ProbeAddressFamilies().ipv4) GTEST_SKIP() << "needs both families";
    OwnerThread owner;
    EventLog log;
    std::unique_ptr<RecordingPair> pair;
    owner.Invoke([&] { pair = std::make_unique<RecordingPair>(log); });
    size_t heard = 0;
    for (int family : {AF_INET6, AF_INET}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4 first" : "IPv6 first");
        bool ok = false;
        int port = 0;
        owner.Invoke([&] {
            pair->SetPreferredFamily(family);
            ok = pair->OpenPair("", 0);
            port = pair->GetLocalPort();
        });
        ASSERT_TRUE(ok);
        EXPECT_EQ(pair->GetFamilies(), family == AF_INET ? 1 : 0);
        RawUdp other(family == AF_INET ? AF_INET6 : AF_INET);
        other.SendTo("unheard", port);
        EXPECT_EQ(log.WaitFor("received", heard + 1, std::chrono::milliseconds(200)).size(), heard)
            << "the other family has no socket yet";
        owner.Invoke([&] {
            pair->SetPreferredFamily(AF_UNSPEC);
            ok = pair->OpenPair("", port);
        });
        ASSERT_TRUE(ok);
        EXPECT_EQ(pair->GetFamilies(), 2);
        other.SendTo("heard", port);
        EXPECT_EQ(log.WaitFor("received", ++heard).size(), heard);
    }
    owner.Invoke([&] { pair.reset(); });
}

// How full the receive queue is shows while a backlog is read, and an idle
// queue reads as empty: the engine refuses new calls on the first.
TEST_F(UdpTransport, AFullReceiveQueueIsMeasuredWhileItIsRead) {
    owner.Invoke([&] { net->OpenTransport(0, "127.0.0.1", 0); });
    int port = BoundPort();
    RawUdp peer;
    std::vector<int> seen;  // per datagram, on the socket thread
    owner.Invoke([&] { net->duringReceive = [&] { seen.push_back(kivnet::ReceiveQueuePercent()); }; });
    peer.SendTo("alone", port);
    log.WaitFor("received", 1);
    HeldThread held(owner);
    // About 7 MB of kernel memory: more than the largest queue the socket gets.
    const std::string payload(1000, 'p');
    for (int i = 0; i < 3000; ++i) peer.SendTo(payload, port);
    held.Release();
    auto drained = [&] {
        size_t before = 0, after = 1;
        while (before != after) {
            owner.Invoke([&] { before = seen.size(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            owner.Invoke([&] { after = seen.size(); });
        }
        return after;
    };
    size_t backlog = drained();
    peer.SendTo("alone again", port);
    log.WaitFor("received", backlog + 1);
    owner.Invoke([&] { net->duringReceive = nullptr; });
    ASSERT_GT(backlog, 100u);
    EXPECT_EQ(seen.front(), 0) << "an idle queue";
    EXPECT_GE(*std::max_element(seen.begin() + 1, seen.begin() + 40), 90) << "the full queue was not seen";
    EXPECT_EQ(seen.back(), 0) << "the drained queue still reads as full";
}
