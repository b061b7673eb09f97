// A call's protocol against a peer played by the test, on virtual time:
// retransmission schedules and timeouts, answers of every class, incoming
// refusals, remote hold, transfer progress and DTMF by SIP INFO.

#include "CallFixture.h"

#include <vector>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "media/CKivMainRTP.h"
#include "media/RtpSink.h"
#include "runtime/CInterfaceAddresses.h"
#include "support/LoopbackSocket.h"
#include "support/ReceiveQueueLimit.h"

namespace {
using Lines = std::vector<int>;
}

// Adds nothing to the fixture but the name. The peer's messages form one queue, and Expect and
// ExpectStatus judge whatever comes next in it, so a test has to consume or drain each message
// before it waits for a later one.
class CallProtocol : public CallFixture {};

// The peer stays silent for the whole test. Each turn of the loop moves the virtual clock by one
// second and then collects what was sent in it, so the loop counter is the send time in seconds.
TEST_F(CallProtocol, UnansweredInviteIsResentThenCancelledWith408At16s) {
    ASSERT_TRUE(Dial());
    CSIPPacket first = Expect("INVITE");
    EXPECT_NE(std::string(first.Msg().body).find("m=audio"), std::string::npos);
    Lines sentAt = {0};
    for (int second = 1; second <= 16; ++second) {
        Advance(1000);
        CSIPPacket p;
        while (peer.Receive(p, 100)) {
            if (p.IsMethod("INVITE")) {
                sentAt.push_back(second);
                EXPECT_STREQ(p.Msg().cseq, first.Msg().cseq) << "resent unchanged";
            } else if (p.IsMethod("CANCEL")) {
                EXPECT_EQ(second, 16);
                EXPECT_STREQ(p.Msg().branch, first.Msg().branch) << "the INVITE's transaction";
            }
        }
    }
    // The 0 is the INVITE taken before the loop. The gaps between sendings are 2, 2, 2, 4 and 4
    // seconds; the 16th second brings the CANCEL and no further INVITE.
    EXPECT_EQ(sentAt, (Lines{0, 2, 4, 6, 10, 14}));
    ASSERT_TRUE(WaitFor(kivevt::kDialCallFailed));
    Event failed = spy.Last(kivevt::kDialCallFailed);
    EXPECT_EQ(failed.value0, 408);
    EXPECT_EQ(failed.text1, "Request Timeout");
    // This differs from a call the peer refuses, which keeps its line until DisconnectCall, as
    // InviteAnswersOfEachClass shows.
    EXPECT_FALSE(OnCore([&] { return Core().IsLineBusy(0); })) << "the timed-out call is over";
}

// An answer never acknowledged ends the session with a BYE (RFC 3261 13.3.1.4).
TEST_F(CallProtocol, AnsweredCallWithoutAckIsHungUpAt16s) {
    peer.SendRequest(EnginePort(), "INVITE", "noack-1", PeerContact() + "Content-Type: application/sdp\r\n", PeerSdp());
    ExpectStatus(100);
    ExpectStatus(180);
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallStarted));
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(-1, "", -2, -2); }));
    CSIPPacket ok = ExpectStatus(200);
    EXPECT_NE(std::string(ok.Msg().body).find("a=sendrecv"), std::string::npos);
    int resent = 0, byes = 0;
    for (int second = 1; second <= 16; ++second) {
        Advance(1000);
        CSIPPacket p;
        while (peer.Receive(p, 50)) {
            // The tests for status and method yield 0 or 1 and are simply added up. The first 200
            // was consumed before the loop, so resent holds only the repeats.
            resent += p.IsStatus(200);
            byes += p.IsMethod("BYE");
        }
    }
    EXPECT_EQ(resent, 5);
    EXPECT_EQ(byes, 1);
    EXPECT_FALSE(OnCore([&] { return Core().IsLineBusy(0); }));
    EXPECT_FALSE(OnCore([&] { return Core().Media().Main().Line(0)->IsMediaOpen(); })) << "its RTP sockets are closed";
    ASSERT_TRUE(WaitFor(kivevt::kHungupCall));
    // The 200 alone doesn't connect a call: without the ACK the application hears of a hangup but
    // never of a connection, while the history record still counts the call as answered.
    EXPECT_EQ(spy.Count(kivevt::kConnectedCall), 0);
    ASSERT_TRUE(WaitFor(kivevt::kAddCallHistory));
    EXPECT_EQ(spy.LastRecord(kivevt::kAddCallHistory)->value[0], 1) << "answered";
}

// Every row ends in the same event and differs in its code, the text passed on and the busy tone.
// For the 302 that text is the Contact of the answer: the application is told the new address, and
// the engine doesn't dial it.
TEST_F(CallProtocol, InviteAnswersOfEachClass) {
    struct Case {
        int code;
        const char* reason;
        std::string extra;
        int event;
        int value;
        std::string text2;
        bool busyTone;
    } cases[] = {
        {302, "Moved Temporarily", "Contact: <sip:carol@127.0.0.1>\r\n", kivevt::kDialCallFailed, 302,
         "<sip:carol@127.0.0.1>", false},
        {486, "Busy Here", "", kivevt::kDialCallFailed, 486, "", true},
        {404, "Not Found", "", kivevt::kDialCallFailed, 404, "", false},
        {480, "Temporarily Unavailable", "", kivevt::kDialCallFailed, 480, "", true},
    };
    int line = 0;
    for (const Case& c : cases) {
        // A tone started by one case would still be playing in the next. After the 486 row it has
        // to be stopped, or the 404 row, which expects silence, would fail.
        OnCore([&] { Core().Media().Main().BusyRing().Stop(); return true; });
        // All rows raise the same event code, so each waits for one more than was there before
        // instead of for the first.
        int before = spy.Count(c.event);
        ASSERT_TRUE(Dial(line));
        CSIPPacket invite = Expect("INVITE");
        peer.Respond(invite, c.code, c.reason, c.extra);
        CSIPPacket ack = Expect("ACK");
        EXPECT_STREQ(ack.Msg().branch, invite.Msg().branch) << c.code;
        ASSERT_TRUE(WaitFor(c.event, before + 1)) << c.code;
        const CKivEventRecord* record = spy.LastRecord(c.event);
        EXPECT_EQ(record->value[0], c.value);
        EXPECT_STREQ(record->text[2], c.text2.c_str()) << c.code;
        EXPECT_EQ(OnCore([&] { return Core().Media().Main().BusyRing().IsPlaying(); }), c.busyTone) << c.code;
        EXPECT_EQ(peer.Drain(100), 0) << "no redirect followed, nothing resent";
        // Must be checked before DisconnectCall, which is what frees the line: the failed call
        // stays on it until the application hangs up.
        EXPECT_TRUE(OnCore([&] { return Core().IsLineBusy(line); })) << "a failed call holds its line";
        EXPECT_TRUE(OnCore([&] { return Core().DisconnectCall(line); }));
        EXPECT_EQ(peer.Drain(100), 0) << "hanging up a failed call sends nothing";
        EXPECT_FALSE(OnCore([&] { return Core().IsLineBusy(line); }));
        ++line;
    }
}

