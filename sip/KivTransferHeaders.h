#pragma once
// The headers of a transfer: Refer-To (RFC 3515) with the Replaces it may
// carry as a URI header, and Replaces itself (RFC 3891).

#include "runtime/CKivString.h"
#include "sip/KivSipUri.h"

namespace kivsip {
struct CReferTarget {
    CKivString uri;       // "sip:user@host;params", without headers and without a method parameter
    CSIPUri parts;
    CKivString replaces;  // the Replaces URI header, unescaped; empty when none
};

// 0 and the target of a Refer-To value, or the status a REFER carrying it is
// refused with: 400 (not one SIP URI, two Replaces), 416 (not a SIP URI), 403
// (a method other than INVITE asked for).
int ParseReferTo(const char* value, CReferTarget& out);

struct CReplaces {
    CKivString callId, toTag, fromTag;
    bool earlyOnly = false;
};
// "call-id;to-tag=a;from-tag=b[;early-only]": false unless both tags are there.
bool ParseReplaces(const char* value, CReplaces& out);
}  // namespace kivsip
