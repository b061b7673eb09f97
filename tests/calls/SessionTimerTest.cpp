// Session timers (RFC 4028) in both roles and reliable provisional answers
// of ours (RFC 3262), against the fake peer on virtual time: an interval of
// 90 s takes milliseconds.

#include "calls/CallFixture.h"

namespace {
class SessionTimers : public CallFixture {
protected:
    // We dial; the peer answers 200 with these extra headers.
    CSIPPacket DialAnswered(const std::string& headers) {
        EXPECT_TRUE(Dial());
        CSIPPacket invite = Expect("INVITE");
        peer.Respond(invite, 200, "OK", PeerContact() + headers, PeerSdp());
        Expect("ACK");
        EXPECT_TRUE(WaitFor(kivevt::kConnectedCall));
        return invite;
    }
    // The peer calls with these headers; the engine answers. Its 200 and To tag.
    CSIPPacket Answered(const std::string& callId, const std::string& headers) {
        IncomingCall(callId, PeerSdp(), headers);
        EXPECT_TRUE(OnCore([&] { return Core().AcceptCall(-1, callId.c_str(), -2, -2); }));
        CSIPPacket ok = ExpectStatus(200);
        peer.SendRequest(EnginePort(), "ACK", callId, "", "", 1, std::string(ok.Msg().toTag));
        EXPECT_TRUE(WaitFor(kivevt::kConnectedCall));
        return ok;
    }
    // Nothing is sent for n seconds of virtual time.
    void Quiet(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            Advance(1000);
            ASSERT_EQ(peer.Drain(5), 0) << "at second " << i + 1;
        }
    }
    bool Connected() { return OnCore([&] { return Core().IsLineConnected(0); }); }
    static std::string Header(const CSIPPacket& p, const char* name) {
        std::string text, key = std::string("\r\n") + name + ": ";
        CKivString printed;
        if (!p.Serialize(printed)) return text;
        text = printed.GetBuffer();
        size_t at = text.find(key);
        if (at == std::string::npos) return "";
        size_t end = text.find("\r\n", at + key.size());
        return text.substr(at + key.size(), end - at - key.size());
    }
};
}  // namespace

// Our INVITE asks for 1800 s and lets the peer choose; the peer makes it
// 90 s with us as refresher and takes UPDATE: a bodyless UPDATE at 45 s and
// again after each 2xx; an UPDATE that is never answered ends the call.
TEST_F(SessionTimers, WeRefreshWithUpdateAtHalfTheInterval) {
    EXPECT_TRUE(Dial());
    CSIPPacket invite = Expect("INVITE");
    EXPECT_STREQ(invite.Msg().sessionExpires, "1800");
    EXPECT_TRUE(invite.Supports("timer") && invite.Supports("100rel") && invite.Supports("replaces"));
    peer.Respond(invite, 200, "OK",
                 PeerContact() + "Session-Expires: 90;refresher=uac\r\nRequire: timer\r\nAllow: INVITE, ACK, BYE, UPDATE\r\n",
                 PeerSdp());
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall));
    Quiet(44);
    Advance(1000);
    CSIPPacket update = Expect("UPDATE");
    EXPECT_STREQ(update.Msg().sessionExpires, "90;refresher=uac");
    EXPECT_TRUE(update.Msg().body.IsEmpty()) << "a refresh touches no media";
    peer.Respond(update, 200, "OK", "Session-Expires: 90;refresher=uac\r\nRequire: timer\r\n");
    Quiet(44);
    Advance(1000);
    Expect("UPDATE");
    Seconds(16);  // unanswered: resent, then the transaction times out (RFC 4028 10)
    CSIPPacket p;
    while (peer.Receive(p, 200) && p.IsMethod("UPDATE")) {
    }
    EXPECT_TRUE(p.IsMethod("BYE")) << p.Msg().method.GetBuffer();
    ASSERT_TRUE(WaitFor(kivevt::kHungupCall));
    EXPECT_EQ(spy.Count(kivevt::kTryingToRefresh), 0) << "session refreshes raise no events";
}

