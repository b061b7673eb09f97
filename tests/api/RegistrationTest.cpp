// Accounts, registration and incoming dispatch on the user-agent thread, with
// a registrar played by the test over real UDP and timers on virtual time.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "api/CKivCommandRecord.h"
#include "api/CKivUserAgentThread.h"
#include "api/KivCommandCodes.h"
#include "net/CKivSocketLibNET.h"
#include "net/CKivSocketTCP.h"
#include "net/TestCertificates.h"
#include "runtime/CNetworkReachability.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CDigestAuth.h"
#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"
#include "support/Dnsmasq.h"
#include "support/EventSpy.h"
#include "support/FakeSipPeer.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"
#include "RegistrationFixture.h"


// Follows one registration through three REGISTERs: a plain one, one with credentials after the
// 401, and the timed refresh. All three carry the same Call-ID.
TEST_F(Registration, DigestChallengeIsAnsweredAndTheBindingRefreshed) {
    ASSERT_TRUE(Register());
    CSIPPacket first = NextRegister();
    const CSIPMessage& m = first.Msg();
    EXPECT_STREQ(m.expires, "3600") << "-1 before any explicit expiry: an interval registrars accept";
    EXPECT_STREQ(m.requestUri, "sip:example.com");
    EXPECT_NE(m.from.Find("\"Alice A\" <sip:100@example.com>"), -1) << m.from.GetBuffer();
    EXPECT_NE(m.contact.Find("<sip:100@127.0.0.1:"), -1) << m.contact.GetBuffer();
    // Nothing has been answered yet, so the complete event list holds the connecting event and
    // nothing else.
    EXPECT_EQ(spy.Codes(), std::vector<int>{kivevt::kConnectingToRegister});

    registrar.Respond(first, 401, "Unauthorized",
                      "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"abc\", qop=\"auth\"\r\n");
    CSIPPacket second = NextRegister();
    EXPECT_STREQ(second.Msg().callId, m.callId) << "the Call-ID is kept";
    EXPECT_STREQ(second.Msg().credentialUser, "100");
    std::string auth(second.Msg().credentialResponse);
    // The challenge names no algorithm, which means MD5, and an MD5 response is 32 hex digits.
    EXPECT_EQ(auth.size(), 32u);
    registrar.Respond(second, 200, "OK", "Expires: 3600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister));

    // A grant of 3600 s is refreshed after nine tenths, 3240 s. One second earlier nothing may be
    // sent, and the next second has to bring the refresh.
    Advance(3239000);
    EXPECT_EQ(registrar.Drain(), 0);
    Advance(1000);
    CSIPPacket refresh = NextRegister();
    EXPECT_STREQ(refresh.Msg().callId, m.callId);
    EXPECT_EQ(spy.Count(kivevt::kConnectingToReRegister), 1);
    registrar.Respond(refresh, 200, "OK", "Expires: 3600\r\n");
    EXPECT_TRUE(WaitFor(kivevt::kSuccessToReRegister));
}

// The granted interval is the one listed for our own Contact, else the
// Expires header, else what we asked for; short intervals are refreshed at
// half, long ones early enough for a failed refresh's whole resend schedule.
TEST_F(Registration, RefreshDelayFollowsTheGrantedExpiry) {
    // The account's port is known only at run time, and the binding has to be written with it to
    // be recognised as ours.
    const std::string ours = "<sip:100@127.0.0.1:" + std::to_string(AccountPort()) + ";transport=udp>";
    std::string manyContacts = "Contact: ";  // other devices' bindings listed before ours
    for (int i = 0; i < 300; ++i) manyContacts += "<sip:100@192.0.2." + std::to_string(i % 250 + 1) + ":" + std::to_string(5000 + i) + ">;expires=30, ";
    struct Case {
        std::string extra;
        uint64_t refreshAfterSeconds;
    };
    // The long grants give nine tenths (3600 to 3240, 600 to 540), the short ones half (120 to 60,
    // 4 to 2). A value of 0 or -5 counts as no grant, so the 3600 asked for applies. 4294967296 is
    // 2 to the 32nd and would become 0 in 32 bits; it ends at the same cap as the twenty-digit
    // number.
    const Case cases[] = {
        {"Expires: 3600\r\n", 3240},
        {"Contact: <sip:100@192.0.2.9:5060>;expires=30, " + ours + ";expires=120\r\nExpires: 3600\r\n", 60},
        {"Contact: <sip:100@192.0.2.9:5060>;expires=30\r\nExpires: 600\r\n", 540},
        {"Expires: 4\r\n", 2},
        {"", 3240},
        {"Expires: 0\r\n", 3240},
        {"Expires: 99999999999999999999\r\n", 1800000},  // absurd values are capped, not wrapped
        {"Expires: 4294967296\r\n", 1800000},
        {"Expires: -5\r\n", 3240},
        {manyContacts + ours + ";expires=120\r\n", 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        RegisterOk(c.extra);
        // Stops one second short of the expected refresh. Together with the next step this pins
        // the moment down to a second, in both directions.
        Advance((c.refreshAfterSeconds - 1) * 1000);
        EXPECT_EQ(registrar.Drain(), 0);
        Advance(1000);
        CSIPPacket refresh = NextRegister();
        EXPECT_TRUE(refresh.IsMethod("REGISTER"));
        registrar.Drain(300);  // nothing of this case may be left for the next (slow sanitizer runs)
    }
}

// Garbage from the registrar is dropped; the REGISTER it seemed to answer
// stays in flight and the real answer still counts.
TEST_F(Registration, GarbageAnswersAreIgnored) {
    ASSERT_TRUE(Register());
    CSIPPacket request = NextRegister();
    const CSIPMessage& m = request.Msg();
    // The real Via and identifiers are reused so that the last three answers fit the pending
    // request except for the single defect each one has.
    std::string via = std::string("Via: ") + m.vias.front().GetBuffer() + "\r\n";
    std::string ids = std::string("From: ") + m.from.GetBuffer() + "\r\nTo: " + m.to.GetBuffer() + "\r\nCall-ID: " +
                      m.callId.GetBuffer() + "\r\n";
    // In turn: bytes that are no SIP at all, a status line without headers, a four-digit status
    // code, a CSeq that was never sent, and a Content-Length far beyond the datagram.
    const std::string garbage[] = {
        std::string(3000, '\x7f'),
        "SIP/2.0 200 OK\r\n\r\n",
        "SIP/2.0 2000 OK\r\n" + via + ids + "CSeq: " + m.cseq.GetBuffer() + "\r\nContent-Length: 0\r\n\r\n",
        "SIP/2.0 200 OK\r\n" + via + ids + "CSeq: 9999 REGISTER\r\nContent-Length: 0\r\n\r\n",
        "SIP/2.0 200 OK\r\n" + via + ids + "CSeq: " + m.cseq.GetBuffer() + "\r\nContent-Length: 99999\r\n\r\n",
    };
    for (const std::string& text : garbage) registrar.SendText(text);
    // A resend happens only while the request is still waiting, so its arrival proves that none of
    // the five texts ended the transaction.
    Advance(600);  // the first resend
    EXPECT_EQ(spy.Count(kivevt::kSuccessToRegister), 0);
    EXPECT_EQ(spy.Count(kivevt::kFailToRegister), 0) << spy.Last(kivevt::kFailToRegister).value0 << spy.Last(kivevt::kFailToRegister).text1;
    CSIPPacket resent = NextRegister();
    EXPECT_STREQ(resent.Msg().branch, m.branch) << "still the same transaction";
    // The proper answer goes to the resent copy. The branch is the same, so it completes the
    // original request.
    registrar.Respond(resent, 200, "OK", "Expires: 3600\r\n");
    EXPECT_TRUE(WaitFor(kivevt::kSuccessToRegister));
}

// A request too large for a datagram of unknown path MTU goes over TCP when
// the registrar takes TCP on its port, else over UDP as before (RFC 3261 18.1.1).
TEST_F(Registration, LargeRequestsGoOverTcpWhenThePeerTakesIt) {
    // The 1500-byte value pushes the REGISTER over the 1300 bytes at which RFC 3261 asks for a
    // congestion-controlled transport when the path MTU is unknown.
    CKivCommandRecord header;
    header.i[1] = 2;  // the REGISTER list
    header.t[0] = "X-Large";
    header.t[1] = std::string(1500, 'x').c_str();
    ASSERT_TRUE(Run(kivcmd::kAddCustomHeader, header).success);

    // The registrar listens for TCP on its UDP port (one whose TCP twin no
    // other test holds); our own UDP port's TCP twin is taken by someone
    // else, which must not keep the request off TCP.
    int listener = -1, squatter = -1;
    std::unique_ptr<FakeSipPeer> server;
    // Each round takes a new UDP port and tries to bind the same number for TCP. A descriptor that
    // was opened but not bound is closed before the next round, so failed attempts leave nothing
    // open.
    for (int attempt = 0; attempt < 20 && listener < 0; ++attempt) {
        server = std::make_unique<FakeSipPeer>();
        int fd = -1;
        if (BindsLoopback(SOCK_STREAM, server->Port(), fd)) listener = fd;
        else if (fd >= 0) close(fd);
    }
    ASSERT_GE(listener, 0) << "no registrar port with a free TCP twin";
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_TRUE(AddAccount("large", server->Port()));
    ASSERT_TRUE(BindsLoopback(SOCK_STREAM, AccountPort("large"), squatter));
    ASSERT_EQ(listen(squatter, 4), 0);
    ASSERT_TRUE(Register(-1, "large"));
    pollfd ready{listener, POLLIN, 0};
    // Polling first turns a missing connection into a failure after two seconds, where accept
    // alone would block the test.
    ASSERT_EQ(poll(&ready, 1, 2000), 1) << "no TCP connection came";
    int connection = accept(listener, nullptr, nullptr);
    std::string received;
    char buffer[4096];
    // TCP keeps no message boundaries, so one recv may bring part of the request. Reading goes on
    // until both the large header and the blank line that ends the headers have arrived.
    while (received.find("X-Large") == std::string::npos || received.find("\r\n\r\n") == std::string::npos) {
        pollfd in{connection, POLLIN, 0};
        ASSERT_EQ(poll(&in, 1, 2000), 1) << received;
        ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<size_t>(n));
    }
    CSIPPacket request;
    ASSERT_TRUE(request.Parse(received.c_str(), static_cast<int>(received.size())));
    // The Via has to name the transport really used, although the account itself is configured for
    // UDP.
    EXPECT_EQ(CKivString(request.Msg().vias.front()).Find("SIP/2.0/TCP"), 0) << request.Msg().vias.front().GetBuffer();
    EXPECT_EQ(server->Drain(), 0) << "not also sent as a datagram";
    // A response is matched by what it repeats from the request, so Via, From, To, Call-ID and
    // CSeq are copied. It returns on the connection that brought the request.
    std::string ok = "SIP/2.0 200 OK\r\nVia: " + std::string(request.Msg().vias.front().GetBuffer()) +
                     "\r\nFrom: " + request.Msg().from.GetBuffer() + "\r\nTo: " + request.Msg().to.GetBuffer() +
                     ";tag=r1\r\nCall-ID: " + request.Msg().callId.GetBuffer() + "\r\nCSeq: " +
                     request.Msg().cseq.GetBuffer() + "\r\nExpires: 3600\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(send(connection, ok.data(), ok.size(), 0), static_cast<ssize_t>(ok.size()));
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister));
    close(connection);
    close(listener);
    close(squatter);

    // Nothing takes TCP there any more: the REGISTER comes as a datagram.
    ASSERT_TRUE(Command(kivcmd::kUnRegisterAccountSIP, "large"));
    int blocker = -1;  // bound, not listening: a connection there is refused
    BindsLoopback(SOCK_STREAM, registrar.Port(), blocker);
    ASSERT_TRUE(AddAccount("udp-only", registrar.Port()));
    ASSERT_TRUE(Register(-1, "udp-only"));
    CSIPPacket datagram;
    ASSERT_TRUE(registrar.Receive(datagram));
    EXPECT_EQ(CKivString(datagram.Msg().vias.front()).Find("SIP/2.0/UDP"), 0);
    // The same oversized header arriving in a datagram shows that the request was neither
    // shortened nor given up when TCP was refused.
    EXPECT_NE(registrar.lastText.find("X-Large: xxx"), std::string::npos);
    if (blocker >= 0) close(blocker);
}

