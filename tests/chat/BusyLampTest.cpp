// The busy lamp field against a dialog-event server played by the test, on
// virtual time: the body rules, dialog-info state and versions, the refresh
// delay, subscriptions the server ends, statuses kept for queries.

#include "calls/CallFixture.h"
#include "sip/CDialogInfo.h"
#include "chat/EndedSubscriptions.h"

// Calls the body rules directly, without a server or an engine. The rows fix their precedence as
// well as their results: a note "unavailable" beside an early state gives 1 and not the 4 of early
// alone, and in presence bodies "away" gives 0 although a closed basic alone gives 1.
TEST(BusyLampBody, FirstMatchingRuleGivesTheStatus) {
    struct Case {
        const char* body;
        // Selects the rule set: true for the presence rows with rpid and basic elements, false for
        // the dialog rows.
        bool presence;
        int status;
    } cases[] = {
        {"<dialog><state>confirmed</state></dialog>", false, 2},
        {"<dialog><state>early</state></dialog>", false, 4},
        {"<dialog><state>terminated</state></dialog>", false, 0},
        {"<dialog><state> Confirmed </state></dialog>", false, 2},  // spaces removed, case ignored
        {"<dialog-info></dialog-info>", false, 3},
        {"<state event=\"remote\">confirmed</state>", false, 3},  // attributes: no listed element matches
        {"<state event=\"x\">early</state><note>Ready</note>", false, 0},
        {"<state>unknown</state>", false, 1},
        {"<note>unavailable</note><state>early</state>", false, 1},
        {"<rpid:away/><basic>closed</basic>", true, 0},
        {"<rpid:busy/>", true, 4},
        {"<basic>closed</basic>", true, 1},
        {"<basic>open</basic>", true, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CBusyLampSIP::StatusOfBody(c.body, c.presence), c.status) << c.body;
}

// Documents built to hurt: entities (which could expand a billion times), a
// DTD from the network, nesting past the parser's limit, other roots.
TEST(DialogInfoReader, HostileDocumentsAreRefusedAndNothingExpands) {
    // Expanded, c is ten times b, b ten times a, and a ten letters, so this small document would
    // give a state of 1000 characters.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE dialog-info [<!ENTITY a \"aaaaaaaaaa\">"
                         "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                         "<dialog-info version=\"1\"><dialog id=\"x\"><state>&c;</state></dialog></dialog-info>";
    std::string remote = "<?xml version=\"1.0\"?><!DOCTYPE dialog-info SYSTEM \"http://192.0.2.1/x.dtd\">"
                         "<dialog-info version=\"1\"/>";
    // Each of the 5000 dialogs is closed again and the root as well, so the document is well
    // formed and only its depth can be the reason to refuse it.
    std::string deep = "<dialog-info version=\"1\">";
    for (int i = 0; i < 5000; ++i) deep += "<dialog>";
    for (int i = 0; i < 5000; ++i) deep += "</dialog>";
    deep += "</dialog-info>";
    // The last entry is 100 zero bytes. The reader gets pointer and size, so this is a different
    // case from the empty string before it.
    std::string others[] = {laughs, remote, deep, "<presence/>", "<dialog-info", "", std::string(100, '\0')};
    for (const std::string& body : others)
        EXPECT_FALSE(kivsip::ParseDialogInfo(body.data(), body.size())) << body.substr(0, 80);
    // The counterpart that must be read: the state comes back trimmed and in lower case ("early"),
    // and dialog b, which has no state element, stays in the list with an empty state instead of
    // being dropped.
    std::string good = "<dialog-info version=\"7\" state=\"partial\"><dialog id=\"a\"><state> Early </state></dialog>"
                       "<dialog id=\"b\"/></dialog-info>";
    auto info = kivsip::ParseDialogInfo(good.data(), good.size());
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->full);
    EXPECT_EQ(info->version, 7);
    ASSERT_EQ(info->dialogs.size(), 2u);
    EXPECT_EQ(info->dialogs[0].state, "early");
    EXPECT_EQ(info->dialogs[1].state, "");
}

