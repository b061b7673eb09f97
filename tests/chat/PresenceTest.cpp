// Presence: two engines subscribing to each other once registered (each is
// the other's registrar), and a presence server played by the test on
// virtual time (status documents, termination, retransmission, timeout).

#include "calls/CallFixture.h"
#include "calls/TwoPhones.h"
#include "chat/EndedSubscriptions.h"

// These tests check how presence subscriptions, status documents and publications show up as SIP
// packets on the wire and as events for the application. The first test runs two real engines and
// polls their logs; the others run one engine against a peer whose packets the test writes itself.
// Those tests mostly add a contact or enable publishing first, register, take the request the
// engine then sends, and answer it. Later NOTIFYs are built from the identifiers of that captured
// SUBSCRIBE, so it must be kept for as long as its subscription is used. Outcomes are read from
// the packets the peer receives and from the events the spy has counted since the test began.
TEST(PresenceBetweenEngines, RegistrationSubscribesBothWaysAndStatusesFlow) {
    TwoPhones phones;
    ASSERT_EQ(phones.a.ChatAddContact("a", "bob", 1), 1);
    ASSERT_EQ(phones.b.ChatAddContact("b", "alice", 1), 1);
    // A missing log line proves something only after a pause, so both engines get time to send a
    // subscription too early.
    phones.Wait(200);
    EXPECT_FALSE(TwoPhones::Has(phones.logA, "OnChatSubscribe")) << "nothing before registration";
    // Only engine a is told to register, yet the waits below also expect b's subscription to
    // alice.
    ASSERT_EQ(phones.a.RegisterAccountSIP("a", 300), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnChatSubscribeSuccess(a|bob)"); }))
        << ::testing::PrintToString(phones.logA);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnChatContactStatus(a|bob|1)"); }))
        << "bob has not set a status: offline" << ::testing::PrintToString(phones.logA);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnChatSubscribeSuccess(b|alice)"); }))
        << "bob subscribed back" << ::testing::PrintToString(phones.logB);

    // Status 1 is left out because the log already holds it from the first NOTIFY, so waiting for
    // it could succeed on the old line. The four values used here are new to the log.
    for (int status : {2, 4, 3, 0}) {
        ASSERT_EQ(phones.b.ChatSetMyStatus("b", status), 1);
        std::string expected = "OnChatContactStatus(a|bob|" + std::to_string(status) + ")";
        ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, expected); })) << expected;
    }
    ASSERT_EQ(phones.a.ChatSetMyStatus("a", 2), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnChatContactStatus(b|alice|2)"); }));
}

class PresenceProtocol : public CallFixture {
protected:
    // Returns once the engine has reported the registration, so what registering sets off can be
    // expected next. A failing ASSERT leaves only this helper, and the calling test runs on.
    void RegisterWithPeer() {
        ASSERT_TRUE(OnCore([&] { return Core().RegisterAccount("alice", 300); }));
        CSIPPacket reg = Expect("REGISTER");
        peer.Respond(reg, 200, "OK", "Expires: 300\r\n");
        ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister));
    }
    // Sends a NOTIFY inside the dialog of the given SUBSCRIBE: its From address and tag become the
    // To header and its Call-ID is reused. Pass answered as false when the engine should drop the
    // packet, otherwise the helper waits for a 200 that never comes.
    void Notify(const CSIPPacket& subscribe, int cseq, const std::string& state, const std::string& body,
                const std::string& from = "sip:dave@127.0.0.1", bool answered = true) {
        // The number serves as CSeq and as part of the Via branch, so each further NOTIFY on a
        // subscription needs a higher one. Content-Length is taken from the string's size, which
        // keeps bodies with NUL or binary bytes whole.
        std::string text = "NOTIFY sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                           std::to_string(peer.Port()) + ";branch=z9hG4bKn" + std::to_string(cseq) +
                           "\r\nFrom: <" + from + ">;tag=d1\r\nTo: " + std::string(subscribe.Msg().from) + ";tag=" +
                           std::string(subscribe.Msg().fromTag) + "\r\nCall-ID: " + std::string(subscribe.Msg().callId) +
                           "\r\nCSeq: " + std::to_string(cseq) + " NOTIFY\r\nEvent: presence\r\nSubscription-State: " +
                           state + "\r\n" + (body.empty() ? "" : "Content-Type: application/pidf+xml\r\n") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        peer.SendText(text, EnginePort());
        // Taking the 200 here also keeps it out of the later Drain checks, which count leftover
        // packets.
        if (answered) ExpectStatus(200);
    }
};

