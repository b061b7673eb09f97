// Dialog and transaction rules of RFC 3261 that keep both ends of a call in
// step, on virtual time against a peer played by the test: failed mid-call
// requests, glare, hanging up in every state, route sets, challenges, late
// and repeated messages, expiry and bounds of incoming calls.

#include "CallFixture.h"

#include <functional>
#include <random>
#include <string>

#include "media/CKivMainRTP.h"

namespace {
// The branch of the top Via tells transactions apart. A CANCEL and the ACK of an error answer
// reuse the branch of their INVITE; the ACK of a 2xx and each new request carry one of their own.
std::string TopBranch(const CSIPPacket& p) { return std::string(p.TopViaBranch()); }
// atoi stops at the first character that is not a digit, so a method name after the number does
// not matter.
int CSeqNumber(const CSIPPacket& p) { return std::atoi(p.Msg().cseq); }
}  // namespace

class CallDialog : public CallFixture {
protected:
    // The next request of the engine, skipping retransmissions of answers.
    CSIPPacket NextRequest(const char* method, int timeoutMs = 1000) {
        CSIPPacket p;
        while (peer.Receive(p, timeoutMs))
            if (p.IsRequest()) break;
        EXPECT_TRUE(p.IsMethod(method)) << "expected " << method << ", got " << p.Msg().method.GetBuffer()
                                        << p.Msg().statusCode;
        return p;
    }
    // How long after now (in 100 ms steps of virtual time) the method arrives; -1 when not within limitMs.
    int MsUntil(const char* method, int limitMs, CSIPPacket* out = nullptr) {
        // The peer is polled before the clock moves, so 0 means the message was already there.
        // Times are rounded up to the step: a retry due after 2130 ms is reported as 2200. Other
        // messages that arrive meanwhile are dropped, and a search that finds nothing has moved
        // the clock by limitMs + 100.
        for (int ms = 0; ms <= limitMs; ms += 100) {
            CSIPPacket p;
            while (peer.Receive(p, 20))
                if (p.IsMethod(method)) {
                    // Written on a match alone, so the caller's packet keeps its old content when
                    // the result is -1.
                    if (out) *out = p;
                    return ms;
                }
            Advance(100);
        }
        return -1;
    }
    // This is about the line, not the signalling: after a hang-up the line is free while the old
    // call may still be waiting for an ACK or an answer to its BYE.
    bool Busy(int line = 0) { return OnCore([&] { return Core().IsLineBusy(line); }); }
    bool Held(int line = 0) { return OnCore([&] { return Core().IsLineHold(line); }); }
    // A hold re-INVITE of the engine, answered as the case wants; the ACK is consumed.
    CSIPPacket HoldAnswered(int code, const char* reason) {
        // A true result means that the re-INVITE was started. Whether the hold took effect is
        // reported later by an event, which the caller of this helper waits for.
        EXPECT_TRUE(OnCore([&] { return Core().HoldLine(0); }));
        CSIPPacket invite = Expect("INVITE");
        // Just a 2xx carries SDP. Its recvonly is the matching answer to an offer that puts the
        // peer on hold; an error has no body and so changes no media.
        peer.Respond(invite, code, reason, PeerContact(), code / 100 == 2 ? PeerSdp("127.0.0.1", "0 101", "a=recvonly\r\n") : "");
        CSIPPacket ack = Expect("ACK");
        // The ACK repeats the CSeq number of its INVITE for success and error alike; the branch is
        // what differs between the two.
        EXPECT_EQ(CSeqNumber(ack), CSeqNumber(invite));
        if (code >= 300) {
            EXPECT_EQ(TopBranch(ack), TopBranch(invite)) << "the ACK of an error is in its transaction";
        }
        return invite;
    }
};

// ---- failed mid-call requests ----------------------------------------------------------

// A refused re-INVITE leaves the call and its media as they were (RFC 3261
// 14.1); 481 and 408 end the dialog, with a BYE only where the peer may still
// have it (RFC 3261 12.2.1.2, RFC 5057).
TEST_F(CallDialog, RefusedHoldFailsOnlyTheHoldUnless481Or408) {
    // ends says that the answer finishes the whole dialog, and bye that the engine must still send
    // a BYE. With 481 the peer has said that it knows no such dialog, so a BYE would be pointless;
    // after 408 it may still hold the call.
    struct Case {
        int code;
        const char* reason;
        bool ends;
        bool bye;
    } cases[] = {
        {488, "Not Acceptable Here", false, false},
        {500, "Server Internal Error", false, false},
        {403, "Forbidden", false, false},
        {481, "Call/Transaction Does Not Exist", true, false},
        {408, "Request Timeout", true, true},
    };
    // Events add up over all cases, so each wait asks for the next total. The five refusals bring
    // failed to 5, and the 481 and 408 cases bring hungUp to 2.
    int failed = 0, hungUp = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Connected(0);
        HoldAnswered(c.code, c.reason);
        ASSERT_TRUE(WaitFor(kivevt::kFailToHold, ++failed));
        EXPECT_FALSE(Held()) << "the media is as before the re-INVITE";
        if (c.ends) {
            ASSERT_TRUE(WaitFor(kivevt::kHungupCall, ++hungUp));
            EXPECT_FALSE(Busy());
            // Drain returns how many messages came, so this compares "something was sent" with
            // what the case expects, in both directions.
            EXPECT_EQ(peer.Drain(150) > 0, c.bye);
        } else {
            EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
            // The call goes on: hold can be tried again.
            HoldAnswered(200, "OK");
            EXPECT_TRUE(WaitFor(kivevt::kSuccessToHold));
            EXPECT_TRUE(Held());
            // A hang-up by the application raises no kHungupCall, which is why the total at the
            // end stays at 2 although all five calls are over.
            ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
            peer.Respond(Expect("BYE"), 200, "OK");
        }
        peer.Drain(50);
    }
    EXPECT_EQ(spy.Count(kivevt::kDialCallFailed), 0) << "a mid-call refusal never fails the call";
    EXPECT_EQ(spy.Count(kivevt::kHungupCall), 2);
}

