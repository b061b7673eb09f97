#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "sip/CSIPPacket.h"
#include "sip/KivProcessSettings.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// A request that Serialize accepts as it stands. Tests add or spoil one part of it, so that part
// explains the result.
CSIPPacket MinimalRequest() {
    CSIPPacket p;
    p.SetRequest("OPTIONS", "sip:pbx.example.com");
    p.SetCallId("call-1@host");
    p.SetCSeq(1, "OPTIONS");
    p.SetFrom("<sip:alice@pbx.example.com>");
    p.SetFromTag("abc");
    p.SetTo("<sip:pbx.example.com>");
    return p;
}

std::string Printed(const CSIPPacket& p) {
    CKivString out;
    EXPECT_TRUE(p.Serialize(out));
    return std::string(out.GetBuffer());
}

// A printf template with one %s for the header under test. The template supplies the CRLF after
// it, so the header is passed without one.
const char* const k401 =
    "SIP/2.0 401 Unauthorized\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
    "To: <sip:a@b>;tag=2\r\nCall-ID: x@y\r\nCSeq: 1 REGISTER\r\n%s\r\nContent-Length: 0\r\n\r\n";

CSIPPacket ParseChallenge(const char* header) {
    char text[1024];
    // snprintf cuts the message at 1023 characters, so a longer challenge would lose the end of
    // its headers.
    snprintf(text, sizeof text, k401, header);
    CSIPPacket p;
    EXPECT_TRUE(p.Parse(text));
    return p;
}
}  // namespace

TEST(CSIPPacketPrint, MinimalRequestCarriesAllowUserAgentAndZeroLength) {
    std::string text = Printed(MinimalRequest());
    EXPECT_EQ(text.rfind("OPTIONS sip:pbx.example.com SIP/2.0\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("\r\nUser-Agent: KivZudurURA(WindowsOS)/v8.2.8.0\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nAllow: INVITE, ACK, CANCEL, BYE, OPTIONS, NOTIFY, MESSAGE, SUBSCRIBE, INFO, UPDATE, REFER, PRACK\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos);
    EXPECT_NE(text.find("From: <sip:alice@pbx.example.com>;tag=abc\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Contact:"), std::string::npos);
}

TEST(CSIPPacketPrint, OptionalHeadersUseTheirExactNamesInOrder) {
    CSIPPacket p = MinimalRequest();
    p.SetExpires(3600);
    p.SetReferTo("<sip:bob@b>");
    p.SetMaxForwards("70");
    p.SetRAck("1 314159 INVITE");
    p.SetSubscriptionState("active");
    p.SetEvent("presence");
    p.AddCustomHeader("X-First", "1");
    p.AddCustomHeader("X-Second", "2");
    p.SetRequire("100rel");
    p.SetSupported100rel();
    std::string text = Printed(p);
    // The search is case-sensitive, so spellings such as RACK and Subscription-state are part of
    // the check. The leading CRLF ties each name to the start of a line.
    const char* order[] = {"\r\nUser-Agent: ", "\r\nAllow: ",       "\r\nExpires: 3600", "\r\nRefer-To: ",
                           "\r\nMax-Forwards: 70", "\r\nRACK: ",   "\r\nSubscription-state: active",
                           "\r\nEvent: presence", "\r\nX-First: 1", "\r\nX-Second: 2", "\r\nRequire: 100rel",
                           "\r\nSupported: 100rel", "\r\nContent-Length: 0"};
    size_t last = 0;
    for (const char* header : order) {
        size_t at = text.find(header);
        ASSERT_NE(at, std::string::npos) << header << " in\n" << text;
        // Each header must start after the previous one, which checks the order as well as the
        // presence.
        EXPECT_GT(at, last) << header;
        last = at;
    }
}

TEST(CSIPPacketPrint, ProcessWideUserAgentIsPrinted) {
    kivsettings::SetUserAgent("Other/1.0");
    std::string text = Printed(MinimalRequest());
    // Restored as soon as the text is printed, because other tests in this process expect the
    // default value.
    kivsettings::SetUserAgent(kivsettings::kDefaultUserAgent);
    EXPECT_NE(text.find("\r\nUser-Agent: Other/1.0\r\n"), std::string::npos);
}

TEST(CSIPPacketPrint, FailsWithoutFromToOrAStartLine) {
    CKivString out;
    CSIPPacket noFrom = MinimalRequest();
    noFrom.SetFrom("");
    EXPECT_FALSE(noFrom.Serialize(out));
    CSIPPacket badUri = MinimalRequest();
    // Written straight into the message, bypassing SetRequest, so that Serialize itself has to
    // refuse it.
    badUri.Msg().requestUri = "no scheme here";
    EXPECT_FALSE(badUri.Serialize(out));
    // Both codes lie outside the SIP range of 100 to 699.
    for (int code : {0, 700}) {  // no status code is printed: a response without one cannot be sent
        CSIPPacket r;
        r.SetStatus(code, "Odd");
        r.SetFrom("<sip:a@b>");
        r.SetTo("<sip:c@d>", "t");
        r.SetCallId("c@d");
        EXPECT_FALSE(r.Serialize(out)) << code;
    }
}

// Texts go out as they stand: one that would end its header line (or name a
// header that is no token) must not be printed, or it could forge headers.
TEST(CSIPPacketPrint, TextsThatWouldForgeHeadersAreNotPrinted) {
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"X-Note", "one\r\nVia: SIP/2.0/UDP evil.example.com"},
        {"X-Note", "bare\nline"},
        {"X-Note", "carriage\rreturn"},
        {"X Note", "a name with a space"},
        {"X-Note:", "a name with a colon"},
    };
    for (const Case& c : cases) {
        CSIPPacket p = MinimalRequest();
        p.AddCustomHeader(c.name, c.value);
        CKivString out;
        EXPECT_FALSE(p.Serialize(out)) << c.name << ": " << c.value;
    }
    CSIPPacket display = MinimalRequest();
    display.SetFrom("\"Eve\r\nContact: <sip:evil>\" <sip:eve@example.com>");
    CKivString out;
    EXPECT_FALSE(display.Serialize(out));
    CSIPPacket fine = MinimalRequest();
    fine.AddCustomHeader("X-Note", "plain text, commas; and = signs");
    EXPECT_NE(Printed(fine).find("\r\nX-Note: plain text, commas; and = signs\r\n"), std::string::npos);
}