TEST_F(PresenceProtocol, StatusDocumentsAndTermination) {
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("dave", true); return true; }));
    EXPECT_EQ(peer.Drain(100), 0) << "not registered: nothing sent";
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    EXPECT_STREQ(subscribe.Msg().event, "presence");
    EXPECT_STREQ(subscribe.Msg().expires, "3600");
    EXPECT_NE(peer.lastText.find("application/pidf+xml"), std::string::npos) << peer.lastText;
    peer.Respond(subscribe, 202, "Accepted", "Expires: 3600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kChatSubscribeSuccess));

    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"<basic>open</basic><rpid:away/><basic>closed</basic>", 2},  // away wins over closed
        {"<RPID:BUSY/>", 4},
        {"<rpid:on-the-phone/>", 3},
        {"<status><basic>closed</basic></status>", 1},
        {"<status><basic>open</basic></status>", 0},
    };
    // Also counts the status events: after the increment, cseq - 1 is the number of NOTIFYs sent
    // so far, and each of these raises one event. The first case goes out as CSeq 1 and waits for
    // event 1.
    int cseq = 1;
    for (const Case& c : cases) {
        Notify(subscribe, cseq++, "active;expires=3600", c.body);
        ASSERT_TRUE(WaitFor(kivevt::kChatContactStatus, cseq - 1)) << c.body;
        EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).value0, c.status) << c.body;
    }
    // Five events have been counted by now. The empty NOTIFY must add none and the terminated one
    // exactly one, so the total has to end at 6. The terminated NOTIFY carries an open document on
    // purpose, to show that the subscription state outranks the body.
    int before = spy.Count(kivevt::kChatContactStatus);
    Notify(subscribe, cseq++, "active;expires=3600", "");
    Notify(subscribe, cseq++, "terminated;reason=timeout", "<basic>open</basic>");
    ASSERT_TRUE(WaitFor(kivevt::kChatContactStatus, before + 1));
    EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).value0, 1) << "a terminated subscription reads as offline";
    EXPECT_EQ(spy.Count(kivevt::kChatContactStatus), before + 1) << "an empty NOTIFY changes nothing";
}

// Subscriptions the server ends: subscribe again when the reason allows and
// no sooner than asked; a refusal for good is a failed subscription (code 0,
// the reason as its text) with the status "not established".
TEST_F(PresenceProtocol, SubscriptionsEndedByTheServerFollowTheirReason) {
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("dave", true); return true; }));
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    // WaitFor takes a total since the start of the test, so refusals are numbered across all cases
    // and not per case.
    int failures = 0;
    // Each round ends the subscription that the round before it left open, so the cases form a
    // chain and one that fails to resubscribe stops the rest.
    for (const EndedCase& c : kEndedCases) {
        SCOPED_TRACE(c.state);
        peer.Respond(subscribe, 202, "Accepted", "Expires: 600\r\n");
        // CSeq can start at 1 each time because every round uses a new subscription with its own
        // Call-ID.
        Notify(subscribe, 1, c.state, "");
        if (c.resubscribeAfter < 0) {
            ASSERT_TRUE(WaitFor(kivevt::kChatSubscribeFailed, ++failures));
            const CKivEventRecord* failed = spy.LastRecord(kivevt::kChatSubscribeFailed);
            EXPECT_EQ(failed->value[0], 0);
            EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).value0, 5);
            // Ten ticks is well past the longest delay in the table, 3, so silence here means no
            // retry is pending.
            Seconds(10);
            EXPECT_EQ(peer.Drain(50), 0) << "given up";
            OnCore([&] { Core().Chat("alice")->SubscribeAll(); return true; });  // the application asks again
        } else {
            // Stops one tick short to prove silence, then takes the last one. With retry-after=3
            // that is 2 quiet ticks and a SUBSCRIBE on the third; with a delay of 1 no time passes
            // before the quiet check.
            Seconds(c.resubscribeAfter - 1);
            EXPECT_EQ(peer.Drain(50), 0) << "not before its time";
            Seconds(1);
        }
        CSIPPacket again = Expect("SUBSCRIBE");
        EXPECT_STRNE(again.Msg().callId, subscribe.Msg().callId) << "a new subscription";
        // The next case must answer and end this new subscription, not the finished one.
        subscribe = again;
    }
}

