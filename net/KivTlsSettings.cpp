/*
 * Keeps two process-wide texts, the default certificate and the trusted CA, behind one mutex.
 * Setters replace a text and getters copy it under that lock, so no reader meets a buffer that is
 * being freed.
 */
#include "net/KivTlsSettings.h"

#include <mutex>

namespace {
std::mutex g_lock;  // read by socket threads, written by user-agent threads
CKivString& Certificate() {
    static CKivString text;
    return text;
}
CKivString& TrustedCA() {
    static CKivString text;
    return text;
}
}  // namespace

namespace kivtls {
void SetDefaultCertificate(const char* pemTextOrPath) {
    std::lock_guard<std::mutex> guard(g_lock);
    Certificate().Assign(pemTextOrPath);
}
CKivString GetDefaultCertificate() {
    std::lock_guard<std::mutex> guard(g_lock);
    // The copy is complete before the guard unlocks.
    return Certificate();
}
void SetTrustedCA(const char* caFileOrDir) {
    std::lock_guard<std::mutex> guard(g_lock);
    TrustedCA().Assign(caFileOrDir);
}
CKivString GetTrustedCA() {
    std::lock_guard<std::mutex> guard(g_lock);
    return TrustedCA();
}
}  // namespace kivtls
