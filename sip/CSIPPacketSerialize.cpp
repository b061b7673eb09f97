// Printing a message record: its texts go out as they stand, in the order
// libosip2 prints a message (start line, Via, routes, From, To, Call-ID,
// CSeq, Contact, credentials, Content-Type, Accept, the other headers in a
// fixed order, Content-Length, body). The texts were read by libosip2 or
// built by us; only the request URI is checked with libosip2 here, and a
// text holding CR, LF or NUL fails the print (it would forge headers).

#include <cctype>
#include <cstring>
#include <string>
#include <osipparser2/osip_parser.h>

#include "sip/CSIPPacket.h"
#include "sip/KivOsipArena.h"
#include "sip/KivProcessSettings.h"
#include "sip/KivRequestCheck.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// Gathers the message in one string. Header() appends even a value it finds unfit and just sets
// m_bad, so Bad() has to be asked after the last header and before the text is used.
class Printer {
public:
    explicit Printer(size_t bodyLength) { m_text.reserve(640 + bodyLength); }

    // "Name: value\r\n"; an empty value prints nothing.
    void Header(const char* name, const CKivString& value) { Header(name, value.GetBuffer(), value.GetLength()); }
    void Header(const char* name, const char* value, int length) {
        if (length <= 0) return;
        // strlen() finds an embedded NUL: a six-byte value with a NUL after its second byte gives
        // 2, not 6. The value must therefore end in a NUL of its own.
        if (std::memchr(value, '\r', static_cast<size_t>(length)) || std::memchr(value, '\n', static_cast<size_t>(length)) ||
            std::strlen(value) != static_cast<size_t>(length))
            m_bad = true;
        m_text.append(name).append(": ").append(value, static_cast<size_t>(length)).append("\r\n");
    }
    // The value with its tag parameter unless it carries one.
    void Tagged(const char* name, const CKivString& value, const CKivString& tag) {
        if (tag.IsEmpty()) Header(name, value);
        else Header(name, kivsip::AddTag(value, tag));
    }
    // Serialize() appends the start line, Content-Length and body through this reference, between
    // its Header() calls, so the order of its statements is the order on the wire.
    std::string& Text() { return m_text; }
    bool Bad() const { return m_bad; }

private:
    std::string m_text;
    bool m_bad = false;
};

// RFC 3261 25.1: a method or header name.
bool IsToken(const CKivString& text) {
    if (text.IsEmpty()) return false;
    for (const char* c = text.GetBuffer(); *c; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)) && !std::strchr("-.!%*_+`'~", *c)) return false;
    return true;
}

// Lets libosip2 parse the text and keeps just the verdict. The parsed URI is freed while the arena
// scope is still open, and a failed init counts as invalid.
bool ValidRequestUri(const CKivString& text) {
    kivsip::InitParser();
    kivsip::COsipArenaScope arena;
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) != 0) return false;
    bool ok = osip_uri_parse(uri, text) == 0;
    osip_uri_free(uri);
    return ok;
}
}  // namespace

bool CSIPPacket::Serialize(CKivString& out) const {
    // Emptied first and filled in the last step, so a false return leaves it empty.
    out = "";
    const CSIPMessage& r = *m_message;
    if (r.from.IsEmpty() || r.to.IsEmpty()) return false;
    Printer p(static_cast<size_t>(r.body.GetLength()));
    std::string& text = p.Text();
    // A non-zero statusCode makes a response even when a method is set. With neither set, the
    // record also lands here and fails the range check, 0 being below 100.
    if (r.statusCode != 0 || r.method.IsEmpty()) {
        if (r.statusCode < 100 || r.statusCode > 699) return false;
        // Without a phrase for the code, the line still ends in the space after the number, which
        // the SIP grammar wants even before an empty phrase.
        const char* reason = r.reasonPhrase.IsEmpty() ? osip_message_get_reason(r.statusCode) : r.reasonPhrase.GetBuffer();
        text.append("SIP/2.0 ").append(std::to_string(r.statusCode)).append(" ").append(reason ? reason : "");
        if (std::strpbrk(reason ? reason : "", "\r\n")) return false;
    } else {
        if (r.requestUri.IsEmpty() || !ValidRequestUri(r.requestUri) || !IsToken(r.method)) return false;
        text.append(r.method.GetBuffer()).append(" ").append(r.requestUri.GetBuffer()).append(" SIP/2.0");
    }
    text.append("\r\n");
    p.Header("Via", r.ownVia);
    for (const CKivString& via : r.vias) p.Header("Via", via);
    for (const CKivString& rr : r.recordRoutes) p.Header("Record-Route", rr);
    for (const CKivString& route : r.routes) p.Header("Route", route);
    p.Tagged("From", r.from, r.fromTag);
    p.Tagged("To", r.to, r.toTag);
    p.Header("Call-ID", r.callId);
    p.Header("CSeq", r.cseq);
    p.Header("Contact", r.contact);
    for (const CKivString& stale : r.staleContacts) p.Header("Contact", stale + ";expires=0");
    if (r.proxyAuthorization.IsEmpty()) p.Header("Authorization", r.authorization);
    else p.Header("Proxy-Authorization", r.proxyAuthorization);
    p.Header("WWW-Authenticate", r.wwwAuthenticate);
    p.Header("Content-Type", r.contentType);
    p.Header("Accept", r.accept);
    for (const CKivString& e : r.acceptEncodings) p.Header("Accept-Encoding", e);
    p.Header("User-Agent", kivsettings::GetUserAgent());
    p.Header("Allow", kivsip::kAllowedMethods, static_cast<int>(std::strlen(kivsip::kAllowedMethods)));
    p.Header("Expires", r.expires);
    p.Header("Refer-To", r.referTo);
    p.Header("Referred-By", r.referredBy);
    p.Header("Max-Forwards", r.maxForwards);
    p.Header("RACK", r.rack);
    p.Header("RSeq", r.rseq);
    p.Header("Subscription-state", r.subscriptionState);
    p.Header("Event", r.event);
    // The lists pair by index, and what the longer one has beyond the other is left out. An empty
    // name skips its pair; one that is no token fails the whole print.
    for (size_t i = 0; i < r.customNames.size() && i < r.customValues.size(); ++i) {
        if (r.customNames[i].IsEmpty()) continue;
        if (!IsToken(r.customNames[i])) return false;
        p.Header(r.customNames[i], r.customValues[i]);
    }
    p.Header("Require", r.require);
    p.Header("Content-Disposition", r.contentDisposition);
    // A supported text replaces the 100rel flag rather than joining it, so a caller that wants
    // both has to name 100rel in the text.
    if (!r.supported.IsEmpty()) p.Header("Supported", r.supported);
    else if (r.supported100rel) p.Header("Supported", "100rel", 6);
    p.Header("Session-Expires", r.sessionExpires);
    p.Header("Min-SE", r.minSE);
    p.Header("Replaces", r.replaces);
    if (p.Bad()) return false;
    // The body is not scanned for CR and LF, since they are its content. Its length is printed
    // even when it is 0, because on a stream nothing else ends the message.
    text.append("Content-Length: ").append(std::to_string(r.body.GetLength())).append("\r\n\r\n");
    text.append(r.body.GetBuffer(), static_cast<size_t>(r.body.GetLength()));
    out.Assign(text.data(), static_cast<int>(text.size()));
    return true;
}
