#pragma once
// DTMF carried by SIP INFO: "application/dtmf-relay" ("Signal=5\r\nDuration=160")
// and "application/dtmf" ("5"). Digits are 0-9, *, #, A-D; the event numbers
// 10-15 of RFC 4733 stand for * # A B C D.

#include "runtime/CKivString.h"

namespace kivdtmf {
// The digit of an INFO body: 0 and the digit, or the status to answer with
// (415 for another content type, 400 for a body that names no digit).
int ParseInfoBody(const CKivString& contentType, const CKivString& body, char& digit);
// The Signal value for an event number 0-15: the digit itself, as phones read it.
char SignalOf(int event);
}  // namespace kivdtmf