TEST_F(CallDialog, RefusedResumeKeepsTheCallHeld) {
    Connected(0);
    HoldAnswered(200, "OK");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToHold));
    ASSERT_TRUE(OnCore([&] { return Core().UnHoldLine(0); }));
    CSIPPacket resume = Expect("INVITE");
    // The refusal concerns the resume alone. The hold agreed before is still the last accepted
    // session, so both ends must go on treating the call as held.
    peer.Respond(resume, 488, "Not Acceptable Here");
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kFailToUnHold));
    EXPECT_TRUE(Held()) << "still on hold, as before the re-INVITE";
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
}

TEST_F(CallDialog, RefusedTransferFailsOnlyTheTransfer) {
    Connected(0);
    ASSERT_TRUE(OnCore([&] { return Core().TransferCallBlind(0, "carol"); }));
    CSIPPacket refer = Expect("REFER");
    // Nothing has answered the REFER, so its retransmission timer fires within these two virtual
    // seconds. The same CSeq number shows a repeat and not a second transfer.
    Advance(2000);
    EXPECT_EQ(CSeqNumber(Expect("REFER")), CSeqNumber(refer)) << "a REFER is resent over UDP like any request";
    peer.Respond(refer, 603, "Declined");
    ASSERT_TRUE(WaitFor(kivevt::kTransferCallFailed));
    EXPECT_EQ(spy.Last(kivevt::kTransferCallFailed).value0, 603);
    EXPECT_EQ(spy.Count(kivevt::kDialCallFailed), 0);
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
    // Long enough for a transaction that was still open to resend, so silence afterwards proves
    // that the 603 closed it.
    Seconds(20);
    EXPECT_EQ(peer.Drain(50), 0) << "answered: not resent";
}

// ---- glare ----------------------------------------------------------------------------

// 491: the re-INVITE is retried after 2.1-4 s when we own the Call-ID and
// after 0-2 s otherwise, a few times at most (RFC 3261 14.1).
TEST_F(CallDialog, GlareIsRetriedAfterTheRandomDelayOfTheCallIdOwner) {
    Connected(0);  // we dialled: the Call-ID is ours
    ASSERT_TRUE(OnCore([&] { return Core().HoldLine(0); }));
    CSIPPacket invite = Expect("INVITE");
    // Rounds 0 to 2 each answer 491 and get a retry. Round 3 answers the third retry, the fourth
    // INVITE in all, and must be the end of it.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        peer.Respond(invite, 491, "Request Pending");
        Expect("ACK");
        if (round == 3) break;
        EXPECT_FALSE(OnCore([&] { return Core().UnHoldLine(0); })) << "the hold is still under way";
        EXPECT_EQ(LastError(), 61);
        // Read before the wait, because MsUntil overwrites invite with the retry that the next
        // round has to answer.
        int before = CSeqNumber(invite);
        // The limit and the bounds allow for the 100 ms steps: a delay of at most 4000 ms may show
        // up one step later, at 4100.
        int after = MsUntil("INVITE", 4200, &invite);
        EXPECT_GE(after, 2100);
        EXPECT_LE(after, 4100);
        EXPECT_GT(CSeqNumber(invite), before) << "each retry is a new transaction";
    }
    ASSERT_TRUE(WaitFor(kivevt::kFailToHold)) << "given up after three retries";
    EXPECT_EQ(MsUntil("INVITE", 5000), -1);
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); })) << "491 fails the request, not the call";
}

TEST_F(CallDialog, GlareOnTheCallersCallIdIsRetriedWithinTwoSeconds) {
    // Here the peer made the call and chose the Call-ID, so the engine has to use the short delay.
    // The returned tag is the engine's own, which the peer must put in To for a request to belong
    // to this dialog.
    std::string tag = AnsweredCall("glare-in");
    ASSERT_TRUE(OnCore([&] { return Core().HoldLine(0); }));
    CSIPPacket first = Expect("INVITE");
    // The peer's own re-INVITE crosses ours: it gets 491.
    peer.SendRequest(EnginePort(), "INVITE", "glare-in", PeerContact() + "Content-Type: application/sdp\r\n", PeerSdp(), 2,
                     tag);
    ExpectStatus(491);
    // Acknowledged, as a peer does: an unacknowledged 491 would be repeated
    // while virtual time runs below.
    peer.SendRequest(EnginePort(), "ACK", "glare-in", "", "", 2, tag);
    peer.Respond(first, 491, "Request Pending");
    Expect("ACK");
    CSIPPacket retry;
    int after = MsUntil("INVITE", 2200, &retry);
    // The delay may be drawn as 0, so the lower bound does no more than rule out the -1 of a retry
    // that never came.
    EXPECT_GE(after, 0);
    EXPECT_LE(after, 2100);
    EXPECT_GT(CSeqNumber(retry), CSeqNumber(first)) << "a new transaction";
    peer.Respond(retry, 200, "OK", PeerContact(), PeerSdp("127.0.0.1", "0 101", "a=recvonly\r\n"));
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToHold));
}

// ---- hanging up in every state ------------------------------------------------------