// One answer per challenge, one more for a stale nonce (RFC 7616 3.3).
TEST_F(Registration, EndlessChallengesEndInAFailure) {
    // Each row lists more challenges than the engine may answer or exactly as many as it meets
    // before giving up. A new nonce without stale=true ends the attempt; stale=true earns one more
    // answer, but a second stale does not.
    struct Case {
        std::vector<const char*> challenges;  // what each REGISTER gets
        int answered;                         // REGISTERs sent with credentials
    } cases[] = {
        {{"nonce=\"n1\"", "nonce=\"n2\"", "nonce=\"n3\""}, 1},
        {{"nonce=\"n1\"", "nonce=\"n2\", stale=true", "nonce=\"n3\"", "nonce=\"n4\""}, 2},
        {{"nonce=\"n1\"", "nonce=\"n2\", stale=true", "nonce=\"n3\", stale=true"}, 2},
    };
    // The spy keeps the events of earlier rows, so the expected failure count grows from row to
    // row.
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenges.size());
        ASSERT_TRUE(Register());
        int sent = 0;
        for (const char* params : c.challenges) {
            CSIPPacket request;
            // Running out of REGISTERs before the row is used up is a normal end here; the counts
            // below decide whether it came at the right point.
            if (!registrar.Receive(request, 300)) break;  // the engine stopped answering
            ++sent;
            registrar.Respond(request, 401, "Unauthorized",
                              std::string("WWW-Authenticate: Digest realm=\"example.com\", ") + params + "\r\n");
        }
        ASSERT_TRUE(WaitFor(kivevt::kFailToRegister, ++failures));
        EXPECT_EQ(spy.Last(kivevt::kFailToRegister).value0, 401);
        // The first REGISTER carries no credentials, so it is subtracted. In the second row three
        // are sent and two of them answer a challenge.
        EXPECT_EQ(sent - 1, c.answered);
        EXPECT_EQ(registrar.Drain(), 0) << "then silence";
    }
}

