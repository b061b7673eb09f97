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
}  // namespace kivsip