TEST_F(CallDialog, HangingUpBeforeTheAckSendsTheByeOnceTheAckComes) {
    CSIPPacket ringing = IncomingCall("early-hangup");
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, "", -2, -2); }));
    ExpectStatus(200);
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    EXPECT_FALSE(Busy()) << "the line is free at once";
    EXPECT_EQ(peer.Drain(100), 0) << "no BYE before the ACK (RFC 3261 15)";
    // The tag comes from the ringing answer: the 180 and the 200 belong to one dialog and carry
    // the same To tag, so the ACK matches with either.
    peer.SendRequest(EnginePort(), "ACK", "early-hangup", "", "", 1, std::string(ringing.Msg().toTag));
    CSIPPacket bye = Expect("BYE");
    EXPECT_STREQ(bye.Msg().callId, "early-hangup");
    peer.Respond(bye, 200, "OK");
    Seconds(20);
    EXPECT_EQ(peer.Drain(50), 0);
    EXPECT_EQ(spy.Count(kivevt::kConnectedCall), 0);
    EXPECT_EQ(spy.Count(kivevt::kHungupCall), 0) << "the application hung up itself: nothing more is reported";
    // Counts calls that have left their line but whose signalling is not finished. It must return
    // to zero, or each early hang-up would leave a call behind.
    EXPECT_EQ(OnCore([&] { return Core().EndingCalls(); }), 0u);

    // Without an ACK the BYE goes when the 200's retransmissions are over.
    IncomingCall("never-acked");
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, "", -2, -2); }));
    ExpectStatus(200);
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    // The search starts right after the hang-up and gives up after 17 s. The lower bound shows
    // that the engine kept waiting for the ACK, and it also fails on the -1 of a BYE that never
    // came.
    int byeAt = MsUntil("BYE", 17000);
    EXPECT_GE(byeAt, 15000);
}

TEST_F(CallDialog, AnswerThatCrossesOurCancelIsAcknowledgedAndEnded) {
    ASSERT_TRUE(Dial(0));
    CSIPPacket invite = Expect("INVITE");
    // A provisional answer has to come first, because without one the hang-up could not send its
    // CANCEL yet.
    peer.Respond(invite, 180, "Ringing", PeerContact());
    ASSERT_TRUE(WaitFor(kivevt::kDialingCall));
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    CSIPPacket cancel = Expect("CANCEL");
    // The shared branch is how the peer finds the INVITE that the CANCEL is meant for.
    EXPECT_EQ(TopBranch(cancel), TopBranch(invite));
    // The peer picked up before the CANCEL reached it. Its 200 creates a dialog all the same, so
    // the engine must acknowledge it and then end it with a BYE; ignoring it would leave the peer
    // in a call with nobody.
    peer.Respond(invite, 200, "OK", PeerContact(), PeerSdp());
    CSIPPacket ack = Expect("ACK");
    EXPECT_EQ(CSeqNumber(ack), CSeqNumber(invite));
    EXPECT_NE(TopBranch(ack), TopBranch(invite)) << "the ACK of a 2xx is a transaction of its own";
    CSIPPacket bye = Expect("BYE");
    EXPECT_STREQ(bye.Msg().toTag, "peer1");
    peer.Respond(cancel, 200, "OK");
    peer.Respond(bye, 200, "OK");
    // The line is free and takes the next call while the old one finishes.
    ASSERT_TRUE(Dial(0));
    // The provisional answer stops the new INVITE from being resent while the 20 seconds for the
    // old call run.
    peer.Respond(Expect("INVITE"), 100, "Trying");
    Seconds(20);
    EXPECT_EQ(spy.Count(kivevt::kConnectedCall), 0);
    EXPECT_EQ(spy.Count(kivevt::kDialCallFailed), 0);
}

// RFC 3261 9.1: no CANCEL before a provisional answer; it goes with the first one.
TEST_F(CallDialog, HangingUpBeforeAnyAnswerCancelsOnTheFirstProvisional) {
    ASSERT_TRUE(Dial(0));
    CSIPPacket invite = Expect("INVITE");
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    EXPECT_FALSE(Busy());
    Advance(1000);
    // After one second there is neither a CANCEL nor a repeat of the INVITE. The first repeat
    // falls in the next second, which is why the clock moves in two steps.
    EXPECT_EQ(peer.Drain(50), 0);
    Advance(1000);
    EXPECT_EQ(CSeqNumber(Expect("INVITE")), CSeqNumber(invite)) << "the INVITE is still resent";
    peer.Respond(invite, 100, "Trying");
    CSIPPacket cancel = Expect("CANCEL");
    peer.Respond(cancel, 481, "Call/Transaction Does Not Exist");  // an error to CANCEL changes nothing
    // The cancelled INVITE still needs a final answer of its own. The 487 closes it and is
    // acknowledged in the same transaction, after which nothing is left to resend.
    peer.Respond(invite, 487, "Request Terminated");
    CSIPPacket ack = Expect("ACK");
    EXPECT_EQ(TopBranch(ack), TopBranch(invite));
    Seconds(40);
    EXPECT_EQ(peer.Drain(50), 0);
    EXPECT_EQ(spy.Count(kivevt::kDialCallFailed), 0) << "nothing is reported after the hang-up";
    EXPECT_EQ(spy.Count(kivevt::kDialingCall), 0);
    EXPECT_EQ(OnCore([&] { return Core().EndingCalls(); }), 0u);
}

TEST_F(CallDialog, AnswerFromASecondForkGetsAckAndBye) {
    CSIPPacket invite = Connected(0);
    // The peer puts this tag in the To header of its answers. A second tag on the same INVITE
    // looks like another phone that a forking proxy rang and that picked up as well.
    peer.tag = "fork2";
    peer.Respond(invite, 200, "OK", PeerContact(), PeerSdp());
    CSIPPacket ack = Expect("ACK");
    EXPECT_STREQ(ack.Msg().toTag, "fork2");
    // The engine keeps one dialog for each call, so the second one is accepted with an ACK and
    // ended at once; otherwise that phone would stay in a call without a partner.
    CSIPPacket bye = Expect("BYE");
    EXPECT_STREQ(bye.Msg().toTag, "fork2");
    peer.Respond(bye, 200, "OK");
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); })) << "our dialog is untouched";
    peer.tag = "peer1";
    // With the first tag back, the same 200 is a repeat for the existing dialog, meaning that its
    // ACK may have been lost. It gets another ACK, but no BYE and no second connected event.
    peer.Respond(invite, 200, "OK", PeerContact(), PeerSdp());
    CSIPPacket again = Expect("ACK");
    EXPECT_STREQ(again.Msg().toTag, "peer1") << "a repeated 2xx of our dialog is acknowledged again";
    EXPECT_EQ(peer.Drain(100), 0);
    EXPECT_EQ(spy.Count(kivevt::kConnectedCall), 1);
}