// The refresh follows the time the server granted, in its answer and in its NOTIFYs.
TEST_F(PresenceProtocol, RefreshFollowsTheGrantedExpiry) {
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("dave", true); return true; }));
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    peer.Respond(subscribe, 202, "Accepted", "Expires: 60\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kChatSubscribeSuccess));
    // Checked from both sides: nothing at 53 seconds, the refresh at 54, which leaves 6 of the
    // granted 60.
    Seconds(53);
    EXPECT_EQ(peer.Drain(50), 0);
    Seconds(1);
    CSIPPacket refresh = Expect("SUBSCRIBE");  // at 54 of 60 seconds
    // A refresh stays in the same subscription, unlike the new Call-ID used after a termination.
    EXPECT_STREQ(refresh.Msg().callId, subscribe.Msg().callId);
    peer.Respond(refresh, 202, "Accepted", "Expires: 3600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kChatSubscribeSuccess, 2));
    // The refresh was just granted 3600 seconds, so only the 20 in this NOTIFY can explain a
    // SUBSCRIBE at 15 seconds. The first SUBSCRIBE still serves for the identifiers because the
    // refresh kept its Call-ID.
    Notify(subscribe, 1, "active;expires=20", "<basic>open</basic>");
    Seconds(14);
    EXPECT_EQ(peer.Drain(50), 0);
    Seconds(1);
    Expect("SUBSCRIBE");  // the NOTIFY said 20 seconds were left
}

TEST_F(PresenceProtocol, UnansweredSubscribeTimesOutWith408) {
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("dave", true); return true; }));
    RegisterWithPeer();
    // Takes the first transmission, so the list below holds only the repeats.
    Expect("SUBSCRIBE");
    std::vector<int> resentAt;
    // Time moves one tick at a time and the socket is emptied after each, so every repeat is filed
    // under the tick that caused it.
    for (int tick = 1; tick <= 10; ++tick) {
        Seconds(1);
        CSIPPacket p;
        while (peer.Receive(p, 50))
            if (p.IsMethod("SUBSCRIBE")) resentAt.push_back(tick);
    }
    // The gaps are 1, 2, 2 and 4 ticks, and nothing more is sent at tick 10.
    EXPECT_EQ(resentAt, (std::vector<int>{1, 3, 5, 9}));
    ASSERT_TRUE(WaitFor(kivevt::kChatSubscribeFailed));
    const CKivEventRecord* failed = spy.LastRecord(kivevt::kChatSubscribeFailed);
    // The peer sent no answer at all, so the engine itself supplies this code and its text.
    EXPECT_EQ(failed->value[0], 408);
    EXPECT_STREQ(failed->text[2], "Request Timeout");
    EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).value0, 5);
}

