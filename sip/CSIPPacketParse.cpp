// Reading a received message into a fresh record with libosip2.

#include <cstring>
#include <memory>
#include <osipparser2/osip_parser.h>

#include "sip/CSIPPacket.h"
#include "sip/KivMessageSummary.h"
#include "sip/KivSipUri.h"

namespace {
struct MessageFree {
    void operator()(osip_message_t* m) const { osip_message_free(m); }
};

template <typename T>
CKivString Print(int (*toStr)(const T*, char**), const T* value) {
    if (!value) return CKivString();
    char* text = nullptr;
    if (toStr(value, &text) != 0 || !text) return CKivString();
    CKivString out(text);
    osip_free(text);
    return out;
}

CKivString Unquote(const char* text) {
    CKivString out(text);
    out.Trim("\"");
    return out;
}

// Values of the generic headers with this name (no case), in order.
std::vector<CKivString> Generic(osip_message_t* m, const char* name) {
    std::vector<CKivString> values;
    osip_list_iterator_t it;
    for (auto* h = static_cast<osip_header_t*>(osip_list_get_first(&m->headers, &it)); h;
         h = static_cast<osip_header_t*>(osip_list_get_next(&it)))
        if (h->hname && CKivString(h->hname).IsEqualNoCase(name)) values.emplace_back(h->hvalue);
    return values;
}

CKivString FirstGeneric(osip_message_t* m, const char* name) {
    std::vector<CKivString> values = Generic(m, name);
    return values.empty() ? CKivString() : values.front();
}

template <typename T, typename F>
void ForEach(osip_list_t* list, F&& f) {
    osip_list_iterator_t it;
    for (auto* p = static_cast<T*>(osip_list_get_first(list, &it)); p; p = static_cast<T*>(osip_list_get_next(&it)))
        f(p);
}

CKivString ParamOf(osip_list_t* params, const char* name) {
    CKivString value;
    ForEach<osip_generic_param_t>(params, [&](osip_generic_param_t* p) {
        if (value.IsEmpty() && p->gname && CKivString(p->gname).IsEqualNoCase(name)) value = p->gvalue;
    });
    return value;
}

void ReadChallenge(osip_www_authenticate_t* challenge, CSIPMessage& r) {
    if (!challenge) return;
    r.challengeRealm = Unquote(osip_www_authenticate_get_realm(challenge));
    r.challengeNonce = Unquote(osip_www_authenticate_get_nonce(challenge));
    r.challengeOpaque = Unquote(osip_www_authenticate_get_opaque(challenge));
    // Whatever options a qop lists, the answer uses "auth".
    if (osip_www_authenticate_get_qop_options(challenge)) r.challengeQop = "auth";
}
}  // namespace