TEST_F(CallDialog, CrossingByesAndLateErrorsLeaveTheLineIdle) {
    CSIPPacket invite = Connected(0);
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    CSIPPacket bye = Expect("BYE");
    // The engine dialled, so its own tag is the From tag of its INVITE and becomes the To tag when
    // the peer sends a request. The peer numbers its requests itself, so 7 need not follow the
    // engine's CSeq.
    peer.SendRequest(EnginePort(), "BYE", std::string(invite.Msg().callId), "", "", 7, std::string(invite.Msg().fromTag));
    ExpectStatus(200);
    // An error is still a final answer. The peer has already ended the dialog by its own BYE, so
    // 481 is what a crossing BYE normally meets.
    peer.Respond(bye, 481, "Call/Transaction Does Not Exist");
    Seconds(20);
    EXPECT_EQ(peer.Drain(50), 0) << "answered: the BYE is not resent";
    EXPECT_FALSE(Busy());
    EXPECT_EQ(spy.Count(kivevt::kDialCallFailed), 0);
    EXPECT_EQ(spy.Count(kivevt::kHungupCall), 0);
    // The BYE that never gets an answer stops at its timeout.
    Connected(0);
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    Expect("BYE");
    int resent = 0;
    // The clock moves one second at a time so that each repeat is sent and counted separately. The
    // sum covers the whole life of the BYE, so 5 proves both that it is repeated and that it
    // stops.
    for (int s = 0; s < 40; ++s) {
        Advance(1000);
        resent += peer.Drain(20);
    }
    EXPECT_EQ(resent, 5);
    ASSERT_TRUE(Dial(0)) << "and the line takes a new call";
}

// ---- the route set and the remote target ------------------------------------------------

TEST_F(CallDialog, RouteSetIsFixedWhenTheDialogIsMade) {
    FakeSipPeer proxy;
    const std::string route = "<sip:127.0.0.1:" + std::to_string(proxy.Port()) + ";lr>";
    ASSERT_TRUE(Dial(0));
    CSIPPacket invite = Expect("INVITE");
    // The peer answers directly but adds a Record-Route that names the proxy. From then on the
    // engine's requests in this dialog must go there. With lr the request URI still names the
    // peer's Contact, and the proxy appears in a Route header.
    peer.Respond(invite, 200, "OK", "Record-Route: " + route + "\r\n" + PeerContact(), PeerSdp());
    CSIPPacket ack;
    ASSERT_TRUE(proxy.Receive(ack)) << "the ACK goes through the route set";
    ASSERT_EQ(ack.Msg().routes.size(), 1u);
    EXPECT_NE(std::string(ack.Msg().routes[0]).find(std::to_string(proxy.Port())), std::string::npos);
    EXPECT_NE(std::string(ack.Msg().requestUri).find(std::to_string(peer.Port())), std::string::npos)
        << "to the remote target";
    // A target refresh without Record-Route changes the target, not the route set.
    FakeSipPeer moved;
    // A re-INVITE with a new Contact but no Record-Route. If the engine rebuilt the route set from
    // it, the BYE below would miss the proxy; if it ignored the Contact, the BYE would name the
    // old port.
    peer.SendRequest(EnginePort(), "INVITE", std::string(invite.Msg().callId),
                     "Contact: <sip:bob@127.0.0.1:" + std::to_string(moved.Port()) + ">\r\nContent-Type: application/sdp\r\n",
                     PeerSdp(), 2, std::string(invite.Msg().fromTag));
    // This still arrives at the peer: an answer goes back along the Via of its request, not
    // through the route set.
    ExpectStatus(200);
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    CSIPPacket bye;
    ASSERT_TRUE(proxy.Receive(bye));
    EXPECT_TRUE(bye.IsMethod("BYE"));
    ASSERT_EQ(bye.Msg().routes.size(), 1u);
    EXPECT_NE(std::string(bye.Msg().requestUri).find(std::to_string(moved.Port())), std::string::npos)
        << bye.Msg().requestUri.GetBuffer();
    EXPECT_EQ(peer.Drain(100), 0) << "nothing bypasses the route set";
}

// A call from a party other than the account's server: its dialog's requests
// go to its Contact, not to the server.
TEST_F(CallDialog, DirectCallsAreAnsweredAtTheCallersContact) {
    FakeSipPeer caller;
    caller.SendRequest(EnginePort(), "INVITE", "direct-1",
                       "Contact: <sip:carol@127.0.0.1:" + std::to_string(caller.Port()) +
                           ">\r\nContent-Type: application/sdp\r\n",
                       PeerSdp());
    CSIPPacket p;
    ASSERT_TRUE(caller.Receive(p));
    // The first answer is the 100 and the second the 180. The tag is read from the second, since a
    // 100 need not carry one, and the ACK below has to name it.
    ASSERT_TRUE(caller.Receive(p));
    std::string tag(p.Msg().toTag);
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallStarted));
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, "direct-1", -2, -2); }));
    ASSERT_TRUE(caller.Receive(p));
    EXPECT_TRUE(p.IsStatus(200));
    caller.SendRequest(EnginePort(), "ACK", "direct-1", "", "", 1, tag);
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall));
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
    // Received on the caller's own socket, which shows that the BYE followed the Contact of the
    // INVITE. The account's server would have received it on the other port.
    ASSERT_TRUE(caller.Receive(p));
    EXPECT_TRUE(p.IsMethod("BYE"));
    EXPECT_EQ(peer.Drain(100), 0) << "the account's server is not the dialog's peer";
}

