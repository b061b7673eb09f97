/*
 * Judges a parsed message by its header texts before it is processed. CheckRequest runs its tests
 * in a fixed order and returns the first refusal as a status code and reason, or code 0 when none
 * applies. The local helpers test single values such as the CSeq, the scheme and the hostport, and
 * IsMalformedResponse reuses the CSeq test for responses. Nothing is stored between calls.
 */
#include "sip/KivRequestCheck.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>
#include <cstdlib>
#include <cstring>

namespace {
const char* const kKnownMethods[] = {"INVITE", "ACK",    "CANCEL",  "BYE",  "OPTIONS", "REGISTER", "PRACK",
                                     "SUBSCRIBE", "NOTIFY", "PUBLISH", "INFO", "REFER",   "MESSAGE",  "UPDATE"};

bool InList(const char* const* list, size_t n, const char* method) {
    for (size_t i = 0; i < n; ++i)
        if (CKivString(list[i]).IsEqual(method)) return true;
    return false;
}

// A 32-bit unsigned number (RFC 3261 8.1.1.5, RFC 4475 3.1.2.4).
bool ValidCSeqNumber(const char* text, size_t length) {
    // Ten digits are enough for 4294967295, the largest value allowed, and the bound keeps the
    // 64-bit sum below from overflowing. A longer text is refused even when its extra digits are
    // leading zeros.
    if (length == 0 || length > 10) return false;
    unsigned long long value = 0;
    for (size_t i = 0; i < length; ++i) {
        if (!isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    // Ten digits can still be too large: 4294967295 passes, 4294967296 does not.
    return value <= 0xFFFFFFFFULL;
}

// "number method" with both parts valid; the method is returned.
bool SplitCSeq(const CKivString& cseq, CKivString& method) {
    const char* text = cseq.GetBuffer();
    const char* space = strchr(text, ' ');
    // The number is what stands before the first space: "7 BYE" gives a length of 1, while a text
    // that begins with a space gives 0 and is refused.
    if (!space || !ValidCSeqNumber(text, static_cast<size_t>(space - text))) return false;
    method = space + 1;
    method.Trim(" ");
    return !method.IsEmpty();
}

// The scheme of a URI text, empty when it has none.
CKivString Scheme(const CKivString& uri) {
    const char* text = uri.GetBuffer();
    if (!isalpha(static_cast<unsigned char>(text[0]))) return CKivString();
    size_t n = 1;
    while (isalnum(static_cast<unsigned char>(text[n])) || text[n] == '+' || text[n] == '-' || text[n] == '.') ++n;
    // The run of scheme characters counts only when a colon ends it: "sip:bob" gives "sip", while
    // "bob@host" stops at the '@' and gives an empty text.
    return text[n] == ':' ? CKivString(text, static_cast<int>(n)) : CKivString();
}

// The hostport of a SIP URI (RFC 3261 25.1): a host name, an IPv4 address or
// an IPv6 reference in brackets, and an optional numeric port.
bool ValidHostPort(const CKivString& uri) {
    std::string rest(uri.GetBuffer());
    rest = rest.substr(rest.find(':') + 1);
    rest = rest.substr(0, rest.find('?'));
    // The user part goes before the parameters are cut, because it may hold a ';' itself:
    // "bob;x=1@host;lr" becomes "host;lr" and then "host".
    size_t at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    std::string hostport = rest.substr(0, rest.find(';'));
    std::string host, port;
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos) return false;
        // inet_pton takes the address without its brackets. What follows the ']' must be empty or
        // a colon with a port; a colon alone is refused.
        host = hostport.substr(1, close - 1);
        unsigned char address[16];
        if (inet_pton(AF_INET6, host.c_str(), address) != 1) return false;
        std::string after = hostport.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        if (!after.empty()) port = after.substr(1);
        if (!after.empty() && port.empty()) return false;
    } else {
        size_t colon = hostport.find(':');
        host = hostport.substr(0, colon);
        if (colon != std::string::npos) {
            port = hostport.substr(colon + 1);
            if (port.empty()) return false;
        }
        if (host.empty()) return false;
        for (char c : host)
            if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_') return false;
    }
    for (char c : port)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    return port.size() <= 5;
}

kivsip::CRequestVerdict Refuse(int code, const char* reason, const char* name = nullptr, const char* value = nullptr) {
    kivsip::CRequestVerdict v;
    v.code = code;
    v.reason = reason;
    if (name) v.headerName = name;
    if (value) v.headerValue = value;
    return v;
}
}  // namespace