// Checks that a 100 answer to a refresh neither stops the resends nor suspends the final time-out.
TEST_F(Registration, RepeatedProvisionalAnswersNeverSilenceTheRegistration) {
    RegisterOk("Expires: 100\r\n");
    // A grant of 100 s counts as short and is refreshed at half, after 50 s.
    Advance(50000);  // the refresh
    CSIPPacket refresh = NextRegister();
    registrar.Respond(refresh, 100, "Trying");
    registrar.Respond(refresh, 100, "Trying");
    ASSERT_TRUE(WaitFor(kivevt::kTryingToReRegister));
    int resent = 0;
    // Thirty steps of one second reach past the 23.6 s after which an unanswered REGISTER fails.
    // Draining at each step counts the resends as they come.
    for (int step = 0; step < 30; ++step) {
        Advance(1000);
        resent += registrar.Drain(5);
    }
    EXPECT_GE(resent, 5) << "still resent after the provisional answers";
    ASSERT_TRUE(WaitFor(kivevt::kFailToReRegister)) << "and it ends: never silent while IsRegistered says yes";
    EXPECT_EQ(spy.Last(kivevt::kFailToReRegister).value0, 408);
    // Two provisional answers came in, but the application hears of the first one only.
    EXPECT_EQ(spy.Count(kivevt::kTryingToReRegister), 1);
}