// ---- challenges -------------------------------------------------------------------------

TEST_F(CallDialog, ChallengedRequestsAreNewTransactionsAndBounded) {
    const std::string challenge = "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n";
    ASSERT_TRUE(Dial(0));
    CSIPPacket first = Expect("INVITE");
    peer.Respond(first, 407, "Proxy Authentication Required", challenge);
    Expect("ACK");
    CSIPPacket second = Expect("INVITE");
    EXPECT_NE(TopBranch(second), TopBranch(first)) << "a new branch (RFC 3261 8.1.3.5)";
    // A request with credentials is a new request to the server, so the number goes up by one each
    // time: for a first INVITE numbered n, the three carry n, n + 1 and n + 2.
    EXPECT_EQ(CSeqNumber(second), CSeqNumber(first) + 1);
    // lastText holds the message received last, so it has to be checked before the next one is
    // read.
    EXPECT_NE(peer.lastText.find("Proxy-Authorization: Digest"), std::string::npos);
    // A stale nonce is answered once more; a plain second refusal is final.
    peer.Respond(second, 407, "Proxy Authentication Required",
                 "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", stale=true\r\n");
    Expect("ACK");
    CSIPPacket third = Expect("INVITE");
    EXPECT_EQ(CSeqNumber(third), CSeqNumber(first) + 2);
    // The new credentials must be computed with the new nonce; repeating the ones for n1 would be
    // refused again.
    EXPECT_NE(peer.lastText.find("nonce=\"n2\""), std::string::npos);
    // This challenge has no stale=true, so it means that the credentials themselves are wrong.
    // Trying them again could not help, and the 407 is reported as the result of the call.
    peer.Respond(third, 407, "Proxy Authentication Required", challenge);
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kDialCallFailed));
    EXPECT_EQ(spy.Last(kivevt::kDialCallFailed).value0, 407);
    EXPECT_EQ(peer.Drain(100), 0) << "no loop of challenges";
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));

    // BYE: one answer to a challenge, no more.
    Connected(1);
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(1); }));
    CSIPPacket bye = Expect("BYE");
    peer.Respond(bye, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"b1\"\r\n");
    CSIPPacket bye2 = Expect("BYE");
    EXPECT_EQ(CSeqNumber(bye2), CSeqNumber(bye) + 1);
    EXPECT_NE(peer.lastText.find("Authorization: Digest"), std::string::npos);
    peer.Respond(bye2, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"b2\"\r\n");
    Seconds(20);
    EXPECT_EQ(peer.Drain(50), 0);
    // The one failure is the refused INVITE from the first half. A BYE that is refused twice is
    // dropped without an event, since the application has already let the call go.
    EXPECT_EQ(spy.Count(kivevt::kDialCallFailed), 1);
}

// ---- late and repeated messages ---------------------------------------------------------

TEST_F(CallDialog, LateAnswerToAnEarlierReInviteIsOnlyAcknowledged) {
    Connected(0);
    // Kept so that its answer can be sent a second time after the resume, as a delayed datagram
    // would arrive.
    CSIPPacket hold = HoldAnswered(200, "OK");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToHold));
    ASSERT_TRUE(OnCore([&] { return Core().UnHoldLine(0); }));
    CSIPPacket resume = Expect("INVITE");
    peer.Respond(resume, 200, "OK", PeerContact(), PeerSdp());
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToUnHold));
    // Applied as if it were new, the recvonly in this answer would put the resumed call back on
    // hold. The CSeq number shows that it belongs to the earlier INVITE, so it deserves an ACK and
    // nothing else.
    peer.Respond(hold, 200, "OK", PeerContact(), PeerSdp("127.0.0.1", "0 101", "a=recvonly\r\n"));
    CSIPPacket ack = Expect("ACK");
    EXPECT_EQ(CSeqNumber(ack), CSeqNumber(hold));
    EXPECT_EQ(peer.Drain(100), 0);
    EXPECT_EQ(spy.Count(kivevt::kSuccessToHold), 1);
    EXPECT_FALSE(Held()) << "the late answer changed nothing";
}

TEST_F(CallDialog, RepeatedInviteGetsTheSameAnswerAgain) {
    CSIPPacket ringing = IncomingCall("again-1");
    peer.SendRequest(EnginePort(), "INVITE", "again-1", PeerContact() + "Content-Type: application/sdp\r\n", PeerSdp());
    // The tag must be the same as before, because a new one would tell the caller that a second
    // phone is ringing.
    EXPECT_STREQ(ExpectStatus(180).Msg().toTag, ringing.Msg().toTag) << "while ringing: the 180 again";
    ASSERT_TRUE(OnCore([&] { return Core().RejectCall(""); }));
    CSIPPacket busy = ExpectStatus(486);
    peer.SendRequest(EnginePort(), "INVITE", "again-1", PeerContact() + "Content-Type: application/sdp\r\n", PeerSdp());
    CSIPPacket busyAgain = ExpectStatus(486);
    EXPECT_STREQ(busyAgain.Msg().toTag, busy.Msg().toTag);
    EXPECT_EQ(peer.Drain(100), 0) << "never a new 100 or 180 after the final answer";

    IncomingCall("again-2");
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, "again-2", -2, -2); }));
    ExpectStatus(200);
    peer.SendRequest(EnginePort(), "INVITE", "again-2", PeerContact() + "Content-Type: application/sdp\r\n", PeerSdp());
    ExpectStatus(200);
    EXPECT_EQ(peer.Drain(100), 0);
    // Two calls and four INVITEs: the repeats were recognised and did not ring the application
    // again.
    EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), 2);
}