TEST_F(CallProtocol, ReliableRingingIsAcknowledgedWithPrack) {
    ASSERT_TRUE(Dial());
    CSIPPacket invite = Expect("INVITE");
    peer.Respond(invite, 180, "Ringing", "Require: 100rel\r\nRSeq: 7\r\n" + PeerContact());
    CSIPPacket prack = Expect("PRACK");
    // RAck is made of the answer's RSeq and the CSeq of the INVITE it answers: RSeq 7 and "1
    // INVITE" give "7 1 INVITE". The tag checked next is the one the peer put into its 180, so the
    // PRACK belongs to the early dialog that answer made.
    EXPECT_STREQ(prack.Msg().rack, "7 1 INVITE");
    EXPECT_STREQ(prack.Msg().toTag, "peer1");
    ASSERT_TRUE(WaitFor(kivevt::kDialingCall));
    EXPECT_TRUE(OnCore([&] { return Core().Media().Main().DialRing().IsPlaying(); })) << "ring-back on 180";
    peer.Respond(invite, 180, "Ringing", "Require: 100rel\r\nRSeq: 7\r\n" + PeerContact());
    EXPECT_EQ(peer.Drain(200), 0) << "a repeated reliable answer is not acknowledged again (RFC 3262 4)";
    // Any Require list naming 100rel makes the answer reliable (RFC 3262 4).
    peer.Respond(invite, 183, "Session Progress", "Require: 100rel, timer\r\nRSeq: 8\r\n");
    // The RSeq has to be the next one after 7 for the answer to be taken as new. A PRACK with 8
    // shows both that the repeated 7 didn't disturb the count and that the list "100rel, timer"
    // was understood.
    EXPECT_STREQ(Expect("PRACK").Msg().rack, "8 1 INVITE");
}

// Each refusal has to be the first message the peer receives, so neither a 100 nor a 180 goes out.
// The first INVITE fails on its Accept header, which has no SDP type; the second on a codec the
// engine doesn't take.
TEST_F(CallProtocol, IncomingInvitesRefusedBeforeAnyEvent) {
    peer.SendRequest(EnginePort(), "INVITE", "refuse-1", "Accept: text/plain\r\n");
    CSIPPacket notAcceptable = ExpectStatus(406);
    EXPECT_STREQ(notAcceptable.Msg().reasonPhrase, "Cannot proceed with media types in the Accept header field");
    peer.SendRequest(EnginePort(), "INVITE", "refuse-2", "Content-Type: application/sdp\r\n",
                     "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     "m=audio 40000 RTP/AVP 98\r\na=rtpmap:98 AMR-WB/16000\r\n");
    CSIPPacket notHere = ExpectStatus(488);
    EXPECT_STREQ(notHere.Msg().reasonPhrase, "Not Acceptable Here");
    // Each refusal is resent until its ACK, then the call is gone.
    peer.SendRequest(EnginePort(), "ACK", "refuse-1", "", "", 1, std::string(notAcceptable.Msg().toTag));
    peer.SendRequest(EnginePort(), "ACK", "refuse-2", "", "", 1, std::string(notHere.Msg().toTag));
    // Time has to pass for this check to mean anything, because resends are driven by the virtual
    // clock. Once the ACKs are in, two more seconds must bring nothing, and the engine must have
    // dropped both calls.
    Seconds(2);
    EXPECT_EQ(peer.Drain(100), 0) << "acknowledged: nothing resent";
    EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), 0);
    EXPECT_EQ(OnCore([&] { return Core().PendingCalls(); }), 0u);
}

TEST_F(CallProtocol, RejectAfterTheCallerCancelledReportsAndSendsNothing) {
    peer.SendRequest(EnginePort(), "INVITE", "late-1", "Content-Type: application/sdp\r\n", PeerSdp());
    ExpectStatus(100);
    ExpectStatus(180);
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallStarted));
    // The CANCEL gets two answers, and the test takes them in the order the engine sends them:
    // first the 487 for the INVITE, then the 200 for the CANCEL itself. The CSeq "1 INVITE" shows
    // which request the 487 belongs to.
    peer.SendRequest(EnginePort(), "CANCEL", "late-1");
    CSIPPacket terminated = ExpectStatus(487);
    EXPECT_STREQ(terminated.Msg().cseq, "1 INVITE");
    ExpectStatus(200);
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallEnded));
    // The value tells why the call ended: 2 here, where the caller cancelled, and 1 for the
    // rejection by the application below.
    EXPECT_EQ(spy.Last(kivevt::kIncomingCallEnded).value0, 2);
    // Until the next core tick the cancelled call can still be named: rejecting
    // it reports once more (reason 1) and sends nothing.
    ASSERT_TRUE(OnCore([&] { return Core().RejectCall("late-1"); }));
    // Waits for a count of 2, as the event of the cancellation is already there and would satisfy
    // a plain wait at once.
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallEnded, 2));
    EXPECT_EQ(spy.Last(kivevt::kIncomingCallEnded).value0, 1);
    EXPECT_EQ(peer.Drain(100), 0);
    EXPECT_FALSE(OnCore([&] { return Core().AcceptCall(-1, "", -2, -2); })) << "an ended call is never answered";
    peer.SendRequest(EnginePort(), "ACK", "late-1", "", "", 1, std::string(terminated.Msg().toTag));
    // The tick is what removes the ended call. Before it RejectCall still finds "late-1"; after it
    // the same call returns false and no pending call is left.
    Seconds(1);
    EXPECT_FALSE(OnCore([&] { return Core().RejectCall("late-1"); })) << "gone after the tick";
    EXPECT_EQ(LastError(), 32);
    EXPECT_EQ(OnCore([&] { return Core().PendingCalls(); }), 0u);
}