// 423: asked again with the registrar's Min-Expires (RFC 3261 10.3), a few times at most.
TEST_F(Registration, IntervalTooBriefIsAskedAgainWithMinExpires) {
    // The 60 s asked for here are below the registrar's minimum, so the second REGISTER has to
    // carry 1800 under the same Call-ID.
    ASSERT_TRUE(Register(60));
    CSIPPacket first = NextRegister();
    registrar.Respond(first, 423, "Interval Too Brief", "Min-Expires: 1800\r\n");
    CSIPPacket second = NextRegister();
    EXPECT_STREQ(second.Msg().expires, "1800");
    EXPECT_STREQ(second.Msg().callId, first.Msg().callId);
    registrar.Respond(second, 200, "OK", "Expires: 1800\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister));
    EXPECT_EQ(spy.Count(kivevt::kFailToRegister), 0);
    // Nine tenths of 1800 s are 1620 s: silence up to 1619 s, then the refresh.
    Advance(1619000);
    EXPECT_EQ(registrar.Drain(), 0);
    Advance(1000);
    EXPECT_STREQ(NextRegister().Msg().expires, "1800") << "refreshes keep the granted interval";

    int failures = 0;
    // A minimum of 30 s is below the 60 s already asked for, so repeating the request with it
    // could not help. The 423 is then reported as a final failure.
    for (const char* header : {"", "Min-Expires: 30\r\n"}) {
        SCOPED_TRACE(header);
        ASSERT_TRUE(Register(60));
        registrar.Respond(NextRegister(), 423, "Interval Too Brief", header);
        ASSERT_TRUE(WaitFor(kivevt::kFailToRegister, ++failures)) << "nothing to ask for";
        EXPECT_EQ(spy.Last(kivevt::kFailToRegister).value0, 423);
    }
}

// The first send and nine resends make ten. The steps add up to 19.6 s, and a last wait of 4 s
// leads to the time-out at 23.6 s.
TEST_F(Registration, UnansweredRegisterIsSentTenTimesThenTimesOut) {
    ASSERT_TRUE(Register());
    int sent = registrar.Drain();
    for (int step : {600, 1000, 2000, 2000, 2000, 2000, 3000, 3000, 4000}) {
        Advance(static_cast<uint64_t>(step));
        // Draining after each step keeps the count exact; each step is as long as the gap to the
        // next resend.
        sent += registrar.Drain(20);
    }
    EXPECT_EQ(sent, 10);
    EXPECT_EQ(spy.Count(kivevt::kFailToRegister), 0);
    // One millisecond before the end there must be no failure yet, so the final wait is split into
    // 3999 and 1.
    Advance(3999);
    EXPECT_EQ(spy.Count(kivevt::kFailToRegister), 0);
    Advance(1);  // 23.6 s after the first send
    Event failed = spy.Last(kivevt::kFailToRegister);
    EXPECT_EQ(failed.value0, 408);
    EXPECT_EQ(failed.text1, "Request Timeout");
    // The name is reported as it was added, although the command used lower case.
    EXPECT_EQ(failed.text0, "Alice");
    Advance(60000);
    EXPECT_EQ(registrar.Drain(), 0);
}

// First without automatic registration, then with it: a refusal is final in one case and starts
// the retry timer in the other.
TEST_F(Registration, FinalFailuresAndRetries) {
    ASSERT_TRUE(Register());
    registrar.Respond(NextRegister(), 403, "Forbidden");
    ASSERT_TRUE(WaitFor(kivevt::kFailToRegister));
    EXPECT_EQ(spy.Last(kivevt::kFailToRegister).value0, 403);
    EXPECT_EQ(spy.Last(kivevt::kFailToRegister).text1, "Forbidden");
    Advance(120000);
    EXPECT_EQ(registrar.Drain(), 0) << "without automatic registration nothing is retried";
    // Switches retries on with a limit of 3 and 30 s between them; the waits and counts below
    // depend on both values.
    ASSERT_TRUE(Command(kivcmd::kAutoRegistration, "alice", 1, 3, 30));
    ASSERT_TRUE(Register());
    registrar.Respond(NextRegister(), 403, "Forbidden");
    ASSERT_TRUE(WaitFor(kivevt::kFailToRegister, 2));
    // After 30 s the retry goes out without a command. Its 503 is the third failure event of the
    // test, counting the 403 from before retries were on.
    Advance(30000);
    registrar.Respond(NextRegister(), 503, "Service Unavailable") ;
    ASSERT_TRUE(WaitFor(kivevt::kFailToRegister, 3)) << "a failed first registration is retried too";
    registrar.Drain(50);
    ASSERT_TRUE(Command(kivcmd::kAutoRegistration, "alice", 1, 3, 30));

    RegisterOk("Expires: 60\r\n");
    // The earlier parts already produced such events, so the checks below are relative to this
    // count.
    int connecting = spy.Count(kivevt::kConnectingToRegister);
    // The 60 s grant is refreshed at half. Nothing answers, so 23.6 s later the refresh counts as
    // the first of the three failures.
    Advance(30000);  // refresh, left unanswered: failure 1
    registrar.Drain();
    Advance(23600);
    ASSERT_EQ(spy.Count(kivevt::kFailToReRegister), 1);
    for (int retry = 1; retry <= 2; ++retry) {
        Advance(29999);
        // A retry reports itself as a new registration, not as a refresh, so the connecting event
        // of the first kind is counted. One millisecond before the interval ends it must not have
        // risen.
        EXPECT_EQ(spy.Count(kivevt::kConnectingToRegister), connecting + retry - 1);
        Advance(1);
        EXPECT_EQ(spy.Count(kivevt::kConnectingToRegister), connecting + retry) << "retry " << retry;
        registrar.Drain();
        // Each retry has to run into its own time-out before the next interval starts, so a full
        // round takes 30 s plus 23.6 s.
        Advance(23600);  // the retry times out too
    }
    // Ten more intervals pass without another attempt, because the failed refresh and two failed
    // retries have used up the limit.
    Advance(300000);
    EXPECT_EQ(spy.Count(kivevt::kConnectingToRegister), connecting + 2) << "limit 3: the first and two retries";
}

// Over TCP and TLS a connection that cannot be made fails the REGISTER at
// once, as a 503 with the reason, not after a time-out of resends.
TEST_F(Registration, ConnectionFailuresFailTheRegisterAtOnce) {
    // The TLS server belongs to a thread of its own. It is created, asked for its port and
    // destroyed through Invoke on that thread.
    OwnerThread serverOwner;
    std::unique_ptr<CKivSocketLibNET> untrusted;  // a TLS server whose certificate chains to nothing we trust
    int tlsPort = 0;
    std::string pem = MakeServerPem(MakeTestCa("nobody trusts this"), {"IP:127.0.0.1"});
    serverOwner.Invoke([&] {
        untrusted = std::make_unique<CKivSocketLibNET>();
        // Port 0 lets the system choose a free port, which is read back just below for the
        // account.
        ASSERT_TRUE(untrusted->OpenTransport(2, "127.0.0.1", 0, pem.c_str()));
        CKivString address;
        untrusted->GetLocalAddressFor(2, "127.0.0.1", address, tlsPort);
    });
    int closedPort = 0;
    {
        // Binding and closing again yields a port number on which nobody listens, so a connection
        // to it is refused.
        int fd = BindLoopback(SOCK_STREAM, closedPort);
        close(fd);
    }
    struct Case {
        const char* name;
        int transport;
        int port;
        const char* reason;
    } cases[] = {{"tcp", 1, closedPort, "refused"}, {"tls", 2, tlsPort, "certificate"}};
    int failures = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(AddAccount(c.name, c.port, c.transport));
        ASSERT_TRUE(Register(-1, c.name));
        ASSERT_TRUE(WaitFor(kivevt::kFailToRegister, ++failures)) << "no virtual time passes: no time-out";
        // The account name ties the failure to this row, since the event of the row before is
        // still in the spy.
        EXPECT_EQ(spy.Last(kivevt::kFailToRegister).text0, c.name);
        EXPECT_EQ(spy.Last(kivevt::kFailToRegister).value0, 503);
        EXPECT_NE(spy.Last(kivevt::kFailToRegister).text1.find(c.reason), std::string::npos)
            << spy.Last(kivevt::kFailToRegister).text1;
    }
    // Destroys the server on its owning thread while that thread still runs; serverOwner itself
    // goes only at the end of the test.
    serverOwner.Invoke([&] { untrusted.reset(); });
}