// ---- incoming calls that are never answered ---------------------------------------------

TEST_F(CallDialog, UnansweredIncomingCallsExpire) {
    IncomingCall("expires-1", PeerSdp(), "Expires: 5\r\n");
    // With Expires: 5 the call must stay silent through the fourth second and end with a 487 in
    // the fifth, so both an early and a late expiry fail here.
    Seconds(4);
    EXPECT_EQ(peer.Drain(50), 0);
    Seconds(1);
    CSIPPacket terminated = ExpectStatus(487);
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallEnded));
    EXPECT_EQ(spy.Last(kivevt::kIncomingCallEnded).value0, 3) << "expired";
    ASSERT_TRUE(WaitFor(kivevt::kAddCallHistory));
    EXPECT_EQ(spy.LastRecord(kivevt::kAddCallHistory)->value[0], 2) << "not answered";
    // The 487 has not been acknowledged yet, so the engine may still be keeping the call; it must
    // not be possible to answer it any more.
    EXPECT_FALSE(OnCore([&] { return Core().AcceptCall(-1, "expires-1", -2, -2); }));
    // The ACK completes the refused INVITE. After that the call has to leave the pending list,
    // which is checked one second later.
    peer.SendRequest(EnginePort(), "ACK", "expires-1", "", "", 1, std::string(terminated.Msg().toTag));
    Seconds(1);
    EXPECT_EQ(OnCore([&] { return Core().PendingCalls(); }), 0u);

    // Without Expires: the engine's setting.
    ASSERT_TRUE(OnCore([&] { return Core().SetIncomingCallTimeout(3); }));
    // A refused value must leave the setting of 3 seconds in place; the expiry after 3 seconds
    // below depends on it.
    EXPECT_FALSE(OnCore([&] { return Core().SetIncomingCallTimeout(0); }));
    IncomingCall("expires-2");
    Seconds(3);
    ExpectStatus(487);
}

TEST_F(CallDialog, WaitingIncomingCallsAreBounded) {
    ASSERT_TRUE(OnCore([&] { return Core().SetIncomingCallTimeout(10); }));
    for (size_t n = 0; n < CKivUserAgentMain::kMaxPendingCalls; ++n) {
        // Each INVITE has its own Call-ID and therefore counts as a separate call; none is ever
        // answered or acknowledged by the test.
        peer.SendRequest(EnginePort(), "INVITE", "flood-" + std::to_string(n), "Content-Type: application/sdp\r\n", PeerSdp());
        ExpectStatus(100);
        ExpectStatus(180);
    }
    peer.SendRequest(EnginePort(), "INVITE", "flood-last", "Content-Type: application/sdp\r\n", PeerSdp());
    // The first call above the limit is refused at once, without ringing, and the count below
    // stays at the limit, so the refused call takes no place in the list.
    ExpectStatus(486);
    EXPECT_EQ(OnCore([&] { return Core().PendingCalls(); }), CKivUserAgentMain::kMaxPendingCalls);
    // The calls expire after 10 seconds, but their 487s are never acknowledged, so each one also
    // has to run out its resends before it is dropped. Draining every second takes those messages
    // off the socket as they come.
    for (int s = 0; s < 30; ++s) {
        Seconds(1);
        peer.Drain(5);
    }
    EXPECT_EQ(OnCore([&] { return Core().PendingCalls(); }), 0u) << "expired, their answers timed out";
    IncomingCall("after-the-flood");
}

TEST_F(CallDialog, EmptyCallIdNeverPicksACallThatIsOver) {
    IncomingCall("pick-1");
    IncomingCall("pick-2");
    ASSERT_TRUE(OnCore([&] { return Core().RejectCall(""); }));
    // The call that came first is picked first.
    EXPECT_STREQ(ExpectStatus(486).Msg().callId, "pick-1");
    // No ACK was sent for the first 486, so the engine may still be finishing that call when the
    // next pick is made. The pick has to pass over it and take pick-2.
    ASSERT_TRUE(OnCore([&] { return Core().RejectCall(""); }));
    EXPECT_STREQ(ExpectStatus(486).Msg().callId, "pick-2") << "not the rejected one again";
    EXPECT_FALSE(OnCore([&] { return Core().RejectCall(""); }));
    EXPECT_FALSE(OnCore([&] { return Core().AcceptCall(-1, "", -2, -2); }));
    EXPECT_EQ(LastError(), 32);
    EXPECT_EQ(peer.Drain(100), 0);
}

// ---- what applies to which requests -------------------------------------------------------

TEST_F(CallDialog, DoNotDisturbAndForwardingLeaveCallsInProgressAlone) {
    CSIPPacket invite = Connected(0);
    OnCore([&] {
        Core().SetDoNotDisturb(true);
        Core().SetForward(true, "sip:voicemail@127.0.0.1");
        return true;
    });
    // The To tag marks this as part of the running call, so neither setting applies to it.
    peer.SendRequest(EnginePort(), "INVITE", std::string(invite.Msg().callId), "Content-Type: application/sdp\r\n",
                     PeerSdp(), 2, std::string(invite.Msg().fromTag));
    ExpectStatus(200);
    peer.SendRequest(EnginePort(), "INVITE", "new-call", "Content-Type: application/sdp\r\n", PeerSdp());
    // Both settings are on, and the answer is 480 and not a redirect: do not disturb is considered
    // before forwarding.
    ExpectStatus(480);  // new calls still get it
    peer.SendRequest(EnginePort(), "UPDATE", std::string(invite.Msg().callId), "", "", 3, std::string(invite.Msg().fromTag));
    CSIPPacket refreshed = ExpectStatus(200);
    EXPECT_STREQ(refreshed.Msg().toTag, invite.Msg().fromTag) << "answered inside the dialog";
    peer.SendRequest(EnginePort(), "PUBLISH", std::string(invite.Msg().callId), "", "", 4, std::string(invite.Msg().fromTag));
    CSIPPacket refused = ExpectStatus(405);
    EXPECT_STREQ(refused.Msg().toTag, invite.Msg().fromTag) << "a method calls do not take, answered inside the dialog";
}