// A peer that does not take UPDATE is refreshed with a re-INVITE carrying
// the current offer; a peer that answers without Session-Expires has no
// session timer, so we keep our own interval (RFC 4028 7.2).
TEST_F(SessionTimers, ReInviteForAPeerWithoutUpdateOrTimers) {
    ASSERT_TRUE(OnCore([&] { return Core().SetSessionTimer(90); }));
    DialAnswered("Allow: INVITE, ACK, BYE, CANCEL\r\n");
    Quiet(44);
    Advance(1000);
    CSIPPacket reinvite = Expect("INVITE");
    EXPECT_STREQ(reinvite.Msg().sessionExpires, "90;refresher=uac");
    EXPECT_NE(std::string(reinvite.Msg().body).find("m=audio"), std::string::npos);
    peer.Respond(reinvite, 200, "OK", PeerContact(), PeerSdp());
    Expect("ACK");
    EXPECT_TRUE(Connected());
    EXPECT_EQ(spy.Count(kivevt::kTryingToRefresh) + spy.Count(kivevt::kSuccessToRefresh), 0);
    // 491 to a refresh: tried again later, the call stays.
    Quiet(44);
    Advance(1000);
    CSIPPacket second = Expect("INVITE");
    peer.Respond(second, 491, "Request Pending");
    Expect("ACK");
    CSIPPacket retry;
    for (int i = 0; i < 6 && !peer.Receive(retry, 5); ++i) Advance(1000);
    EXPECT_TRUE(retry.IsMethod("INVITE")) << "the refresh is tried again";
    EXPECT_TRUE(Connected());
}

// The peer refreshes (refresher=uac in its INVITE): our 200 carries the
// interval and Require: timer; each refresh restarts it; when refreshes
// stop, our BYE comes min(32, 90/3) = 30 s before the interval is over.
TEST_F(SessionTimers, PeerRefreshesAndOurByeComesWhenItStops) {
    CSIPPacket ok = Answered("st-1", "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n");
    EXPECT_STREQ(ok.Msg().sessionExpires, "90;refresher=uac");
    EXPECT_TRUE(ok.Requires("timer"));
    EXPECT_TRUE(ok.Supports("timer"));
    std::string tag(ok.Msg().toTag);
    Quiet(40);
    peer.SendRequest(EnginePort(), "UPDATE", "st-1", "Supported: timer\r\nSession-Expires: 90;refresher=uac\r\n", "",
                     2, tag);
    CSIPPacket refreshed = ExpectStatus(200);
    EXPECT_STREQ(refreshed.Msg().sessionExpires, "90;refresher=uac");
    Quiet(59);
    Advance(1000);
    Expect("BYE");
    ASSERT_TRUE(WaitFor(kivevt::kHungupCall));
}

// 422 with a larger Min-SE: the INVITE goes again as a new transaction with
// that interval and Min-SE; the same 422 again fails the call.
TEST_F(SessionTimers, TooSmallIntervalIsRaisedOnce) {
    ASSERT_TRUE(Dial());
    CSIPPacket first = Expect("INVITE");
    peer.Respond(first, 422, "Session Interval Too Small", "Min-SE: 1900\r\n");
    Expect("ACK");
    CSIPPacket second = Expect("INVITE");
    EXPECT_STREQ(second.Msg().sessionExpires, "1900");
    EXPECT_STREQ(second.Msg().minSE, "1900");
    EXPECT_STREQ(second.Msg().callId, first.Msg().callId);
    EXPECT_EQ(atoi(second.CSeqNumber()), atoi(first.CSeqNumber()) + 1);
    EXPECT_STRNE(second.TopViaBranch(), first.TopViaBranch());
    peer.Respond(second, 422, "Session Interval Too Small", "Min-SE: 1900\r\n");
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kDialCallFailed));
    EXPECT_EQ(spy.Last(kivevt::kDialCallFailed).value0, 422);
}

// What a caller's INVITE is refused with before anything rings.
TEST_F(SessionTimers, IntervalsAndExtensionsWeRefuse) {
    struct Case {
        int setting;
        const char* headers;
        int status;
        const char* header;  // "Name: value" the answer must carry
    };
    const Case cases[] = {
        {1800, "Session-Expires: 0\r\n", 422, "Min-SE: 90"},
        {1800, "Supported: timer\r\nSession-Expires: 60\r\n", 422, "Min-SE: 90"},
        {1800, "Session-Expires: 4294967296\r\n", 400, nullptr},
        {1800, "Session-Expires: 1800\r\nMin-SE: -1\r\n", 400, nullptr},
        {0, "Require: timer\r\nSession-Expires: 1800\r\n", 420, "Unsupported: timer"},
        {1800, "Require: timer, foo\r\n", 420, "Unsupported: foo"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        ASSERT_TRUE(OnCore([&] { return Core().SetSessionTimer(c.setting); }));
        std::string callId = "refused-" + std::to_string(n++);
        peer.SendRequest(EnginePort(), "INVITE", callId, PeerContact() + c.headers);
        CSIPPacket answer = ExpectStatus(c.status);
        if (c.header) {
            EXPECT_NE(peer.lastText.find(std::string("\r\n") + c.header + "\r\n"), std::string::npos) << peer.lastText;
        }
        peer.SendRequest(EnginePort(), "ACK", callId, "", "", 1, std::string(answer.Msg().toTag));
    }
    EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), 0);
    for (int bad : {-1, 1, 89, 86401}) EXPECT_FALSE(OnCore([&] { return Core().SetSessionTimer(bad); })) << bad;
    EXPECT_EQ(LastError(), 33);
}

