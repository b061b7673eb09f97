// Being transferred (RFC 3515, RFC 5589) and being replaced (RFC 3891): the
// fake peer is the transferor, the transfer target (the account's proxy) and
// the party whose INVITE replaces a call.

#include "calls/CallFixture.h"

namespace {
const char* const kCall = "xfer-1";

class Transferee : public CallFixture {
protected:
    // An answered call from the peer on line 0; the engine's tag.
    std::string Established() {
        std::string tag = AnsweredCall(kCall, 0);
        peer.Drain();
        return tag;
    }
    void Refer(const std::string& tag, const std::string& headers, int cseq = 2) {
        peer.SendRequest(EnginePort(), "REFER", kCall, headers, "", cseq, tag);
    }
    // The next NOTIFY of the REFER subscription, answered; its sipfrag body.
    std::string Notified(const char* state, int answer = 200) {
        CSIPPacket notify = Expect("NOTIFY");
        EXPECT_STREQ(notify.Msg().callId, kCall) << "on the referred dialog";
        EXPECT_EQ(std::string(notify.Msg().event).rfind("refer", 0), 0u) << notify.Msg().event.GetBuffer();
        EXPECT_EQ(std::string(notify.Msg().subscriptionState).rfind(state, 0), 0u)
            << notify.Msg().subscriptionState.GetBuffer();
        EXPECT_EQ(std::string(notify.Msg().contentType).rfind("message/sipfrag", 0), 0u);
        peer.Respond(notify, answer, answer == 200 ? "OK" : "Call/Transaction Does Not Exist");
        return std::string(notify.Msg().body);
    }
    bool Connected(int line) { return OnCore([&] { return Core().IsLineConnected(line); }); }
    bool Busy(int line) { return OnCore([&] { return Core().IsLineBusy(line); }); }
};
}  // namespace

// 202, NOTIFY 100 / 180 / 200 on the referred dialog, the new call on line 1
// with Referred-By, and our BYE of the old call once the last NOTIFY is answered.
TEST_F(Transferee, BlindTransferReportsEachStepAndEndsTheOldCall) {
    std::string tag = Established();
    Refer(tag, "Refer-To: <sip:carol@127.0.0.1>\r\nReferred-By: <sip:peer@127.0.0.1>\r\n");
    ExpectStatus(202);
    EXPECT_EQ(Notified("active"), "SIP/2.0 100 Trying\r\n");
    CSIPPacket invite = Expect("INVITE");
    EXPECT_STREQ(invite.Msg().requestUri, "sip:carol@127.0.0.1");
    EXPECT_STREQ(invite.Msg().referredBy, "<sip:peer@127.0.0.1>");
    EXPECT_STRNE(invite.Msg().callId, kCall) << "a call of its own";
    ASSERT_TRUE(WaitFor(kivevt::kTransferRequested));
    EXPECT_EQ(spy.Last(kivevt::kTransferRequested).text1, "sip:carol@127.0.0.1");
    EXPECT_EQ(spy.Last(kivevt::kTransferRequested).text2, "<sip:peer@127.0.0.1>");
    ASSERT_TRUE(WaitFor(kivevt::kDialCallStarted));
    EXPECT_EQ(spy.LastRecord(kivevt::kDialCallStarted)->line, 1);

    peer.Respond(invite, 180, "Ringing", PeerContact());
    EXPECT_EQ(Notified("active"), "SIP/2.0 180 Ringing\r\n");
    EXPECT_TRUE(Connected(0)) << "the old call waits for the outcome";
    peer.Respond(invite, 200, "OK", PeerContact(), PeerSdp());
    Expect("ACK");
    EXPECT_EQ(Notified("terminated"), "SIP/2.0 200 OK\r\n");
    CSIPPacket bye = Expect("BYE");
    EXPECT_STREQ(bye.Msg().callId, kCall);
    ASSERT_TRUE(WaitFor(kivevt::kHungupCall));
    EXPECT_EQ(spy.LastRecord(kivevt::kHungupCall)->line, 0);
    EXPECT_TRUE(Connected(1));
    EXPECT_FALSE(Busy(0));
}