TEST_F(CallDialog, LineOpenedOnAnAddressNamesItInTheSdp) {
    ASSERT_TRUE(OnCore([&] { return Core().OpenLine(0, "127.0.0.5", 0, -1); }));
    ASSERT_TRUE(Dial(0));
    CSIPPacket invite = Expect("INVITE");
    EXPECT_NE(std::string(invite.Msg().body).find("c=IN IP4 127.0.0.5\r\n"), std::string::npos) << invite.Msg().body.GetBuffer();
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
}

TEST_F(CallDialog, DisplayNamesReachTheApplicationUnescaped) {
    // Written by hand to control the quoting. On the wire the name is "Anna \"The Boss\" Smith",
    // with a backslash before each inner quote; the application must get it without the
    // backslashes and the outer quotes.
    std::string text = "INVITE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                       ";branch=z9hG4bKq2\r\nFrom: \"Anna \\\"The Boss\\\" Smith\" <sip:anna@127.0.0.1>;tag=a1\r\n"
                       "To: <sip:100@127.0.0.1>\r\nCall-ID: quoted-2\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    peer.SendText(text, EnginePort());
    ExpectStatus(100);
    ExpectStatus(180);
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallStarted));
    EXPECT_STREQ(spy.LastRecord(kivevt::kIncomingCallStarted)->text[2], "Anna \"The Boss\" Smith");
}

// ---- call history -------------------------------------------------------------------------

// Every call that ends reports its record once, with the status of how it
// ended, whatever the state it ended in.
TEST_F(CallDialog, HistoryIsReportedOnceInEveryEndState) {
    // run takes one call from its start to its end, and status is what the history record must
    // then show: 0 for a dialled call, 1 for one we answered, 2 for one not answered and 3 for one
    // we rejected.
    struct Case {
        const char* what;
        std::function<void()> run;
        int status;
    } cases[] = {
        {"dialled, refused", [&] {
             // A failed ASSERT inside a lambda leaves just the lambda. The loop below then goes on
             // to its own checks instead of stopping the test here.
             ASSERT_TRUE(Dial(0));
             peer.Respond(Expect("INVITE"), 486, "Busy Here");
             Expect("ACK");
             ASSERT_TRUE(WaitFor(kivevt::kDialCallFailed));
             OnCore([&] { return Core().DisconnectCall(0); });
         }, 0},
        {"dialled, hung up while ringing", [&] {
             ASSERT_TRUE(Dial(0));
             CSIPPacket invite = Expect("INVITE");
             peer.Respond(invite, 180, "Ringing", PeerContact());
             ASSERT_TRUE(WaitFor(kivevt::kDialingCall));
             OnCore([&] { return Core().DisconnectCall(0); });
             peer.Respond(Expect("CANCEL"), 200, "OK");
             peer.Respond(invite, 487, "Request Terminated");
             Expect("ACK");
         }, 0},
        {"cancelled by the caller", [&] {
             IncomingCall("h-cancel");
             peer.SendRequest(EnginePort(), "CANCEL", "h-cancel");
             // A cancelled call gives two answers: the 487 finishes the INVITE and the 200 accepts
             // the CANCEL itself.
             ExpectStatus(487);
             ExpectStatus(200);
         }, 2},
        {"given up by BYE while ringing", [&] {
             CSIPPacket ringing = IncomingCall("h-bye");
             // A caller may also end a ringing call by BYE, using the tag from the 180. The BYE is
             // answered with 200, and the INVITE, still open, needs its own final answer, the 487.
             peer.SendRequest(EnginePort(), "BYE", "h-bye", "", "", 2, std::string(ringing.Msg().toTag));
             ExpectStatus(200);
             ExpectStatus(487);
         }, 2},
        {"rejected", [&] {
             IncomingCall("h-reject");
             OnCore([&] { return Core().RejectCall("h-reject"); });
             ExpectStatus(486);
         }, 3},
        {"answered, hung up by the caller", [&] {
             std::string tag = AnsweredCall("h-answered", 0);
             peer.SendRequest(EnginePort(), "BYE", "h-answered", "", "", 2, tag);
             ExpectStatus(200);
         }, 1},
        {"answered, hung up before the ACK", [&] {
             CSIPPacket ringing = IncomingCall("h-noack");
             OnCore([&] { return Core().AcceptCall(0, "h-noack", -2, -2); });
             ExpectStatus(200);
             // The 200 had been sent, so the call counts as answered although no ACK had come and
             // no connected event was raised.
             OnCore([&] { return Core().DisconnectCall(0); });
             peer.SendRequest(EnginePort(), "ACK", "h-noack", "", "", 1, std::string(ringing.Msg().toTag));
             peer.Respond(Expect("BYE"), 200, "OK");
         }, 1},
        {"expired", [&] {
             IncomingCall("h-expired", PeerSdp(), "Expires: 2\r\n");
             Seconds(2);
             ExpectStatus(487);
         }, 2},
    };
    int reported = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
        ASSERT_TRUE(WaitFor(kivevt::kAddCallHistory, ++reported));
        EXPECT_EQ(spy.LastRecord(kivevt::kAddCallHistory)->value[0], c.status);
        // Time for the signalling to finish. A call that was recorded at the hang-up and again
        // when its transaction ended would show up in the count below.
        Seconds(20);
        peer.Drain(20);
        EXPECT_EQ(spy.Count(kivevt::kAddCallHistory), reported) << "once";
    }
}

// ---- bad input ----------------------------------------------------------------------------