// Off (0): nothing asked, nothing refreshed, whatever the peer answers; a
// peer's mid-call interval below the minimum is refused and the call goes on.
TEST_F(SessionTimers, OffTakesNoPartAndSmallIntervalsMidCallAreRefused) {
    ASSERT_TRUE(OnCore([&] { return Core().SetSessionTimer(0); }));
    ASSERT_TRUE(Dial());
    CSIPPacket invite = Expect("INVITE");
    EXPECT_TRUE(invite.Msg().sessionExpires.IsEmpty());
    EXPECT_FALSE(invite.Supports("timer"));
    peer.Respond(invite, 200, "OK", PeerContact() + "Session-Expires: 90;refresher=uac\r\nAllow: UPDATE\r\n", PeerSdp());
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall));
    Quiet(100);
    ASSERT_TRUE(OnCore([&] { return Core().SetSessionTimer(1800); }));  // for new calls only
    CSIPPacket ok = Answered("mid-1", "");
    EXPECT_STREQ(ok.Msg().sessionExpires, "1800;refresher=uas") << "we refresh for a caller without the extension";
    EXPECT_FALSE(ok.Requires("timer"));
    peer.SendRequest(EnginePort(), "UPDATE", "mid-1", "Session-Expires: 30\r\n", "", 2, std::string(ok.Msg().toTag));
    ExpectStatus(422);
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(1); }));
}

// ---- reliable provisional answers (RFC 3262) -----------------------------------------

// A caller that requires 100rel gets its 180 reliably: Require and RSeq,
// resent until the PRACK that names it (a wrong one gets 481), answered 200.
TEST_F(SessionTimers, RingingIsReliableWhenTheCallerRequiresIt) {
    peer.SendRequest(EnginePort(), "INVITE", "rel-1",
                     PeerContact() + "Require: 100rel\r\nContent-Type: application/sdp\r\n", PeerSdp());
    ExpectStatus(100);
    CSIPPacket ringing = ExpectStatus(180);
    EXPECT_TRUE(ringing.Requires("100rel"));
    unsigned long rseq = strtoul(ringing.Msg().rseq, nullptr, 10);
    EXPECT_GE(rseq, 1u);
    EXPECT_LE(rseq, 0x7FFFFFFFu);
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallStarted));
    Seconds(2);
    EXPECT_STREQ(ExpectStatus(180).Msg().rseq, ringing.Msg().rseq) << "resent until acknowledged";
    std::string tag(ringing.Msg().toTag);
    peer.SendRequest(EnginePort(), "PRACK", "rel-1", "RAck: " + std::to_string(rseq + 1) + " 1 INVITE\r\n", "", 2, tag);
    ExpectStatus(481);
    peer.SendRequest(EnginePort(), "PRACK", "rel-1", "RAck: " + std::to_string(rseq) + " 1 INVITE\r\n", "", 3, tag);
    ExpectStatus(200);
    peer.SendRequest(EnginePort(), "PRACK", "rel-1", "RAck: " + std::to_string(rseq) + " 1 INVITE\r\n", "", 3, tag);
    ExpectStatus(200);  // a repeated PRACK is answered again
    Quiet(10);
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(-1, "rel-1", -2, -2); }));
    ExpectStatus(200);
}

// No PRACK ever: the INVITE is refused with 500 (RFC 3262 3).
TEST_F(SessionTimers, RingingNeverAcknowledgedEndsTheCall) {
    peer.SendRequest(EnginePort(), "INVITE", "rel-2",
                     PeerContact() + "Require: 100rel\r\nContent-Type: application/sdp\r\n", PeerSdp());
    ExpectStatus(100);
    ExpectStatus(180);
    Seconds(16);
    CSIPPacket p;
    while (peer.Receive(p, 200) && p.Msg().statusCode == 180) {
    }
    EXPECT_EQ(p.Msg().statusCode, 500);
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallEnded));
    EXPECT_EQ(spy.Last(kivevt::kIncomingCallEnded).value0, 3);
}