// A proxy given by name is located through DNS (RFC 3263); a REGISTER that
// times out or is answered 503 moves on to the next server found, as the same
// registration (Call-ID kept, CSeq counted on).
TEST_F(Registration, ServersFoundThroughSrvAreTriedInTurn) {
    // The same setup runs twice, once with a 503 and once with silence, because the two reach the
    // next server by different ways: an answer and a time-out.
    for (bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "first server silent" : "first server answers 503");
        FakeSipPeer dead, live;
        Dnsmasq dns({"local=/test/", "local-ttl=600",
                     "srv-host=_sip._udp.pbx.test,one.pbx.test," + std::to_string(dead.Port()) + ",10,0",
                     "srv-host=_sip._udp.pbx.test,two.pbx.test," + std::to_string(live.Port()) + ",20,0",
                     "host-record=one.pbx.test,127.0.0.1", "host-record=two.pbx.test,127.0.0.1"});
        if (!dns.Running()) GTEST_SKIP() << "dnsmasq is not available";
        CKivCommandRecord servers;
        servers.t[0] = dns.Servers().c_str();
        ASSERT_TRUE(Run(kivcmd::kSetDnsServers, servers).success);
        const char* account = silent ? "pbx-silent" : "pbx-503";
        // Port 0 leaves the port to DNS. With an explicit port RFC 3263 skips the SRV lookup, and
        // the two servers would not be found.
        ASSERT_TRUE(AddAccount(account, 0, 0, "pbx.test"));
        ASSERT_TRUE(Register(-1, account));
        CSIPPacket first;
        ASSERT_TRUE(dead.Receive(first)) << "the priority-10 target first";
        if (silent) {
            // 32 s are more than the 23.6 s an unanswered REGISTER lasts, so the engine gives this
            // server up. The drain then clears the resends left in its socket.
            Advance(32000);
            dead.Drain();
        } else {
            dead.Respond(first, 503, "Service Unavailable");
        }
        CSIPPacket second;
        ASSERT_TRUE(live.Receive(second)) << "then the next target";
        EXPECT_STREQ(second.Msg().callId, first.Msg().callId);
        EXPECT_EQ(second.Msg().cseq.ToUInt(), first.Msg().cseq.ToUInt() + 1);
        live.Respond(second, 200, "OK", "Expires: 3600\r\n");
        // The events of the first round are still counted, so the silent round, which comes
        // second, needs two successes.
        ASSERT_TRUE(Eventually([&] { return spy.Count(kivevt::kSuccessToRegister) >= (silent ? 2 : 1); }));
        // Moving on to another server stays internal: no failure is reported as long as a target
        // is left.
        EXPECT_EQ(spy.Count(kivevt::kFailToRegister), 0);
    }
}

// Names that lead nowhere fail the registration with an event naming the
// DNS trouble; nothing waits forever.
TEST_F(Registration, UnresolvableProxiesFailWithAnEvent) {
    // This server answers for the test domain by itself and holds no records for it, so lookups
    // there end quickly with "no such name".
    Dnsmasq dns({"local=/test/", "local-ttl=600"});
    if (!dns.Running()) GTEST_SKIP() << "dnsmasq is not available";
    CKivCommandRecord servers;
    servers.t[0] = dns.Servers().c_str();
    ASSERT_TRUE(Run(kivcmd::kSetDnsServers, servers).success);
    // Port 0 begins with a service lookup, while 5060 goes straight to the address of the name.
    // Both ways have to end in a failure event.
    for (int port : {0, 5060}) {
        std::string name = "nowhere" + std::to_string(port);
        ASSERT_TRUE(AddAccount(name.c_str(), port, 0, "nowhere.test"));
        ASSERT_TRUE(Register(-1, name.c_str()));
        // Port 0 runs first and needs one failure; with 5060 the total has to be two.
        ASSERT_TRUE(Eventually([&] { return spy.Count(kivevt::kFailToRegister) >= (port ? 2 : 1); }));
        EXPECT_EQ(spy.Last(kivevt::kFailToRegister).text0, name);
        EXPECT_NE(spy.Last(kivevt::kFailToRegister).text1.find("DNS"), std::string::npos)
            << spy.Last(kivevt::kFailToRegister).text1;
    }
    // A port above 65535 is refused when the setting is made, and the command leaves an error code
    // instead of failing at the next lookup.
    servers.t[0] = "127.0.0.1:99999";
    EXPECT_FALSE(Run(kivcmd::kSetDnsServers, servers).success);
    EXPECT_EQ(LastError(), kiverr::kInvalidParameter);
}

namespace {
// Runs in a network namespace of its own (ctest starts it there): an IPv4
// network whose IPv6 either has no route anywhere or is switched off.
class IPv4OnlyNetwork : public Registration {
protected:
    void SetUp() override {
        // The commands below change network interfaces, so they run only where the environment
        // variable marks a private namespace.
        if (!std::getenv("KIVSIP_IN_NETNS")) GTEST_SKIP() << "needs a private network namespace (ctest runs it there)";
        // The interface gets an IPv6 address but no default route, so the machine looks
        // IPv6-capable while 2001:db8::5 cannot be reached. The nodad option makes the address
        // usable at once, without the duplicate check.
        ASSERT_EQ(std::system("ip link set lo up && ip link add kv0 type veth peer name kv1 && "
                              "ip addr add 10.77.0.1/24 dev kv0 && ip -6 addr add fd00:77::1/64 dev kv0 nodad && "
                              "ip link set kv0 up && ip link set kv1 up"),
                  0);
        // The engine starts only after the interfaces exist, so it meets the finished network from
        // the beginning.
        Registration::SetUp();
    }
    void UseDns(const Dnsmasq& dns) {
        CKivCommandRecord servers;
        servers.t[0] = dns.Servers().c_str();
        ASSERT_TRUE(Run(kivcmd::kSetDnsServers, servers).success);
    }
};
}  // namespace