// Whatever comes for a dialog, in any order and any state, a hang-up leaves
// the line free and the call silent, and nothing goes anywhere but to the peer.
TEST_F(CallDialog, AnyMessagesInAnyOrderThenHangUpLeaveTheLineIdle) {
    // A constant seed makes a failing round repeatable. The numbers are reduced with % because the
    // standard leaves the results of its distributions to each library.
    std::mt19937 random(20261214);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const int codes[] = {100, 180, 183, 200, 302, 401, 407, 408, 481, 486, 487, 488, 491, 500, 603};
    const char* requests[] = {"BYE", "INVITE", "CANCEL", "ACK", "INFO", "NOTIFY", "UPDATE", "PRACK", "REFER", "OPTIONS"};
    for (int round = 0; round < 16; ++round) {
        SCOPED_TRACE(round);
        std::string callId, engineTag;
        CSIPPacket invite;
        // Even rounds are calls the engine dials, odd rounds calls it receives. Its tag is
        // therefore taken from the From header of its INVITE or from the To header of its 180.
        if (round % 2 == 0) {
            ASSERT_TRUE(Dial(0));
            invite = Expect("INVITE");
            callId = std::string(invite.Msg().callId);
            engineTag = std::string(invite.Msg().fromTag);
        } else {
            callId = "chaos-" + std::to_string(round);
            CSIPPacket ringing = IncomingCall(callId);
            engineTag = std::string(ringing.Msg().toTag);
            // About half of the incoming calls are answered; the others are still ringing when the
            // messages start, so both states are covered.
            if (pick(2)) {
                ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(0, callId.c_str(), -2, -2); }));
            }
        }
        // After the hang-up every request names the dialog: without a To tag an
        // INVITE is a new call, rightly reported.
        auto chaos = [&](int steps, bool hungUp) {
            for (int step = 0; step < steps; ++step) {
                switch (pick(4)) {
                case 0:
                    if (round % 2 == 0) {
                        // Three times in four the answer comes from the usual peer; otherwise it
                        // looks like a second fork.
                        peer.tag = pick(4) ? "peer1" : "other";
                        int code = codes[pick(sizeof codes / sizeof *codes)];
                        std::string challenge = code == 401 ? "WWW-Authenticate: Digest realm=\"x\", nonce=\"n\"\r\n" : "";
                        peer.Respond(invite, code, "Chaos", PeerContact() + challenge,
                                     code == 200 || code == 183 ? PeerSdp() : "");
                        break;
                    }
                    // In odd rounds the engine sent no first INVITE that could be answered, so a
                    // request is sent instead.
                    [[fallthrough]];
                case 1: {
                    const char* method = requests[pick(sizeof requests / sizeof *requests)];
                    bool offer = std::string(method) == "INVITE" && pick(2);
                    peer.SendRequest(EnginePort(), method, callId,
                                     PeerContact() + (std::string(method) == "NOTIFY" ? "Event: refer\r\n" : "") +
                                         (offer ? "Content-Type: application/sdp\r\n" : ""),
                                     offer ? PeerSdp(pick(2) ? "0.0.0.0" : "127.0.0.1") : "", 1 + pick(6),
                                     hungUp || pick(3) ? engineTag : "");
                    break;
                }
                case 2:
                    // The results are ignored on purpose: many of these commands are refused in
                    // the state the call happens to be in, and the test asks just that they do no
                    // harm.
                    OnCore([&] {
                        switch (pick(4)) {
                        case 0: return Core().HoldLine(0);
                        case 1: return Core().UnHoldLine(0);
                        case 2: return Core().DigitDTMF(0, "5", 2);
                        default: return Core().TransferCallBlind(0, "carol");
                        }
                    });
                    break;
                case 3:
                    Advance(static_cast<uint64_t>(pick(3000)));
                    break;
                }
                peer.Drain(2);
            }
        };
        chaos(25, false);
        // Has to succeed whatever the random steps did, even if the peer has already ended the
        // call.
        ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(0); }));
        EXPECT_FALSE(Busy());
        OnCore([&] { return Core().RejectCall(""); });  // an incoming call that never reached the line
        peer.Drain(20);
        // Every NOTIFY is also handed over as text (OnMsgNOTIFY); it is not a call event.
        auto callEvents = [&] {
            std::vector<int> codes = spy.Codes();
            std::erase(codes, kivevt::kMsgNotify);
            return codes;
        };
        // Counted after the hang-up and the reject, so events raised up to that point are allowed;
        // from here on the number must not change.
        size_t events = callEvents().size();
        chaos(25, true);
        // Leaves time for resends and timeouts of the abandoned call to run out before the final
        // count.
        Seconds(40);
        peer.Drain(20);
        EXPECT_FALSE(Busy());
        std::vector<int> after = callEvents();
        // The message lists the events that were added. The std::min keeps the start of that range
        // inside the vector in case there are fewer events than before.
        EXPECT_EQ(after.size(), events) << "nothing is reported about a call after its hang-up: "
                                        << ::testing::PrintToString(std::vector<int>(after.begin() + static_cast<long>(std::min(events, after.size())), after.end()));
        // The random answers may have left the other tag in place, and the next round has to start
        // with the usual peer.
        peer.tag = "peer1";
    }
    EXPECT_EQ(OnCore([&] { return Core().EndingCalls(); }), 0u) << "and every call let go is gone in the end";
}

// A datagram may carry up to 65,535 bytes (RFC 3261 18.1.1): a large INVITE
// (many codecs, long headers) is received whole.
TEST_F(CallDialog, LargeDatagramsAreReceivedWhole) {
    // Far more than fits in one usual network packet. UDP drops whatever does not fit the receive
    // buffer, so a small buffer would cut the INVITE off in the middle of its headers.
    std::string padding(20000, 'p');
    IncomingCall("large-1", PeerSdp(), "X-Padding: " + padding + "\r\n");
    EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), 1);
}
