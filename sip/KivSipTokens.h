#pragma once
// Tags, branches and Call-IDs. Unique by a process-wide counter; the random
// parts come from a generator seeded from the system's entropy.

#include <string>

#include "runtime/CKivString.h"

namespace kivsip {
CKivString NewTag();
CKivString NewBranch();
CKivString NewCallId();
// A value that already has ";tag=" (any case) is returned unchanged; an empty
// tag is replaced by a new one.
CKivString AddTag(const char* value, const char* tag);
// The tag parameter of a From or To value, empty when it has none.
CKivString TagOf(const char* value);
// Text in lower case (ASCII), as a map key for names compared without regard
// to case: Call-IDs as calls are looked up, chat contacts.
std::string CaseFoldedKey(const char* text);
}  // namespace kivsip
