#include "sip/KivProcessSettings.h"

#include <mutex>

namespace {
// Several instances (each with its own user-agent thread) share these.
std::mutex g_lock;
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