// IPv6 preferred (the default) but not routed: the IPv4 address of the same
// name is used; an IPv6-only name fails with an event instead of a silent
// time-out.
TEST_F(IPv4OnlyNetwork, TheFamilyThatWorksIsUsed) {
    // One name has an address in both families, the other in IPv6 alone. The IPv4 address is
    // loopback, where the test's registrar listens.
    Dnsmasq dns({"local=/test/", "host-record=dual.test,2001:db8::5,127.0.0.1", "host-record=v6only.test,2001:db8::5"});
    ASSERT_TRUE(dns.Running());
    UseDns(dns);
    for (const char* phase : {"IPv6 without a route", "IPv6 switched off"}) {
        SCOPED_TRACE(phase);
        // The character after "IPv6 " tells the phases apart: 'w' for the missing route, 's' for
        // switched off.
        if (phase[5] == 's') {
            // The switch is made while the engine is running, so it has to cope with a family that
            // disappears after its start.
            ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1"), 0);
        }
        std::string dual = std::string("dual ") + phase, v6only = std::string("v6only ") + phase;
        ASSERT_TRUE(AddAccount(dual.c_str(), registrar.Port(), 0, "dual.test"));
        ASSERT_TRUE(Register(-1, dual.c_str()));
        CSIPPacket request;
        ASSERT_TRUE(registrar.Receive(request)) << "the IPv4 address is tried";
        registrar.Respond(request, 200, "OK", "Expires: 3600\r\n");
        // The account name is compared instead of a count, so the success of the first phase
        // cannot pass for that of the second.
        ASSERT_TRUE(Eventually([&] { return spy.Last(kivevt::kSuccessToRegister).text0 == dual; }));

        // Taken before the account registers, so exactly one further failure is waited for.
        int failures = spy.Count(kivevt::kFailToRegister);
        ASSERT_TRUE(AddAccount(v6only.c_str(), registrar.Port(), 0, "v6only.test"));
        ASSERT_TRUE(Register(-1, v6only.c_str()));
        ASSERT_TRUE(WaitFor(kivevt::kFailToRegister, failures + 1)) << "no virtual time passes: no time-out";
        EXPECT_EQ(spy.Last(kivevt::kFailToRegister).text0, v6only);
        // The reason has to contain the host name, which tells the user which setting leads
        // nowhere.
        EXPECT_NE(spy.Last(kivevt::kFailToRegister).text1.find("v6only.test"), std::string::npos)
            << spy.Last(kivevt::kFailToRegister).text1;
    }
}

// One account exists before the limit is set and one is added after it; both have to end up with
// the same limit.
TEST_F(Registration, StreamConnectionLimitReachesEveryAccount) {
    ASSERT_TRUE(AddAccount("stream", registrar.Port(), 1));
    // The accepted range starts at 1 and ends at 65535. These values lie just outside it, and each
    // is refused with an error code.
    for (int bad : {0, -1, 65536}) {
        CKivCommandRecord r;
        r.i[0] = bad;
        EXPECT_FALSE(Run(kivcmd::kSetMaxStreamConnections, r).success) << bad;
        EXPECT_EQ(LastError(), kiverr::kInvalidParameter);
    }
    CKivCommandRecord r;
    r.i[0] = 2;
    ASSERT_TRUE(Run(kivcmd::kSetMaxStreamConnections, r).success);
    ASSERT_TRUE(AddAccount("later", registrar.Port(), 1));
    for (const char* name : {"stream", "later"}) {
        int limit = 0;
        thread.Invoke([&] {
            // Entry 1 is the TCP transport, the one both accounts were added with, and the cast
            // depends on that. The pool is read on the thread that owns it.
            auto* tcp = static_cast<CKivSocketTCP*>(thread.Core()->Accounts().Find(name)->Pool().Entry(1));
            limit = tcp->MaxAccepted();
        });
        EXPECT_EQ(limit, 2) << name;
    }
}

TEST_F(Registration, KeepAlivesOnlyWhileRegistered) {
    // Switched on before any registration: five intervals of one second pass without a packet,
    // because there is no binding to keep open.
    ASSERT_TRUE(Command(kivcmd::kEnableKeepAlive, "alice", 1));
    Advance(5000);
    EXPECT_EQ(registrar.Drain(), 0);
    RegisterOk();
    // The interval counts from the successful registration, so the first CRLF pair comes one
    // second after it.
    Advance(1000);
    EXPECT_EQ(registrar.ReceiveText(), "\r\n\r\n");
    // The account is found whatever the case of its name. After this, five further intervals stay
    // silent although it is still registered.
    thread.Invoke([&] { thread.Core()->DisableKeepAlive("ALICE"); });
    Advance(5000);
    EXPECT_EQ(registrar.Drain(), 0);
}

// Unregistering stops whatever is in flight or scheduled, and sends Expires 0
// wherever a binding may exist.
TEST_F(Registration, UnregistrationInEveryState) {
    ASSERT_TRUE(Command(kivcmd::kUnRegisterAccountSIP, "alice"));
    EXPECT_EQ(registrar.Drain(), 0) << "never registered: nothing is sent";

    // While the first REGISTER is in flight.
    ASSERT_TRUE(Register());
    // Kept so that its answer can be sent late, after the removal has already replaced it.
    CSIPPacket inFlight = NextRegister();
    ASSERT_TRUE(Command(kivcmd::kUnRegisterAccountSIP, "alice"));
    CSIPPacket removal = NextRegister();
    EXPECT_STREQ(removal.Msg().expires, "0");
    // Sent before the answer to the removal, so the engine meets it first. Accepting it would
    // report a success for a binding that is just being removed.
    registrar.Respond(inFlight, 200, "OK", "Expires: 3600\r\n");  // too late: ignored
    registrar.Respond(removal, 200, "OK");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToUnRegister));
    EXPECT_EQ(spy.Count(kivevt::kSuccessToRegister), 0);

    // While registered: the refresh never comes afterwards.
    RegisterOk();
    ASSERT_TRUE(Command(kivcmd::kUnRegisterAccountSIP, "alice"));
    CSIPPacket bye = NextRegister();
    EXPECT_STREQ(bye.Msg().expires, "0");
    registrar.Respond(bye, 200, "OK");
    EXPECT_TRUE(WaitFor(kivevt::kSuccessToUnRegister, 2));

    // While waiting to retry: the retry is cancelled.
    ASSERT_TRUE(Command(kivcmd::kAutoRegistration, "alice", 1, -1, 30));
    ASSERT_TRUE(Register());
    registrar.Respond(NextRegister(), 503, "Service Unavailable");
    ASSERT_TRUE(WaitFor(kivevt::kFailToRegister));
    ASSERT_TRUE(Command(kivcmd::kUnRegisterAccountSIP, "alice"));
    // Two hours cover 240 retry intervals and any refresh of a 3600 s grant. No REGISTER with
    // Expires 0 is due either: the earlier binding was removed and the last attempt was refused.
    Advance(7200000);
    EXPECT_EQ(registrar.Drain(), 0) << "no retry, no refresh after an unregistration";
}

