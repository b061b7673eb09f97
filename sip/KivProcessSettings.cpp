/*
 * Keeps two texts and two switches for the whole process. The texts share one mutex and leave by
 * value, built while the lock is held, so a caller never holds a reference that a setter could
 * change. The switches are atomics and are read without the lock.
 */
#include "sip/KivProcessSettings.h"

#include <atomic>
#include <mutex>

namespace {
// Several instances (each with its own user-agent thread) share these.
std::mutex g_lock;
std::atomic<bool> g_diagnosticIn{false};
std::atomic<bool> g_diagnosticOut{false};
// Built at the first call, so a use during static initialization still finds the default text.
// Call it with g_lock held.
CKivString& UserAgent() {
    static CKivString text(kivsettings::kDefaultUserAgent);
    return text;
}
CKivString& Subject() {
    static CKivString text(kivsettings::kDefaultSubject);
    return text;
}
}  // namespace

namespace kivsettings {
CKivString GetUserAgent() {
    std::lock_guard<std::mutex> guard(g_lock);
    return UserAgent();
}
void SetUserAgent(const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    UserAgent().Assign(text);
}
CKivString GetSubjectSDP() {
    std::lock_guard<std::mutex> guard(g_lock);
    return Subject();
}
void SetSubjectSDP(const char* text) {
    std::lock_guard<std::mutex> guard(g_lock);
    Subject().Assign(text);
}
}  // namespace kivsettings

namespace kivsettings {
void SetDiagnostics(bool incoming, bool outgoing) {
    g_diagnosticIn = incoming;
    g_diagnosticOut = outgoing;
}
bool DiagnosticIncoming() { return g_diagnosticIn; }
bool DiagnosticOutgoing() { return g_diagnosticOut; }
}  // namespace kivsettings
