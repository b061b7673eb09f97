// Reading a received message into a fresh record with libosip2.

#include <cstring>
#include <strings.h>
#include <memory>
#include <string>
#include <osipparser2/osip_parser.h>

#include "sip/CSIPPacket.h"
#include "sip/KivOsipArena.h"
#include "sip/KivMessageSummary.h"
#include "sip/KivSipUri.h"

namespace {
// Deleter for unique_ptr, so that every early return in Parse releases the libosip2 message.
struct MessageFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};

// Turns a libosip2 element back into text through its own to_str function. That function allocates
// the text, which is copied and then released with osip_free. A null element or a failed print
// gives an empty text, which the record reads as "not present".
template <typename T>
CKivString Print(int (*toStr)(const T*, char**), const T* value) {
    if (!value) return CKivString();
    char* text = nullptr;
    if (toStr(value, &text) != 0 || !text) return CKivString();
    CKivString out(text);
    osip_free(text);
    return out;
}

// libosip2 hands out digest parameters with their quotes still on; the record holds the bare
// value, so "\"example\"" becomes example.
CKivString Unquote(const char* text) {
    CKivString out(text);
    out.Trim("\"");
    return out;
}

// The generic headers the engine reads, collected in one pass.
struct GenericHeaders {
    // Single texts keep the first non-empty value seen, the lists gather values from every header
    // of that name, and the counts reveal repeats that the single texts hide.
    CKivString userAgent, referTo, referredBy, expires, minExpires, sipETag, subscriptionState, event, require, rseq, rack;
    CKivString replaces, sessionExpires, minSE;
    int referToCount = 0, replacesCount = 0;
    std::vector<CKivString> allow, accept, acceptEncoding, requireOptions, supportedOptions;
};

// An empty first header does not claim the field: a later one with a value still fills it.
void First(CKivString& field, const char* value) {
    if (field.IsEmpty()) field = value;
}

// A comma-separated header value, each item trimmed.
void SplitList(const char* value, std::vector<CKivString>& out) {
    std::string text(value);
    size_t start = 0;
    // The bound includes size() so that the last item, which no comma follows, and an empty tail
    // take the same path; substr accepts a start equal to the size. Setting start to comma + 1
    // after the last item passes the bound and ends the loop.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        std::string item = text.substr(start, comma - start);
        size_t first = item.find_first_not_of(" \t"), last = item.find_last_not_of(" \t");
        // Blank items are dropped: "100rel, ,timer" gives "100rel" and "timer".
        if (first != std::string::npos) out.emplace_back(item.substr(first, last - first + 1).c_str());
        start = comma + 1;
    }
}

// The start line's three parts when it has exactly that shape.
bool SplitRequestLine(const std::string& text, std::string& method, std::string& uri, std::string& version) {
    // Strict on purpose of the retry in Parse, which replaces the URI by its position: exactly two
    // single spaces, no empty method or URI, and a line ended by CRLF.
    size_t end = text.find("\r\n");
    if (end == std::string::npos) return false;
    std::string line = text.substr(0, end);
    size_t first = line.find(' ');
    if (first == std::string::npos || first == 0) return false;
    size_t second = line.find(' ', first + 1);
    // A third space would leave it unclear where the URI ends, so such a line is refused rather
    // than guessed at.
    if (second == std::string::npos || second == first + 1 || line.find(' ', second + 1) != std::string::npos) return false;
    method = line.substr(0, first);
    uri = line.substr(first + 1, second - first - 1);
    version = line.substr(second + 1);
    // This also turns status lines away: "SIP/2.0 200 OK" splits into three parts, but its last
    // one, "OK", does not start with "SIP/".
    return version.rfind("SIP/", 0) == 0;
}