// A target that refuses, or never answers: the last NOTIFY says why and ends
// the subscription, the old call stays up, the failed call frees its line.
TEST_F(Transferee, AFailedTargetLeavesTheCallAsItWas) {
    struct Case {
        int answer;  // 0: no answer at all
        const char* sipfrag;
    };
    const Case cases[] = {{486, "SIP/2.0 486 Busy Here\r\n"}, {0, "SIP/2.0 408 Request Timeout\r\n"}};
    int cseq = 2;
    std::string tag = Established();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sipfrag);
        Refer(tag, "Refer-To: sip:carol@127.0.0.1\r\n", cseq++);
        ExpectStatus(202);
        Notified("active");
        CSIPPacket invite = Expect("INVITE");
        if (c.answer) {
            peer.Respond(invite, c.answer, "Busy Here");
            Expect("ACK");
        } else {
            Seconds(16);  // the INVITE's resends, then its time-out and CANCEL
            CSIPPacket p;
            while (peer.Receive(p) && !p.IsMethod("CANCEL")) EXPECT_TRUE(p.IsMethod("INVITE"));
            ASSERT_TRUE(p.IsMethod("CANCEL"));
            peer.Respond(p, 200, "OK");
        }
        EXPECT_EQ(Notified("terminated"), c.sipfrag);
        EXPECT_EQ(peer.Drain(), 0) << "no BYE: the transferor still has its call";
        EXPECT_TRUE(Connected(0));
        EXPECT_FALSE(Busy(1)) << "the failed call freed its line";
    }
    EXPECT_EQ(spy.Count(kivevt::kHungupCall), 0);
    EXPECT_EQ(spy.Count(kivevt::kDialCallFailed), 2);
}

// REFERs that cannot be carried out get a clear answer, and nothing else
// happens: no NOTIFY, no new call, the call goes on.
TEST_F(Transferee, RefersThatAreRefused) {
    struct Case {
        const char* headers;
        int status;
    };
    const Case cases[] = {
        {"Referred-By: <sip:peer@127.0.0.1>\r\n", 400},
        {"Refer-To: <sip:carol@127.0.0.1>\r\nRefer-To: <sip:dave@127.0.0.1>\r\n", 400},
        {"Refer-To: <sip:carol@127.0.0.1>, <sip:dave@127.0.0.1>\r\n", 400},
        {"Refer-To: <tel:+15551234>\r\n", 416},
        {"Refer-To: <sip:>\r\n", 400},
        {"Refer-To: <sip:carol@127.0.0.1\r\n", 400},
        {"Refer-To: <sip:carol@127.0.0.1?Replaces=a%3Bto-tag%3D1%3Bfrom-tag%3D2&Replaces=b>\r\n", 400},
        {"Refer-To: <sip:carol@127.0.0.1;method=BYE>\r\n", 403},
        {"Refer-To: <sip:100@127.0.0.1>\r\n", 403},  // this phone itself
    };
    std::string tag = Established();
    int cseq = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.headers);
        Refer(tag, c.headers, cseq++);
        ExpectStatus(c.status);
        EXPECT_EQ(peer.Drain(), 0);
    }
    ASSERT_TRUE(OnCore([&] { return Core().SetTransferPolicy(CKivUserAgentMain::kRefuseTransfers); }));
    Refer(tag, "Refer-To: <sip:carol@127.0.0.1>\r\n", cseq++);
    ExpectStatus(603);
    EXPECT_EQ(peer.Drain(), 0);
    EXPECT_FALSE(OnCore([&] { return Core().SetTransferPolicy(7); }));
    EXPECT_EQ(LastError(), 33);
    EXPECT_TRUE(Connected(0));
    EXPECT_EQ(spy.Count(kivevt::kTransferRequested), 0);
    EXPECT_EQ(spy.Count(kivevt::kDialCallStarted), 0);
}

