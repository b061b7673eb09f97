/*
 * Runs real TCP and TLS connections over loopback between a server facade and a client facade,
 * each living on its own owner thread. Tests reach a facade through Invoke on its thread, and the
 * facade's callbacks write events to a log that the test thread waits on. Raw sockets stand in for
 * peers that split, flood, stay silent or hang up. One fixture puts a manual clock under the
 * client thread to test idle closing without waiting, and another adds a test certificate
 * authority for TLS.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"
#include "TestCertificates.h"
#include "net/CKivSocketLibNET.h"
#include "net/CKivSocketTCP.h"
#include "net/KivTlsSettings.h"
#include "runtime/KivErrorCodes.h"
#include "support/ProcessCpu.h"

namespace {
// The tag goes into the Call-ID, so messages with different tags have different texts and a
// delivery can be matched by comparing whole strings.
std::string SipMessage(const std::string& tag, const std::string& body = "") {
    return "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\nCall-ID: " + tag + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Turns each callback into a log entry, so the test thread can wait for events without touching
// the facade. With replyEcho set, received data goes back through the same peer reference.
class Facade : public CKivSocketLibNET {
public:
    explicit Facade(EventLog& log) : m_log(log) {}
    CSocketPeerRef lastPeer;
    bool replyEcho = false;

    void OnAccepted(int t, const CSocketPeerRef& p) override { m_log.Add(MakeEvent("accepted", t, p)); }
    void OnConnected(int t, const CSocketPeerRef& p) override { m_log.Add(MakeEvent("connected", t, p)); }
    void OnConnectFailed(int t, const CSocketPeerRef& p, const char* reason) override {
        SocketEvent e = MakeEvent("connect-failed", t, p);
        e.data = reason;
        m_log.Add(e);
    }
    void OnClosed(int t, const CSocketPeerRef& p) override { m_log.Add(MakeEvent("closed", t, p)); }
    void OnReceived(int t, const char* data, int size, const CSocketPeerRef& p) override {
        SocketEvent e = MakeEvent("received", t, p);
        // The data comes as a pointer and a size, so the size is used for the copy and zero bytes
        // are kept.
        e.data.assign(data, static_cast<size_t>(size));
        m_log.Add(e);
        lastPeer = p;
        // The event is logged before the reply is sent, so a peer that reads the echo can count on
        // the entry being in the log.
        if (replyEcho) SendToPeer(data, size, p);
    }
    void OnError(int t, int code, const char* text, const CSocketPeerRef& p) override {
        SocketEvent e = MakeEvent("error", t, p);
        e.code = code;
        e.data = text;
        m_log.Add(e);
    }

private:
    EventLog& m_log;
};

// A raw TCP client on the test thread.
class RawTcp {
public:
    explicit RawTcp(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        // The kernel completes the handshake for a listening port by itself, so connected does not
        // mean that the server has accepted the connection yet.
        connected = connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawTcp() { close(m_fd); }
    void Write(const std::string& data) {
        // The server may already have closed the connection. MSG_NOSIGNAL turns the SIGPIPE that
        // would end the test process into an error result, which is ignored because the tests look
        // at the server's side.
        ssize_t n = send(m_fd, data.data(), data.size(), MSG_NOSIGNAL);
        (void)n;
    }
    // Stops early at end of stream, on an error or when nothing comes within the time-out, and an
    // empty result does not tell these apart. The time-out counts for each recv, not for the whole
    // call, and the result can be longer than want because a read takes up to 4,096 bytes.
    std::string Read(size_t want, int timeoutMs = 3000) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string out;
        char buffer[4096];
        while (out.size() < want) {
            ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }
    // True when the other side closed the connection (not on a mere time-out).
    bool SeesEndOfStream(int timeoutMs = 3000) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        for (;;) {
            ssize_t n = recv(m_fd, &byte, 1, 0);
            if (n == 0) return true;
            // Closing a socket that still has unread data sends a reset instead of a normal end,
            // so ECONNRESET also counts as closed. A time-out gives another errno and returns
            // false.
            if (n < 0) return errno == ECONNRESET;
        }
    }
    bool connected = false;

private:
    int m_fd;
};

// A listening socket that accepts and then says nothing.
class SilentServer {
public:
    SilentServer() {
        m_fd = BindLoopback(SOCK_STREAM, port);
        // No accept follows. The kernel still completes handshakes for the backlog, so clients
        // connect successfully and then hear nothing.
        listen(m_fd, 4);
    }
    ~SilentServer() { close(m_fd); }
    int port = 0;

private:
    int m_fd;
};

// The facades are created, used and destroyed on their owner threads. The locals that the lambdas
// fill are read right after Invoke, which relies on it returning only when the lambda is done.
class StreamTransport : public ::testing::Test {
protected:
    // Only the client thread takes the given clock, so tests that depend on the manual clock have
    // to run on the client facade, even when it is the listening side.
    explicit StreamTransport(CKivClock* clock = nullptr) : clientOwner(clock) {}

    void SetUp() override {
        serverOwner.Invoke([&] { server = std::make_unique<Facade>(serverLog); });
        clientOwner.Invoke([&] { client = std::make_unique<Facade>(clientLog); });
    }
    void TearDown() override {
        serverOwner.Invoke([&] { server.reset(); });
        clientOwner.Invoke([&] { client.reset(); });
        // The certificate and the CA are settings of the whole process, not of a facade. Clearing
        // them keeps one test's trust from carrying over into the next.
        kivtls::SetDefaultCertificate("");
        kivtls::SetTrustedCA("");
    }
    // Port 0 lets the system choose a free port, so tests do not collide with each other or with
    // the machine. The chosen port is then read back through GetLocalAddressFor.
    int OpenServer(int transport, const char* tlsArgument = "") {
        bool ok = false;
        int port = 0;
        serverOwner.Invoke([&] {
            ok = server->OpenTransport(transport, "127.0.0.1", 0, tlsArgument);
            CKivString address;
            server->GetLocalAddressFor(transport, "127.0.0.1", address, port);
        });
        EXPECT_TRUE(ok);
        return port;
    }
    // Call this inside clientOwner.Invoke, since it reaches into the live pool of the client
    // facade.
    CKivSocketTCP& ClientTransport(int transport) {
        return *static_cast<CKivSocketTCP*>(client->Pool().Entry(transport));
    }

    OwnerThread serverOwner;
    OwnerThread clientOwner;
    EventLog serverLog, clientLog;
    std::unique_ptr<Facade> server, client;
};
}  // namespace

TEST_F(StreamTransport, MessagesSentBeforeTheConnectArriveInOrder) {
    int port = OpenServer(kivnet::kTcp);
    clientOwner.Invoke([&] {
        // All five sends are made in one Invoke, before the connection can have been reported.
        // They have to be queued on a single connection, as the one "connected" and the one
        // "accepted" below show.
        for (int i = 0; i < 5; ++i) {
            std::string m = SipMessage("m" + std::to_string(i));
            client->SendTo(kivnet::kTcp, m.data(), static_cast<int>(m.size()), "127.0.0.1", port);
        }
    });
    auto got = serverLog.WaitFor("received", 5);
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].data, SipMessage("m" + std::to_string(i)));
    EXPECT_EQ(clientLog.WaitFor("connected", 1).size(), 1u);
    EXPECT_EQ(serverLog.WaitFor("accepted", 1).size(), 1u);
}

TEST_F(StreamTransport, WorksOverIPv6Loopback) {
    bool ok = false;
    int port = 0;
    serverOwner.Invoke([&] {
        ok = server->OpenTransport(kivnet::kTcp, "::1", 0);
        CKivString address;
        server->GetLocalAddressFor(kivnet::kTcp, "::1", address, port);
    });
    if (!ok) GTEST_SKIP() << "this machine has no IPv6 loopback";
    clientOwner.Invoke([&] {
        std::string m = SipMessage("v6");
        client->SendTo(kivnet::kTcp, m.data(), static_cast<int>(m.size()), "::1", port);
    });
    auto got = serverLog.WaitFor("received", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].peerHost, "::1");
}

TEST_F(StreamTransport, SendsToOneDestinationShareAConnectionWhateverTheCase) {
    int port = OpenServer(kivnet::kTcp);
    size_t clients = 0;
    clientOwner.Invoke([&] {
        std::string a = SipMessage("a"), b = SipMessage("b");
        client->SendTo(kivnet::kTcp, a.data(), static_cast<int>(a.size()), "LocalHost", port);
        client->SendTo(kivnet::kTcp, b.data(), static_cast<int>(b.size()), "localhost", port);
        // The two pool entries are added up, so the test does not care which of them holds the
        // connection for the name. It only matters that there is one in total.
        clients = ClientTransport(kivnet::kTcp).ClientCount() +
                  static_cast<CKivSocketTCP*>(client->Pool().Entry(4))->ClientCount();
    });
    EXPECT_EQ(clients, 1u);
    EXPECT_EQ(serverLog.WaitFor("received", 2).size(), 2u);
    EXPECT_EQ(serverLog.CountOf("accepted"), 1u);
}

TEST_F(StreamTransport, ServerFramesWhatARawPeerWrites) {
    int port = OpenServer(kivnet::kTcp);
    RawTcp peer(port);
    ASSERT_TRUE(peer.connected);
    std::string one = SipMessage("one", "body-1"), two = SipMessage("two");
    peer.Write(one + two);  // two messages in one segment
    auto got = serverLog.WaitFor("received", 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].data, one);
    EXPECT_EQ(got[1].data, two);

    std::string three = SipMessage("three", "split-body");
    // The cuts at 10 and 40 fall inside the request line and just after "Call-". The pauses give
    // the server time to read the pieces separately, and the count check before the last piece
    // shows that nothing is delivered early.
    peer.Write(three.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    peer.Write(three.substr(10, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(serverLog.CountOf("received"), 2u);
    peer.Write(three.substr(40));
    got = serverLog.WaitFor("received", 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].data, three);

    peer.Write("\r\n\r\n\r\n\r\n");  // keep-alive pings: the owner answers them (RFC 5626)
    got = serverLog.WaitFor("received", 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].data, "\r\n\r\n");
    peer.Write(SipMessage("big", std::string(12000, 'x')));  // over the limit: the framing cannot go on
    EXPECT_EQ(peer.Read(1), "") << "the server closed the connection";
    // A framing fault ends only the connection it happened on, and the listener still takes new
    // ones. The total of 5 is two, the split one, the ping and "after"; the oversized message is
    // not among them.
    RawTcp again(port);
    again.Write(SipMessage("after"));
    got = serverLog.WaitFor("received", 5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].data, SipMessage("after"));
    EXPECT_EQ(serverLog.CountOf("received"), 5u);
}

TEST_F(StreamTransport, RepliesGoBackOverTheSameConnection) {
    int port = OpenServer(kivnet::kTcp);
    // The flag is set on the owner thread because the facade belongs to that thread.
    serverOwner.Invoke([&] { server->replyEcho = true; });
    RawTcp peer(port);
    std::string m = SipMessage("echo");
    peer.Write(m);
    EXPECT_EQ(peer.Read(m.size()), m);
}

TEST_F(StreamTransport, GarbageFloodIsBoundedAndHarmless) {
    int port = OpenServer(kivnet::kTcp);
    {
        RawTcp peer(port);
        std::string junk(64 * 1024, '\0');
        // 131 is odd, so the pattern runs through all 256 byte values every 256 bytes (0, 131, 6,
        // ...), carriage returns, line feeds and zeros included.
        for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 131) & 0xff);
        for (int i = 0; i < 32; ++i) peer.Write(junk);  // 2 MiB of noise
    }
    RawTcp good(port);
    good.Write(SipMessage("good"));
    auto got = serverLog.WaitFor("received", 1);
    // The first and only delivery is the good message, so the noise produced none before it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, SipMessage("good"));
}

TEST_F(StreamTransport, ConnectPeerOwnsItsNodeAndReportsFailures) {
    int port = OpenServer(kivnet::kTcp);
    int closedPort;
    {
        // The server is destroyed at the end of this block, which leaves a port number that was
        // just in use but no longer has a listener and refuses connections.
        SilentServer gone;
        closedPort = gone.port;
    }
    CSocketPeerRef good, bad;
    clientOwner.Invoke([&] {
        ASSERT_TRUE(client->ConnectPeer(kivnet::kTcp, "127.0.0.1", port, good));
        EXPECT_TRUE(good.IsOwning());
        // ConnectPeer only creates the node. The first IsPeerAlive starts the connect, so without
        // this call there would be no "connected" to wait for.
        EXPECT_TRUE(client->IsPeerAlive(good)) << "starts connecting";
    });
    EXPECT_EQ(clientLog.WaitFor("connected", 1).size(), 1u);
    clientOwner.Invoke([&] {
        std::string m = SipMessage("via-peer");
        client->SendToPeer(m.data(), static_cast<int>(m.size()), good);
        // Clear comes right after the send, yet the message must still reach the server. Releasing
        // a connection therefore has to let written data go out, although the node leaves the
        // client count at once.
        good.Clear();  // an owning reference releases its connection
        EXPECT_EQ(ClientTransport(kivnet::kTcp).ClientCount(), 0u);
    });
    EXPECT_EQ(serverLog.WaitFor("received", 1).size(), 1u);
    EXPECT_EQ(serverLog.WaitFor("closed", 1).size(), 1u);

    clientOwner.Invoke([&] {
        client->ConnectPeer(kivnet::kTcp, "127.0.0.1", closedPort, bad);
        // The result is not needed, as the call is made to start the connect. The refusal comes
        // later as a "connect-failed" event.
        client->IsPeerAlive(bad);
    });
    EXPECT_EQ(clientLog.WaitFor("connect-failed", 1).size(), 1u);
    clientOwner.Invoke([&] { bad.Clear(); });
}

// ---- connection bounds -----------------------------------------------------------

namespace {
// Names that begin with a dot are skipped, which drops "." and "..". On /proc/self/task the result
// is the number of threads in the process, and a folder that cannot be opened counts as 0.
size_t CountEntries(const char* folder) {
    size_t n = 0;
    if (DIR* dir = opendir(folder)) {
        while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

}  // namespace

TEST_F(StreamTransport, ConnectionsShareTheTransportsThreadWhateverTheirNumber) {
    int port = OpenServer(kivnet::kTcp);
    // Taken after the server is open, so the transport's own thread is already part of the
    // baseline and only threads added by connections would show.
    size_t threads = CountEntries("/proc/self/task");
    // The peers are kept until the end of the test so that all 200 connections are open together.
    // Both ends live in this process, which takes about 400 descriptors.
    std::vector<std::unique_ptr<RawTcp>> peers;
    for (int i = 0; i < 200; ++i) {
        peers.push_back(std::make_unique<RawTcp>(port));
        peers.back()->Write(SipMessage("c" + std::to_string(i)));
    }
    EXPECT_EQ(serverLog.WaitFor("received", 200).size(), 200u);
    size_t accepted = 0;
    serverOwner.Invoke([&] { accepted = static_cast<CKivSocketTCP*>(server->Pool().Entry(kivnet::kTcp))->PeerCount(); });
    EXPECT_EQ(accepted, 200u);
    EXPECT_EQ(CountEntries("/proc/self/task"), threads) << "no thread per connection";
}

TEST_F(StreamTransport, PastTheLimitTheConnectionQuietTheLongestGivesWay) {
    int port = OpenServer(kivnet::kTcp);
    serverOwner.Invoke([&] { server->SetMaxAcceptedConnections(3); });
    size_t said = 0;
    // Waits until the server has logged the message before returning. This fixes the order in
    // which the connections were last active, and without the wait the server could read them in
    // another order and drop a different one.
    auto say = [&](RawTcp& peer, const char* tag) {
        peer.Write(SipMessage(tag));
        ASSERT_EQ(serverLog.WaitFor("received", ++said).size(), said) << tag;
    };
    RawTcp a(port), b(port), c(port);
    say(a, "a");
    say(b, "b");
    say(c, "c");
    say(a, "a-again");  // b is now the quietest
    // The fourth connection goes over the limit of 3. The last activity was b, c, a from oldest to
    // newest, so b is closed and a, c and d remain.
    RawTcp d(port);
    say(d, "d");
    EXPECT_TRUE(b.SeesEndOfStream());
    EXPECT_EQ(serverLog.WaitFor("closed", 1).size(), 1u);
    for (RawTcp* alive : {&a, &c, &d}) say(*alive, "still-here");
    size_t accepted = 0;
    serverOwner.Invoke([&] { accepted = static_cast<CKivSocketTCP*>(server->Pool().Entry(kivnet::kTcp))->PeerCount(); });
    EXPECT_EQ(accepted, 3u);
}

// Out of descriptors, connections wait in the backlog: the listener neither
// spins on the failing accept nor loses them once descriptors are free again.
TEST_F(StreamTransport, RunningOutOfDescriptorsNeitherSpinsNorLosesConnections) {
#if defined(__SANITIZE_ADDRESS__)
    // Their type checks read memory through a pipe, which cannot be made once
    // descriptors run out: every first check then reports an "invalid vptr".
    GTEST_SKIP() << "not under the sanitizers; this case runs in the plain build";
#endif
    int port = OpenServer(kivnet::kTcp);
    constexpr int kClients = 12;
    // Two pipes keep the processes in step: go carries the parent's permission to start and later
    // to exit, and ready carries the child's word that its clients are connected.
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    // After fork only the calling thread exists in the child. The child therefore uses plain
    // sockets and leaves through _exit, which runs no test teardown or destructors on state that
    // belongs to the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {  // a client process, so its descriptors are not ours
        close(go[1]);  // a parent that dies ends the reads below
        close(ready[0]);
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(1);
        std::vector<int> fds;
        for (int i = 0; i < kClients; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // This succeeds without an accept on the server's side, because the kernel completes
            // the handshake and holds the connection in the backlog. The message written next
            // waits in the kernel as well.
            if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(2);
            std::string m = SipMessage("fd" + std::to_string(i));
            if (write(fd, m.data(), m.size()) != static_cast<ssize_t>(m.size())) _exit(3);
            fds.push_back(fd);
        }
        if (write(ready[1], "r", 1) != 1) _exit(4);
        if (read(go[0], &byte, 1) != 1) _exit(5);  // stays connected until told
        _exit(0);
    }
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit tight = saved;
    // Room for two connections, then none: descriptors are numbered from the lowest free one.
    int free = 0;
    rlim_t limit = 0;
    while (free < 2) free += fcntl(static_cast<int>(limit++), F_GETFD) == -1;
    // With 0 to 9 open and the rest free, the loop counts 10 and 11 and stops at a limit of 12, so
    // exactly two more descriptors can be opened. Descriptors that are already open are not
    // affected.
    tight.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    char byte = 0;
    // The child writes this byte after all 12 clients have connected and written, so from here on
    // the server has more waiting than it can accept.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(serverLog.WaitFor("received", 2).size(), 2u);
    // A listener that retried a failing accept without a pause would burn close to 1.5 CPU seconds
    // during the sleep. The limit of 0.5 leaves room for ordinary work by the other threads.
    double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double used = ProcessCpuSeconds() - before;
    EXPECT_EQ(serverLog.CountOf("received"), 2u) << "the rest wait in the backlog";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_LT(used, 0.5) << "CPU seconds burnt in 1.5 s while out of descriptors";
    // The child opens nothing new after the limit is raised, so the other ten messages arrive only
    // if the listener goes back to accept by itself.
    EXPECT_EQ(serverLog.WaitFor("received", kClients).size(), static_cast<size_t>(kClients));
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    // Each failing step in the child has its own exit code from 1 to 5, and 0 means that it
    // reached the end.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

namespace {
// Built before the owner threads that run on it.
struct ManualClockHolder {
    CKivManualClock clock{0};
};

// The holder comes first in the base list because bases are built in that order and destroyed in
// reverse, so the clock exists before the threads start and outlives them. It is private because
// it only serves this ordering.
class VirtualClockStreams : private ManualClockHolder, public StreamTransport {
protected:
    VirtualClockStreams() : StreamTransport(&clock) {}
    // Moving the clock fires nothing by itself. RunDue on the same thread runs the timers that
    // have become due, so their effects are complete when Advance returns.
    void Advance(uint64_t ms) {
        clientOwner.Invoke([&] {
            clock.Advance(ms);
            CKivTimerService::Current()->RunDue();
        });
    }
};
}  // namespace

TEST_F(VirtualClockStreams, SendToConnectionsCloseAfterTwoIdleTicks) {
    int port = OpenServer(kivnet::kTcp);
    CSocketPeerRef kept;
    clientOwner.Invoke([&] {
        std::string m = SipMessage("idle");
        // SendTo and ConnectPeer to the same address do not share a node, so the count starts at
        // 2. Only the SendTo node is subject to idle closing.
        client->SendTo(kivnet::kTcp, m.data(), static_cast<int>(m.size()), "127.0.0.1", port);
        client->ConnectPeer(kivnet::kTcp, "127.0.0.1", port, kept);
        client->IsPeerAlive(kept);
    });
    ASSERT_EQ(clientLog.WaitFor("connected", 2).size(), 2u);
    auto count = [&] {
        size_t n = 0;
        clientOwner.Invoke([&] { n = ClientTransport(kivnet::kTcp).ClientCount(); });
        return n;
    };
    EXPECT_EQ(count(), 2u);
    Advance(CKivSocketTCP::kIdlePeriodMs);
    EXPECT_EQ(count(), 2u) << "one idle tick only marks the node";
    Advance(CKivSocketTCP::kIdlePeriodMs);
    EXPECT_EQ(count(), 1u) << "the SendTo node closed; the ConnectPeer node stays";
    Advance(10 * CKivSocketTCP::kIdlePeriodMs);
    EXPECT_EQ(count(), 1u);
    // The reference owns its connection, and releasing it touches the client's transport. It is
    // cleared on the client thread so that the local's destructor has nothing left to release on
    // the test thread.
    clientOwner.Invoke([&] { kept.Clear(); });
}

TEST_F(VirtualClockStreams, AcceptedConnectionsCloseAfterTwoQuietTicks) {
    bool ok = false;
    int port = 0;
    clientOwner.Invoke([&] {
        // The client facade does the listening here because only its thread runs on the manual
        // clock.
        ok = client->OpenTransport(kivnet::kTcp, "127.0.0.1", 0);
        CKivString address;
        client->GetLocalAddressFor(kivnet::kTcp, "127.0.0.1", address, port);
    });
    ASSERT_TRUE(ok);
    RawTcp quiet(port), chatty(port);
    ASSERT_EQ(clientLog.WaitFor("accepted", 2).size(), 2u);
    Advance(CKivSocketTCP::kIdlePeriodMs);
    chatty.Write(SipMessage("still talking"));
    // The message has to be processed before the next tick, because it is what takes back the mark
    // from the first one. The second tick then closes quiet and leaves chatty open; after "and
    // again" it takes two more ticks to close chatty.
    ASSERT_EQ(clientLog.WaitFor("received", 1).size(), 1u);
    Advance(CKivSocketTCP::kIdlePeriodMs);
    EXPECT_TRUE(quiet.SeesEndOfStream());
    EXPECT_EQ(clientLog.WaitFor("closed", 1).size(), 1u);
    chatty.Write(SipMessage("and again"));
    ASSERT_EQ(clientLog.WaitFor("received", 2).size(), 2u);
    Advance(CKivSocketTCP::kIdlePeriodMs);
    EXPECT_EQ(clientLog.CountOf("closed"), 1u) << "one quiet tick only marks it";
    Advance(CKivSocketTCP::kIdlePeriodMs);
    EXPECT_TRUE(chatty.SeesEndOfStream());
    EXPECT_EQ(clientLog.WaitFor("closed", 2).size(), 2u);
}

// ---- TLS -----------------------------------------------------------------------

namespace {
class TlsTransport : public StreamTransport {
protected:
    // The CA is made once for the whole suite and written to a file, because SetTrustedCA is given
    // a path. The tests only read it, so they can share it.
    static void SetUpTestSuite() {
        ca = new TestCa(MakeTestCa("kivsip test CA"));
        caFile = new std::string(WriteTempFile(ca->certificatePem, ".pem"));
    }
    static void TearDownTestSuite() {
        unlink(caFile->c_str());
        delete ca;
        delete caFile;
    }
    // Returns once the send is handed over, before the handshake has succeeded or failed. Callers
    // learn the outcome from the logs.
    void Deliver(int port, const char* host = "127.0.0.1") {
        clientOwner.Invoke([&] {
            std::string m = SipMessage("tls");
            client->SendTo(kivnet::kTls, m.data(), static_cast<int>(m.size()), host, port);
        });
    }
    static TestCa* ca;
    static std::string* caFile;
};
TestCa* TlsTransport::ca = nullptr;
std::string* TlsTransport::caFile = nullptr;
}  // namespace

TEST_F(TlsTransport, HandshakeWithATrustedServerCarriesMessages) {
    kivtls::SetDefaultCertificate(MakeServerPem(*ca, {"DNS:localhost", "IP:127.0.0.1"}).c_str());
    kivtls::SetTrustedCA(caFile->c_str());
    int port = OpenServer(kivnet::kTls);
    clientOwner.Invoke([&] {  // written before the handshake: sent in order right after it
        for (const char* tag : {"first", "second", "third"}) {
            std::string m = SipMessage(tag);
            client->SendTo(kivnet::kTls, m.data(), static_cast<int>(m.size()), "127.0.0.1", port);
        }
    });
    auto got = serverLog.WaitFor("received", 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, SipMessage("first"));
    EXPECT_EQ(got[2].data, SipMessage("third"));
    EXPECT_EQ(clientLog.WaitFor("connected", 1).size(), 1u);
    EXPECT_EQ(serverLog.CountOf("accepted"), 1u);
    serverOwner.Invoke([&] { server->replyEcho = false; });
}

TEST_F(TlsTransport, CertificateGivenAsArgumentTextOrFile) {
    // No default certificate is set in this test, so each server has only what its own argument
    // gives it.
    std::string pem = MakeServerPem(*ca, {"IP:127.0.0.1"});
    std::string file = WriteTempFile(pem, ".pem");
    kivtls::SetTrustedCA(caFile->c_str());
    // Three servers open at once, so no port is reused between the cases.
    EventLog extraLog;
    std::unique_ptr<Facade> fromText, fromFile, fromMissing;
    int textPort = 0, filePort = 0, missingPort = 0;
    auto open = [&](std::unique_ptr<Facade>& f, const std::string& argument, int& port) {
        serverOwner.Invoke([&] {
            f = std::make_unique<Facade>(extraLog);
            // Opening succeeds even when the certificate file does not exist. The lack shows only
            // later, when a client tries to complete the handshake.
            ASSERT_TRUE(f->OpenTransport(kivnet::kTls, "127.0.0.1", 0, argument.c_str()));
            CKivString address;
            f->GetLocalAddressFor(kivnet::kTls, "127.0.0.1", address, port);
        });
    };
    open(fromText, pem, textPort);
    open(fromFile, file, filePort);
    open(fromMissing, "/nonexistent/server.pem", missingPort);
    Deliver(textPort);
    Deliver(filePort);
    EXPECT_EQ(extraLog.WaitFor("received", 2).size(), 2u);
    Deliver(missingPort);
    EXPECT_EQ(clientLog.WaitFor("connect-failed", 1).size(), 1u) << "a server without its certificate cannot finish";
    EXPECT_EQ(extraLog.CountOf("received"), 2u);
    // These facades were created on the server thread and are destroyed there too, before the log
    // they write to goes out of scope.
    serverOwner.Invoke([&] {
        fromText.reset();
        fromFile.reset();
        fromMissing.reset();
    });
    unlink(file.c_str());
}

TEST_F(TlsTransport, UntrustedOrWronglyNamedServersAreRefused) {
    TestCa stranger = MakeTestCa("somebody else");
    struct Case {
        std::string serverPem;
        const char* why;
    };
    // Each case breaks one condition only: the first certificate has the right names but an
    // unknown issuer, the second a trusted issuer but no name that matches 127.0.0.1.
    const Case cases[] = {
        {MakeServerPem(stranger, {"DNS:localhost", "IP:127.0.0.1"}), "untrusted issuer"},
        {MakeServerPem(*ca, {"DNS:other.example"}), "names another host"},
    };
    kivtls::SetTrustedCA(caFile->c_str());
    size_t failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        kivtls::SetDefaultCertificate(c.serverPem.c_str());
        int port = OpenServer(kivnet::kTls);
        Deliver(port);
        ++failures;
        // The log covers both cases, so the second one waits for a running total of two failures.
        EXPECT_EQ(clientLog.WaitFor("connect-failed", failures).size(), failures);
        EXPECT_EQ(serverLog.CountOf("received"), 0u);
    }
}

// Both sides at once, to pay the eight seconds only once.
TEST_F(TlsTransport, SilentPartiesAreGivenUpAfterEightSeconds) {
    kivtls::SetDefaultCertificate(MakeServerPem(*ca, {"IP:127.0.0.1"}).c_str());
    kivtls::SetTrustedCA(caFile->c_str());
    int port = OpenServer(kivnet::kTls);
    RawTcp mute(port);  // connects to our server and never says hello
    ASSERT_TRUE(mute.connected);
    SilentServer silent;  // accepts our client and never answers
    auto begin = std::chrono::steady_clock::now();
    Deliver(silent.port);
    size_t peers = 1;
    // Waits until the server holds the mute connection. Otherwise the later wait for 0 could
    // succeed simply because the connection had not been accepted yet.
    ASSERT_TRUE(Eventually([&] {
        serverOwner.Invoke([&] { peers = static_cast<CKivSocketTCP*>(server->Pool().Entry(kivnet::kTls))->PeerCount(); });
        return peers == 1;
    }));
    auto failed = clientLog.WaitFor("connect-failed", 1, std::chrono::milliseconds(15000));
    ASSERT_EQ(failed.size(), 1u);
    // The lower bound shows that the client gave up on a timer and was not refused straight away.
    // It is half a second under the eight seconds to allow for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(7500));
    EXPECT_TRUE(Eventually([&] {
        serverOwner.Invoke([&] { peers = static_cast<CKivSocketTCP*>(server->Pool().Entry(kivnet::kTls))->PeerCount(); });
        return peers == 0;
    })) << "the mute peer was dropped";
    // The mute peer was in PeerCount, but "accepted" is not reported for a connection that never
    // completes its handshake.
    EXPECT_EQ(serverLog.CountOf("accepted"), 0u);
}