// Walks the headers libosip2 left in its generic list, those it has no structure of its own for.
// One pass with a chain of name tests avoids searching the list again for each header. Names match
// in any letter case.
GenericHeaders ReadGeneric(osip_message_t* m) {
    GenericHeaders g;
    osip_list_iterator_t it;
    for (auto* h = static_cast<osip_header_t*>(osip_list_get_first(&m->headers, &it)); h;
         h = static_cast<osip_header_t*>(osip_list_get_next(&it))) {
        const char* name = h->hname;
        const char* value = h->hvalue;
        // A header without a value is skipped, since SplitList builds a std::string from the
        // pointer and must not get null.
        if (!name || !value) continue;
        // Compact forms (RFC 3261 7.3.3, 20; RFC 3515, 3892, 4028): r, b, x, k, o.
        if (!strcasecmp(name, "user-agent")) First(g.userAgent, value);
        else if (!strcasecmp(name, "refer-to") || !strcasecmp(name, "r")) {
            // The first value is kept and each one is counted: two Refer-To headers leave the
            // first text and a count of 2, which lets a handler notice the repeat.
            First(g.referTo, value);
            ++g.referToCount;
        }
        else if (!strcasecmp(name, "referred-by") || !strcasecmp(name, "b")) First(g.referredBy, value);
        else if (!strcasecmp(name, "replaces")) {
            First(g.replaces, value);
            ++g.replacesCount;
        }
        else if (!strcasecmp(name, "session-expires") || !strcasecmp(name, "x")) First(g.sessionExpires, value);
        else if (!strcasecmp(name, "min-se")) First(g.minSE, value);
        else if (!strcasecmp(name, "expires")) First(g.expires, value);
        else if (!strcasecmp(name, "min-expires")) First(g.minExpires, value);
        else if (!strcasecmp(name, "sip-etag")) First(g.sipETag, value);
        else if (!strcasecmp(name, "subscription-state")) First(g.subscriptionState, value);
        else if (!strcasecmp(name, "event") || !strcasecmp(name, "o")) First(g.event, value);
        else if (!strcasecmp(name, "require")) {
            // The text is that of the first Require header with a value, while the option list
            // covers all of them; Requires() looks at the list.
            First(g.require, value);
            SplitList(value, g.requireOptions);
        }
        else if (!strcasecmp(name, "rseq")) First(g.rseq, value);
        else if (!strcasecmp(name, "rack")) First(g.rack, value);
        else if (!strcasecmp(name, "allow")) g.allow.emplace_back(value);
        else if (!strcasecmp(name, "accept")) g.accept.emplace_back(value);
        else if (!strcasecmp(name, "accept-encoding")) g.acceptEncoding.emplace_back(value);
        else if (!strcasecmp(name, "supported") || !strcasecmp(name, "k")) SplitList(value, g.supportedOptions);
    }
    return g;
}

// The request URI as it stands in an accepted start line ("METHOD URI SIP/2.0"):
// the same text libosip2 would print back, without printing it.
CKivString RequestUriText(const char* text, size_t size) {
    // The search stops at the first line end, so a space in a later header cannot be taken for the
    // one after the URI. All searches are bounded by size, as the text need not end in NUL.
    const char* end = static_cast<const char*>(memchr(text, '\n', size));
    if (!end) end = text + size;
    const char* first = static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(end - text)));
    if (!first) return CKivString();
    const char* uri = first + 1;
    const char* second = static_cast<const char*>(memchr(uri, ' ', static_cast<size_t>(end - uri)));
    // Empty tells Parse to fall back on printing the parsed URI. In "OPTIONS sip:a@b SIP/2.0" the
    // spaces are at 7 and 15, giving the 8 - 1 = 7 characters of "sip:a@b".
    if (!second || second == uri) return CKivString();
    return CKivString(uri, static_cast<int>(second - uri));
}

// Visits a libosip2 list in order. The list stores untyped pointers, so T must name the element
// type the list really holds; the compiler cannot check it. The callback must not remove elements,
// because the iterator still stands on the current one.
template <typename T, typename F>
void ForEach(osip_list_t* list, F&& f) {
    osip_list_iterator_t it;
    for (auto* p = static_cast<T*>(osip_list_get_first(list, &it)); p; p = static_cast<T*>(osip_list_get_next(&it)))
        f(p);
}