TEST(CSIPPacketSetters, RequestUriDropsOnlyTheDefaultPort) {
    struct Case {
        const char* in;
        const char* stored;
    };
    // The angle brackets go and the URI parameters stay. Port 5060 is dropped even with
    // transport=tcp, while 5070 is kept.
    for (Case c : {Case{"sip:bob@host:5060", "sip:bob@host"}, Case{"<sip:bob@host:5060;transport=tcp>", "sip:bob@host;transport=tcp"},
                   Case{"sip:bob@host:5070", "sip:bob@host:5070"}, Case{"sip:host", "sip:host"}}) {
        CSIPPacket p;
        p.SetRequest("INVITE", c.in);
        EXPECT_STREQ(p.Msg().requestUri, c.stored) << c.in;
    }
    CSIPPacket body;
    // An empty content type falls back to application/sdp.
    body.SetBody("", "v=0");
    EXPECT_STREQ(body.Msg().contentType, "application/sdp");
    // An empty branch asks for a generated one, which starts with the z9hG4bK cookie of RFC 3261.
    body.SetBranch("");
    EXPECT_EQ(body.Msg().branch.Find("z9hG4bK"), 0);
    // -1 stands for no Expires value, which keeps it distinct from a real 0, the value SIP uses to
    // end a registration or subscription.
    EXPECT_EQ(body.GetExpires(), -1);
    body.SetExpires(0);
    EXPECT_EQ(body.GetExpires(), 0);
}

TEST(CSIPPacketRead, ChallengeQopIsAuthWheneverPresent) {
    struct Case {
        const char* header;
        const char* realm;
        const char* qop;
    };
    // A challenge offering only auth-int is also read as "auth". Without a qop parameter the field
    // stays empty, so callers can tell the two forms apart.
    for (Case c : {Case{"WWW-Authenticate: Digest realm=\"r1\", nonce=\"n\", qop=\"auth-int,auth\"", "r1", "auth"},
                   Case{"WWW-Authenticate: Digest realm=\"r2\", nonce=\"n\", qop=\"auth-int\"", "r2", "auth"},
                   Case{"WWW-Authenticate: Digest realm=\"r3\", nonce=\"n\"", "r3", ""}}) {
        SCOPED_TRACE(c.header);
        CSIPPacket p = ParseChallenge(c.header);
        EXPECT_STREQ(p.Msg().challengeRealm, c.realm);
        EXPECT_STREQ(p.Msg().challengeNonce, "n");
        EXPECT_STREQ(p.Msg().challengeQop, c.qop);
    }
}

