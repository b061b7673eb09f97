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

// A Subscription-State value (RFC 6665 4.1.3 reasons, 8.2.3 parameters).
struct CSubscriptionState {
    bool terminated = false;
    CKivString reason;    // lower case; empty when none was given
    int expires = -1;     // -1: not given
    int retryAfter = -1;  // -1: not given
};

namespace kivsip {
CSubscriptionState ParseSubscriptionState(const char* value);
// Seconds to wait before subscribing again after the subscription was
// terminated; -1: never (the notifier will not change its mind).
int ResubscribeAfter(const CSubscriptionState& state);
// Seconds after which a subscription granted for `granted` seconds is
// refreshed: early enough for a retransmitted SUBSCRIBE to arrive in time.
int RefreshAfter(int granted);
// Expires, Event, a new branch, Max-Forwards 70, the route set (sent to its
// first hop) and, unless it ends the subscription, the Accept list.
CSIPPacket BuildSubscribe(const CSubscribeRequest& r);
// A new Call-ID and From tag for a subscription without a dialog; an existing
// dialog keeps both, so refreshes and the unsubscription stay inside it
// (servers match it by both tags).
void KeepSubscriptionDialog(CKivString& callId, CKivString& fromTag);
}  // namespace kivsip