namespace kivsip {
// Method names are compared with their case, option tags without it. "100rel" holds for INVITE but
// not for BYE.
bool HandlesExtension(const char* method, const char* option) {
    CKivString m(method), o(option);
    bool invite = m.IsEqual("INVITE");
    if (o.IsEqualNoCase("100rel") || o.IsEqualNoCase("replaces")) return invite;  // RFC 3262, RFC 3891
    if (o.IsEqualNoCase("timer")) return invite || m.IsEqual("UPDATE");          // RFC 4028
    return false;
}

bool IsKnownMethod(const char* method) {
    return InList(kKnownMethods, sizeof kKnownMethods / sizeof *kKnownMethods, method);
}

bool IsHandledMethod(const char* method) {
    CKivString m(method);
    if (m.IsEmpty()) return false;
    if (m.IsEqual("REGISTER")) return true;
    // Whole names only: "INV" is not INVITE.
    CKivString list(kAllowedMethods);
    // A hit counts only between separators, so the search goes on after a partial one: "SCRIBE" is
    // found inside SUBSCRIBE but follows a 'B'. The test relies on kAllowedMethods separating its
    // names with a comma and a space.
    for (int at = list.Find(m); at >= 0; at = list.Find(m, at + 1)) {
        int end = at + m.GetLength();
        if ((at == 0 || list[at - 1] == ' ') && (list[end] == ',' || list[end] == '\0')) return true;
    }
    return false;
}

// A known method that kAllowedMethods lacks, such as PUBLISH, can still get code 0 here;
// IsHandledMethod is the test for that.
CRequestVerdict CheckRequest(const CSIPPacket& request) {
    const CSIPMessage& m = request.Msg();
    if (!m.version.IsEqualNoCase("SIP/2.0")) return Refuse(505, "Version Not Supported");
    if (m.from.IsEmpty() || m.to.IsEmpty() || m.vias.empty() || m.cseq.IsEmpty())
        return Refuse(400, "Missing Required Header Field");
    if (m.callId.IsEmpty()) return Refuse(400, "Missing Call-ID header field.");
    CKivString cseqMethod;
    if (!SplitCSeq(m.cseq, cseqMethod)) return Refuse(400, "Invalid CSeq");
    if (!IsKnownMethod(m.method)) return Refuse(501, "Not Implemented");
    if (!cseqMethod.IsEqual(m.method)) return Refuse(400, "CSeq Method Does Not Match");
    if (!m.contentLength.IsEmpty()) {
        char* end = nullptr;
        long length = strtol(m.contentLength, &end, 10);
        // strtol must find a number and stop at the end of the text: "12x" and "-1" are refused. A
        // message without Content-Length skips this block.
        if (end == m.contentLength.GetBuffer() || *end || length < 0) return Refuse(400, "Invalid Content-Length");
        if (m.bodyCut) return Refuse(400, "Content-Length Exceeds The Message");
    }
    // The scheme is judged before the host, so a "tel:" URI gets 416 rather than 400.
    CKivString scheme = Scheme(m.requestUri);
    if (scheme.IsEmpty()) return Refuse(400, "Malformed Request-URI");
    if (!scheme.IsEqualNoCase("sip") && !scheme.IsEqualNoCase("sips")) return Refuse(416, "Unsupported URI Scheme");
    // A SIP URI libosip2 could not read, or one carrying headers, cannot be a target (RFC 3261 19.1.5).
    if (m.requestUriUnread || m.requestUri.Find('?') >= 0 || !ValidHostPort(m.requestUri))
        return Refuse(400, "Malformed Request-URI");
    if (!m.method.IsEqual("ACK") && !m.method.IsEqual("CANCEL") && !m.requireOptions.empty()) {
        // The extensions we honour as a server, for the requests they apply to; a call
        // refuses "timer" itself while session timers are off.
        CKivString unsupported;
        // All refused tags are gathered for one answer: an INVITE that requires "100rel" and "foo"
        // reports "foo", a BYE with the same tags reports "100rel, foo".
        for (const CKivString& option : m.requireOptions) {
            if (HandlesExtension(m.method, option)) continue;
            if (!unsupported.IsEmpty()) unsupported += ", ";
            unsupported += option;
        }
        if (!unsupported.IsEmpty()) return Refuse(420, "Bad Extension", "Unsupported", unsupported);
    }
    return CRequestVerdict();
}

bool IsMalformedResponse(const CSIPPacket& response) {
    const CSIPMessage& m = response.Msg();
    CKivString method;
    return m.statusCode < 100 || m.statusCode > 699 || !SplitCSeq(m.cseq, method) || m.callId.IsEmpty();
}
}  // namespace kivsip