TEST(CSIPPacketRead, HeadersOfAReceivedRequest) {
    const char* text =
        "SUBSCRIBE sip:carol@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4:5060;branch=z9hG4bKa\r\n"
        "Via: SIP/2.0/TCP 5.6.7.8;branch=z9hG4bKb\r\nFrom: \"A\" <sip:a@example.com>;tag=ft\r\n"
        "To: <sip:carol@example.com>\r\nCall-ID: abc@host\r\nCSeq: 7 SUBSCRIBE\r\n"
        "Contact: <sip:a@1.2.3.4>;expires=60\r\nAllow: INVITE, BYE\r\nSupported: timer, 100rel\r\n"
        "Accept: application/pidf+xml\r\nEvent: presence\r\nExpires: 600\r\nUser-Agent: Phone/1\r\n"
        "Authorization: Digest username=\"a\", realm=\"example.com\", nonce=\"nn\", uri=\"sip:example.com\", "
        "response=\"0123\"\r\nContent-Length: 0\r\n\r\n";
    CSIPPacket p;
    ASSERT_TRUE(p.Parse(text));
    const CSIPMessage& m = p.Msg();
    EXPECT_TRUE(p.IsRequest());
    // The method is compared without regard to case.
    EXPECT_TRUE(p.IsMethod("subscribe"));
    EXPECT_TRUE(p.IsEventPresence());
    EXPECT_STREQ(m.requestUri, "sip:carol@example.com");
    EXPECT_STREQ(m.fromTag, "ft");
    EXPECT_NE(m.from.Find(";tag=ft"), -1) << "the value keeps its parameters";
    EXPECT_STREQ(m.cseq, "7 SUBSCRIBE");
    EXPECT_STREQ(m.cseqMethod, "SUBSCRIBE");
    // Via values keep their order of arrival, so index 1 is the second header, the TCP one.
    ASSERT_EQ(m.vias.size(), 2u);
    EXPECT_NE(m.vias[1].Find("TCP"), -1);
    // The expires parameter of the Contact (60) and the Expires header (600) are read separately;
    // neither overrides the other.
    EXPECT_EQ(p.GetContactExpires(), 60);
    EXPECT_EQ(p.GetExpires(), 600);
    // Unlike userAgent, this field keeps the header name along with the value.
    EXPECT_STREQ(m.allow, "Allow: INVITE, BYE");
    EXPECT_TRUE(m.supported100rel);
    EXPECT_STREQ(m.userAgent, "Phone/1");
    EXPECT_STREQ(m.credentialUser, "a");
    EXPECT_STREQ(m.credentialResponse, "0123");
    EXPECT_STREQ(p.CheckCallId(), "");
    // The Accept header lists only application/pidf+xml. An empty verdict would mean that the
    // request can go on.
    EXPECT_STREQ(p.CheckAccept(), "Cannot proceed with media types in the Accept header field");
}

// Both are read once per text: a value changed since gives the new answer.
TEST(CSIPPacketRead, TopBranchAndToUserFollowTheirHeaders) {
    CSIPPacket p;
    ASSERT_TRUE(p.Parse("BYE sip:carol@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bKa\r\n"
                        "From: <sip:a@example.com>;tag=ft\r\nTo: <sip:carol@example.com>;tag=tt\r\n"
                        "Call-ID: abc@host\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n"));
    CKivString user;
    for (int round = 0; round < 2; ++round) {
        EXPECT_STREQ(p.TopViaBranch(), "z9hG4bKa");
        EXPECT_TRUE(p.ToUser(user));
        EXPECT_STREQ(user, "carol");
    }
    p.Msg().vias.front() = "SIP/2.0/UDP 1.2.3.4;branch=z9hG4bKother";
    p.Msg().to = "<sip:dave@example.com>";
    EXPECT_STREQ(p.TopViaBranch(), "z9hG4bKother");
    EXPECT_TRUE(p.ToUser(user));
    EXPECT_STREQ(user, "dave");
    p.Msg().vias.front() = "not a via";
    p.Msg().to = "";
    EXPECT_STREQ(p.TopViaBranch(), "");
    EXPECT_FALSE(p.ToUser(user));
    p.Msg().vias.clear();
    EXPECT_STREQ(p.TopViaBranch(), "");
}

