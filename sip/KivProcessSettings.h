#pragma once
// Texts shared by every engine instance of the process.

#include "runtime/CKivString.h"

namespace kivsettings {
constexpr const char* kDefaultUserAgent = "KivZudurURA(WindowsOS)/v8.2.8.0";
constexpr const char* kDefaultSubject = "Brellit";

CKivString GetUserAgent();
void SetUserAgent(const char* text);
CKivString GetSubjectSDP();
void SetSubjectSDP(const char* text);
}  // namespace kivsettings
