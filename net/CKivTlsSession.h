#pragma once
// One OpenSSL session on a connected, non-blocking socket; used only by that
// socket's thread.
//
//   new --StartClient/StartServer--> handshaking --Handshake()==kDone--> established

#include <openssl/ssl.h>

#include "runtime/CKivString.h"

class CKivTlsSession {
public:
    enum class Step { kDone, kWantRead, kWantWrite, kFailed };

    CKivTlsSession();
    ~CKivTlsSession();
    CKivTlsSession(const CKivTlsSession&) = delete;
    CKivTlsSession& operator=(const CKivTlsSession&) = delete;

    // Client: the server certificate must chain to the trusted store and name host.
    bool StartClient(int fd, const char* host);
    // Server: certificate and key from a PEM text or a PEM file path (empty:
    // the default certificate setting).
    bool StartServer(int fd, const char* certificateArgument);
    Step Handshake();
    bool IsEstablished() const { return m_established; }
    // Why the handshake failed, in words (the certificate check's verdict when it refused).
    const char* FailureReason() const { return m_failure.GetBuffer(); }
    // Decrypted bytes wait inside the session: the socket will not signal them.
    bool HasPending() const { return m_session && SSL_pending(m_session) > 0; }

    // > 0 bytes, 0 closed, -1 would block, -2 failed.
    int Read(char* buffer, int size);
    int Write(const char* data, int size);

private:
    SSL_CTX* m_context = nullptr;
    SSL* m_session = nullptr;
    bool m_established = false;
    CKivString m_failure;
};

namespace kivtls {
// Loads the first certificate and the private key of a PEM text or file into
// a context; false when either is missing or they do not match.
bool LoadCertificate(SSL_CTX* context, const char* pemTextOrPath);
}  // namespace kivtls
