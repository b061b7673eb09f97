#include "sip/KivSubscribe.h"

#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace kivsip {
void KeepSubscriptionDialog(CKivString& callId, CKivString& fromTag) {
    if (!callId.IsEmpty() && !fromTag.IsEmpty()) return;
    if (callId.IsEmpty()) callId = NewCallId();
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
        out.SetDestination(NormalizeUri(r.routes.front()));
    }
    if (r.expiry != 0) out.SetAccept("multipart/related, application/rlmi+xml, application/pidf+xml");
    if (r.authorization) out.SetAuthorization(r.authorization->authorization, r.authorization->proxyAuthorization);
    return out;
}
}  // namespace kivsip