TEST_F(PresenceProtocol, SubscriptionsToUsAndUnsubscribing) {
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("dave", true); return true; }));
    RegisterWithPeer();
    CSIPPacket ours = Expect("SUBSCRIBE");
    peer.Respond(ours, 200, "OK", "Expires: 3600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kChatSubscribeSuccess));

    // Writes a SUBSCRIBE from outside the engine. To carries no tag, so even the second one on a
    // Call-ID looks like a first request and not like a refresh inside a dialog.
    auto subscribeToUs = [&](const std::string& user, const std::string& callId, int expires, int cseq) {
        peer.SendText("SUBSCRIBE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                          ";branch=z9hG4bKs" + std::to_string(cseq) + "\r\nFrom: <sip:" + user +
                          "@127.0.0.1>;tag=s1\r\nTo: <sip:100@127.0.0.1>\r\nCall-ID: " + callId + "\r\nCSeq: " +
                          std::to_string(cseq) + " SUBSCRIBE\r\nEvent: presence\r\nExpires: " + std::to_string(expires) +
                          "\r\nContent-Length: 0\r\n\r\n",
                      EnginePort());
    };
    subscribeToUs("stranger", "in-0", 3600, 1);
    EXPECT_EQ(peer.Drain(150), 0) << "an unknown user gets no answer";

    // dave subscribes twice on one Call-ID: 202 and our status each time, one reverse SUBSCRIBE.
    int reverse = 0;
    // The repeat has a new CSeq and branch, so it is a new request and not a retransmission, and
    // it must get its own 202 and NOTIFY.
    for (int cseq : {1, 2}) {
        subscribeToUs("dave", "in-1", 3600, cseq);
        CSIPPacket accepted = ExpectStatus(202);
        EXPECT_TRUE(accepted.HasToTag());
        CSIPPacket notify = Expect("NOTIFY");
        EXPECT_STREQ(notify.Msg().subscriptionState, "active;expires=3600");
        EXPECT_NE(std::string(notify.Msg().body).find("<basic>closed</basic>"), std::string::npos)
            << "our initial status is offline";
        EXPECT_NE(std::string(notify.Msg().body).find("<rpid:unknown/>"), std::string::npos);
        peer.Respond(notify, 200, "OK");
        // Reads until 150 ms pass in silence, so a SUBSCRIBE that arrives after the NOTIFY is
        // still counted. The sum runs over both rounds.
        CSIPPacket extra;
        while (peer.Receive(extra, 150)) reverse += extra.IsMethod("SUBSCRIBE");
    }
    EXPECT_EQ(reverse, 1);

    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->SetMyStatus(0); return true; }));
    CSIPPacket open = Expect("NOTIFY");
    EXPECT_NE(std::string(open.Msg().body).find("<basic>open</basic>"), std::string::npos);
    // The unknown element is there for both closed and open, so the basic element alone tells
    // these two statuses apart.
    EXPECT_NE(std::string(open.Msg().body).find("<rpid:unknown/>"), std::string::npos);
    peer.Respond(open, 200, "OK");

    // Removing the contact unsubscribes and tells it we are gone.
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->RemoveContact("DAVE"); return true; }));
    // The contact was added as "dave" and removed as "DAVE", so this packet also shows that names
    // match without regard to case.
    CSIPPacket unsubscribe = Expect("SUBSCRIBE");
    EXPECT_STREQ(unsubscribe.Msg().expires, "0");
    EXPECT_STREQ(unsubscribe.Msg().fromTag, ours.Msg().fromTag) << "inside the subscription dialog";
    CSIPPacket gone = Expect("NOTIFY");
    EXPECT_STREQ(gone.Msg().subscriptionState, "terminated;reason=deactivated");
    EXPECT_NE(std::string(gone.Msg().body).find("<basic>closed</basic>"), std::string::npos);
    peer.Respond(unsubscribe, 200, "OK");
    // Gives the answered unsubscription time to finish before the contact is looked up and the
    // events are counted.
    Seconds(2);
    EXPECT_FALSE(OnCore([&] { return Core().Chat("alice")->FindContact("dave"); }));
    EXPECT_EQ(spy.Count(kivevt::kChatSubscribeSuccess), 1) << "an answered unsubscription raises nothing";
}