TEST_F(Registration, AccountNamesIgnoreCaseAndRemovalSendsNothing) {
    // "Alice" exists since SetUp, so a name that differs only in case is refused as a duplicate.
    EXPECT_FALSE(AddAccount("ALICE", registrar.Port()));
    EXPECT_TRUE(AddAccount("Bob", registrar.Port()));
    EXPECT_FALSE(Register(-1, "carol"));
    // 48 is the error left behind by a name that belongs to no account. The same code returns
    // below for "alice" once that account is removed.
    EXPECT_EQ(LastError(), 48);
    RegisterOk();
    ASSERT_TRUE(Command(kivcmd::kRemoveAccountSIP, "aLiCe"));
    // Unlike unregistering, removal sends no REGISTER with Expires 0, even though the registrar
    // still holds the binding.
    EXPECT_EQ(registrar.Drain(), 0);
    EXPECT_FALSE(Register(-1, "alice"));
    EXPECT_EQ(LastError(), 48);
    // The other account is untouched by the removal.
    EXPECT_TRUE(Register(-1, "bob"));
}

// Requests for no call: 481 for what names a dialog or transaction we do
// not have (RFC 3261 12.2.2, 9.2), 405 for methods we do not take, 501 for
// methods SIP does not define, 403 for a REFER that is not about a call.
TEST_F(Registration, StatelessAnswersOfTheAccount) {
    FakeSipPeer caller;
    int port = AccountPort();
    struct Case {
        const char* method;
        const char* callId;
        const char* toTag;
        std::string status;
    };
    // A To tag claims an existing dialog. That is why INFO and REFER with the tag "x1" get 481,
    // while the same methods in a row without it get 405 and 403.
    const Case cases[] = {
        {"OPTIONS", "c1", "", "SIP/2.0 200 OK"},
        {"REGISTER", "c2", "", "SIP/2.0 200 OK"},
        {"CANCEL", "c3", "", "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"BYE", "c4", "x1", "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"INFO", "c5", "", "SIP/2.0 405 Method Not Allowed"},
        {"PUBLISH", "c6", "", "SIP/2.0 405 Method Not Allowed"},
        {"INVITE", "c7", "x1", "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"INFO", "c8", "x1", "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"REFER", "c9", "x1", "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"UPDATE", "c10", "x1", "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"NOTIFY", "c11", "x1", "SIP/2.0 481 Call/Transaction Does Not Exist"},
        {"FOO", "c12", "", "SIP/2.0 501 Not Implemented"},
        {"REFER", "c13", "", "SIP/2.0 403 Only The Party Of A Call May Transfer It"},
        {"BYE", "", "", "SIP/2.0 400 Missing Call-ID header field."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.callId);
        caller.SendRequest(port, c.method, c.callId, "", "", 1, c.toTag);
        std::string answer = caller.ReceiveText();
        // The line end is part of the comparison, so the reason phrase has to match completely and
        // not just at its start.
        EXPECT_EQ(answer.rfind(c.status + "\r\n", 0), 0u) << answer;
        EXPECT_NE(answer.find("\r\nAllow: INVITE, ACK, CANCEL, BYE, OPTIONS, NOTIFY, MESSAGE, SUBSCRIBE, INFO, UPDATE, REFER, PRACK\r\n"),
                  std::string::npos)
            << "an Allow header that lists only what is handled";
        // Exactly one answer per request; a second one would also be read as the answer to the
        // next row.
        EXPECT_EQ(caller.Drain(), 0);
    }
}

// Both settings reject a new INVITE without a call being set up: do not disturb with 480,
// forwarding with 302 and the new target.
TEST_F(Registration, DoNotDisturbAndForwardAnswerNewCalls) {
    FakeSipPeer caller;
    int port = AccountPort();
    Run(kivcmd::kDonotDisturbOn);
    caller.SendRequest(port, "INVITE", "i1");
    EXPECT_EQ(caller.ReceiveText().rfind("SIP/2.0 480 Temporarily Unavailable\r\n", 0), 0u);
    Run(kivcmd::kDonotDisturbOff);
    CKivCommandRecord forward;
    forward.i[0] = 1;
    forward.t[0] = "sip:voicemail@example.com";
    Run(kivcmd::kForwardCall, forward);
    // A new Call-ID makes this a separate call, so the answer cannot be a repeat of the 480 given
    // to the first.
    caller.SendRequest(port, "INVITE", "i2");
    std::string moved = caller.ReceiveText();
    EXPECT_EQ(moved.rfind("SIP/2.0 302 Moved Temporarily\r\n", 0), 0u) << moved;
    // The target is put in angle brackets, so parameters in the URI could not be mistaken for
    // parameters of the Contact header.
    EXPECT_NE(moved.find("Contact: <sip:voicemail@example.com>\r\n"), std::string::npos) << moved;
    // Initialize clears both settings.
    ASSERT_TRUE(Run(kivcmd::kInitialize).success);
    // The settings belong to the engine, so they are read on its thread.
    thread.Invoke([&] {
        EXPECT_FALSE(thread.Core()->DoNotDisturb());
        EXPECT_FALSE(thread.Core()->Forwarding());
        EXPECT_TRUE(thread.Core()->ForwardTarget().IsEmpty());
    });
}

