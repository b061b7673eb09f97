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
// Process-wide switches of the diagnostic copies of received and sent messages.
void SetDiagnostics(bool incoming, bool outgoing);
bool DiagnosticIncoming();
bool DiagnosticOutgoing();
}  // namespace kivsettings