// Remote hold in each of its forms (RFC 3264 8.4): answered with the mirrored
// direction, and our RTP stops until the peer resumes.
TEST_F(CallProtocol, RemoteHoldInEachFormStopsOurRtp) {
    RtpSink sink;
    // Goes into PeerSdp as the payload list but brings a line of its own: the text after the CRLF
    // becomes an rtpmap attribute directly below the m= line.
    std::string media = "0 101\r\na=rtpmap:0 PCMU/8000";
    CSIPPacket invite = Connected(0, PeerSdp("127.0.0.1", media, "", sink.port));
    // The engine placed this call, so its own tag is the From tag of the INVITE. Requests the peer
    // sends in the dialog carry it as their To tag.
    const std::string callId(invite.Msg().callId), tag(invite.Msg().fromTag);
    // Packets the line sends in about 300 ms while it has audio to send.
    auto rtpCount = [&] {
        OnCore([&] {
            // 2400 samples are 300 ms at PCMU's 8000 samples per second. Add takes a length in
            // bytes, hence the multiplication by the sample size. Without queued audio a count of
            // 0 would not prove that the hold stopped anything.
            std::vector<short> silence(2400, 0);
            Core().Media().Main().Line(0)->Pcm().Add(silence.data(), silence.size() * sizeof(short));
            return true;
        });
        int n = 0;
        // Measured on the real clock, since the virtual one isn't advanced here. The second loop
        // then empties the sink until it is quiet for 60 ms, so late packets don't count in the
        // next measurement.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        while (std::chrono::steady_clock::now() < end) n += !sink.Next(50).empty();
        while (!sink.Next(60).empty()) ++n;
        return n;
    };
    // Numbers the peer's requests in this dialog. It goes up after the ACK, not after the INVITE,
    // because an ACK has to repeat the CSeq number of the INVITE it confirms.
    int cseq = 2;
    auto reInvite = [&](const std::string& address, const std::string& direction) {
        peer.SendRequest(EnginePort(), "INVITE", callId, PeerContact() + "Content-Type: application/sdp\r\n",
                         PeerSdp(address, media, direction.empty() ? "" : "a=" + direction + "\r\n", sink.port), cseq, tag);
        CSIPPacket ok = ExpectStatus(200);
        peer.SendRequest(EnginePort(), "ACK", callId, "", "", cseq++, tag);
        std::string body(ok.Msg().body);
        // Finds the first direction attribute in the answer. A missing one gives npos, the largest
        // value, so min never picks it over a real hit. The result leaves out the "a=": for
        // "a=recvonly\r\n" it is "recvonly".
        size_t at = body.find("a=sendrecv");
        for (const char* d : {"a=sendonly", "a=recvonly", "a=inactive"}) at = std::min(at, body.find(d));
        return at == std::string::npos ? std::string() : body.substr(at + 2, body.find("\r\n", at) - at - 2);
    };
    EXPECT_GT(rtpCount(), 10) << "sending before the hold";
    struct Case {
        const char* address;
        const char* direction;
        const char* answer;
    } holds[] = {{"0.0.0.0", "", "recvonly"}, {"127.0.0.1", "sendonly", "recvonly"}, {"127.0.0.1", "inactive", "inactive"}};
    // Counts hold events over all rows. It goes up at the hold and is reused for the resume,
    // because holds and resumes must come in pairs: after the second row both counts are 2.
    int held = 0;
    for (const Case& c : holds) {
        SCOPED_TRACE(std::string(c.address) + " " + c.direction);
        EXPECT_EQ(reInvite(c.address, c.direction), c.answer);
        ASSERT_TRUE(WaitFor(kivevt::kHoldCall, ++held));
        EXPECT_TRUE(OnCore([&] { return Core().IsLineHold(0); }));
        peer.Drain(100);
        EXPECT_EQ(rtpCount(), 0) << "nothing is sent to a peer that holds us";
        EXPECT_EQ(reInvite("127.0.0.1", "sendrecv"), "sendrecv");
        ASSERT_TRUE(WaitFor(kivevt::kUnHoldCall, held));
        EXPECT_FALSE(OnCore([&] { return Core().IsLineHold(0); }));
        EXPECT_GT(rtpCount(), 10) << "sending again after the resume";
    }
    reInvite("0.0.0.0", "");
    reInvite("0.0.0.0", "sendonly");
    // The loop ends with held at 3, so 4 hold events are expected after these two offers. The peer
    // changes from one form of hold to another without a resume between them, which leaves the
    // line held as before.
    EXPECT_EQ(spy.Count(kivevt::kHoldCall), held + 1) << "a second hold offer raises nothing";
}

