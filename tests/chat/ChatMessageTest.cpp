// Instant messages and typing notices: between two engines over loopback, and
// against a peer played by the test on virtual time (retransmissions, the
// timeout, digest challenges, duplicates, bodies of every kind).

#include <optional>

#include "calls/CallFixture.h"
#include "calls/TwoPhones.h"
#include "sip/KivCharset.h"
#include "sip/KivCpim.h"

TEST(ChatBetweenEngines, TextHtmlAndTypingBothWays) {
    TwoPhones phones;
    // This contact is why B's receive event below ends in 1. A adds no contact, so its own receive
    // event for bob ends in 0.
    ASSERT_EQ(phones.b.ChatAddContact("b", "ALICE", 0), 1);
    EXPECT_EQ(phones.b.ChatFindContact("b", "alice"), 1) << "names ignore case";
    // The last argument is the caller's own number and comes back in the success event: 42 here, 9
    // for the typing notice.
    ASSERT_EQ(phones.a.ChatSendMessageText("a", "bob", "hello bob", 0, 42), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnChatRecvMsgText(b|alice|hello bob|1)"); }))
        << ::testing::PrintToString(phones.logB);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnChatSendMsgTextSuccess(a|bob|hello bob|42)"); }))
        << ::testing::PrintToString(phones.logA);

    ASSERT_EQ(phones.b.ChatSendMessageText("b", "alice", "<b>hi</b>", 1, 7), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnChatRecvMsgText(a|bob|<b>hi</b>|0)"); }))
        << "not a contact of A" << ::testing::PrintToString(phones.logA);
    ASSERT_EQ(phones.a.ChatSendMessageTyping("a", "bob", 9), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnChatRecvMsgTypingStart(b|alice)"); }));
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnChatSendMsgTypingSuccess(a|bob|9)"); }));

    ASSERT_EQ(phones.b.ChatRemoveContact("b", "Alice"), 1);
    EXPECT_EQ(phones.b.ChatFindContact("b", "alice"), 0);
    EXPECT_EQ(phones.b.ChatRemoveContact("b", "nobody"), 1) << "succeeds for an unknown user";
    // No account has this name, so the call fails at once with 0, and the reason is read from the
    // error code right after it.
    EXPECT_EQ(phones.a.ChatSendMessageText("nobody", "bob", "x", 0, 0), 0);
    EXPECT_EQ(phones.a.GetKivErrorCode(), 48);
}

// Here the test itself is the other side: it reads the engine's MESSAGE requests through peer, or
// sends raw ones made by MessageFrom. The user events are checked through spy.
class ChatProtocol : public CallFixture {
protected:
    // Send returns 0 on success, which becomes true here. True means only that the message was
    // taken for sending; whether it arrived is told later by an event.
    bool SendText(const char* contact, const char* text, uint64_t userData = 0, int type = CChatSIP::kText) {
        return OnCore([&] { return Core().Chat("alice")->Send(contact, type, text, userData) == 0; });
    }
    // An empty callId or type leaves the whole header out, which makes the incomplete requests of
    // the tables below. The branch contains only cseq, so the same cseq sent again is a
    // retransmission. Content-Length is the body's size, so zero bytes in the body are sent too.
    std::string MessageFrom(const std::string& callId, int cseq, const std::string& type, const std::string& body,
                            const std::string& from = "sip:carol@127.0.0.1") {
        return "MESSAGE sip:100@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.Port()) +
               ";branch=z9hG4bKm" + std::to_string(cseq) + "\r\nFrom: <" + from + ">;tag=c1\r\n"
               "To: <sip:100@127.0.0.1>\r\n" + (callId.empty() ? "" : "Call-ID: " + callId + "\r\n") +
               "CSeq: " + std::to_string(cseq) + " MESSAGE\r\n" + (type.empty() ? "" : "Content-Type: " + type + "\r\n") +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

TEST_F(ChatProtocol, UnansweredMessageIsResentThenFailsAtTheFourteenthTick) {
    ASSERT_TRUE(SendText("dave", "anyone?", 5));
    CSIPPacket first = Expect("MESSAGE");
    EXPECT_STREQ(first.Msg().contentType, "text/plain; charset=UTF-8") << "the charset said (RFC 3428 9)";
    EXPECT_STREQ(first.Msg().body, "anyone?");
    EXPECT_NE(std::string(first.Msg().to).find("sip:dave@127.0.0.1"), std::string::npos);
    // Tick 0 stands for the first sending, which Expect has already read.
    std::vector<int> sentAt = {0};
    for (int tick = 1; tick <= 14; ++tick) {
        Seconds(1);
        CSIPPacket p;
        while (peer.Receive(p, 50)) sentAt.push_back(tick);
    }
    // The gaps between sendings are 1, 2, 2, 4 and 4 ticks, six sendings in all; the failure is
    // expected one tick after the last.
    EXPECT_EQ(sentAt, (std::vector<int>{0, 1, 3, 5, 9, 13}));
    ASSERT_TRUE(WaitFor(kivevt::kChatSendMsgTextFailed));
    const CKivEventRecord* failed = spy.LastRecord(kivevt::kChatSendMsgTextFailed);
    // A timeout has no SIP status to report, so the value is -1, where a refusal gives its status,
    // such as 407 in the next test. The record also returns the text and the caller's number 5.
    EXPECT_EQ(failed->value[0], -1);
    EXPECT_STREQ(failed->text[2], "Fail to send msg (timeout)");
    EXPECT_STREQ(failed->text[3], "anyone?");
    EXPECT_EQ(failed->big[0], 5);

    // A typing notice has no text from the caller; the engine writes the XML body itself.
    ASSERT_TRUE(SendText("dave", "", 6, CChatSIP::kTypingStart));
    CSIPPacket typing = Expect("MESSAGE");
    EXPECT_STREQ(typing.Msg().contentType, "application/im-iscomposing+xml");
    EXPECT_NE(std::string(typing.Msg().body).find("<state>active</state>"), std::string::npos);
    EXPECT_STREQ(typing.Msg().callId, first.Msg().callId) << "one Call-ID for every MESSAGE";
    // Nobody answers this one either. It runs into the same limit of 14 ticks but reports by its
    // own event and wording.
    Seconds(14);
    ASSERT_TRUE(WaitFor(kivevt::kChatSendMsgTypingFailed));
    EXPECT_STREQ(spy.LastRecord(kivevt::kChatSendMsgTypingFailed)->text[2], "Fail to send compose/typing (timeout)");
}

TEST_F(ChatProtocol, ChallengeIsAnsweredOnceAndOtherAnswersReported) {
    ASSERT_TRUE(SendText("dave", "secret stuff", 1));
    CSIPPacket first = Expect("MESSAGE");
    peer.Respond(first, 407, "Proxy Authentication Required",
                 "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\", qop=\"auth\"\r\n");
    CSIPPacket second = Expect("MESSAGE");
    EXPECT_NE(peer.lastText.find("Proxy-Authorization: Digest username=\"100\""), std::string::npos) << peer.lastText;
    EXPECT_STRNE(second.Msg().cseq, first.Msg().cseq) << "a new CSeq";
    // The nonce is new, yet the engine must not try again: the 407 goes to the application, and
    // the Drain below shows that no third request follows. Otherwise a server could keep it going
    // without end.
    peer.Respond(second, 407, "Proxy Authentication Required",
                 "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n2\", qop=\"auth\"\r\n");
    ASSERT_TRUE(WaitFor(kivevt::kChatSendMsgTextFailed)) << "a second challenge is a failure";
    EXPECT_EQ(spy.Last(kivevt::kChatSendMsgTextFailed).value0, 407);
    EXPECT_EQ(peer.Drain(100), 0);

    ASSERT_TRUE(SendText("dave", "again", 2));
    CSIPPacket third = Expect("MESSAGE");
    // A provisional 100 is not the outcome; the 202 that follows counts as success just as a 200
    // does.
    peer.Respond(third, 100, "Trying");
    peer.Respond(third, 202, "Accepted");
    ASSERT_TRUE(WaitFor(kivevt::kChatSendMsgTextSuccess));
    peer.Respond(third, 200, "OK");  // a late repeat for a message already reported
    // Fifteen ticks go past the 14-tick limit, so the finished message has had time to raise a
    // second event if it were still kept.
    Seconds(15);
    EXPECT_EQ(spy.Count(kivevt::kChatSendMsgTextSuccess), 1);
}

TEST_F(ChatProtocol, ReceivedMessagesAreAnsweredAndReportedOnce) {
    // Answer and event are separate. A retransmission, or a typing body without a complete state,
    // is answered 200 but reports nothing. Types and states are compared without regard to case.
    // For message/cpim the inner Content-Type decides: text is reported, image/png gets 415, and
    // headers that never end get 400.
    struct Case {
        std::string callId;
        int cseq;
        std::string type, body;
        int event;  // 0: none
        int status = 200;
    } cases[] = {
        {"m-1", 1, "text/plain", "plain words", kivevt::kChatRecvMsgText},
        {"m-1", 1, "text/plain", "plain words", 0},  // a retransmission
        {"m-1", 2, "text/html", "<i>x</i>", kivevt::kChatRecvMsgText},
        {"m-1", 3, "application/im-iscomposing+xml", "<state>active</state>", kivevt::kChatRecvMsgTypingStart},
        {"m-1", 4, "Application/IM-IsComposing+XML", "<STATE>IDLE</STATE>", kivevt::kChatRecvMsgTypingStop},
        {"m-1", 5, "", "no content type", 0, 415},  // a body we cannot report: refused, not taken and dropped
        {"m-1", 6, "application/octet-stream", std::string("\x00\x01\x02", 3), 0, 415},
        {"m-1", 10, "message/cpim", "From: <sip:carol@x>\r\n\r\nContent-Type: text/plain\r\n\r\nhi", kivevt::kChatRecvMsgText},
        {"m-1", 13, "message/cpim", "From: <sip:carol@x>\r\n\r\nContent-Type: image/png\r\n\r\nPNG", 0, 415},
        {"m-1", 14, "message/cpim", "From: <sip:carol@x>\r\nno end of headers", 0, 400},
        {"m-1", 11, "text/plain;charset=UTF-8", "with a charset", kivevt::kChatRecvMsgText},
        {"m-1", 12, "text/enriched", "any text is reported", kivevt::kChatRecvMsgText},
        {"", 7, "text/plain", "no Call-ID", 0, 400},
        {"m-1", 8, "application/im-iscomposing+xml", std::string(3500, 'z'), 0},  // no state at all
        {"m-1", 9, "application/im-iscomposing+xml", "<state>act", 0},             // cut off
    };
    int expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cseq);
        peer.SendText(MessageFrom(c.callId, c.cseq, c.type, c.body), EnginePort());
        ExpectStatus(c.status);  // every MESSAGE is answered
        if (c.status == 415) {
            // The line ends on both sides make this match the complete header, so a type added to
            // or missing from the list is noticed.
            EXPECT_NE(peer.lastText.find("\r\nAccept: text/*, application/im-iscomposing+xml, message/cpim\r\n"),
                      std::string::npos)
                << peer.lastText;
        }
        if (c.event) ++expected;
        // Waits only until enough events are there; one too many is found by the exact list after
        // the loop.
        EXPECT_TRUE(Eventually([&] { return static_cast<int>(spy.Codes().size()) >= expected; }));
    }
    Seconds(1);
    std::vector<int> codes = spy.Codes();
    // One entry for each row with an event, in the order of the rows: seven events for fifteen
    // requests.
    EXPECT_EQ(codes, (std::vector<int>{kivevt::kChatRecvMsgText, kivevt::kChatRecvMsgText, kivevt::kChatRecvMsgTypingStart,
                                       kivevt::kChatRecvMsgTypingStop, kivevt::kChatRecvMsgText, kivevt::kChatRecvMsgText,
                                       kivevt::kChatRecvMsgText}));
    EXPECT_EQ(spy.Last(kivevt::kChatRecvMsgText).text1, "carol");
}

// Contacts in other domains are addressed there, and senders from other
// domains are reported so that a reply reaches them; names of our own domain
// stay plain user names.
TEST_F(ChatProtocol, ContactsAndSendersInOtherDomains) {
    // A bare name gets the account's own domain, and a name with a host gets only the scheme. A
    // full URI is kept with its port and its scheme, sips included, and angle brackets are taken
    // off.
    struct Sent {
        const char* contact;
        const char* requestUri;
    } sent[] = {
        {"dave", "sip:dave@127.0.0.1"},
        {"bob@other.org", "sip:bob@other.org"},
        {"sip:carol@far.example:5070", "sip:carol@far.example:5070"},
        {"<sips:erin@secure.example>", "sips:erin@secure.example"},
    };
    int delivered = 0;
    for (const Sent& c : sent) {
        SCOPED_TRACE(c.contact);
        ASSERT_TRUE(SendText(c.contact, "hello"));
        CSIPPacket message = Expect("MESSAGE");
        EXPECT_STREQ(message.Msg().requestUri, c.requestUri);
        EXPECT_NE(std::string(message.Msg().to).find(c.requestUri), std::string::npos) << message.Msg().to;
        peer.Respond(message, 200, "OK");
        ASSERT_TRUE(WaitFor(kivevt::kChatSendMsgTextSuccess, ++delivered));
        EXPECT_EQ(spy.Last(kivevt::kChatSendMsgTextSuccess).text1, c.contact) << "reported by the name it was sent to";
    }

    // The contact is stored with its domain, so bob at our own address is a different person and
    // is reported with 0.
    ASSERT_TRUE(OnCore([&] { Core().Chat("alice")->AddContact("bob@other.org", false); return true; }));
    struct Received {
        // The sender column is what the application is given as the name: with the domain for
        // another domain, in lower case, and the bare user when the host is ours or a numeric
        // address as in frank's row.
        std::string from, sender;
        int isContact;
    } received[] = {
        {"sip:bob@other.org", "bob@other.org", 1},
        {"sip:BOB@Other.Org", "bob@other.org", 1},  // users and hosts without regard to case
        {"sip:bob@127.0.0.1", "bob", 0},            // another bob: ours
        {"sip:eve@else.org", "eve@else.org", 0},
        {"sip:frank@10.1.2.3", "frank", 0},  // servers put their address in our users' From
    };
    int cseq = 1;
    for (const Received& c : received) {
        SCOPED_TRACE(c.from);
        peer.SendText(MessageFrom("d-1", cseq, "text/plain", "hi", c.from), EnginePort());
        ExpectStatus(200);
        // Each request brings exactly one text event, so cseq serves as the expected number of
        // events too, and goes up only after it was used for both.
        ASSERT_TRUE(WaitFor(kivevt::kChatRecvMsgText, cseq++));
        EXPECT_EQ(spy.Last(kivevt::kChatRecvMsgText).text1, c.sender);
        EXPECT_EQ(spy.Last(kivevt::kChatRecvMsgText).value0, c.isContact);
    }
}

// A text is converted from the charset its Content-Type names. Latin-1 e9 becomes c3 a9, and
// windows-1252 80 becomes the euro sign, e2 82 ac. Without a charset it must already be valid
// UTF-8, so the same lone e9 is refused there.
TEST(ReceivedCharsets, TextsBecomeUtf8OrAreRefused) {
    struct Case {
        const char* contentType;
        std::string body;
        // An optional keeps a refusal apart from a text that is merely empty.
        std::optional<std::string> utf8;  // nothing: refused
    } cases[] = {
        {"text/plain", "plain ascii", "plain ascii"},
        {"text/plain;charset=UTF-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
        {"text/plain; Charset=\"windows-1252\"", "\x80 5", "\xe2\x82\xac 5"},
        {"text/html;charset=koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"text/plain", "latin-1 without a charset: caf\xe9", std::nullopt},
        {"text/plain;charset=utf-8", "\xc0\xaf overlong", std::nullopt},
        {"text/plain;charset=utf-8", "\xed\xa0\x80 surrogate", std::nullopt},
        {"text/plain;charset=utf-8", "cut \xe2\x82", std::nullopt},
        {"text/plain;charset=x-no-such-charset", "hi", std::nullopt},
        {"text/plain;charset=utf-16", "\x41", std::nullopt},  // half a character
    };
    for (const Case& c : cases) EXPECT_EQ(kivsip::TextToUtf8(c.body, c.contentType), c.utf8) << c.contentType << " " << c.body;
}

// A text in another charset reaches the application in UTF-8; bytes that are
// not what their charset says are refused with 415.
TEST_F(ChatProtocol, ReceivedTextsInOtherCharsets) {
    // The literal is split before the "e" because a hex escape takes in all hex digits that
    // follow, and "e" is one. The bytes fc and df must arrive as c3 bc and c3 9f.
    peer.SendText(MessageFrom("cs-1", 1, "text/plain; charset=ISO-8859-1", "Gr\xfc\xdf" "e"), EnginePort());
    ExpectStatus(200);
    ASSERT_TRUE(WaitFor(kivevt::kChatRecvMsgText));
    EXPECT_EQ(spy.Last(kivevt::kChatRecvMsgText).text2, "Gr\xc3\xbc\xc3\x9f" "e");
    // The same bytes without a charset are not valid UTF-8, so this time they are refused.
    peer.SendText(MessageFrom("cs-1", 2, "text/plain", "Gr\xfc\xdf" "e"), EnginePort());
    ExpectStatus(415);
    peer.SendText(MessageFrom("cs-1", 3, "text/plain;charset=no-such", "hi"), EnginePort());
    ExpectStatus(415);
    Seconds(1);
    EXPECT_EQ(spy.Count(kivevt::kChatRecvMsgText), 1);
}

// Delivery reports between two engines: the text travels in CPIM asking for
// a delivery notification, the receiver reports the text alone and answers
// with an IMDN, and the sender learns the text was delivered.
TEST(ChatBetweenEngines, DeliveryReportsComeBack) {
    TwoPhones phones;
    ASSERT_EQ(phones.a.ChatRequestDeliveryReports("a", 1), 1);
    ASSERT_EQ(phones.a.ChatSendMessageText("a", "bob", "r\xc3\xa9sum\xc3\xa9 attached", 0, 77), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnChatRecvMsgText(b|alice|r\xc3\xa9sum\xc3\xa9 attached|0)"); }))
        << ::testing::PrintToString(phones.logB);
    // The 77 is the number given when the text was sent, which tells the application which message
    // the report is for. The closing 1 is the status for delivered, as in the table of ImdnReader.
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnChatDeliveryReport(a|bob|77|1)"); }))
        << ::testing::PrintToString(phones.logA);
    ASSERT_EQ(phones.a.ChatRequestDeliveryReports("a", 0), 1);
    ASSERT_EQ(phones.a.ChatSendMessageText("a", "bob", "plain again", 0, 78), 1);
    ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnChatSendMsgTextSuccess(a|bob|plain again|78)"); }));
    // Gives an unwanted report time to arrive, since the count below must still be the single one
    // for 77.
    phones.Wait(300);
    EXPECT_EQ(TwoPhones::Count(phones.logA, "OnChatDeliveryReport"), 1) << "none asked for";
    // B's notification is a MESSAGE that B sends itself. The prefix covers both the success and
    // the failure event, so neither may appear in B's log.
    EXPECT_EQ(TwoPhones::Count(phones.logB, "OnChatSendMsgText"), 0) << "notifications raise no events of their own";
}

// IMDN as other clients write it: any namespace prefix, display and failure
// notifications, and documents that are not ours or not IMDN.
TEST(ImdnReader, NotificationsAsClientsWriteThem) {
    // The NS header binds the prefix foo to the IMDN namespace. The reader stores such headers
    // under "imdn." in lower case, so foo.Message-ID is found as imdn.message-id whatever prefix
    // the client chose. The blank lines separate the message headers, the content headers and the
    // body.
    auto cpim = kivsip::ParseCpim("From: <sip:bob@x>\r\nNS: foo <urn:ietf:params:imdn>\r\nfoo.Message-ID: m1\r\n"
                                  "foo.Disposition-Notification: positive-delivery, display\r\n\r\n"
                                  "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_TRUE(cpim);
    EXPECT_EQ(cpim->Header("imdn.message-id"), "m1");
    EXPECT_EQ(cpim->Header("imdn.disposition-notification"), "positive-delivery, display");
    EXPECT_EQ(cpim->contentType, "text/plain");
    EXPECT_EQ(cpim->body, "hi");
    // The namespace may be missing and spaces around the id are dropped, but without a message-id
    // or a notification element the document is no report. The row with the DTD would give m1 if
    // the entity were expanded, so -1 shows that it is not.
    struct Case {
        std::string xml;
        int status;  // -1: not a notification
    } cases[] = {
        {"<imdn xmlns='urn:ietf:params:xml:ns:imdn'><message-id>m1</message-id><delivery-notification><status>"
         "<delivered/></status></delivery-notification></imdn>", 1},
        {"<imdn xmlns='urn:ietf:params:xml:ns:imdn'><message-id> m1 </message-id><display-notification><status>"
         "<displayed/></status></display-notification></imdn>", 2},
        {"<imdn><message-id>m1</message-id><delivery-notification><status><forbidden/></status>"
         "</delivery-notification></imdn>", 0},
        {"<imdn><message-id>m1</message-id></imdn>", -1},
        {"<imdn><delivery-notification><status><delivered/></status></delivery-notification></imdn>", -1},
        {"<!DOCTYPE imdn [<!ENTITY a 'm1'>]><imdn><message-id>&a;</message-id><delivery-notification><status>"
         "<delivered/></status></delivery-notification></imdn>", -1},
        {"<presence/>", -1},
        {"<imdn", -1},
    };
    for (const Case& c : cases) {
        auto report = kivsip::ParseImdn(c.xml);
        // An empty result is turned into -1, so refused documents and the statuses 0, 1 and 2 can
        // share one column.
        EXPECT_EQ(report ? static_cast<int>(report->status) : -1, c.status) << c.xml;
        if (report) {
            EXPECT_EQ(report->messageId, "m1");
        }
    }
}