TEST(CSIPPacketRead, AcceptAndCallIdChecks) {
    struct Case {
        const char* headers;
        const char* verdict;
    };
    // One application/sdp entry is enough, in any case and beside other types. For encodings,
    // identity passes and gzip does not. The last row shows that a good Accept does not outweigh a
    // bad Accept-Encoding.
    const Case cases[] = {
        {"Accept: application/sdp\r\n", ""},
        {"Accept: Application/SDP, text/plain\r\n", ""},
        {"Accept-Encoding: gzip\r\n", "Cannot proceed with encoding types in the Accept-Encoding header field"},
        {"Accept-Encoding: IDENTITY\r\n", ""},
        {"Accept: application/sdp\r\nAccept-Encoding: gzip\r\n",
         "Cannot proceed with encoding types in the Accept-Encoding header field"},
    };
    for (const Case& c : cases) {
        std::string text = std::string("INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\n"
                                       "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n") +
                           c.headers + "Content-Length: 0\r\n\r\n";
        CSIPPacket p;
        ASSERT_TRUE(p.Parse(text.c_str())) << c.headers;
        EXPECT_STREQ(p.CheckAccept(), c.verdict) << c.headers;
    }
    CSIPPacket none;
    EXPECT_STREQ(none.CheckCallId(), "Missing Call-ID header field.");
}

TEST(CSIPPacketRead, MessageSummaryCounts) {
    struct Case {
        const char* body;
        bool waiting;
        // In the order new, old, urgent new, urgent old, so "2/8 (0/1)" gives {2, 8, 0, 1}.
        int counts[4];
    };
    // Urgent counts are 0 when the bracketed part is absent. The waiting flag is independent of
    // the counts: the last row is true with four zeros.
    const Case cases[] = {
        {"Messages-Waiting: yes\r\nMessage-Account: sip:*97@pbx\r\nVoice-Message: 2/8 (0/1)\r\n", true, {2, 8, 0, 1}},
        {"messages-waiting: no\r\nvoice-message: 3/4\r\n", false, {3, 4, 0, 0}},
        {"Messages-Waiting: yes\r\n", true, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Content-Length is computed from the body, so a new row cannot be cut short by a stale
        // number.
        std::string text = std::string("NOTIFY sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\n"
                                       "From: <sip:a@h>;tag=1\r\nTo: <sip:a@h>\r\nCall-ID: c\r\nCSeq: 1 NOTIFY\r\n"
                                       "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n"
                                       "Content-Length: ") +
                           std::to_string(strlen(c.body)) + "\r\n\r\n" + c.body;
        CSIPPacket p;
        ASSERT_TRUE(p.Parse(text.c_str()));
        const CSIPMessage& m = p.Msg();
        EXPECT_EQ(m.messagesWaiting, c.waiting) << c.body;
        EXPECT_EQ(m.voiceNew, c.counts[0]);
        EXPECT_EQ(m.voiceOld, c.counts[1]);
        EXPECT_EQ(m.voiceUrgentNew, c.counts[2]);
        EXPECT_EQ(m.voiceUrgentOld, c.counts[3]);
    }
}

TEST(CSIPPacketRead, GarbageIsRefused) {
    CSIPPacket p;
    // Each text fails on its start line: it is empty, not SIP, lacks a URI, or has a status that
    // is not a number.
    for (const char* text : {"", "hello", "INVITE\r\n\r\n", "SIP/2.0 abc\r\n\r\n"}) EXPECT_FALSE(p.Parse(text)) << text;
    EXPECT_FALSE(p.Parse(nullptr));
}

// libosip2 prints a header by growing one buffer per parameter and never
// checks an allocation: a header of thousands of parameters once ran its
// working area dry and crashed on a null buffer.
TEST(CSIPPacketRead, HeadersOfThousandsOfParametersReadAndPrint) {
    std::string params;
    for (int i = 0; i < 3000; ++i) params += ";p" + std::to_string(i) + "=verylongverylongvalue";
    std::string text = "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1\r\n"
                       "To: \"Bob\" <sip:bob@example.com" + params + ">" + params + "\r\n"
                       "From: <sip:alice@example.com>;tag=1\r\nCall-ID: big@host\r\nCSeq: 1 INVITE\r\n"
                       "Content-Length: 0\r\n\r\n";
    CSIPPacket p;
    ASSERT_TRUE(p.Parse(text.c_str(), static_cast<int>(text.size())));
    EXPECT_NE(std::string(p.Msg().to.GetBuffer()).find(";p2999=verylongverylongvalue"), std::string::npos);
    CKivString printed;
    ASSERT_TRUE(p.Serialize(printed));
    CSIPPacket again;
    ASSERT_TRUE(again.Parse(printed));
    EXPECT_EQ(std::string(again.Msg().to.GetBuffer()), std::string(p.Msg().to.GetBuffer()));
}

TEST(SipTokens, FormatsAndUniqueness) {
    // regex_match must cover the whole string, so stray characters before or after a token fail as
    // well.
    std::regex tag("[0-9]+[0-9a-f]+"), branch("z9hG4bK[0-9]+[0-9a-f]+"),
        callId("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}@[0-9a-f]+");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string t(kivsip::NewTag()), b(kivsip::NewBranch()), c(kivsip::NewCallId());
        ASSERT_TRUE(std::regex_match(t, tag)) << t;
        ASSERT_TRUE(std::regex_match(b, branch)) << b;
        ASSERT_TRUE(std::regex_match(c, callId)) << c;
        // insert reports false for a value already present. The three kinds share one set, so all
        // 3000 tokens must differ from each other.
        EXPECT_TRUE(seen.insert(t).second && seen.insert(b).second && seen.insert(c).second);
    }
}

