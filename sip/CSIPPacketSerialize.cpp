// Printing a message record with libosip2, in a fixed order of steps.

#include <memory>
#include <string>
#include <osipparser2/osip_parser.h>

#include "sip/CSIPPacket.h"
#include "sip/KivOsipArena.h"
#include "sip/KivProcessSettings.h"
#include "sip/KivRequestCheck.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
struct MessageFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};

// Adds a header through one of libosip2's setters when the text is set.
bool Put(int (*setter)(osip_message_t*, const char*), osip_message_t* m, const CKivString& value) {
    return value.IsEmpty() || setter(m, value) == 0;
}

bool PutHeader(osip_message_t* m, const char* name, const CKivString& value) {
    return value.IsEmpty() || osip_message_set_header(m, name, value) == 0;
}

int PutAcceptEncoding(osip_message_t* m, const char* v) { return osip_message_set_accept_encoding(m, v); }
int PutAccept(osip_message_t* m, const char* v) { return osip_message_set_accept(m, v); }

// The header value with its tag, unless the value already carries one.
CKivString WithTag(const CKivString& value, const CKivString& tag) {
    if (tag.IsEmpty()) return value;
    return kivsip::AddTag(value, tag);
}
}  // namespace

bool CSIPPacket::Serialize(CKivString& out) const {
    kivsip::InitParser();
    kivsip::COsipArenaScope arena;  // before any libosip2 object: it must outlive them
    out = "";
    const CSIPMessage& r = *m_message;
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0) return false;
    std::unique_ptr<osip_message_t, MessageFree> m(raw);
    osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));

    if (!r.requestUri.IsEmpty()) {
        osip_uri_t* uri = nullptr;
        if (osip_uri_init(&uri) != 0) return false;
        if (osip_uri_parse(uri, r.requestUri) != 0) {
            osip_uri_free(uri);
            return false;
        }
        osip_message_set_uri(m.get(), uri);
    }
    if (!Put(&osip_message_set_call_id, m.get(), r.callId)) return false;
    if (!r.method.IsEmpty()) osip_message_set_method(m.get(), osip_strdup(r.method));
    if (!Put(&osip_message_set_contact, m.get(), r.contact)) return false;
    for (const CKivString& stale : r.staleContacts)
        if (!Put(&osip_message_set_contact, m.get(), stale + ";expires=0")) return false;
    if (r.to.IsEmpty() || osip_message_set_to(m.get(), WithTag(r.to, r.toTag)) != 0) return false;
    if (r.from.IsEmpty() || osip_message_set_from(m.get(), WithTag(r.from, r.fromTag)) != 0) return false;
    for (const CKivString& e : r.acceptEncodings)
        if (!Put(&PutAcceptEncoding, m.get(), e)) return false;
    if (!Put(&osip_message_set_via, m.get(), r.ownVia)) return false;
    for (const CKivString& via : r.vias)
        if (!Put(&osip_message_set_via, m.get(), via)) return false;
    if (!Put(&PutAccept, m.get(), r.accept)) return false;
    for (const CKivString& rr : r.recordRoutes)
        if (!Put(&osip_message_set_record_route, m.get(), rr)) return false;
    for (const CKivString& route : r.routes)
        if (!Put(&osip_message_set_route, m.get(), route)) return false;
    // libosip2 would wrap a multipart body in boundaries of its own: ours goes out as built.
    bool rawBody = !r.body.IsEmpty() && r.contentType.FindNoCase("multipart/") == 0;
    if (!r.body.IsEmpty() && !rawBody &&
        osip_message_set_body(m.get(), r.body, static_cast<size_t>(r.body.GetLength())) != 0)
        return false;
    if (!Put(&osip_message_set_cseq, m.get(), r.cseq)) return false;
    if (!PutHeader(m.get(), "User-Agent", kivsettings::GetUserAgent())) return false;
    if (!Put(&osip_message_set_content_type, m.get(), r.contentType)) return false;
    if (r.statusCode >= 100 && r.statusCode <= 699) osip_message_set_status_code(m.get(), r.statusCode);
    if (!r.reasonPhrase.IsEmpty()) osip_message_set_reason_phrase(m.get(), osip_strdup(r.reasonPhrase));
    if (osip_message_set_header(m.get(), "Allow", kivsip::kAllowedMethods) != 0) return false;
    if (!PutHeader(m.get(), "Expires", r.expires) || !PutHeader(m.get(), "Refer-To", r.referTo) ||
        !PutHeader(m.get(), "Referred-By", r.referredBy))
        return false;
    if (!Put(&osip_message_set_www_authenticate, m.get(), r.wwwAuthenticate)) return false;
    if (r.proxyAuthorization.IsEmpty()) {
        if (!Put(&osip_message_set_authorization, m.get(), r.authorization)) return false;
    } else if (osip_message_set_proxy_authorization(m.get(), r.proxyAuthorization) != 0) {
        return false;
    }
    if (!PutHeader(m.get(), "Max-Forwards", r.maxForwards) || !PutHeader(m.get(), "RACK", r.rack) ||
        !PutHeader(m.get(), "RSeq", r.rseq) ||
        !PutHeader(m.get(), "Subscription-state", r.subscriptionState) || !PutHeader(m.get(), "Event", r.event))
        return false;
    for (size_t i = 0; i < r.customNames.size() && i < r.customValues.size(); ++i)
        if (!r.customNames[i].IsEmpty() && !PutHeader(m.get(), r.customNames[i], r.customValues[i])) return false;
    if (!PutHeader(m.get(), "Require", r.require) ||
        !PutHeader(m.get(), "Content-Disposition", r.contentDisposition))
        return false;
    if (!r.supported.IsEmpty()) {
        if (osip_message_set_header(m.get(), "Supported", r.supported) != 0) return false;
    } else if (r.supported100rel && osip_message_set_header(m.get(), "Supported", "100rel") != 0) {
        return false;
    }
    if (!PutHeader(m.get(), "Session-Expires", r.sessionExpires) || !PutHeader(m.get(), "Min-SE", r.minSE) ||
        !PutHeader(m.get(), "Replaces", r.replaces))
        return false;

    char* printed = nullptr;
    size_t length = 0;
    if (osip_message_to_str(m.get(), &printed, &length) != 0 || !printed) return false;
    std::string text(printed, length);
    osip_free(printed);
    // libosip2 pads the length to a fixed width; peers expect "Content-Length: N".
    size_t at = text.find("\r\nContent-Length: ");
    if (at != std::string::npos) {
        size_t value = at + 18;
        size_t digits = text.find_first_not_of(' ', value);
        if (digits != std::string::npos && digits > value) text.erase(value, digits - value);
    }
    if (rawBody) {
        if (at == std::string::npos || text.compare(at + 18, 5, "0\r\n\r\n") != 0) return false;
        text.replace(at + 18, 1, std::to_string(r.body.GetLength()));
        text.append(r.body.GetBuffer(), static_cast<size_t>(r.body.GetLength()));
    }
    out.Assign(text.data(), static_cast<int>(text.size()));
    return true;
}