bool CSIPPacket::Parse(const char* text, int length) {
    kivsip::InitParser();
    if (!text) return false;
    size_t size = length < 0 ? strlen(text) : static_cast<size_t>(length);
    osip_message_t* raw = nullptr;
    if (osip_message_init(&raw) != 0) return false;
    std::unique_ptr<osip_message_t, MessageFree> m(raw);
    if (osip_message_parse(m.get(), text, size) != 0) return false;

    auto fresh = std::make_shared<CSIPMessage>();
    CSIPMessage& r = *fresh;
    r.statusCode = m->status_code;
    r.reasonPhrase = m->reason_phrase;
    r.requestUri = Print(&osip_uri_to_str, m->req_uri);
    r.method = m->sip_method;
    r.callId = Print(&osip_call_id_to_str, m->call_id);
    r.to = Print(&osip_to_to_str, m->to);
    osip_generic_param_t* tag = nullptr;
    if (m->to && osip_to_get_tag(m->to, &tag) == 0 && tag) r.toTag = tag->gvalue;
    r.from = Print(&osip_from_to_str, m->from);
    tag = nullptr;
    if (m->from && osip_from_get_tag(m->from, &tag) == 0 && tag) r.fromTag = tag->gvalue;
    r.userAgent = FirstGeneric(m.get(), "user-agent");
    ForEach<osip_via_t>(&m->vias, [&](osip_via_t* v) { r.vias.push_back(Print(&osip_via_to_str, v)); });
    if (auto* body = static_cast<osip_body_t*>(osip_list_get(&m->bodies, 0)); body && body->body)
        r.body.Assign(body->body, static_cast<int>(body->length));
    if (m->cseq) {
        r.cseq.Format("%s %s", m->cseq->number ? m->cseq->number : "", m->cseq->method ? m->cseq->method : "");
        r.cseqMethod = m->cseq->method;
    }
    r.contentType = Print(&osip_content_type_to_str, m->content_type);
    r.referTo = FirstGeneric(m.get(), "refer-to");
    r.referredBy = FirstGeneric(m.get(), "referred-by");
    CKivString allow;
    ForEach<osip_allow_t>(&m->allows, [&](osip_allow_t* a) {
        if (!a->value) return;
        if (!allow.IsEmpty()) allow.Append(", ");
        allow.Append(a->value);
    });
    for (const CKivString& value : Generic(m.get(), "allow")) {
        if (!allow.IsEmpty()) allow.Append(", ");
        allow.Append(value);
    }
    if (!allow.IsEmpty()) r.allow = "Allow: " + allow;
    r.expires = FirstGeneric(m.get(), "expires");
    if (auto* contact = static_cast<osip_contact_t*>(osip_list_get(&m->contacts, 0))) {
        r.contact = Print(&osip_contact_to_str, contact);
        r.contactExpires = ParamOf(&contact->gen_params, "expires");
    }
    ForEach<osip_accept_t>(&m->accepts, [&](osip_accept_t* a) {
        r.accepts.push_back(Print(&osip_content_type_to_str, a));
    });
    for (const CKivString& value : Generic(m.get(), "accept")) r.accepts.push_back(value);
    ForEach<osip_accept_encoding_t>(&m->accept_encodings, [&](osip_accept_encoding_t* e) {
        r.acceptEncodings.emplace_back(e->element);
    });
    for (const CKivString& value : Generic(m.get(), "accept-encoding")) r.acceptEncodings.push_back(value);
    ForEach<osip_record_route_t>(&m->record_routes, [&](osip_record_route_t* rr) {
        r.recordRoutes.push_back(Print(&osip_record_route_to_str, rr));
    });
    r.subscriptionState = FirstGeneric(m.get(), "subscription-state");
    r.event = FirstGeneric(m.get(), "event");
    r.require = FirstGeneric(m.get(), "require");
    r.rseq = FirstGeneric(m.get(), "rseq");
    for (const CKivString& supported : Generic(m.get(), "supported"))
        r.supported100rel = r.supported100rel || supported.ContainsNoCase("100rel");
    if (r.event.IsEqualNoCase("message-summary")) kivsip::ParseMessageSummary(r.body, r);
    if (r.statusCode == 0) {
        if (auto* a = static_cast<osip_authorization_t*>(osip_list_get(&m->authorizations, 0))) {
            r.credentialUser = Unquote(osip_authorization_get_username(a));
            r.credentialRealm = Unquote(osip_authorization_get_realm(a));
            r.credentialNonce = Unquote(osip_authorization_get_nonce(a));
            r.credentialUri = Unquote(osip_authorization_get_uri(a));
            r.credentialResponse = Unquote(osip_authorization_get_response(a));
        }
    } else if (r.statusCode == 401) {
        ReadChallenge(static_cast<osip_www_authenticate_t*>(osip_list_get(&m->www_authenticates, 0)), r);
    } else if (r.statusCode == 407) {
        ReadChallenge(static_cast<osip_proxy_authenticate_t*>(osip_list_get(&m->proxy_authenticates, 0)), r);
    }
    m_message = std::move(fresh);
    return true;
}