// The test plays the dialog-event server through peer. Each test adds its lamp before it
// registers, and then reads the SUBSCRIBE that follows the registration; the NOTIFY helpers build
// their requests from that SUBSCRIBE.
class BusyLampProtocol : public CallFixture {
protected:
    // The result of Find is used without a check, so the account "alice" must exist. The tests
    // call this only inside OnCore.
    CBusyLampSIP& Lamp() { return Core().Accounts().Find("alice")->BusyLamp(); }
    void RegisterWithPeer() {
        ASSERT_TRUE(OnCore([&] { return Core().RegisterAccount("alice", 300); }));
        peer.Respond(Expect("REGISTER"), 200, "OK", "Expires: 300\r\n");
        ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister));
    }
    // Sends one NOTIFY and waits for its 200, so the next step starts with that answer already
    // read. Bursts use SendNotify instead and count the answers afterwards.
    void Notify(const CSIPPacket& subscribe, int cseq, const std::string& body, const std::string& state = "active") {
        SendNotify(subscribe, cseq, body, state);
        ExpectStatus(200);
    }
    // The NOTIFY runs against the direction of the SUBSCRIBE: the subscriber's From and its tag
    // become the To here, and the Call-ID is copied. The branch contains cseq, so a new cseq makes
    // a new transaction. Content-Length is taken from the body's size, which lets bodies hold any
    // bytes.
    void SendNotify(const CSIPPacket& subscribe, int cseq, const std::string& body, const std::string& state = "active") {
        peer.SendText("NOTIFY sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                          ";branch=z9hG4bKb" + std::to_string(cseq) + "\r\nFrom: <sip:201@127.0.0.1>;tag=b1\r\nTo: " +
                          std::string(subscribe.Msg().from) + ";tag=" + std::string(subscribe.Msg().fromTag) +
                          "\r\nCall-ID: " + std::string(subscribe.Msg().callId) + "\r\nCSeq: " + std::to_string(cseq) +
                          " NOTIFY\r\nEvent: dialog\r\nSubscription-State: " + state +
                          "\r\nContent-Type: application/dialog-info+xml\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body,
                      EnginePort());
    }
};

TEST_F(BusyLampProtocol, LampsFollowDialogNotifiesAndRefreshBeforeExpiry) {
    ASSERT_TRUE(OnCore([&] { Lamp().AddContact("201"); return true; }));
    // A lamp that was added but has heard nothing yet is 3; a user who was never added, as 999
    // below, gives -1.
    EXPECT_EQ(OnCore([&] { return Lamp().ContactStatus("201"); }), 3) << "before any NOTIFY";
    EXPECT_EQ(OnCore([&] { return Lamp().ContactStatus("999"); }), -1);
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    EXPECT_STREQ(subscribe.Msg().event, "dialog");
    peer.Respond(subscribe, 200, "OK", "Expires: 600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampSubscribeSuccess));

    // These bodies have no version attribute and still change the lamp. The second argument of
    // WaitFor is the number of such events since the start of the test, so it goes up with each
    // NOTIFY.
    Notify(subscribe, 1, "<dialog-info><dialog id='1'><state>early</state></dialog></dialog-info>");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampContactStatus, 1));
    EXPECT_EQ(spy.Last(kivevt::kBusyLampContactStatus).value0, 4);
    Notify(subscribe, 2, "<dialog-info><dialog id='1'><state>confirmed</state></dialog></dialog-info>");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampContactStatus, 2));
    EXPECT_EQ(OnCore([&] { return Lamp().ContactStatus("201"); }), 2);
    Notify(subscribe, 3, "<dialog-info><dialog id='1'><state>confirmed</state></dialog></dialog-info>");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampContactStatus, 3)) << "reported also when it did not change";

    // Expires 600: the refresh goes out after 540 ticks, time left for its retransmissions.
    Seconds(539);
    // Throws away whatever was sent up to tick 539. A refresh that left too early would be lost
    // here and make the Expect after tick 540 fail.
    peer.Drain(50);
    Seconds(1);
    CSIPPacket refresh = Expect("SUBSCRIBE");
    // Call-ID and both tags together name a dialog, so all three are compared to tell a refresh
    // from a new subscription.
    EXPECT_STREQ(refresh.Msg().callId, subscribe.Msg().callId);
    EXPECT_STREQ(refresh.Msg().toTag, "peer1") << "inside the subscription dialog";
    EXPECT_STREQ(refresh.Msg().fromTag, subscribe.Msg().fromTag) << "inside the subscription dialog";
    // A grant of only 3 makes the other end of the range: the next SUBSCRIBE must be there after a
    // single tick, while two are left.
    peer.Respond(refresh, 200, "OK", "Expires: 3\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampSubscribeSuccess, 2));
    Seconds(1);
    Expect("SUBSCRIBE");  // a short grant is refreshed before it runs out
}