TEST_F(Registration, MessageSummaryAndUnclaimedNotify) {
    FakeSipPeer server;
    int port = AccountPort();
    // "2/8 (0/1)" means 2 new and 8 old messages, of which 0 new and 1 old are urgent. The event
    // carries them in that order after the waiting flag, so value[1] is 2, value[2] is 8 and
    // value[4] is 1.
    std::string body = "Messages-Waiting: yes\r\nMessage-Account: sip:*97@example.com\r\nVoice-Message: 2/8 (0/1)\r\n";
    server.SendRequest(port, "NOTIFY", "n1",
                       "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n", body);
    EXPECT_EQ(server.ReceiveText().rfind("SIP/2.0 200 OK\r\n", 0), 0u);
    ASSERT_TRUE(WaitFor(kivevt::kVoiceMailMsg));
    const CKivEventRecord* mwi = spy.LastRecord(kivevt::kVoiceMailMsg);
    ASSERT_NE(mwi, nullptr);
    EXPECT_EQ(mwi->value[0], 1);
    EXPECT_EQ(mwi->value[1], 2);
    EXPECT_EQ(mwi->value[2], 8);
    EXPECT_EQ(mwi->value[4], 1);
    EXPECT_STREQ(mwi->text[1], "sip:*97@example.com");

    // A NOTIFY for another event package is still passed on to the application with its full text,
    // although the sender gets no response.
    server.SendRequest(port, "NOTIFY", "n2", "Event: dialog\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kMsgNotify));
    EXPECT_EQ(server.Drain(), 0) << "a NOTIFY that belongs to no call gets no answer";
    EXPECT_NE(spy.Last(kivevt::kMsgNotify).text1.find("Event: dialog"), std::string::npos);
}

// After the network comes back the registration is made again with its
// custom headers, and the keep-alives go on.
TEST_F(Registration, NetworkLossAndReturnReRegister) {
    // The header and the keep-alive are set before the loss, so the checks at the end show that
    // both survive the new registration.
    CKivCommandRecord header;
    header.i[0] = 0;
    header.i[1] = 2;  // the REGISTER list
    header.t[0] = "X-Site";
    header.t[1] = "lab";
    ASSERT_TRUE(Run(kivcmd::kAddCustomHeader, header).success);
    ASSERT_TRUE(Command(kivcmd::kEnableKeepAlive, "alice", 5));
    RegisterOk();
    CKivCommandRecord watch;
    // Switches on the watching of the network; the probe is then asked from a timer on virtual
    // time.
    watch.i[0] = 1;
    ASSERT_TRUE(Run(kivcmd::kNetworkReachability, watch).success);
    g_network = false;
    // Two seconds are enough for the watch to notice a change. The same step is used for the
    // return.
    Advance(2000);
    EXPECT_EQ(spy.Last(kivevt::kNetworkReachability).code, kivevt::kNetworkReachability);
    EXPECT_EQ(registrar.Drain(), 0) << "nothing is sent while the network is gone";
    EXPECT_FALSE(Register());
    // 46 is the error a registration gets while the network is reported as gone. The command is
    // refused at once and nothing is queued.
    EXPECT_EQ(LastError(), 46);
    g_network = true;
    Advance(2000);
    // No command was given for this one: the return of the network alone makes the account
    // register again.
    CSIPPacket again = NextRegister();
    EXPECT_STREQ(again.Msg().expires, "3600");
    EXPECT_NE(registrar.lastText.find("\r\nX-Site: lab\r\n"), std::string::npos) << "custom headers restored";
    EXPECT_EQ(spy.Count(kivevt::kNetworkReachability), 2);
    registrar.Respond(again, 200, "OK", "Expires: 3600\r\n");
    // Counted as a second first-time registration, not as a refresh, because the state before the
    // loss was given up.
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister, 2));
    Advance(5000);
    EXPECT_EQ(registrar.ReceiveText(), "\r\n\r\n") << "keep-alives restored";
}

TEST_F(Registration, DiagnosticCopiesFollowTheAccountSwitches) {
    EXPECT_FALSE(Command(kivcmd::kDiagnosticLogSIP, "nobody", 1, 1));
    EXPECT_EQ(LastError(), 48);
    // The two switches cover incoming and outgoing messages; the checks below look at one copy of
    // each.
    ASSERT_TRUE(Command(kivcmd::kDiagnosticLogSIP, "ALICE", 1, 1));
    RegisterOk();
    ASSERT_TRUE(WaitFor(kivevt::kIncomingDiagnostic));
    // The copy names the account as it was added, not as the command spelled it.
    Event out = spy.Last(kivevt::kOutgoingDiagnostic);
    EXPECT_EQ(out.text0, "Alice");
    EXPECT_EQ(out.text1.rfind("REGISTER sip:example.com SIP/2.0", 0), 0u) << out.text1;
    EXPECT_EQ(spy.Last(kivevt::kIncomingDiagnostic).text1.rfind("SIP/2.0 200 OK", 0), 0u);
    ASSERT_TRUE(Command(kivcmd::kDiagnosticLogSIP, "alice", 0, 0));
    // Taken after the switches are off. The unregistration that follows sends a real message, so
    // an unchanged count shows that no copy was made of it.
    int copies = spy.Count(kivevt::kOutgoingDiagnostic);
    ASSERT_TRUE(Command(kivcmd::kUnRegisterAccountSIP, "alice"));
    registrar.Respond(NextRegister(), 200, "OK");
    // Waiting for the end of the exchange makes sure that a late copy would already be counted.
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToUnRegister));
    EXPECT_EQ(spy.Count(kivevt::kOutgoingDiagnostic), copies);
}

TEST_F(Registration, AnEmptyAccountNameRegistersEveryAccount) {
    FakeSipPeer second;
    // The second account has its own proxy port, so each REGISTER can be traced to its account by
    // the socket it arrives at.
    ASSERT_TRUE(AddAccount("Bob", second.Port()));
    ASSERT_TRUE(Register(600, ""));
    EXPECT_STREQ(NextRegister().Msg().expires, "600");
    CSIPPacket other;
    ASSERT_TRUE(second.Receive(other));
    EXPECT_TRUE(other.IsMethod("REGISTER"));
    // One command, but one connecting event per account.
    EXPECT_EQ(spy.Count(kivevt::kConnectingToRegister), 2);
}