// A re-INVITE without any answer counts as 408: the hold fails and the
// dialog ends with a BYE (RFC 3261 8.1.3.1, 12.2.1.2).
TEST_F(CallProtocol, HoldWithoutAnswerFailsAt16sAndEndsTheDialog) {
    Connected();
    // The peer never answers this re-INVITE, so its transaction stays open for the rest of the
    // test. That is what makes the following UnHoldLine fail.
    ASSERT_TRUE(OnCore([&] { return Core().HoldLine(0); }));
    CSIPPacket reInvite = Expect("INVITE");
    EXPECT_NE(std::string(reInvite.Msg().body).find("a=sendonly"), std::string::npos);
    EXPECT_FALSE(OnCore([&] { return Core().HoldLine(0); })) << "already held by this side";
    EXPECT_EQ(LastError(), 30);
    EXPECT_FALSE(OnCore([&] { return Core().UnHoldLine(0); })) << "never two INVITE transactions at once";
    EXPECT_EQ(LastError(), 61);
    // One second short of the limit nothing may have failed yet. The drain then removes the resent
    // re-INVITEs; otherwise one of them would be read where the BYE is expected.
    Seconds(15);
    EXPECT_EQ(spy.Count(kivevt::kFailToHold), 0);
    peer.Drain(50);
    Seconds(1);
    ASSERT_TRUE(WaitFor(kivevt::kFailToHold));
    // The next message has to be the BYE, so no CANCEL comes before it.
    Expect("BYE");
    ASSERT_TRUE(WaitFor(kivevt::kHungupCall));
    EXPECT_FALSE(OnCore([&] { return Core().IsLineBusy(0); }));
    // The hold was this side's own, so the media line's held state has to go with the call; a
    // later call on the line would otherwise start held.
    EXPECT_FALSE(OnCore([&] { return Core().Media().Main().Line(0)->IsHeld(); }));
    // The HoldLine and UnHoldLine calls refused above raised no event: only the attempt that was
    // really sent is counted.
    EXPECT_EQ(spy.Count(kivevt::kTryingToHold), 1);
}

TEST_F(CallProtocol, HoldAndResumeAnsweredByThePeer) {
    Connected();
    ASSERT_TRUE(OnCore([&] { return Core().HoldLine(0); }));
    CSIPPacket hold = Expect("INVITE");
    // The answer mirrors the sendonly offer as recvonly. kSuccessToHold comes after this 200, not
    // when the re-INVITE is sent.
    peer.Respond(hold, 200, "OK", "", PeerSdp("127.0.0.1", "0 101", "a=recvonly\r\n"));
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToHold));
    EXPECT_TRUE(OnCore([&] { return Core().Media().Main().Line(0)->IsHeld(); }));
    // Works only because the hold's transaction is complete. In
    // HoldWithoutAnswerFailsAt16sAndEndsTheDialog the same call is refused while the re-INVITE is
    // still open.
    ASSERT_TRUE(OnCore([&] { return Core().UnHoldLine(0); }));
    CSIPPacket resume = Expect("INVITE");
    EXPECT_NE(std::string(resume.Msg().body).find("a=sendrecv"), std::string::npos);
    peer.Respond(resume, 200, "OK", "", PeerSdp());
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToUnHold));
    EXPECT_FALSE(OnCore([&] { return Core().Media().Main().Line(0)->IsHeld(); }));
    EXPECT_FALSE(OnCore([&] { return Core().HoldLine(5); })) << "no call on line 5";
    EXPECT_EQ(LastError(), 34);
}

TEST_F(CallProtocol, TransferProgressFromNotifySipfrag) {
    CSIPPacket invite = Connected();
    ASSERT_TRUE(OnCore([&] { return Core().TransferCallBlind(0, "carol"); }));
    CSIPPacket refer = Expect("REFER");
    EXPECT_NE(std::string(refer.Msg().referTo).find("sip:carol@127.0.0.1"), std::string::npos)
        << refer.Msg().referTo.GetBuffer();
    EXPECT_EQ(std::string(refer.Msg().referredBy).find("tag="), std::string::npos);
    peer.Respond(refer, 202, "Accepted");
    ASSERT_TRUE(WaitFor(kivevt::kTransferCallAccepted));

    // Sends one progress report inside the call's dialog, with the engine's tag as the To tag and
    // a CSeq that has to rise with each report. The engine answers 200 whatever the fragment says,
    // so a failed transfer shows only in the events.
    auto notify = [&](const std::string& body, int cseq) {
        peer.SendRequest(EnginePort(), "NOTIFY", invite.Msg().callId.GetBuffer(),
                         "Event: refer\r\nContent-Type: message/sipfrag\r\n", body, cseq, std::string(invite.Msg().fromTag));
        ExpectStatus(200);
    };
    notify("SIP/2.0 180 Ringing\r\n", 2);
    notify("SIP/2.0 603 Declined\r\n", 3);
    ASSERT_TRUE(WaitFor(kivevt::kTransferCallFailed));
    EXPECT_EQ(spy.Count(kivevt::kTransferCallFailed), 1) << "the 180 raised nothing";
    EXPECT_EQ(spy.Last(kivevt::kTransferCallFailed).value0, 603);
    EXPECT_EQ(spy.Last(kivevt::kTransferCallFailed).text1, "Declined");
    // After the failure report the call was still up. A 200 in the fragment means the transfer
    // target has answered, so the engine's own leg is no longer needed and it hangs up with a BYE.
    notify("SIP/2.0 200 OK\r\n", 4);
    Expect("BYE");
    ASSERT_TRUE(WaitFor(kivevt::kHungupCall));
    EXPECT_FALSE(OnCore([&] { return Core().IsLineBusy(0); }));
}

TEST_F(CallProtocol, ConsultativeTransferNamesTheConsultationDialog) {
    Connected(0);
    CSIPPacket second = Connected(1);
    ASSERT_TRUE(OnCore([&] { return Core().TransferCallConsult(0, 1); }));
    CSIPPacket refer = Expect("REFER");
    std::string referTo(refer.Msg().referTo);
    std::string callId(second.Msg().callId);
    EXPECT_NE(referTo.find("sip:bob@127.0.0.1"), std::string::npos) << referTo;
    // Only the part before the "@" is compared, because inside a URI the rest may be escaped. The
    // "%3D" in the checks below is an escaped "=", needed as Replaces is itself a parameter of the
    // Refer-To URI.
    EXPECT_NE(referTo.find("Replaces=" + callId.substr(0, callId.find('@'))), std::string::npos) << referTo;
    EXPECT_NE(referTo.find("to-tag%3Dpeer1"), std::string::npos) << referTo;
    EXPECT_NE(referTo.find("from-tag%3D" + std::string(second.Msg().fromTag)), std::string::npos) << referTo;
    std::string refersCall(refer.Msg().callId);
    EXPECT_NE(refersCall, callId) << "sent on line 0's call";
}

