// Registration behind a NAT, with the registrar played by the test: its
// answers say (received, rport) that our requests came from another address;
// the Contact follows it, keep-alives start, and on TCP a server that stops
// answering pings gets a new connection.

#include <gtest/gtest.h>

#include <poll.h>

#include <regex>
#include <string>

#include "RegistrationFixture.h"
#include "support/LoopbackSocket.h"

namespace {
// The request's top Via as a registrar behind which our NAT sits writes it back.
std::string Natted(const CSIPPacket& request, const std::string& host, int port) {
    std::string via = request.Msg().vias.front().GetBuffer();
    size_t at = via.find(";rport");
    EXPECT_NE(at, std::string::npos) << "rport asked for (RFC 3581): " << via;
    if (at != std::string::npos) via.erase(at, 6);
    return via + ";received=" + host + ";rport=" + std::to_string(port);
}

std::string Ok(const CSIPPacket& request, const std::string& via) {
    const CSIPMessage& m = request.Msg();
    return "SIP/2.0 200 OK\r\nVia: " + via + "\r\nFrom: " + m.from.GetBuffer() + "\r\nTo: " + m.to.GetBuffer() +
           ";tag=r1\r\nCall-ID: " + m.callId.GetBuffer() + "\r\nCSeq: " + m.cseq.GetBuffer() +
           "\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
}

// The Contact values of a request as written (one header per value here).
std::vector<std::string> Contacts(const std::string& text) {
    std::vector<std::string> out;
    std::regex contact("\r\n(?:Contact|m): *([^\r]*)", std::regex::icase);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), contact); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

class NatRegistration : public Registration {
protected:
    // The first REGISTER answered as from behind a NAT at 192.0.2.7:40000;
    // returns the REGISTER that follows it.
    CSIPPacket RegisterBehindNat() {
        EXPECT_TRUE(Register());
        CSIPPacket first = NextRegister();
        m_local = Contacts(registrar.lastText).at(0);
        registrar.SendText(Ok(first, Natted(first, "192.0.2.7", 40000)));
        CSIPPacket next;
        EXPECT_TRUE(registrar.Receive(next));
        return next;
    }
    std::string m_local;  // the Contact the first REGISTER carried
};
}  // namespace

TEST_F(NatRegistration, TheContactFollowsThePublicAddressAndKeepAlivesStart) {
    CSIPPacket second = RegisterBehindNat();
    EXPECT_EQ(spy.Count(kivevt::kSuccessToRegister), 0) << "not yet: the binding names an unreachable address";
    std::vector<std::string> contacts = Contacts(registrar.lastText);
    ASSERT_EQ(contacts.size(), 2u) << registrar.lastText;
    EXPECT_EQ(contacts[0].find("<sip:100@192.0.2.7:40000;transport=udp>"), 0u) << contacts[0];
    EXPECT_EQ(contacts[1], m_local + ";expires=0") << "the old binding goes in the same REGISTER";
    EXPECT_STREQ(second.Msg().expires, "3600");
    registrar.SendText(Ok(second, Natted(second, "192.0.2.7", 40000)));
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister));
    EXPECT_EQ(registrar.Drain(), 0) << "one rewrite";

    // Keep-alives on their own, every 25 s on UDP, while the NAT holds.
    Advance(24000);
    EXPECT_EQ(registrar.Drain(), 0);
    Advance(1000);
    EXPECT_EQ(registrar.ReceiveText(), "\r\n\r\n");
    Advance(25000);
    EXPECT_EQ(registrar.ReceiveText(), "\r\n\r\n");

    // Calls carry the public Contact too.
    thread.Invoke([&] { thread.Core()->DialCall("alice", 0, CDialRequest{"", "", "bob", -2, -2}); });
    CSIPPacket invite;
    ASSERT_TRUE(registrar.Receive(invite));
    ASSERT_TRUE(invite.IsMethod("INVITE"));
    ASSERT_EQ(Contacts(registrar.lastText).size(), 1u);
    EXPECT_EQ(Contacts(registrar.lastText)[0].find("<sip:100@192.0.2.7:40000;transport=udp>"), 0u);
    registrar.Respond(invite, 486, "Busy Here");
    registrar.Drain();

    // The refresh: the public Contact alone.
    std::string refresh;
    for (int step = 0; step < 140 && refresh.empty(); ++step) {  // keep-alives come between
        Advance(25000);
        for (std::string text; !(text = registrar.ReceiveText(20)).empty();)
            if (text.rfind("REGISTER ", 0) == 0) refresh = text;
    }
    ASSERT_FALSE(refresh.empty());
    ASSERT_EQ(Contacts(refresh).size(), 1u) << refresh;
    EXPECT_EQ(Contacts(refresh)[0].find("<sip:100@192.0.2.7:40000"), 0u);
}