// Replaces in the Refer-To goes into the INVITE, unescaped; a target that does
// not know that dialog answers 481, which the NOTIFY reports. A second REFER
// while one runs gets 491; the later REFER's NOTIFYs carry its id.
TEST_F(Transferee, ReplacesGoesIntoTheInviteAndSecondRefersWait) {
    std::string tag = Established();
    Refer(tag, "Refer-To: <sip:carol@127.0.0.1?Replaces=abc%40h%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>\r\n");
    ExpectStatus(202);
    CSIPPacket first = Expect("NOTIFY");
    EXPECT_EQ(std::string(first.Msg().event), "refer") << "the first REFER's NOTIFYs need no id";
    peer.Respond(first, 200, "OK");
    CSIPPacket invite = Expect("INVITE");
    EXPECT_NE(peer.lastText.find("\r\nReplaces: abc@h;to-tag=t1;from-tag=f1\r\n"), std::string::npos) << peer.lastText;
    Refer(tag, "Refer-To: <sip:dave@127.0.0.1>\r\n", 3);
    ExpectStatus(491);
    peer.Respond(invite, 481, "Call/Transaction Does Not Exist");
    Expect("ACK");
    EXPECT_EQ(Notified("terminated"), "SIP/2.0 481 Call/Transaction Does Not Exist\r\n");
    EXPECT_TRUE(Connected(0));

    Refer(tag, "Refer-To: <sip:dave@127.0.0.1>\r\n", 4);
    ExpectStatus(202);
    CSIPPacket notify = Expect("NOTIFY");
    EXPECT_EQ(std::string(notify.Msg().event), "refer;id=4") << "RFC 3515 2.4.6";
    peer.Respond(notify, 200, "OK");
    Expect("INVITE");
}

// A transferor that hangs up right after the 202 (a blind transfer by many
// PBXs): the new call goes on; nothing more is sent on the old dialog.
TEST_F(Transferee, TransferorThatHangsUpAtOnce) {
    std::string tag = Established();
    Refer(tag, "Refer-To: <sip:carol@127.0.0.1>\r\n");
    ExpectStatus(202);
    CSIPPacket first = Expect("NOTIFY");
    CSIPPacket invite = Expect("INVITE");
    peer.SendRequest(EnginePort(), "BYE", kCall, "", "", 3, tag);
    ExpectStatus(200);
    ASSERT_TRUE(WaitFor(kivevt::kHungupCall));
    peer.Respond(first, 481, "Call/Transaction Does Not Exist");
    peer.Respond(invite, 200, "OK", PeerContact(), PeerSdp());
    Expect("ACK");
    EXPECT_EQ(peer.Drain(), 0) << "no NOTIFY on a dialog that is over";
    EXPECT_TRUE(Connected(1));
}

// Our own REFER: a storm of failing NOTIFYs reports the failure once, and
// the call is not harmed by them.
TEST_F(Transferee, NotifyStormsForOurReferReportOnce) {
    CSIPPacket invite = CallFixture::Connected();
    ASSERT_TRUE(OnCore([&] { return Core().TransferCallBlind(0, "carol"); }));
    peer.Respond(Expect("REFER"), 202, "Accepted");
    for (int i = 0; i < 50; ++i) {
        peer.SendRequest(EnginePort(), "NOTIFY", invite.Msg().callId.GetBuffer(),
                         "Event: refer\r\nSubscription-State: terminated\r\nContent-Type: message/sipfrag\r\n",
                         "SIP/2.0 603 Declined\r\n", 10 + i, std::string(invite.Msg().fromTag));
        ExpectStatus(200);
    }
    ASSERT_TRUE(WaitFor(kivevt::kTransferCallFailed));
    EXPECT_EQ(spy.Count(kivevt::kTransferCallFailed), 1);
    EXPECT_TRUE(Connected(0));
}

// ---- Replaces on an incoming INVITE (RFC 3891) ------------------------------------

namespace {
class Replacing : public Transferee {
protected:
    // An INVITE from the peer that replaces the dialog named by the header value.
    void ReplacingInvite(const std::string& callId, const std::string& replaces, const std::string& sdp = PeerSdp()) {
        peer.SendRequest(EnginePort(), "INVITE", callId,
                         PeerContact() + "Replaces: " + replaces + "\r\nContent-Type: application/sdp\r\n", sdp);
    }
    // The engine's next messages, in whatever order it sends them.
    std::vector<CSIPPacket> Next(int n) {
        std::vector<CSIPPacket> out(static_cast<size_t>(n));
        for (CSIPPacket& p : out) EXPECT_TRUE(peer.Receive(p));
        return out;
    }
    static const CSIPPacket* Find(const std::vector<CSIPPacket>& messages, const char* method, int status = 0) {
        for (const CSIPPacket& p : messages)
            if (status ? p.Msg().statusCode == status : p.IsMethod(method)) return &p;
        return nullptr;
    }
};
}  // namespace