// Odd documents change the status only through the rules, strangers' NOTIFYs
// are dropped unanswered and raise nothing, and an oversized datagram is
// dropped whole.
TEST_F(PresenceProtocol, OddBodiesAndStrangersNeverReachTheWrongContact) {
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("dave", true); return true; }));
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("erin", true); return true; }));
    RegisterWithPeer();
    CSIPPacket dave = Expect("SUBSCRIBE"), erin = Expect("SUBSCRIBE");
    // The two SUBSCRIBEs may arrive in either order, so they are told apart by the To header.
    // Without the swap, the NOTIFYs below could carry the other contact's Call-ID.
    if (std::string(dave.Msg().to).find("dave") == std::string::npos) std::swap(dave, erin);
    peer.Respond(dave, 202, "Accepted", "Expires: 3600\r\n");
    peer.Respond(erin, 202, "Accepted", "Expires: 3600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kChatSubscribeSuccess, 2));

    std::string filler(3000, 'x');
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {filler + "<rpid:busy/>", 4},                       // a large document, the rule found at its end
        {"<rpid:busy", 0},                                   // cut off: no rule matches
        {"\xff\x01<basic>closed</basic>\x7f", 1},               // binary around a rule
        {"<presence><tuple><status><basic>open", 0},         // malformed XML
    };
    int cseq = 1;
    for (const Case& c : cases) {
        Notify(dave, cseq++, "active;expires=3600", c.body);
        ASSERT_TRUE(WaitFor(kivevt::kChatContactStatus, cseq - 1)) << c.status;
        EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).value0, c.status);
        EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).text1, "dave");
    }
    // A NUL ends the text the rules read: a body that starts with one reads as empty and changes nothing.
    Notify(dave, cseq++, "active;expires=3600", std::string("\x00<rpid:away/>", 13));
    // Baseline for the forged NOTIFYs: the count must still be the same after the three dropped
    // ones and one higher after the genuine one.
    int statuses = spy.Count(kivevt::kChatContactStatus);

    // Unlike Notify, this lets the sender and the Call-ID be mixed freely. Its tags belong to no
    // real dialog, yet the last call below is accepted, so the engine goes by user and Call-ID
    // together and not by the tags.
    auto notifyAs = [&](const std::string& from, const std::string& callId, const std::string& body) {
        // Draws on the counter Notify uses, so numbers on dave's Call-ID keep rising and a drop
        // cannot be put down to an old CSeq.
        int n = cseq++;
        peer.SendText("NOTIFY sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                          ";branch=z9hG4bKodd" + std::to_string(n) + "\r\nFrom: <sip:" + from +
                          "@127.0.0.1>;tag=o1\r\nTo: <sip:100@127.0.0.1>;tag=x\r\nCall-ID: " + callId + "\r\nCSeq: " +
                          std::to_string(n) + " NOTIFY\r\nEvent: presence\r\nSubscription-State: active\r\n"
                          "Content-Type: application/pidf+xml\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body,
                      EnginePort());
    };
    notifyAs("mallory", std::string(dave.Msg().callId), "<rpid:away/>");  // unknown user, dave's Call-ID
    notifyAs("dave", "not-a-subscription", "<rpid:away/>");               // dave, but no such Call-ID
    notifyAs("erin", std::string(dave.Msg().callId), "<rpid:away/>");     // erin with dave's Call-ID
    EXPECT_EQ(peer.Drain(200), 0) << "dropped without reply";
    Seconds(1);
    EXPECT_EQ(spy.Count(kivevt::kChatContactStatus), statuses) << "no status for anyone";

    // A document far over the old 4 KB receive buffer arrives whole and is read to its end.
    notifyAs("dave", std::string(dave.Msg().callId), std::string(20000, 'y') + "<rpid:busy/>");
    // The body is 20012 bytes with its only rule in the last 12, so a cut anywhere would lose the
    // busy status.
    ASSERT_TRUE(WaitFor(kivevt::kChatContactStatus, statuses + 1));
    EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).value0, 4);
    EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).text1, "dave");
}

// A contact in another domain is subscribed to there, and only its own
// NOTIFYs (that user at that host) change its status.
TEST_F(PresenceProtocol, ContactInAnotherDomain) {
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("dave@other.org", true); return true; }));
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    EXPECT_STREQ(subscribe.Msg().requestUri, "sip:dave@other.org");
    peer.Respond(subscribe, 202, "Accepted", "Expires: 600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kChatSubscribeSuccess));
    EXPECT_EQ(spy.Last(kivevt::kChatSubscribeSuccess).text1, "dave@other.org");
    // It has the right Call-ID and user, and only the host differs. Since no 200 is awaited, the
    // one the next call waits for belongs to the second NOTIFY.
    Notify(subscribe, 1, "active;expires=600", "<rpid:away/>", "sip:dave@127.0.0.1", false);  // another dave: dropped
    Notify(subscribe, 2, "active;expires=600", "<rpid:busy/>", "sip:dave@other.org");
    ASSERT_TRUE(WaitFor(kivevt::kChatContactStatus));
    Seconds(1);
    // Had the first NOTIFY been accepted there would be two events, so the count matters as much
    // as the busy value.
    EXPECT_EQ(spy.Count(kivevt::kChatContactStatus), 1);
    EXPECT_EQ(spy.Last(kivevt::kChatContactStatus).value0, 4);
}

