#pragma once
// One engine core on its thread with timers on virtual time, and the far end
// of its calls played by the test over real UDP: the account's proxy is the
// fake peer, so every request of a call reaches the test.

#include <gtest/gtest.h>

#include <string>

#include "api/CKivCommandRecord.h"
#include "api/CKivUserAgentThread.h"
#include "api/KivCommandCodes.h"
#include "runtime/CKivTimerService.h"
#include "runtime/CNetworkReachability.h"
#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"
#include "support/EventSpy.h"
#include "support/FakeSipPeer.h"
#include "support/NetTestSupport.h"

// A description the peer answers or offers with; `extra` adds lines at the end.
inline std::string PeerSdp(const std::string& address = "127.0.0.1", const std::string& media = "0 8 101",
                           const std::string& extra = "", int port = 40000) {
    return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 " + address + "\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP " + media + "\r\na=rtpmap:101 telephone-event/8000\r\n" + extra;
}

class CallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CNetworkReachabilityLib::SetProbe([] { return true; });
        ASSERT_TRUE(thread.Start(&clock));
        CKivCommandRecord init;
        ASSERT_TRUE(thread.SubmitCommand(kivcmd::kInitialize, &init, 0, true));
        ASSERT_TRUE(init.success);
        CKivCommandRecord r;
        r.t[0] = "alice";
        r.t[1] = "127.0.0.1";
        r.t[2] = "Alice";
        r.t[3] = "100";
        r.t[4] = "100";
        r.t[5] = "secret";
        r.t[6] = "127.0.0.1";
        r.t[7] = "127.0.0.1";
        r.i[2] = peer.Port();
        ASSERT_TRUE(thread.SubmitCommand(kivcmd::kAddAccountSIP, &r, 0, true));
        ASSERT_TRUE(r.success);
    }
    void TearDown() override {
        thread.Stop();
        CNetworkReachabilityLib::SetProbe(nullptr);
    }

    CKivUserAgentMain& Core() { return *thread.Core(); }
    template <typename F>
    auto OnCore(F f) {
        decltype(f()) result{};
        thread.Invoke([&] { result = f(); });
        return result;
    }
    int LastError() { return OnCore([&] { return Core().GetLastError(); }); }
    int EnginePort() { return OnCore([&] { return Core().Accounts().Find("alice")->LocalPort(); }); }
    void Advance(uint64_t ms) {
        thread.Invoke([&] {
            clock.Advance(ms);
            CKivTimerService::Current()->RunDue();
        });
    }
    // One core tick per second of virtual time.
    void Seconds(int n) {
        for (int i = 0; i < n; ++i) Advance(1000);
    }
    bool Dial(int line = -1, const char* number = "bob") {
        return OnCore([&] { return Core().DialCall("alice", line, CDialRequest{"", "", number, -2, -2}); });
    }
    // The next message from the engine; it must be a request of that method (or the response code).
    CSIPPacket Expect(const char* method, int timeoutMs = 2000) {
        CSIPPacket p;
        EXPECT_TRUE(peer.Receive(p, timeoutMs)) << "nothing arrived, expected " << method;
        EXPECT_TRUE(p.IsMethod(method)) << "expected " << method << ", got " << p.Msg().method.GetBuffer()
                                        << p.Msg().statusCode;
        return p;
    }
    CSIPPacket ExpectStatus(int code, int timeoutMs = 2000) {
        CSIPPacket p;
        EXPECT_TRUE(peer.Receive(p, timeoutMs)) << "nothing arrived, expected " << code;
        EXPECT_EQ(p.Msg().statusCode, code) << p.Msg().method.GetBuffer();
        return p;
    }
    bool WaitFor(int code, int count = 1) {
        return Eventually([&] { return spy.Count(code) >= count; });
    }
    // The peer's Contact header line: the dialog's requests come back to it.
    std::string PeerContact() { return "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer.Port()) + ">\r\n"; }
    // Dials and has the peer answer 200 with an SDP; the ACK is consumed.
    CSIPPacket Connected(int line = -1, const std::string& sdp = PeerSdp()) {
        EXPECT_TRUE(Dial(line));
        CSIPPacket invite = Expect("INVITE");
        peer.Respond(invite, 200, "OK", PeerContact(), sdp);
        Expect("ACK");
        EXPECT_TRUE(WaitFor(kivevt::kConnectedCall));
        return invite;
    }

    // A call from the peer that rings at the engine: its 180 (with the engine's tag).
    CSIPPacket IncomingCall(const std::string& callId, const std::string& sdp = PeerSdp(), const std::string& extra = "") {
        int before = spy.Count(kivevt::kIncomingCallStarted);
        peer.SendRequest(EnginePort(), "INVITE", callId,
                         PeerContact() + extra + (sdp.empty() ? "" : "Content-Type: application/sdp\r\n"), sdp);
        ExpectStatus(100);
        CSIPPacket ringing = ExpectStatus(180);
        EXPECT_TRUE(WaitFor(kivevt::kIncomingCallStarted, before + 1));
        return ringing;
    }
    // An incoming call answered by the engine and acknowledged: the engine's To tag.
    std::string AnsweredCall(const std::string& callId, int line = -1) {
        CSIPPacket ringing = IncomingCall(callId);
        EXPECT_TRUE(OnCore([&] { return Core().AcceptCall(line, callId.c_str(), -2, -2); }));
        ExpectStatus(200);
        std::string tag(ringing.Msg().toTag);
        int connected = spy.Count(kivevt::kConnectedCall);
        peer.SendRequest(EnginePort(), "ACK", callId, "", "", 1, tag);
        EXPECT_TRUE(WaitFor(kivevt::kConnectedCall, connected + 1));
        return tag;
    }

    CKivManualClock clock{0};
    FakeSipPeer peer;
    EventSpy spy;
    CKivUserAgentThread thread{spy};
};