// What the registrar saw decides; the application's settings win over the defaults.
TEST_F(NatRegistration, RewriteAndKeepAliveSettings) {
    struct Case {
        const char* name;
        bool natted;             // the answer shows another address
        bool rewriteOff;         // SetContactRewrite(0) first
        int keepAlive;           // 0 default, -1 DisableKeepAlive, else EnableKeepAlive(n)
        bool rewrites;           // a second REGISTER follows the 2xx
        int keepAliveAfterMs;    // when the first keep-alive comes, 0: none within 120 s
    } cases[] = {
        {"no NAT", false, false, 0, false, 0},
        {"NAT, rewrite off", true, true, 0, false, 25000},
        {"NAT, keep-alives disabled", true, false, -1, true, 0},
        {"NAT, keep-alive every 7 s", true, false, 7, true, 7000},
        {"no NAT, keep-alive asked for", false, false, 9, false, 9000},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = "acct" + std::to_string(n++);
        ASSERT_TRUE(AddAccount(name.c_str(), registrar.Port()));
        if (c.rewriteOff) {
            ASSERT_TRUE(Command(kivcmd::kSetContactRewrite, name.c_str(), 0));
        }
        if (c.keepAlive > 0) {
            ASSERT_TRUE(Command(kivcmd::kEnableKeepAlive, name.c_str(), c.keepAlive));
        }
        if (c.keepAlive < 0) thread.Invoke([&] { thread.Core()->DisableKeepAlive(name.c_str()); });
        int before = spy.Count(kivevt::kSuccessToRegister);
        ASSERT_TRUE(Register(-1, name.c_str()));
        CSIPPacket first = NextRegister();
        int port = AccountPort(name.c_str());
        std::string via = c.natted ? Natted(first, "192.0.2.9", 41000) : Natted(first, "127.0.0.1", port);
        registrar.SendText(Ok(first, via));
        if (c.rewrites) {
            CSIPPacket second = NextRegister();
            EXPECT_EQ(Contacts(registrar.lastText).at(0).find("<sip:100@192.0.2.9:41000"), 0u);
            registrar.SendText(Ok(second, Natted(second, "192.0.2.9", 41000)));
        }
        ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister, before + 1));
        EXPECT_EQ(registrar.Drain(), 0) << "no REGISTER more";
        if (c.keepAliveAfterMs == 0) {
            Advance(120000);
            EXPECT_EQ(registrar.Drain(), 0) << "no keep-alive";
        } else {
            Advance(static_cast<uint64_t>(c.keepAliveAfterMs) - 1000);
            EXPECT_EQ(registrar.Drain(), 0);
            Advance(1000);
            EXPECT_EQ(registrar.ReceiveText(), "\r\n\r\n");
        }
        ASSERT_TRUE(Command(kivcmd::kRemoveAccountSIP, name.c_str()));
        registrar.Drain();
    }
    CKivCommandRecord unknown;
    unknown.t[0] = "nobody";
    EXPECT_FALSE(Run(kivcmd::kSetContactRewrite, unknown).success);
}

// RFC 5626 on TCP: our pings are CRLF CRLF, the server's pong a CRLF; the
// server's pings get our pong. A server that has ponged and then stops is a
// failed flow: a new connection carries a fresh REGISTER.
TEST_F(NatRegistration, TcpPingsPongsAndAFlowThatFails) {
    int port = 0;
    int listener = BindLoopback(SOCK_STREAM, port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_TRUE(AddAccount("tcp", port, 1));
    ASSERT_TRUE(Register(-1, "tcp"));
    auto accept1 = [&] {
        pollfd ready{listener, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 3000), 1) << "no TCP connection came";
        return accept(listener, nullptr, nullptr);
    };
    auto read = [](int fd, const std::string& until) {
        std::string text;
        char buffer[4096];
        while (text.find(until) == std::string::npos) {
            pollfd in{fd, POLLIN, 0};
            if (poll(&in, 1, 3000) != 1) break;
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    };
    auto answer = [&](int fd, const std::string& text, bool natted) {
        CSIPPacket request;
        EXPECT_TRUE(request.Parse(text.c_str(), static_cast<int>(text.size()))) << text;
        std::string via = natted ? Natted(request, "192.0.2.7", 40001) : request.Msg().vias.front().GetBuffer();
        std::string ok = Ok(request, via);
        send(fd, ok.data(), ok.size(), 0);
    };
    int connection = accept1();
    answer(connection, read(connection, "\r\n\r\n"), true);
    std::string rewritten = read(connection, "\r\n\r\n");
    EXPECT_NE(rewritten.find("192.0.2.7:40001;transport=tcp"), std::string::npos) << rewritten;
    answer(connection, rewritten, true);
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister));

    send(connection, "\r\n\r\n", 4, 0);  // the server's ping
    EXPECT_EQ(read(connection, "\r\n"), "\r\n") << "our pong";

    Advance(110000);
    EXPECT_EQ(read(connection, "\r\n\r\n"), "\r\n\r\n") << "our ping after 110 s";
    send(connection, "\r\n", 2, 0);  // its pong: it speaks RFC 5626
    Advance(10);
    Advance(20000);
    Advance(90000);
    EXPECT_EQ(read(connection, "\r\n\r\n"), "\r\n\r\n") << "the next ping";
    // No pong this time: 10 s later the flow has failed.
    Advance(9000);
    pollfd quiet{listener, POLLIN, 0};
    EXPECT_EQ(poll(&quiet, 1, 100), 0) << "not before 10 s";
    Advance(1000);
    int fresh = accept1();
    ASSERT_GE(fresh, 0);
    std::string again = read(fresh, "\r\n\r\n");
    EXPECT_EQ(again.find("REGISTER "), 0u) << again;
    answer(fresh, again, true);
    EXPECT_TRUE(WaitFor(kivevt::kSuccessToReRegister));
    close(fresh);
    close(connection);
    close(listener);
}