TEST(SipTokens, AddTagKeepsAnExistingTag) {
    // The existing tag is recognised in upper case too, and the value is returned unchanged.
    EXPECT_STREQ(kivsip::AddTag("<sip:a@b>;TAG=x", "y"), "<sip:a@b>;TAG=x");
    EXPECT_STREQ(kivsip::AddTag("<sip:a@b>", "y"), "<sip:a@b>;tag=y");
    // An empty tag makes AddTag generate one, so only its pattern can be checked.
    std::string fresh(kivsip::AddTag("<sip:a@b>", ""));
    EXPECT_TRUE(std::regex_match(fresh, std::regex("<sip:a@b>;tag=[0-9]+[0-9a-f]+"))) << fresh;
}

TEST(SipUris, NameAddrsAndParsing) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The scheme is recognised in any case and keeps its spelling. Values without a scheme, such
    // as a bare number, get sip: in front.
    for (Case c : {Case{"sip:bob@h", "<sip:bob@h>"}, Case{"SIPS:bob@h", "<SIPS:bob@h>"},
                   Case{"\"Bob\" <sip:bob@h>", "\"Bob\" <sip:bob@h>"}, Case{"200", "<sip:200>"},
                   Case{"bob@h", "<sip:bob@h>"}})
        EXPECT_STREQ(kivsip::ToNameAddr(c.in), c.out) << c.in;

    CSIPUri uri;
    // ";ext=1" stands before the @, so it is cut from the user and not counted among the URI
    // parameters. The two that count are transport and lr.
    ASSERT_TRUE(kivsip::ParseUri("\"Bob B\" <sip:bob;ext=1@pbx.example.com:5070;transport=TCP;lr?Subject=hi>", uri));
    EXPECT_STREQ(uri.displayName, "Bob B");
    EXPECT_STREQ(uri.user, "bob");
    EXPECT_STREQ(uri.host, "pbx.example.com");
    EXPECT_EQ(uri.port, 5070);
    EXPECT_STREQ(uri.transport, "TCP");
    ASSERT_EQ(uri.paramNames.size(), 2u);
    ASSERT_EQ(uri.headerNames.size(), 1u);
    EXPECT_STREQ(uri.headerValues[0], "hi");
    // Port 0 is read as the default 5060.
    ASSERT_TRUE(kivsip::ParseUri("sip:host:0", uri));
    EXPECT_EQ(uri.port, 5060);
    EXPECT_FALSE(kivsip::ParseUri("\"unterminated <sip:", uri));

    // Port 0 leaves the port out. An IPv6 host is put in brackets, and an empty user leaves out
    // the @.
    EXPECT_STREQ(kivsip::BuildUri("h", 0, "bob", "Bob"), "\"Bob\" <sip:bob@h>");
    EXPECT_STREQ(kivsip::BuildUri("::1", 5061, "", "", {"transport"}, {"tcp"}), "<sip:[::1]:5061;transport=tcp>");
}