// Dialog NOTIFYs that match no lamp (unknown user or Call-ID) are not the
// lamp's: they reach the application as a plain NOTIFY, unanswered, and no
// lamp changes; odd bodies go through the rules.
TEST_F(BusyLampProtocol, StrangersAndOddBodiesLeaveOtherLampsAlone) {
    ASSERT_TRUE(OnCore([&] { Lamp().AddContact("201"); return true; }));
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    peer.Respond(subscribe, 200, "OK", "Expires: 600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampSubscribeSuccess));

    // The root element is never closed, so this is not a well-formed document; the 4 comes from
    // the early state found in the text.
    Notify(subscribe, 1, std::string(3000, ' ') + "<dialog-info><state>early</state>");  // spaces go, truncated XML
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampContactStatus, 1));
    EXPECT_EQ(spy.Last(kivevt::kBusyLampContactStatus).value0, 4);
    // No root element at all, and bytes around the state that are not valid UTF-8: the confirmed
    // state still gives 2.
    Notify(subscribe, 2, "\x01\xfe<state>confirmed</state>\xff");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampContactStatus, 2));
    EXPECT_EQ(spy.Last(kivevt::kBusyLampContactStatus).value0, 2);

    // Unlike SendNotify, this lets the caller choose user and Call-ID freely and sends no
    // Subscription-State. The body says terminated, so if one of these were taken for the lamp's,
    // its status would change from 2 and be seen.
    auto notifyAs = [&](const std::string& user, const std::string& callId, int cseq) {
        std::string body = "<dialog-info><state>terminated</state></dialog-info>";
        peer.SendText("NOTIFY sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
                          ";branch=z9hG4bKx" + std::to_string(cseq) + "\r\nFrom: <sip:" + user +
                          "@127.0.0.1>;tag=b1\r\nTo: <sip:100@127.0.0.1>;tag=t\r\nCall-ID: " + callId + "\r\nCSeq: " +
                          std::to_string(cseq) + " NOTIFY\r\nEvent: dialog\r\nContent-Type: application/dialog-info+xml"
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                      EnginePort());
    };
    // Each of the two has one half right: the first the Call-ID, the second the user. A NOTIFY
    // must match in both to reach a lamp.
    notifyAs("999", std::string(subscribe.Msg().callId), 3);  // a user with no lamp
    notifyAs("201", "someone-elses-dialog", 4);              // the lamp's user, another Call-ID
    ASSERT_TRUE(WaitFor(kivevt::kMsgNotify, 2)) << "handed to the application";
    // The two NOTIFYs are answered with 481 besides being handed to the application, one answer
    // for each.
    ExpectStatus(481);  // a dialog we do not have (RFC 3261 12.2.2)
    ExpectStatus(481);
    EXPECT_EQ(spy.Count(kivevt::kBusyLampContactStatus), 2);
    EXPECT_EQ(OnCore([&] { return Lamp().ContactStatus("201"); }), 2);
}

