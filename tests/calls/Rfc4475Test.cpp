// The SIP torture messages of RFC 4475 (tests/data/rfc4475, extracted from
// the RFC's archive) and IPv6 cases of our own, each sent to an engine: the
// valid ones are processed, the invalid ones answered as RFC 3261 says or
// dropped, and no call is set up from an invalid one.

#include "CallFixture.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {
std::string Load(const std::string& name) {
    std::ifstream in(std::string(KIVSIP_TEST_DATA "/rfc4475/") + name + ".dat", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Torture {
    const char* name;
    int status;  // the first answer; 0: dropped (unparseable, a response, or nothing to answer to)
    bool rings;  // a call is set up from it
};

// RFC 4475 section 3, message by message.
const Torture kTortures[] = {
    // 3.1.1 valid messages
    {"wsinv", 481, false},     // whitespace and folding everywhere; its To tag names a dialog we do not have
    {"intmeth", 501, false},   // a method of every token character: unknown to us
    {"esc01", 100, true},      // escapes in URIs
    {"escnull", 200, false},   // escaped nulls (a REGISTER)
    {"esc02", 501, false},     // an escaped method name is another, unknown, method
    {"lwsdisp", 200, false},   // no space before <
    {"longreq", 100, true},    // very long values
    {"dblreq", 200, false},    // extra octets after the message
    {"semiuri", 200, false},   // ; in the user part
    {"transports", 200, false},
    {"mpart01", 415, false},   // a multipart MESSAGE, read and refused: its parts are not reported
    {"unreason", 0, false},    // responses to nothing of ours
    {"noreason", 0, false},
    // 3.1.2 invalid messages
    {"badinv01", 0, false},    // ; as header separators
    {"clerr", 0, false},       // Content-Length beyond the datagram
    {"ncl", 400, false},       // negative Content-Length
    {"scalar02", 400, false},  // CSeq above 2**32
    {"scalarlg", 0, false},    // a response with overlarge values
    {"quotbal", 0, false},     // an unterminated quoted string
    {"ltgtruri", 400, false},  // <> around the Request-URI
    {"lwsruri", 0, false},     // spaces inside the Request-URI
    {"lwsstart", 0, false},    // two spaces in the request line
    {"trws", 0, false},        // a space at the end of the request line
    {"escruri", 400, false},   // headers in the Request-URI
    {"baddate", 100, true},    // a bad Date is ignored
    {"regbadct", 200, false},  // a REGISTER's odd Contact is the registrar's business
    {"badaspec", 0, false},    // spaces inside a SIP address
    {"baddn", 0, false},       // non-token characters in a display name
    {"badvers", 505, false},   // SIP/7.0
    {"mismatch01", 400, false},  // request line OPTIONS, CSeq INVITE
    {"mismatch02", 501, false},  // an unknown method, CSeq INVITE
    {"bigcode", 0, false},       // a response code beyond 699
    // 3.2 transaction layer
    {"badbranch", 200, false},   // a branch without the magic cookie
    // 3.3 application layer
    {"insuf", 0, false},        // no To, From or Call-ID: nothing to answer to
    {"unkscm", 416, false},     // an unknown Request-URI scheme
    {"novelsc", 416, false},    // a known but atypical scheme
    {"unksm2", 200, false},     // unknown schemes in other headers (a REGISTER)
    {"bext01", 420, false},     // Require: an extension we do not have
    {"invut", 415, false},      // an INVITE with an unknown body type
    {"regaut01", 200, false},   // an unknown authorization scheme (a REGISTER)
    {"multi01", 0, false},      // several values in single-value headers
    {"mcl01", 0, false},        // several Content-Length values
    {"bcast", 0, false},        // a 200 with a broadcast Via
    {"zeromf", 200, false},     // Max-Forwards 0 at its destination
    {"cparam01", 200, false},
    {"cparam02", 200, false},
    {"regescrt", 200, false},
    {"sdp01", 406, false},      // Accept without application/sdp
    // 3.4 backward compatibility
    {"inv2543", 100, true},
};
}  // namespace

class Rfc4475 : public CallFixture {
protected:
    // The first answer to a message (0: none). Answers to earlier messages
    // (an error answer resent until its ACK) are passed over.
    int Send(const std::string& text, std::string* answer = nullptr) {
        CSIPPacket sent;
        std::string callId = sent.Parse(text.c_str(), static_cast<int>(text.size())) ? std::string(sent.Msg().callId) : "";
        peer.SendText(text, EnginePort());
        int status = 0;
        CSIPPacket p;
        while (status == 0 && peer.Receive(p, 300)) {
            std::string answered(p.Msg().callId);
            if (callId.empty() ? m_earlier.count(answered) > 0 : answered != callId) continue;
            status = p.Msg().statusCode;
            if (answer) *answer = peer.lastText;
        }
        peer.Drain(60);
        if (!callId.empty()) m_earlier.insert(callId);
        return status;
    }

private:
    std::set<std::string> m_earlier;
};

TEST_F(Rfc4475, EveryTortureMessageIsProcessedRefusedOrDropped) {
    int rings = 0;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KIVSIP_TEST_DATA "/rfc4475")) files += entry.path().extension() == ".dat";
    EXPECT_EQ(files, sizeof kTortures / sizeof *kTortures) << "every message of the archive has its case";
    for (const Torture& t : kTortures) {
        SCOPED_TRACE(t.name);
        std::string text = Load(t.name);
        ASSERT_FALSE(text.empty());
        std::string answer;
        EXPECT_EQ(Send(text, &answer), t.status) << answer;
        if (t.status == 420) {
            EXPECT_NE(answer.find("\r\nUnsupported: nothingSupportsThis, nothingSupportsThisEither\r\n"), std::string::npos)
                << answer;
        }
        if (t.status == 415) {  // what the method takes: a session description, or texts for a MESSAGE
            bool message = text.rfind("MESSAGE", 0) == 0;
            EXPECT_NE(answer.find(message ? "\r\nAccept: text/*, application/im-iscomposing+xml, message/cpim\r\n"
                                          : "\r\nAccept: application/sdp\r\n"),
                      std::string::npos)
                << answer;
        }
        if (t.rings) {
            EXPECT_TRUE(WaitFor(kivevt::kIncomingCallStarted, ++rings));
        }
        Seconds(1);
        EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), rings) << "a call only from a valid INVITE";
    }
    // The valid ones really were processed: every ringing call can be answered.
    for (int line = 0; line < rings; ++line) ASSERT_TRUE(OnCore([&] { return Core().AcceptCall(line, "", -2, -2); }));
}

