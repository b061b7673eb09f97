/*
 * Drives CSocketSIP over real loopback sockets and checks the bytes it sends, the connection an
 * answer takes, when diagnostics fire and how input that does not parse is treated. The callbacks
 * turn what a socket sees into SocketEvents in that socket's EventLog, and the test thread waits
 * on the log before it judges results. The sockets are created, opened, used and destroyed inside
 * owner.Invoke, which keeps that work on the owner thread. A transport must be opened before a
 * send, because its local port goes into the expected text or the destination.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sip/CSocketSIP.h"
#include "sip/KivProcessSettings.h"
#include "sip/KivSipTokens.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"

namespace {
class RecordingSip : public CSocketSIP {
public:
    explicit RecordingSip(EventLog& log) : m_log(log) {}
    std::vector<CSIPPacket> packets;  // owner thread only
    bool answer = false;

protected:
    void OnDiagnosticIn(const char* message, const char* address, int port) override {
        SocketEvent e;
        e.kind = "diag-in";
        e.data = message;
        e.peerHost = address;
        e.peerPort = port;
        m_log.Add(e);
    }
    void OnDiagnosticOut(const char* message, const char* host, int port) override {
        SocketEvent e;
        e.kind = "diag-out";
        e.data = message;
        e.peerHost = host;
        e.peerPort = port;
        m_log.Add(e);
    }
    void OnPacket(CSIPPacket& packet) override {
        // Stored before the event is logged, so a test woken by the log finds the packet already
        // in the vector.
        packets.push_back(packet);
        SocketEvent e;
        e.kind = "packet";
        // A request is logged by its method and an answer by its status as text, so a 200 is found
        // as "200".
        e.data = packet.IsRequest() ? std::string(packet.Msg().method) : std::to_string(packet.Msg().statusCode);
        e.transport = packet.Route().peer.IsEmpty() ? -1 : packet.Route().peer.GetPeer()->GetTransport();
        m_log.Add(e);
        // Answers to answers are ruled out here; otherwise two answering sockets could keep
        // replying to each other.
        if (answer && packet.IsRequest()) {
            CSIPPacket reply;
            reply.SetRoute(packet.Route().peer);  // back over the connection it came on
            reply.SetStatus(200, "OK");
            // Vias, From, Call-ID and CSeq go back as received, because the sender matches an
            // answer to its request by them.
            reply.SetVias(packet.Msg().vias);
            reply.SetFrom(packet.Msg().from);
            reply.SetTo(packet.Msg().to, "totag");
            reply.SetCallId(packet.Msg().callId);
            reply.SetCSeqRaw(packet.Msg().cseq);
            SendPacket(reply);
        }
    }

private:
    EventLog& m_log;
};

// Builds a request that is incomplete on purpose: the local host, port and transport are not known
// until it is sent. Each call makes a new Call-ID and From tag.
CSIPPacket Request(const char* destination) {
    CSIPPacket p;
    p.SetRequest("OPTIONS", "sip:200@127.0.0.1");
    p.SetCallId(kivsip::NewCallId());
    p.SetCSeq(1, "OPTIONS");
    p.SetFrom("<sip:100@KivEmptyDomainXYZ.XXYYZZ>");
    p.SetFromTag(kivsip::NewTag());
    p.SetTo("<sip:200@127.0.0.1>");
    p.SetContactParts("100", "+sip.instance=\"x\"");
    p.SetBranch("");
    p.SetDestination(destination);
    return p;
}

int RawUdpSocket(int& port) {
    int fd = BindLoopback(SOCK_DGRAM, port);
    // Three seconds, after which recv fails instead of blocking the test run forever. The caller
    // closes the descriptor.
    timeval tv{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

class SipTransport : public ::testing::Test {
protected:
    void SetUp() override {
        owner.Invoke([&] {
            a = std::make_unique<RecordingSip>(logA);
            b = std::make_unique<RecordingSip>(logB);
        });
    }
    void TearDown() override {
        owner.Invoke([&] {
            a.reset();
            b.reset();
        });
        // These switches are process-wide, so a test that leaves one on would change the tests
        // that run after it.
        kivsettings::SetDiagnostics(false, false);
    }
    // Opens a transport, 0 for UDP or 1 for TCP, and returns its local port. The config names no
    // local port, so the number is read back from the socket.
    int Open(RecordingSip& sip, int transport, int serverPort = 5060) {
        int rc = -1, port = 0;
        owner.Invoke([&] {
            CSipTransportConfig config;
            config.transport = transport;
            config.listenHost = "127.0.0.1";
            config.serverHost = "127.0.0.1";
            config.serverPort = serverPort;
            rc = sip.OpenAccountTransport(config);
            CKivString address;
            sip.GetLocalAddressFor(transport, "127.0.0.1", address, port);
        });
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(rc, 0);
        return port;
    }

    OwnerThread owner;
    // Declared before the sockets and so destroyed after them: each RecordingSip keeps a reference
    // to its log.
    EventLog logA, logB;
    std::unique_ptr<RecordingSip> a, b;
};
}  // namespace

TEST_F(SipTransport, ContactViaAndPlaceholderAreFilledAtSendTime) {
    int rawPort = 0;
    int raw = RawUdpSocket(rawPort);
    int localPort = Open(*a, 0, rawPort);
    std::string destination = "sip:127.0.0.1:" + std::to_string(rawPort);
    owner.Invoke([&] {
        CSIPPacket p = Request(destination.c_str());
        EXPECT_TRUE(a->SendPacket(p));
        EXPECT_STREQ(p.LocalAddress(), "127.0.0.1");
    });
    // Zero-filled and read one byte short, so the text is terminated even when the datagram fills
    // the buffer.
    char buffer[4096] = {};
    ASSERT_GT(recv(raw, buffer, sizeof buffer - 1, 0), 0);
    close(raw);
    std::string text(buffer);
    std::string port = std::to_string(localPort);
    EXPECT_NE(text.find("Contact: <sip:100@127.0.0.1:" + port + ";transport=udp>;+sip.instance=\"x\"\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Via: SIP/2.0/UDP 127.0.0.1:" + port + ";branch=z9hG4bK"), std::string::npos) << text;
    EXPECT_NE(text.find(";rport\r\n"), std::string::npos);
    EXPECT_NE(text.find("From: <sip:100@127.0.0.1>;tag="), std::string::npos) << "placeholder host replaced";
    EXPECT_EQ(text.find("KivEmptyDomain"), std::string::npos);
}

TEST_F(SipTransport, TcpRequestAndItsAnswerShareTheConnection) {
    int serverPort = Open(*b, 1);
    owner.Invoke([&] { b->answer = true; });
    Open(*a, 1, serverPort);
    std::string destination = "sip:127.0.0.1:" + std::to_string(serverPort) + ";transport=tcp";
    owner.Invoke([&] {
        CSIPPacket p = Request(destination.c_str());
        // With an empty peer the packet names no connection, leaving the destination and its
        // ;transport=tcp to decide the way.
        p.SetRoute(CSocketPeerRef());
        EXPECT_TRUE(a->SendPacket(p));
    });
    ASSERT_EQ(logB.WaitFor("packet", 1).size(), 1u);
    auto answers = logA.WaitFor("packet", 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].data, "200");
    EXPECT_EQ(answers[0].transport, 1) << "the answer came back over TCP";
    owner.Invoke([&] {
        const CSIPMessage& m = b->packets.front().Msg();
        EXPECT_NE(m.contact.Find(";transport=tcp>"), -1) << m.contact.GetBuffer();
        EXPECT_NE(m.vias.front().Find("SIP/2.0/TCP 127.0.0.1:"), -1) << m.vias.front().GetBuffer();
        // Position 0 means the tag begins with "totag"; a match further in would fail.
        EXPECT_EQ(a->packets.front().Msg().toTag.Find("totag"), 0);
    });
}

TEST_F(SipTransport, DiagnosticsFollowTheirSwitches) {
    int portB = Open(*b, 0);
    int portA = Open(*a, 0, portB);
    std::string toB = "sip:127.0.0.1:" + std::to_string(portB);
    auto send = [&] {
        owner.Invoke([&] {
            CSIPPacket p = Request(toB.c_str());
            a->SendPacket(p);
        });
    };
    send();
    ASSERT_EQ(logB.WaitFor("packet", 1).size(), 1u);
    // Checked after the packet has arrived at b, so the send is known to have happened by then.
    EXPECT_EQ(logA.CountOf("diag-out"), 0u);
    EXPECT_EQ(logB.CountOf("diag-in"), 0u);

    kivsettings::SetDiagnostics(true, false);  // process-wide incoming only
    send();
    auto in = logB.WaitFor("diag-in", 1);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].peerHost, "127.0.0.1");
    EXPECT_EQ(in[0].peerPort, portA);
    // rfind with position 0 matches only at the start, so 0 means the text begins with the request
    // line.
    EXPECT_EQ(in[0].data.rfind("OPTIONS sip:200@127.0.0.1 SIP/2.0", 0), 0u);
    EXPECT_EQ(logA.CountOf("diag-out"), 0u);

    kivsettings::SetDiagnostics(false, false);
    // Switched on for this one socket while the process-wide switches are off, so either level is
    // enough for output.
    owner.Invoke([&] { a->SetDiagnostics(false, true); });
    send();
    auto out = logA.WaitFor("diag-out", 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].peerPort, portB);
    ASSERT_EQ(logB.WaitFor("packet", 3).size(), 3u);
    // Three sends, but incoming diagnostics were on only for the second, so the total stays at 1.
    EXPECT_EQ(logB.CountOf("diag-in"), 1u);
}

TEST_F(SipTransport, UnparseableInputIsDroppedSilently) {
    int portB = Open(*b, 0);
    int rawPort = 0;
    int raw = RawUdpSocket(rawPort);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(portB));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    for (const char* junk : {"", "garbage", "INVITE\r\n\r\n", "\r\n\r\n"})
        sendto(raw, junk, strlen(junk), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // A well-formed request follows the junk to give the test something to wait for, as dropped
    // datagrams leave no event. It also shows that the socket still works afterwards.
    std::string good = "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(rawPort) +
                       ";branch=z9hG4bKq\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: z\r\n"
                       "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    sendto(raw, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_EQ(logB.WaitFor("packet", 1).size(), 1u);
    EXPECT_EQ(logB.CountOf("packet"), 1u);
    close(raw);
}