// dialog-info as RFC 4235 sends it: full state replaces, partial state
// updates, ended dialogs go, an old version changes nothing, and a skipped
// version asks for full state again.
TEST_F(BusyLampProtocol, DialogInfoFullAndPartialStateWithVersions) {
    ASSERT_TRUE(OnCore([&] { Lamp().AddContact("201"); return true; }));
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    EXPECT_NE(peer.lastText.find("Accept: application/dialog-info+xml"), std::string::npos) << peer.lastText;
    peer.Respond(subscribe, 200, "OK", "Expires: 600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampSubscribeSuccess));
    auto doc = [](int version, const char* state, const std::string& dialogs) {
        return "<?xml version=\"1.0\"?><dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"" +
               std::to_string(version) + "\" state=\"" + state + "\" entity=\"sip:201@127.0.0.1\">" + dialogs +
               "</dialog-info>";
    };
    auto dialog = [](const char* id, const char* state) {
        return std::string("<dialog id=\"") + id + "\" direction=\"recipient\"><state>" + state + "</state></dialog>";
    };
    // The rows build on each other and must stay in this order. After version 3 only b's call is
    // left. The repeated version 3 would end it and give 0, but is ignored. Version 5 leaves a
    // gap, is applied all the same (b goes, status 0) and also asks for full state. In version 6
    // the terminated d does not count, so c gives 2.
    struct Case {
        std::string body;
        int status;  // -1: nothing reported
        // Whether the engine must send a SUBSCRIBE of its own after this document.
        bool refresh = false;
    } cases[] = {
        {doc(0, "full", ""), 0},                                           // no dialogs: idle
        {doc(1, "partial", dialog("a", "early")), 4},                      // ringing
        {doc(2, "partial", dialog("b", "confirmed")), 4},                  // a still rings beside b's call
        {doc(3, "partial", dialog("a", "terminated")), 2},                 // a went: b's call
        {doc(3, "partial", dialog("b", "terminated")), -1},                // a repeat of version 3
        {doc(2, "full", ""), -1},                                          // older
        {doc(5, "partial", dialog("b", "terminated")), 0, true},           // 4 was missed
        {doc(6, "full", dialog("c", "confirmed") + dialog("d", "terminated")), 2},
        {doc(7, "full", ""), 0},
    };
    // The CSeq goes up with every row even when the document's version repeats or falls back, so
    // an old document is a new request and can only be turned down for its version.
    int cseq = 1, reported = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Notify(subscribe, cseq++, c.body);
        if (c.status >= 0) {
            ASSERT_TRUE(WaitFor(kivevt::kBusyLampContactStatus, ++reported));
            EXPECT_EQ(spy.Last(kivevt::kBusyLampContactStatus).value0, c.status);
        }
        CSIPPacket p;
        bool refreshed = false;
        while (peer.Receive(p, 100)) refreshed |= p.IsRequest() && p.IsMethod("SUBSCRIBE");
        EXPECT_EQ(refreshed, c.refresh);
        // The refresh gets its answer, so it is not still open when the next row is sent.
        if (refreshed) peer.Respond(p, 200, "OK", "Expires: 600\r\n");
    }
    // Catches reports that came late for a row expecting none: of the nine rows seven report a
    // status.
    EXPECT_EQ(spy.Count(kivevt::kBusyLampContactStatus), reported);
}