TEST_F(CallProtocol, DtmfBySipInfoAndTheAutomaticChoice) {
    // G.729, no telephone-event.
    Connected(0, "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 18\r\n");
    // The last argument chooses how the digit is sent: 2 is SIP INFO, 1 is telephone-event, and 0
    // lets the engine choose from what the call negotiated.
    ASSERT_TRUE(OnCore([&] { return Core().DigitDTMF(0, "#", 2); }));
    CSIPPacket info = Expect("INFO");
    EXPECT_STREQ(info.Msg().contentType, "application/dtmf-relay");
    EXPECT_STREQ(info.Msg().body, "Signal=#\r\nDuration=200\r\n") << "the digit as itself, as phones read it";
    peer.Respond(info, 200, "OK");
    // With 0 the engine goes for INFO here, because the answer has neither an event payload nor a
    // codec that carries tones well. The PCMA test below shows the other outcome.
    ASSERT_TRUE(OnCore([&] { return Core().DigitDTMF(0, "7", 0); }));
    CSIPPacket automatic = Expect("INFO");
    EXPECT_STREQ(automatic.Msg().body, "Signal=7\r\nDuration=200\r\n");
    EXPECT_FALSE(OnCore([&] { return Core().DigitDTMF(0, "1", 1); })) << "no telephone-event negotiated";
    // Refuses the second INFO only; the first one got a 200. The error therefore has to come from
    // this answer, and its text quotes the status and the reason given here.
    peer.Respond(automatic, 415, "Unsupported Media Type");
    ASSERT_TRUE(WaitFor(kivevt::kError)) << "a refused INFO is reported";
    const CKivEventRecord* error = spy.LastRecord(kivevt::kError);
    EXPECT_EQ(error->value[0], 62);
    EXPECT_STREQ(error->text[1], "") << "an asynchronous report names no method";
    EXPECT_STREQ(error->text[2], "The remote party refused the DTMF INFO request: 415 Unsupported Media Type");
    EXPECT_EQ(spy.Count(kivevt::kDialCallFailed), 0) << "and fails only itself (RFC 5057)";
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
}

TEST_F(CallProtocol, PcmaCallSendsDigitsInBandWhenNoEventPayload) {
    Connected(0, "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 8\r\n");
    // PCMA passes a tone through undamaged, so with no event payload the automatic choice puts the
    // digit into the audio. For the SIP peer that means silence, which the drain checks.
    ASSERT_TRUE(OnCore([&] { return Core().DigitDTMF(0, "5", 0); }));
    EXPECT_EQ(peer.Drain(200), 0) << "no INFO: the tone goes into the audio";
    EXPECT_TRUE(OnCore([&] { return Core().DigitDTMF(7, "5", 2); })) << "no call on the line: nothing to do";
}

TEST_F(CallProtocol, CustomHeadersOfSetZeroGoOnlyIntoTheLinesInvite) {
    ASSERT_TRUE(OnCore([&] { return Core().AddCustomHeader(3, 0, "X-Campaign", "spring"); }));
    ASSERT_TRUE(OnCore([&] { return Core().AddCustomHeader(3, 0, "X-Drop", "1"); }));
    // The name is written in another letter case than when it was added, so its absence from the
    // INVITE below shows that removal ignores case.
    ASSERT_TRUE(OnCore([&] { return Core().RemoveCustomHeader(3, 0, "x-drop", false); }));
    ASSERT_TRUE(Dial(3));
    CSIPPacket invite = Expect("INVITE");
    // Searching with a CRLF on both sides finds only a complete header line with exactly this
    // value. lastText holds the raw text of the message Expect has just read.
    EXPECT_NE(peer.lastText.find("\r\nX-Campaign: spring\r\n"), std::string::npos) << peer.lastText;
    EXPECT_EQ(peer.lastText.find("X-Drop"), std::string::npos);
    peer.Respond(invite, 200, "OK", PeerContact(), PeerSdp());
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kConnectedCall));
    ASSERT_TRUE(OnCore([&] { return Core().HoldLine(3); }));
    Expect("INVITE");
    EXPECT_EQ(peer.lastText.find("X-Campaign"), std::string::npos) << "re-INVITEs carry none";
    ASSERT_TRUE(Dial(4));
    Expect("INVITE");
    EXPECT_EQ(peer.lastText.find("X-Campaign"), std::string::npos) << "another line's INVITE carries none";
}

// A broken or hostile peer: the call never crashes the engine, never reports
// what did not happen and always leaves its line free after DisconnectCall.
TEST_F(CallProtocol, BrokenAnswersNeverWedgeALine) {
    // Each row is sent as a 200, so the engine meets the damage where it would connect the call.
    // An empty sdp leaves out the Content-Type as well, and toTag decides whether the answer can
    // name a dialog at all.
    struct Case {
        const char* what;
        bool toTag;
        std::string extra;
        std::string sdp;
    } cases[] = {
        {"no To tag, bogus Contact", false, "Contact: <garbage>\r\n", PeerSdp()},
        {"absurd audio port", true, "", "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                  "m=audio 99999999 RTP/AVP 0\r\n"},
        {"no media line", true, "", "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"},
        {"no description at all", true, "", ""},
        {"not SDP", true, "", "\x01\x02 binary junk"},
    };
    int line = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Dial(line));
        CSIPPacket invite = Expect("INVITE");
        // Written by hand so that the To tag can be left out. The Via, From and Call-ID values are
        // copied from the INVITE, or the engine could not match the answer to its call.
        // Content-Length is the real size of the body, so the message itself is well framed and
        // only the chosen part is broken.
        std::string text = "SIP/2.0 200 OK\r\n";
        for (auto& via : invite.Msg().vias) text += std::string("Via: ") + via.GetBuffer() + "\r\n";
        text += std::string("From: ") + invite.Msg().from.GetBuffer() + ";tag=" + invite.Msg().fromTag.GetBuffer() + "\r\n";
        text += std::string("To: ") + invite.Msg().to.GetBuffer() + (c.toTag ? ";tag=x1" : "") + "\r\n";
        text += std::string("Call-ID: ") + invite.Msg().callId.GetBuffer() + "\r\nCSeq: 1 INVITE\r\n" + c.extra;
        if (!c.sdp.empty()) text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(c.sdp.size()) + "\r\n\r\n" + c.sdp;
        peer.SendText(text);
        peer.Drain(200);  // the ACK, wherever it could go
        // Holds for each row, however the engine took the answer: the line is kept until the
        // application hangs up. The drain after that removes what the hangup sent, so the next
        // case starts with its own INVITE.
        EXPECT_TRUE(OnCore([&] { return Core().IsLineBusy(line); }));
        ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(line); }));
        EXPECT_FALSE(OnCore([&] { return Core().IsLineBusy(line); }));
        peer.Drain(100);
        ++line;
    }
}