// Finds a header parameter by name in any letter case; the first non-empty value wins. A missing
// parameter and one without a value both give an empty text.
CKivString ParamOf(osip_list_t* params, const char* name) {
    CKivString value;
    ForEach<osip_generic_param_t>(params, [&](osip_generic_param_t* p) {
        if (value.IsEmpty() && p->gname && CKivString(p->gname).IsEqualNoCase(name)) value = p->gvalue;
    });
    return value;
}

// Serves both 401 and 407: libosip2 uses the same structure for WWW-Authenticate and
// Proxy-Authenticate. Schemes other than Digest are passed over, so they never appear in the
// challenge list.
void ReadChallenges(osip_list_t* list, CSIPMessage& r) {
    ForEach<osip_www_authenticate_t>(list, [&](osip_www_authenticate_t* w) {
        const char* scheme = osip_www_authenticate_get_auth_type(w);
        if (!scheme || !CKivString(scheme).IsEqualNoCase("Digest")) return;
        CSIPChallenge c;
        c.realm = Unquote(osip_www_authenticate_get_realm(w));
        c.nonce = Unquote(osip_www_authenticate_get_nonce(w));
        c.opaque = Unquote(osip_www_authenticate_get_opaque(w));
        c.algorithm = Unquote(osip_www_authenticate_get_algorithm(w));
        c.qop = Unquote(osip_www_authenticate_get_qop_options(w));
        c.stale = Unquote(osip_www_authenticate_get_stale(w)).IsEqualNoCase("true");
        r.challenges.push_back(c);
    });
    // With no Digest challenge the single fields stay empty as well, and front() below would have
    // nothing to refer to.
    if (r.challenges.empty()) return;
    const CSIPChallenge& first = r.challenges.front();
    // The single fields repeat the first challenge in the server's order; the full list stays in
    // challenges for a caller that wants to choose.
    r.challengeRealm = first.realm;
    r.challengeNonce = first.nonce;
    r.challengeOpaque = first.opaque;
    // Whatever options a qop lists, this field says "auth".
    if (!first.qop.IsEmpty()) r.challengeQop = "auth";
    r.challengeStale = first.stale;
}
}  // namespace