// Subscriptions the server ends: its reason says whether to subscribe again and when.
TEST_F(BusyLampProtocol, SubscriptionsEndedByTheServerFollowTheirReason) {
    ASSERT_TRUE(OnCore([&] { Lamp().AddContact("201"); return true; }));
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    int failures = 0;
    // Every round starts with a SUBSCRIBE that has not been answered yet, accepts it, ends it by a
    // NOTIFY, and leaves the next unanswered SUBSCRIBE behind for the round after.
    for (const EndedCase& c : kEndedCases) {
        SCOPED_TRACE(c.state);
        peer.Respond(subscribe, 200, "OK", "Expires: 600\r\n");
        // The body is empty, so only the Subscription-State header can end the subscription. The
        // CSeq may be 1 each time because each round has its own subscription.
        Notify(subscribe, 1, "", c.state);
        // A negative value marks a reason after which the lamp gives up: a failure is reported,
        // ten ticks pass in silence, and only SubscribeAll brings a new SUBSCRIBE.
        if (c.resubscribeAfter < 0) {
            ASSERT_TRUE(WaitFor(kivevt::kBusyLampSubscribeFailed, ++failures));
            EXPECT_EQ(spy.LastRecord(kivevt::kBusyLampSubscribeFailed)->value[0], 0);
            Seconds(10);
            EXPECT_EQ(peer.Drain(50), 0) << "given up";
            OnCore([&] { Lamp().SubscribeAll(); return true; });  // the application asks again
        } else {
            // Stops one tick short of the delay to show that nothing has been sent, then lets the
            // last tick pass.
            Seconds(c.resubscribeAfter - 1);
            EXPECT_EQ(peer.Drain(50), 0) << "not before its time";
            Seconds(1);
        }
        CSIPPacket again = Expect("SUBSCRIBE");
        EXPECT_STRNE(again.Msg().callId, subscribe.Msg().callId) << "a new subscription";
        // The To tag is empty because a first SUBSCRIBE belongs to no dialog yet; the server's
        // answer gives the tag.
        EXPECT_STREQ(again.Msg().toTag, "");
        subscribe = again;
    }
}

// A burst of NOTIFYs that end the subscription or skip versions brings one
// new SUBSCRIBE at a time, not one per NOTIFY.
TEST_F(BusyLampProtocol, NotifyStormsBringOneSubscribeAtATime) {
    ASSERT_TRUE(OnCore([&] { Lamp().AddContact("201"); return true; }));
    RegisterWithPeer();
    CSIPPacket subscribe = Expect("SUBSCRIBE");
    peer.Respond(subscribe, 200, "OK", "Expires: 600\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kBusyLampSubscribeSuccess));
    // Reads until 100 ms pass without a message and sets both counts afresh, so each call covers
    // only what came since the last one.
    auto count = [&](int& oks, int& subscribes) {
        CSIPPacket p;
        oks = subscribes = 0;
        while (peer.Receive(p, 100)) {
            subscribes += p.IsRequest() && p.IsMethod("SUBSCRIBE");
            oks += !p.IsRequest() && p.Msg().statusCode == 200;
        }
    };
    // The versions are 2, 4, 6 and so on up to 100, so from the second on each one skips a number
    // and would be a reason to ask for full state.
    for (int v = 1; v <= 50; ++v) {  // every other version missing
        std::string body = "<dialog-info version=\"" + std::to_string(2 * v) + "\" state=\"partial\"><dialog id=\"a\">"
                           "<state>confirmed</state></dialog></dialog-info>";
        SendNotify(subscribe, v, body);
    }
    int oks = 0, subscribes = 0;
    count(oks, subscribes);
    EXPECT_EQ(oks, 50) << "every NOTIFY answered";
    // The test never answers this SUBSCRIBE, so it stays in flight while the other gaps arrive,
    // and they must not add to it.
    EXPECT_EQ(subscribes, 1) << "one refresh for full state while it is in flight";
    // The CSeqs 100 to 149 lie above the 1 to 50 of the first burst, so none of these requests is
    // an old one.
    for (int n = 0; n < 50; ++n) SendNotify(subscribe, 100 + n, "", "terminated;reason=deactivated");
    Seconds(1);
    count(oks, subscribes);
    EXPECT_LE(subscribes, 2) << "the first ends it; the rest name a subscription that no longer exists";
}