TEST_F(CallProtocol, LateAndRepeatedMessagesChangeNothing) {
    CSIPPacket invite = Connected();
    // As this is an outgoing call, its From tag is the engine's. The requests below pass it as the
    // To tag, and without it they would not belong to this dialog.
    std::string callId(invite.Msg().callId), tag(invite.Msg().fromTag);
    // A storm of remote re-INVITEs: each is answered, the call stays up.
    for (int cseq = 2; cseq < 40; ++cseq)
        peer.SendRequest(EnginePort(), "INVITE", callId, "Content-Type: application/sdp\r\n", PeerSdp(), cseq, tag);
    int answered = 0;
    CSIPPacket p;
    while (peer.Receive(p, 300)) answered += p.IsStatus(200);
    // The CSeq runs from 2 to 39, which makes 38 offers. None may be lost or turned away, although
    // no ACK is sent between them.
    EXPECT_EQ(answered, 38);
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
    // A CANCEL naming no INVITE transaction of ours: 481, the call goes on (RFC 3261 9.2).
    peer.SendRequest(EnginePort(), "CANCEL", callId);
    ExpectStatus(481);
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
    // The peer hangs up; a retransmitted 200 for the INVITE is acknowledged
    // again, and a repeated BYE answered; neither changes anything.
    peer.SendRequest(EnginePort(), "BYE", callId, "", "", 50, tag);
    ExpectStatus(200);
    ASSERT_TRUE(WaitFor(kivevt::kHungupCall));
    // The INVITE was answered long ago and the call has ended, yet the engine still owes an ACK:
    // without one a peer would go on repeating its 200.
    peer.Respond(invite, 200, "OK", "", PeerSdp());
    Expect("ACK");
    peer.SendRequest(EnginePort(), "BYE", callId, "", "", 51, tag);
    ExpectStatus(200);
    // Runs well past the 16 seconds after which an unanswered request or a missing ACK ends a
    // call. A timer left over from any of these messages would fire in this time and show in the
    // counts below.
    Seconds(20);
    EXPECT_EQ(spy.Count(kivevt::kHungupCall), 1);
    EXPECT_EQ(spy.Count(kivevt::kConnectedCall), 1);
    EXPECT_FALSE(OnCore([&] { return Core().IsLineBusy(0); }));
}

TEST_F(CallProtocol, AnswersThatMakeTheDialogCarryItsRecordRoute) {
    // Two proxies, so that the order can be checked as well as the presence. A caller builds its
    // route from these headers, and a swapped order would send later requests the wrong way.
    const std::string routes = "Record-Route: <sip:p1.example.com;lr>\r\nRecord-Route: <sip:p2.example.com;lr>\r\n";
    peer.SendRequest(EnginePort(), "INVITE", "rr-1", routes + "Content-Type: application/sdp\r\n", PeerSdp());
    CSIPPacket trying = ExpectStatus(100);
    // A 100 creates no dialog, so it carries no route. The 180 and the 200 do, and each must have
    // the whole set.
    EXPECT_TRUE(trying.Msg().recordRoutes.empty());
    CSIPPacket ringing = ExpectStatus(180);
    ASSERT_EQ(ringing.Msg().recordRoutes.size(), 2u);
    EXPECT_NE(std::string(ringing.Msg().recordRoutes[0]).find("p1.example.com"), std::string::npos) << "in order";
    ASSERT_TRUE(WaitFor(kivevt::kIncomingCallStarted));
    ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(-1, "rr-1", -2, -2); }));
    CSIPPacket ok = ExpectStatus(200);
    EXPECT_EQ(ok.Msg().recordRoutes.size(), 2u);
}

TEST_F(CallProtocol, LineOperationsAndTheHiddenRecordingLine) {
    const int recording = CLinePoolSIP::RecordingLine(2);
    // Line may return a null pointer, so this is tested before the media is asked. A line without
    // media then counts as closed.
    auto mediaOpen = [&](int line) {
        return OnCore([&] {
            CLine* media = Core().Media().Main().Line(line);
            return media && media->IsMediaOpen();
        });
    };
    EXPECT_FALSE(OnCore([&] { return Core().OpenLine(2, "", 0, -1); }));
    EXPECT_EQ(LastError(), 33);
    // One past the last user line. The recording line opened below is reached through OpenLineREC
    // with its user line's number, not by a number of its own.
    EXPECT_FALSE(OnCore([&] { return Core().OpenLine(CLinePoolSIP::kLastLine + 1, "127.0.0.1", 0, -1); }));
    EXPECT_EQ(LastError(), 29);
    ASSERT_TRUE(OnCore([&] { return Core().OpenLine(2, "127.0.0.1", 0, -1); }));
    ASSERT_TRUE(OnCore([&] { return Core().OpenLineREC(2, "127.0.0.1", 0); }));
    EXPECT_TRUE(mediaOpen(2));
    EXPECT_TRUE(mediaOpen(recording));
    EXPECT_STREQ(OnCore([&] { return Core().GetCallId(7); }), "") << "a never-used line";

    // A report about the recording line is made for its user line.
    OnCore([&] { Core().Media().OnDigitDTMF(recording, "4"); return true; });
    ASSERT_TRUE(WaitFor(kivevt::kDigitDtmf));
    // The report was made with the hidden line's number but must arrive with 2, the only number
    // the application knows.
    EXPECT_EQ(spy.LastRecord(kivevt::kDigitDtmf)->line, 2);

    // The application's own line media is used by a call as it is.
    int port = OnCore([&] { return Core().Media().Main().Line(2)->LocalAudioPort(); });
    ASSERT_TRUE(Dial(2));
    CSIPPacket invite = Expect("INVITE");
    // The space after the port is part of the search; without it port 4000 would also be found in
    // 40001. A match shows that the call took over the open media instead of opening a new port.
    EXPECT_NE(std::string(invite.Msg().body).find("m=audio " + std::to_string(port) + " "), std::string::npos);
    EXPECT_FALSE(OnCore([&] { return Core().OpenLine(2, "127.0.0.1", 0, -1); })) << "a call is on the line";
    EXPECT_EQ(LastError(), 30);

    // CloseLine closes both media channels, lets their ports go and leaves the call on the line.
    ASSERT_TRUE(OnCore([&] { return Core().CloseLine(2); }));
    // Opening took two calls, OpenLine and OpenLineREC, but one CloseLine has to end both
    // channels. The call is a separate matter: it stays on the line until DisconnectCall.
    EXPECT_FALSE(mediaOpen(2));
    EXPECT_FALSE(mediaOpen(recording));
    EXPECT_TRUE(UdpPortFree(port)) << "the line's port is free again";
    EXPECT_TRUE(OnCore([&] { return Core().IsLineBusy(2); }));
    ASSERT_TRUE(OnCore([&] { return Core().DisconnectCall(2); }));
    peer.Drain(100);
}

