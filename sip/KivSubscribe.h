#pragma once
// The SUBSCRIBE that presence and the busy lamp field send to a contact.

#include <vector>

#include "sip/CDigestAuth.h"
#include "sip/CSIPPacket.h"

struct CSubscribeRequest {
    CKivString contactUri;  // To and, normalised, the request URI
    CKivString aor, fromTag, toTag, contactUser, callId, event;
    int cseq = 1;
    int expiry = 3600;
    std::vector<CKivString> routes;
    const CDigestAnswer* authorization = nullptr;
};

namespace kivsip {
// Expires, Event, a new branch, Max-Forwards 70, the route set (sent to its
// first hop) and, unless it ends the subscription, the Accept list.
CSIPPacket BuildSubscribe(const CSubscribeRequest& r);
// A new Call-ID and From tag for a subscription without a dialog; an existing
// dialog keeps both, so refreshes and the unsubscription stay inside it
// (servers match it by both tags).
void KeepSubscriptionDialog(CKivString& callId, CKivString& fromTag);
}  // namespace kivsip
