/*
 * Covers the subscriber's side of SIP event subscriptions: it builds the SUBSCRIBE, reads the
 * Subscription-State of a notification and works out how long to wait before subscribing again or
 * refreshing. The functions keep no state; the caller holds the dialog values and passes them in.
 * Waiting times are in seconds.
 */
#include "sip/KivSubscribe.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace kivsip {
CSubscriptionState ParseSubscriptionState(const char* value) {
    CSubscriptionState state;
    std::string text(value ? value : "");
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    // With case and white space gone, plain comparisons suffice below: "Terminated;
    // Reason=Probation" becomes "terminated;reason=probation".
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
    size_t semicolon = text.find(';');
    state.terminated = text.substr(0, semicolon) == "terminated";
    auto seconds = [](const std::string& v) {
        // Nine digits at most keep stoi within int, so it cannot throw. Anything else gives -1,
        // which ResubscribeAfter treats as no waiting time.
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::stoi(v);
    };
    while (semicolon != std::string::npos) {
        size_t next = text.find(';', semicolon + 1);
        std::string param = text.substr(semicolon + 1, next == std::string::npos ? std::string::npos : next - semicolon - 1);
        size_t equals = param.find('=');
        std::string name = param.substr(0, equals), v = equals == std::string::npos ? "" : param.substr(equals + 1);
        if (name == "reason") state.reason = v.c_str();
        else if (name == "expires") state.expires = seconds(v);
        else if (name == "retry-after") state.retryAfter = seconds(v);
        semicolon = next;
    }
    return state;
}

int ResubscribeAfter(const CSubscriptionState& state) {
    const CKivString& reason = state.reason;
    // These reasons are final and outrank a retry-after sent with them; -1 means do not subscribe
    // again. A given retry-after in turn outranks the 60 seconds for probation.
    if (reason.IsEqual("rejected") || reason.IsEqual("noresource") || reason.IsEqual("invariant")) return -1;
    if (state.retryAfter >= 0) return state.retryAfter;
    // "probation" asks to wait; everything else may be retried at once (at the next tick).
    return reason.IsEqual("probation") ? 60 : 0;
}

int RefreshAfter(int granted) {
    if (granted <= 0) return 15;
    // Refreshes a tenth of the time early, but at least 5 seconds: 3600 gives 3240, 30 gives 25.
    // For 5 the difference is 0, and the lower bound makes it 1.
    return std::max(1, granted - std::max(5, granted / 10));
}

void KeepSubscriptionDialog(CKivString& callId, CKivString& fromTag) {
    if (!callId.IsEmpty() && !fromTag.IsEmpty()) return;
    if (callId.IsEmpty()) callId = NewCallId();
    // A tag belongs to its Call-ID, so a new Call-ID replaces even a tag that was set. A Call-ID
    // without a tag is kept and only gains the tag.
    fromTag = NewTag();
}

CSIPPacket BuildSubscribe(const CSubscribeRequest& r) {
    CSIPPacket out;
    out.SetRequest("SUBSCRIBE", NormalizeUri(r.contactUri));
    out.SetFrom(r.aor);
    out.SetFromTag(r.fromTag);
    out.SetTo(r.contactUri, r.toTag);
    out.SetContactParts(r.contactUser, "");
    out.SetExpires(r.expiry);
    out.SetEvent(r.event);
    out.SetCallId(r.callId);
    out.SetCSeq(r.cseq, "SUBSCRIBE");
    out.SetBranch("");
    out.SetMaxForwards("70");
    if (!r.routes.empty()) {
        out.SetRoutes(r.routes);
        // The request goes to the first route, while the request URI still names the contact.
        out.SetDestination(NormalizeUri(r.routes.front()));
    }
    // What our NOTIFY handling reads: a notifier may refuse a package whose
    // own type is missing (RFC 6665 3.1.2; dialog-info is RFC 4235's).
    if (r.expiry != 0)
        out.SetAccept(r.event.IsEqualNoCase("dialog")
                          ? "application/dialog-info+xml, multipart/related, application/rlmi+xml, application/pidf+xml"
                          : "multipart/related, application/rlmi+xml, application/pidf+xml");
    if (r.authorization) out.SetAuthorization(r.authorization->authorization, r.authorization->proxyAuthorization);
    return out;
}
}  // namespace kivsip