// Publication to the presence server: the document with the registration,
// changes and refreshes under the server's entity tag, a refresh without a
// body, a fresh start after 412, the longer expiry a 423 asks for, digest,
// removal when unregistering, and error 64 when the server never answers.
TEST_F(PresenceProtocol, PublicationFollowsTheServersTagAndAnswers) {
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->EnablePublish(true); return true; }));
    EXPECT_EQ(peer.Drain(100), 0) << "not registered: nothing published";
    RegisterWithPeer();
    // Reads the text of the packet received last, so it must be called before another packet is
    // taken from the peer.
    auto has = [&](const std::string& text) { return peer.lastText.find(text) != std::string::npos; };
    CSIPPacket publish = Expect("PUBLISH");
    EXPECT_STREQ(publish.Msg().requestUri, "sip:100@127.0.0.1");
    EXPECT_STREQ(publish.Msg().event, "presence");
    EXPECT_TRUE(has("<basic>closed</basic>")) << "no status set yet: offline";
    EXPECT_FALSE(has("SIP-If-Match"));
    peer.Respond(publish, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n1\"\r\n");
    publish = Expect("PUBLISH");
    EXPECT_STREQ(publish.Msg().credentialUser, "100") << "answered with credentials";
    EXPECT_STREQ(publish.Msg().credentialUri, "sip:100@127.0.0.1");
    peer.Respond(publish, 200, "OK", "SIP-ETag: e1\r\nExpires: 60\r\n");

    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->SetMyStatus(2); return true; }));
    publish = Expect("PUBLISH");
    // Each 200 hands out a new tag and the next request must carry the latest: e1 here, e2 in the
    // refresh, e3 when unregistering.
    EXPECT_TRUE(has("SIP-If-Match: e1") && has("<rpid:away/>")) << peer.lastText;
    peer.Respond(publish, 200, "OK", "SIP-ETag: e2\r\nExpires: 60\r\n");

    Seconds(53);
    EXPECT_EQ(peer.Drain(50), 0);
    Seconds(1);
    publish = Expect("PUBLISH");  // the refresh, at 54 of 60 seconds
    EXPECT_TRUE(has("SIP-If-Match: e2")) << peer.lastText;
    EXPECT_TRUE(publish.Msg().body.IsEmpty()) << "a refresh carries no document";
    peer.Respond(publish, 412, "Conditional Request Failed");
    // With the tag gone the server holds nothing to refresh, so the whole document has to go out
    // again.
    publish = Expect("PUBLISH");
    EXPECT_FALSE(has("SIP-If-Match")) << "the tag the server forgot is not sent again";
    EXPECT_TRUE(has("<rpid:away/>"));
    peer.Respond(publish, 423, "Interval Too Brief", "Min-Expires: 7200\r\n");
    publish = Expect("PUBLISH");
    EXPECT_STREQ(publish.Msg().expires, "7200");
    peer.Respond(publish, 200, "OK", "SIP-ETag: e3\r\nExpires: 7200\r\n");

    ASSERT_TRUE(OnCore([&] { return Core().UnRegisterAccount("alice"); }));
    publish = Expect("PUBLISH");
    EXPECT_STREQ(publish.Msg().expires, "0");
    EXPECT_TRUE(has("SIP-If-Match: e3")) << peer.lastText;
    peer.Respond(publish, 200, "OK");
    // Clears whatever else unregistering sent, so the next registration starts with an empty
    // socket.
    peer.Drain(100);

    // Registering again publishes without a new EnablePublish call, so the setting outlives the
    // unregistration.
    RegisterWithPeer();
    Expect("PUBLISH");  // never answered
    Seconds(10);
    ASSERT_TRUE(WaitFor(kivevt::kError));
    EXPECT_EQ(spy.LastRecord(kivevt::kError)->value[0], 64);
}