// Digits by INFO from the peer: reported once each, in either written form;
// other bodies get a clear answer and the call goes on.
TEST_F(CallProtocol, DigitsByInfoFromThePeer) {
    CSIPPacket invite = Connected(0);
    std::string callId(invite.Msg().callId), ourTag(invite.Msg().fromTag);
    // Rows with the same cseq are one request sent twice: the second gets its 200 again but no
    // second event. The numbers 10 and 11 are the codes of * and #, so "Signal=10" is reported as
    // "*". An empty body is accepted without a digit, while one with no valid signal gets a 400.
    struct Case {
        const char* type;
        const char* body;
        int status;
        const char* digit;  // nullptr: nothing reported
        int cseq;
    } cases[] = {
        {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", 200, "5", 2},
        {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", 200, nullptr, 2},  // retransmitted
        {"application/dtmf-relay", "Signal=10\r\nDuration=160\r\n", 200, "*", 3},
        {"application/dtmf-relay", "Duration=100\r\nsignal= # \r\n", 200, "#", 4},
        {"application/dtmf-relay;charset=utf-8", "Signal=c\r\n", 200, "C", 5},
        {"application/dtmf", "11", 200, "#", 6},
        {"application/dtmf", "7", 200, "7", 7},
        {"", "", 200, nullptr, 8},
        {"text/plain", "hello", 415, nullptr, 9},
        {"application/dtmf-relay", "Signal=99\r\n", 400, nullptr, 10},
        {"application/dtmf-relay", "\x01\x02\xff\xfe", 400, nullptr, 11},
        {"application/dtmf", "", 200, nullptr, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.body);
        // Taken anew for each row: a row with a digit must raise it by exactly one, a row without
        // must leave it alone.
        int digits = spy.Count(kivevt::kDigitDtmf);
        std::string extra = *c.type ? std::string("Content-Type: ") + c.type + "\r\n" : "";
        peer.SendRequest(EnginePort(), "INFO", callId, extra, c.body, c.cseq, ourTag);
        ExpectStatus(c.status);
        if (c.status == 415) {
            EXPECT_NE(peer.lastText.find("Accept: application/dtmf-relay"), std::string::npos);
        }
        if (c.digit) {
            ASSERT_TRUE(WaitFor(kivevt::kDigitDtmf, digits + 1));
            EXPECT_EQ(spy.Last(kivevt::kDigitDtmf).text1, c.digit);
            EXPECT_EQ(spy.LastRecord(kivevt::kDigitDtmf)->line, 0);
        } else {
            // An event that must not come can't be waited for, so the drain gives a wrong one 50
            // ms to appear.
            peer.Drain(50);
            EXPECT_EQ(spy.Count(kivevt::kDigitDtmf), digits) << "nothing reported";
        }
    }
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
}

// UPDATE from the peer (RFC 3311): a refresh without a body; an offer answered
// at once and applied (hold and resume reported); refused offers and an offer
// crossing ours leave the call as it was.
TEST_F(CallProtocol, UpdatesFromThePeer) {
    CSIPPacket invite = Connected(0);
    std::string callId(invite.Msg().callId), ourTag(invite.Msg().fromTag);
    // An empty body also leaves out the Content-Type, which makes the UPDATE a plain refresh. The
    // caller passes a rising cseq, since a repeated number would be a retransmission.
    auto update = [&](const std::string& body, int cseq) {
        std::string extra = body.empty() ? "" : "Content-Type: application/sdp\r\n";
        peer.SendRequest(EnginePort(), "UPDATE", callId, extra, body, cseq, ourTag);
    };
    update("", 2);
    EXPECT_EQ(ExpectStatus(200).Msg().body.GetLength(), 0) << "a refresh has no body";

    update(PeerSdp("127.0.0.1", "0 101", "a=sendonly\r\n"), 3);
    CSIPPacket held = ExpectStatus(200);
    EXPECT_NE(std::string(held.Msg().body).find("a=recvonly"), std::string::npos) << held.Msg().body.GetBuffer();
    ASSERT_TRUE(WaitFor(kivevt::kHoldCall));
    EXPECT_TRUE(OnCore([&] { return Core().IsLineHold(0); }));

    // Without a direction attribute a stream counts as sendrecv, so this offer ends the hold of
    // the one before.
    update(PeerSdp("127.0.0.1", "0 101"), 4);
    ExpectStatus(200);
    ASSERT_TRUE(WaitFor(kivevt::kUnHoldCall));

    update(PeerSdp("127.0.0.1", "34"), 5);  // nothing we can take
    ExpectStatus(488);
    EXPECT_EQ(spy.Count(kivevt::kHungupCall), 0);

    // Our re-INVITE is out: an UPDATE offer crossing it gets 491.
    ASSERT_TRUE(OnCore([&] { return Core().HoldLine(0); }));
    // Left unanswered for now, so that the engine's own offer is still open when the UPDATE
    // arrives. The 200 below then completes the hold as usual, which shows that the 491 did no
    // harm to it.
    CSIPPacket reinvite = Expect("INVITE");
    update(PeerSdp(), 6);
    ExpectStatus(491);
    peer.Respond(reinvite, 200, "OK", PeerContact(), PeerSdp("127.0.0.1", "0 101", "a=recvonly\r\n"));
    Expect("ACK");
    ASSERT_TRUE(WaitFor(kivevt::kSuccessToHold));
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(0); }));
}

