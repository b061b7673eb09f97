#pragma once
// The checks every received request passes before any part of an account
// sees it (RFC 3261 8.2, RFC 4475): what is malformed or unsupported gets its
// answer here, and nothing is set up from it.

#include "runtime/CKivString.h"
#include "sip/CSIPPacket.h"

namespace kivsip {
// The methods the engine answers; sent as Allow with every message.
constexpr const char* kAllowedMethods =
    "INVITE, ACK, CANCEL, BYE, OPTIONS, NOTIFY, MESSAGE, SUBSCRIBE, INFO, UPDATE, REFER, PRACK";

// Methods SIP defines (RFC 3261 and its extensions); others are unknown (501).
bool IsKnownMethod(const char* method);
// Methods listed in kAllowedMethods, or REGISTER (answered for compatibility).
bool IsHandledMethod(const char* method);

// Whether we honour the option tag when a request of that method Requires it.
bool HandlesExtension(const char* method, const char* option);

struct CRequestVerdict {
    int code = 0;  // 0: the request may go on
    CKivString reason;
    CKivString headerName, headerValue;  // a header the answer must carry
};

// The answer a request gets before processing, or code 0. ACKs are never
// answered: callers drop an ACK whose verdict is not 0.
CRequestVerdict CheckRequest(const CSIPPacket& request);
// A response that cannot belong to any request of ours (broken status or CSeq).
bool IsMalformedResponse(const CSIPPacket& response);
}  // namespace kivsip