TEST_F(Rfc4475, Ipv6MessagesOfOurOwn) {
    const std::string sdp = "v=0\r\no=caller 1 1 IN IP6 2001:db8::9\r\ns=-\r\nc=IN IP6 2001:db8::9\r\nt=0 0\r\n"
                            "m=audio 49170 RTP/AVP 0\r\n";
    auto invite = [&](const std::string& requestUri, const std::string& callId, const std::string& contact) {
        return "INVITE " + requestUri + " SIP/2.0\r\nVia: SIP/2.0/UDP [2001:db8::9]:5060;branch=z9hG4bK" + callId +
               "\r\nMax-Forwards: 70\r\nFrom: <sip:caller@[2001:db8::9]>;tag=v6\r\nTo: <sip:100@[2001:db8::1]>\r\n"
               "Call-ID: " + callId + "\r\nCSeq: 1 INVITE\r\nContact: " + contact +
               "\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    };
    struct Case {
        const char* what;
        std::string text;
        int status;
    } cases[] = {
        {"an IPv6 call", invite("sip:100@[2001:db8::1]", "v6-1", "<sip:caller@[2001:db8::9]:5060>"), 100},
        {"an IPv6 reference with a port and parameters",
         invite("sip:100@[2001:db8::1]:5070;transport=udp", "v6-2", "<sip:caller@[2001:db8::9]>"), 100},
        {"an unclosed IPv6 reference", invite("sip:100@[2001:db8::1", "v6-3", "<sip:caller@[2001:db8::9]>"), 400},
        {"an IPv6 address without brackets", invite("sip:100@2001:db8::1", "v6-4", "<sip:caller@[2001:db8::9]>"), 400},
    };
    int rings = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer;
        EXPECT_EQ(Send(c.text, &answer), c.status) << answer;
        if (c.status == 100) ++rings;
        Seconds(1);
        EXPECT_EQ(spy.Count(kivevt::kIncomingCallStarted), rings);
    }
}