// Many calls up at once: each request finds its own call (the Call-ID in any
// letter case), an answered call takes the lowest free line, and a line freed
// in the middle is the next one taken.
TEST_F(CallProtocol, ManyCallsEachFindTheirOwnLine) {
    constexpr int kCalls = 40;
    std::vector<std::string> tags;
    for (int i = 0; i < kCalls; ++i) tags.push_back(AnsweredCall("many-" + std::to_string(i) + "-CallId"));
    for (int i = 0; i < kCalls; ++i)
        ASSERT_STREQ(OnCore([&] { return Core().GetCallId(i); }), ("many-" + std::to_string(i) + "-CallId").c_str());

    // BYEs in an order unlike the lines', every other one in another letter case.
    struct Case {
        int line;
        bool upperCase;
    } byes[] = {{17, true}, {3, false}, {39, true}, {0, false}, {25, true}};
    int hungup = spy.Count(kivevt::kHungupCall);
    for (const Case& c : byes) {
        SCOPED_TRACE(c.line);
        std::string callId = "many-" + std::to_string(c.line) + "-CallId";
        if (c.upperCase)
            for (char& ch : callId) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The tag is the engine's for that call. CSeq 2 follows the 1 used by the INVITE and its
        // ACK in AnsweredCall.
        peer.SendRequest(EnginePort(), "BYE", callId, "", "", 2, tags[c.line]);
        ExpectStatus(200);
        ASSERT_TRUE(WaitFor(kivevt::kHungupCall, ++hungup));
        // The line in the event proves that the Call-ID, even in capitals, led to the right call,
        // and not just to some call being ended.
        EXPECT_EQ(spy.LastRecord(kivevt::kHungupCall)->line, c.line);
        EXPECT_FALSE(OnCore([&] { return Core().IsLineConnected(c.line); }));
    }
    // The neighbours of the freed lines, where a lookup off by one would do its damage.
    for (int line : {1, 2, 16, 18, 38}) EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(line); })) << line;

    // New calls fill the freed lines from the lowest up, then go past the last.
    for (int expected : {0, 3, 17, 25, 39, 40}) {
        std::string callId = "again-" + std::to_string(expected);
        AnsweredCall(callId);
        EXPECT_STREQ(OnCore([&] { return Core().GetCallId(expected); }), callId.c_str());
    }
    // A request for a call that ended is not taken for another call.
    peer.SendRequest(EnginePort(), "BYE", "many-3-CallId", "", "", 3, tags[3]);
    ExpectStatus(481);
    EXPECT_TRUE(OnCore([&] { return Core().IsLineConnected(3); }));
}

// The machine's addresses are read once and kept until the kernel says they
// changed: a call costs no netlink dump, however many addresses it resolves.
TEST_F(CallProtocol, CallsDoNotReadTheInterfaceAddressesAgain) {
    // The first call may be what causes the addresses to be read, so one is made and ended before
    // the counter is noted.
    std::string first = AnsweredCall("warm-up");
    peer.SendRequest(EnginePort(), "BYE", "warm-up", "", "", 2, first);
    ExpectStatus(200);
    uint64_t reads = kivsys::InterfaceAddressReads();
    // Ten calls, one after another. A read for each of them would raise the counter by at least
    // 10, far above the 2 allowed at the end.
    for (int i = 0; i < 10; ++i) {
        std::string callId = "counted-" + std::to_string(i);
        std::string tag = AnsweredCall(callId);
        peer.SendRequest(EnginePort(), "BYE", callId, "", "", 2, tag);
        ExpectStatus(200);
    }
    // A change reported meanwhile (another test adding an interface) reads them again, once.
    EXPECT_LE(kivsys::InterfaceAddressReads() - reads, 2u) << "the addresses were read for calls";
}

// A burst of requests that arrives while the user-agent thread is busy waits in
// the SIP socket's queue and is answered in full, not dropped by a queue of the
// system's default size.
TEST_F(CallProtocol, ABurstWhileTheThreadIsBusyIsAnsweredInFull) {
    // The kernel limits the receive queue a socket may ask for to rmem_max. Below 2 MiB the burst
    // may not fit whatever the engine asks for, and the result would say nothing about the engine.
    long rmemMax = ReceiveQueueLimit();
    if (rmemMax < 2 * 1024 * 1024) GTEST_SKIP() << "net.core.rmem_max " << rmemMax << " caps every socket's queue";
    constexpr int kBurst = 1500;
    // The answers come back as a burst too. The peer needs a large queue of its own, or answers
    // lost on the test's side would look like requests lost by the engine.
    peer.SetReceiveBuffer(4 * 1024 * 1024);
    // Read before the thread is blocked, because EnginePort itself runs on that thread and would
    // wait until the sleep is over.
    const int port = EnginePort();
    // Set on the user-agent thread and read on the test's, hence atomic. The test waits for it so
    // that the burst starts when the thread is really busy.
    std::atomic<bool> busy{false};
    // Invoke returns only when its function is done, so it needs a thread of its own; called from
    // the test's thread it would hold up the sending as well.
    std::thread blocker([&] {
        thread.Invoke([&] {
            busy = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
    });
    while (!busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < kBurst; ++i) peer.SendRequest(port, "OPTIONS", "burst-" + std::to_string(i));
    blocker.join();
    int answered = 0;
    CSIPPacket answer;
    // Ends when all answers are in or none has come for two seconds, so lost requests give a
    // failed count instead of a hang. Only a 200 whose Call-ID starts with "burst-" is counted.
    while (answered < kBurst && peer.Receive(answer, 2000))
        if (answer.Msg().statusCode == 200 && std::string(answer.Msg().callId).rfind("burst-", 0) == 0) ++answered;
    EXPECT_EQ(answered, kBurst);
}