TEST(SipVias, BuildParseAndReceived) {
    // Without a received address the Via carries a bare rport, which asks the peer to fill in the
    // source port (RFC 3581).
    EXPECT_STREQ(kivsip::BuildVia("UDP", "192.168.1.10", 5060, "z9hG4bKx"),
                 "SIP/2.0/UDP 192.168.1.10:5060;branch=z9hG4bKx;rport");
    EXPECT_STREQ(kivsip::BuildVia("TLS", "::1", 5061, "z9hG4bKy", "10.0.0.1", 7000),
                 "SIP/2.0/TLS [::1]:5061;branch=z9hG4bKy;rport=7000;received=10.0.0.1");
    CSIPVia via;
    // The parameter name matches in any case, and a missing port is read as 5060.
    ASSERT_TRUE(kivsip::ParseVia("SIP/2.0/TCP pbx.example.com;BRANCH=z9hG4bKq;rport", via));
    EXPECT_STREQ(via.transport, "TCP");
    EXPECT_STREQ(via.host, "pbx.example.com");
    EXPECT_EQ(via.port, 5060);
    EXPECT_STREQ(via.branch, "z9hG4bKq");
    EXPECT_STREQ(kivsip::AddReceivedToVia("SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bKz", "1.2.3.4", 5062),
                 "SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bKz;rport=5062;received=1.2.3.4");
    // With no address and port -1 there is nothing to report, so only the bare rport is added.
    EXPECT_STREQ(kivsip::AddReceivedToVia("SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKz", "", -1),
                 "SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKz;rport");
}

// Transfer and session-timer headers are read in their full and compact
// forms, counted where a count matters, and printed back under their names.
TEST(CSIPPacketRead, TransferAndSessionTimerHeadersInBothForms) {
    const char* head = "REFER sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\nFrom: <sip:a@h>;tag=1\r\n"
                       "To: <sip:b@h>;tag=2\r\nCall-ID: c\r\nCSeq: 2 REFER\r\n";
    struct Case {
        const char* headers;
        int referTos, replaces;
        const char* referredBy;
        const char* sessionExpires;
        bool timer;
    };
    const Case cases[] = {
        {"Refer-To: <sip:c@h>\r\nReferred-By: <sip:a@h>\r\nSession-Expires: 90;refresher=uas\r\nSupported: timer\r\n",
         1, 0, "<sip:a@h>", "90;refresher=uas", true},
        {"r: <sip:c@h>\r\nb: <sip:a@h>\r\nx: 1800\r\nk: 100rel, TIMER\r\n", 1, 0, "<sip:a@h>", "1800", true},
        {"Refer-To: <sip:c@h>\r\nr: <sip:d@h>\r\nReplaces: x;to-tag=1;from-tag=2\r\nReplaces: y\r\n", 2, 2, "", "",
         false},
        {"Supported: replaces\r\n", 0, 0, "", "", false},
    };
    for (const Case& c : cases) {
        CSIPPacket p;
        ASSERT_TRUE(p.Parse((std::string(head) + c.headers + "Content-Length: 0\r\n\r\n").c_str())) << c.headers;
        EXPECT_EQ(p.Msg().referToCount, c.referTos) << c.headers;
        EXPECT_EQ(p.Msg().replacesCount, c.replaces) << c.headers;
        EXPECT_STREQ(p.Msg().referredBy, c.referredBy) << c.headers;
        EXPECT_STREQ(p.Msg().sessionExpires, c.sessionExpires) << c.headers;
        EXPECT_EQ(p.Supports("timer"), c.timer) << c.headers;
    }
    CSIPPacket out = MinimalRequest();
    out.SetSupported("100rel, timer, replaces");
    out.SetSessionExpires("1800;refresher=uac");
    out.SetMinSE("90");
    out.SetReplaces("a@b;to-tag=1;from-tag=2");
    std::string text = Printed(out);
    for (const char* header : {"\r\nSupported: 100rel, timer, replaces\r\n", "\r\nSession-Expires: 1800;refresher=uac\r\n",
                               "\r\nMin-SE: 90\r\n", "\r\nReplaces: a@b;to-tag=1;from-tag=2\r\n"})
        EXPECT_NE(text.find(header), std::string::npos) << header << " in\n" << text;
}