TEST_F(Replacing, AnswersAtOnceInTheCallsPlaceAndByesTheOldOne) {
    std::string tag = Established();
    ReplacingInvite("new-1", std::string(kCall) + ";to-tag=" + tag + ";from-tag=p9");
    ExpectStatus(100);
    std::vector<CSIPPacket> sent = Next(2);
    const CSIPPacket* answer = Find(sent, "", 200);
    const CSIPPacket* bye = Find(sent, "BYE");
    ASSERT_TRUE(answer && bye);
    EXPECT_STREQ(answer->Msg().callId, "new-1");
    EXPECT_STREQ(bye->Msg().callId, kCall);
    CSIPPacket ok = *answer;
    ASSERT_TRUE(WaitFor(kivevt::kCallReplaced));
    EXPECT_EQ(spy.LastRecord(kivevt::kCallReplaced)->line, 0);
    EXPECT_EQ(spy.Last(kivevt::kCallReplaced).text1, "new-1");
    peer.SendRequest(EnginePort(), "ACK", "new-1", "", "", 1, std::string(ok.Msg().toTag));
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall, 2));
    EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), 1) << "nothing rang for the replacement";
    EXPECT_EQ(spy.Count(kivevt::kHungupCall), 0) << "the line goes on";
    EXPECT_STREQ(OnCore([&] { return Core().GetCallId(0); }), "new-1");
    EXPECT_TRUE(Connected(0));
}

TEST_F(Replacing, OnlyAnEstablishedDialogOfOursOrOurEarlyOneIsReplaced) {
    std::string tag = Established();
    struct Case {
        std::string replaces;
        int status;
    };
    const Case cases[] = {
        {"nobody;to-tag=" + tag + ";from-tag=p9", 481},
        {std::string(kCall) + ";to-tag=wrong;from-tag=p9", 481},
        {std::string(kCall) + ";to-tag=p9;from-tag=" + tag, 481},  // the tags seen from the wrong side
        {std::string(kCall) + ";to-tag=" + tag + ";from-tag=p9;early-only", 486},
        {std::string(kCall) + ";from-tag=p9", 400},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.replaces);
        std::string callId = "r-" + std::to_string(n++);
        ReplacingInvite(callId, c.replaces);
        CSIPPacket answer;
        ASSERT_TRUE(peer.Receive(answer));
        if (answer.Msg().statusCode == 100) {
            ASSERT_TRUE(peer.Receive(answer));
        }
        EXPECT_EQ(answer.Msg().statusCode, c.status);
        peer.SendRequest(EnginePort(), "ACK", callId, "", "", 1, std::string(answer.Msg().toTag));
        EXPECT_EQ(peer.Drain(), 0) << "no BYE for the old call";
    }
    // Two Replaces headers (RFC 3891 3).
    peer.SendRequest(EnginePort(), "INVITE", "r-two",
                     PeerContact() + "Replaces: " + kCall + ";to-tag=" + tag + ";from-tag=p9\r\nReplaces: " + kCall +
                         ";to-tag=" + tag + ";from-tag=p9\r\n");
    ExpectStatus(400);
    // A ringing call we did not start is not ours to replace.
    CSIPPacket ringing = IncomingCall("ringing-1");
    ReplacingInvite("r-ringing", "ringing-1;to-tag=" + std::string(ringing.Msg().toTag) + ";from-tag=p9");
    ExpectStatus(481);
    EXPECT_TRUE(Connected(0));
    EXPECT_EQ(spy.Count(kivevt::kCallReplaced), 0);
}

// Our outgoing call while it rings can be replaced too: it is cancelled.
TEST_F(Replacing, OurEarlyCallIsCancelled) {
    ASSERT_TRUE(Dial(0));
    CSIPPacket invite = Expect("INVITE");
    peer.Respond(invite, 180, "Ringing", PeerContact());
    ASSERT_TRUE(WaitFor(kivevt::kDialingCall, 1));
    std::string ours(invite.Msg().fromTag);
    ReplacingInvite("new-2", std::string(invite.Msg().callId) + ";to-tag=" + ours + ";from-tag=peer1");
    ExpectStatus(100);
    std::vector<CSIPPacket> sent = Next(2);
    const CSIPPacket* cancel = Find(sent, "CANCEL");
    ASSERT_TRUE(Find(sent, "", 200) && cancel);
    EXPECT_STREQ(cancel->Msg().callId, invite.Msg().callId);
    ASSERT_TRUE(WaitFor(kivevt::kCallReplaced));
}