// Reads the text into a new record and installs it only at the end, so a false result leaves the
// handle's current message untouched. A negative length means the text ends in NUL; otherwise
// exactly length bytes are read, and the body may hold NUL octets.
bool CSIPPacket::Parse(const char* text, int length) {
    kivsip::InitParser();
    kivsip::COsipArenaScope arena;  // before any libosip2 object: it must outlive them
    if (!text) return false;
    size_t size = length < 0 ? strlen(text) : static_cast<size_t>(length);
    // libosip2 reads headers as C strings: a NUL octet, which a quoted-pair
    // may carry (RFC 3261 25.1), would cut the header section short.
    std::string copy;
    const char* headerEnd = static_cast<const char*>(memmem(text, size, "\r\n\r\n", 4));
    // Without a blank line the whole text counts as headers, so NUL octets are then replaced
    // throughout.
    size_t headerSize = headerEnd ? static_cast<size_t>(headerEnd - text) : size;
    if (memchr(text, '\0', headerSize)) {
        // The caller's text is const, so the change goes into a copy, made only when a NUL is
        // present. Each NUL becomes one space, which keeps size and headerSize valid. headerEnd
        // still points into the original text, so from here on it serves only to tell whether a
        // blank line was found.
        copy.assign(text, size);
        for (size_t i = 0; i < headerSize; ++i)
            if (copy[i] == '\0') copy[i] = ' ';
        text = copy.c_str();
    }
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0) return false;
    std::unique_ptr<osip_message_t, MessageFree> m(raw);
    CKivString unreadUri;
    if (osip_message_parse(m.get(), text, size) != 0) {
        // A request whose URI libosip2 cannot read is still answerable (416 or
        // 400): read it again with a stand-in URI and keep the original text.
        std::string method, uri, version, retry(text, size);
        // Only a request gets a second try; a response or a malformed start line fails here.
        if (!SplitRequestLine(retry, method, uri, version)) return false;
        // The URI starts one past the method: in "INVITE foo SIP/2.0" three characters at offset 7
        // are replaced. The headers and body are left as sent, so the answer can be built from
        // them.
        retry.replace(method.size() + 1, uri.size(), "sip:invalid.invalid");
        // The first attempt may have left a half-filled message. It is freed before raw is
        // overwritten, and the retry starts from an empty one.
        m.reset();
        if (osip_message_init(&raw) != 0) return false;
        m.reset(raw);
        if (osip_message_parse(m.get(), retry.data(), retry.size()) != 0) return false;
        unreadUri.Assign(uri.data(), static_cast<int>(uri.size()));
    }

    auto fresh = std::make_shared<CSIPMessage>();
    CSIPMessage& r = *fresh;
    r.statusCode = m->status_code;
    r.reasonPhrase = m->reason_phrase;
    // A response has no req_uri, and the test matters: on "SIP/2.0 200 OK" the text between the
    // spaces would be "200".
    r.requestUri = m->req_uri ? RequestUriText(text, size) : CKivString();
    if (r.requestUri.IsEmpty()) r.requestUri = Print(&osip_uri_to_str, m->req_uri);
    r.requestUriUnread = !unreadUri.IsEmpty();
    if (r.requestUriUnread) r.requestUri = unreadUri;
    r.version = m->sip_version;
    if (m->content_length) {
        r.contentLength = m->content_length->value;
        // The 4 is the blank line's CRLFCRLF. With 500 bytes received and 380 of headers, 116
        // remain, so a Content-Length of 120 sets bodyCut. Without a blank line nothing is
        // available, and any length above 0 counts as cut.
        size_t available = headerEnd ? size - (headerSize + 4) : 0;
        unsigned long long declared = r.contentLength.IsEmpty() ? 0 : strtoull(r.contentLength, nullptr, 10);
        r.bodyCut = declared > available;  // RFC 3261 18.3: the datagram ended before the body did
    }
    r.method = m->sip_method;
    r.callId = Print(&osip_call_id_to_str, m->call_id);
    r.to = Print(&osip_to_to_str, m->to);
    if (m->to) r.toTag = ParamOf(&m->to->gen_params, "tag");
    r.from = Print(&osip_from_to_str, m->from);
    if (m->from) r.fromTag = ParamOf(&m->from->gen_params, "tag");
    GenericHeaders generic = ReadGeneric(m.get());
    r.userAgent = std::move(generic.userAgent);
    // Order is kept, so vias.front() is the top Via that TopViaBranch and AddReceivedToTopVia work
    // on.
    ForEach<osip_via_t>(&m->vias, [&](osip_via_t* v) { r.vias.push_back(Print(&osip_via_to_str, v)); });
    // Only the first body is kept. Its length is passed along because a body may contain NUL
    // octets.
    if (auto* body = static_cast<osip_body_t*>(osip_list_get(&m->bodies, 0)); body && body->body)
        r.body.Assign(body->body, static_cast<int>(body->length));
    if (m->cseq) {
        // Written again with a single space between number and method, the form CSeqNumber splits
        // at.
        r.cseq.Format("%s %s", m->cseq->number ? m->cseq->number : "", m->cseq->method ? m->cseq->method : "");
        r.cseqMethod = m->cseq->method;
    }
    r.contentType = Print(&osip_content_type_to_str, m->content_type);
    r.referTo = std::move(generic.referTo);
    r.referToCount = generic.referToCount;
    r.referredBy = std::move(generic.referredBy);
    r.replaces = std::move(generic.replaces);
    r.replacesCount = generic.replacesCount;
    r.sessionExpires = std::move(generic.sessionExpires);
    r.minSE = std::move(generic.minSE);
    std::string allow;
    // Allow values may sit in libosip2's own list or among the generic headers. Both are joined
    // into one text that includes the header name, such as "Allow: INVITE, ACK, BYE"; the name
    // goes in front of whichever value comes first.
    ForEach<osip_allow_t>(&m->allows, [&](osip_allow_t* a) {
        if (!a->value) return;
        allow += allow.empty() ? "Allow: " : ", ";
        allow += a->value;
    });
    for (const CKivString& value : generic.allow) {
        allow += allow.empty() ? "Allow: " : ", ";
        allow += value.GetBuffer();
    }
    r.allow.Assign(allow.data(), static_cast<int>(allow.size()));
    r.expires = std::move(generic.expires);
    r.minExpires = std::move(generic.minExpires);
    r.sipETag = std::move(generic.sipETag);
    // The single fields describe the first Contact alone, with the expires parameter of that
    // Contact and not the Expires header.
    if (auto* contact = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, 0))) {
        r.contact = Print(&osip_contact_to_str, contact);
        r.contactExpires = ParamOf(&contact->gen_params, "expires");
    }
    if (r.statusCode / 100 == 2) {  // the bindings a registrar lists
        ForEach<osip_contact_t>(&m->contacts, [&](osip_contact_t* c) {
            // Both lists get one entry per Contact, an empty one when there is no expires
            // parameter, so the same index names the same binding.
            r.contacts.push_back(Print(&osip_contact_to_str, c));
            r.contactExpiresList.push_back(ParamOf(&c->gen_params, "expires"));
        });
    }
    ForEach<osip_accept_t>(&m->accepts, [&](osip_accept_t* a) {
        r.accepts.push_back(Print(&osip_content_type_to_str, a));
    });
    // Accept values from both places end up in one list, so CheckAccept sees them all; the
    // encodings below are merged the same way.
    for (const CKivString& value : generic.accept) r.accepts.push_back(value);
    ForEach<osip_accept_encoding_t>(&m->accept_encodings, [&](osip_accept_encoding_t* e) {
        r.acceptEncodings.emplace_back(e->element);
    });
    for (const CKivString& value : generic.acceptEncoding) r.acceptEncodings.push_back(value);
    ForEach<osip_record_route_t>(&m->record_routes, [&](osip_record_route_t* rr) {
        r.recordRoutes.push_back(Print(&osip_record_route_to_str, rr));
    });
    ForEach<osip_route_t>(&m->routes, [&](osip_route_t* route) { r.routes.push_back(Print(&osip_route_to_str, route)); });
    r.subscriptionState = std::move(generic.subscriptionState);
    r.event = std::move(generic.event);
    r.require = std::move(generic.require);
    r.requireOptions = std::move(generic.requireOptions);
    r.rseq = std::move(generic.rseq);
    r.rack = std::move(generic.rack);
    // Has to run before the list is moved into the record on the next statement, which empties it.
    for (const CKivString& option : generic.supportedOptions)
        if (option.IsEqualNoCase("100rel")) r.supported100rel = true;
    r.supportedOptions = std::move(generic.supportedOptions);
    // Needs r.event and r.body, both filled above; the counts are written straight into the same
    // record.
    if (r.event.IsEqualNoCase("message-summary")) kivsip::ParseMessageSummary(r.body, r);
    // Credentials are read for requests and challenges for responses. Only the first Authorization
    // header is taken, and without one the credential fields stay empty.
    if (r.statusCode == 0) {
        if (auto* a = static_cast<osip_authorization_t*>(osip_list_get(&m->authorizations, 0))) {
            r.credentialUser = Unquote(osip_authorization_get_username(a));
            r.credentialRealm = Unquote(osip_authorization_get_realm(a));
            r.credentialNonce = Unquote(osip_authorization_get_nonce(a));
            r.credentialUri = Unquote(osip_authorization_get_uri(a));
            r.credentialResponse = Unquote(osip_authorization_get_response(a));
        }
    } else if (r.statusCode == 401) {
        // Each status reads its own header: WWW-Authenticate for 401, Proxy-Authenticate for 407.
        // A challenge in the other header is ignored.
        ReadChallenges(&m->www_authenticates, r);
    } else if (r.statusCode == 407) {
        ReadChallenges(&m->proxy_authenticates, r);
    }
    // This replaces the pointer, not the record's contents: copies of the handle made earlier go
    // on seeing the previous message. Route and local address are left as they were.
    m_message = std::move(fresh);
    return true;
}
