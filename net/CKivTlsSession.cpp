/*
 * Runs TLS over a connected socket with OpenSSL. One of the Start methods is called once and
 * builds the context and session; Handshake is then repeated, waiting for the socket in between,
 * until it is done or failed; Read and Write carry the data after that. OpenSSL's error queue
 * belongs to the thread, not to the session, so these three clear it after a call that did not
 * succeed: leftovers would mislead SSL_get_error for the next session on the same thread.
 */
#include "net/CKivTlsSession.h"

#include <arpa/inet.h>
#include <cstdio>
#include <memory>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string>
#include <sys/stat.h>

#include "net/KivTlsSettings.h"

namespace {
constexpr size_t kMaxPemFile = 64000;

bool IsIpLiteral(const char* host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1;
}

std::string PemText(const char* argument) {
    std::string text = argument ? argument : "";
    // The argument counts as PEM text only when it holds both a key and a certificate; otherwise
    // it is taken as a path. The key test leaves out the word before "PRIVATE KEY", so "RSA
    // PRIVATE KEY" matches too.
    if (text.find("-----BEGIN") != std::string::npos && text.find("PRIVATE KEY-----") != std::string::npos &&
        text.find("CERTIFICATE-----") != std::string::npos)
        return text;
    FILE* file = fopen(text.c_str(), "rb");
    if (!file) return std::string();
    std::string content(kMaxPemFile, '\0');
    size_t n = fread(content.data(), 1, kMaxPemFile, file);
    fclose(file);
    content.resize(n);
    return content;
}
}  // namespace

namespace kivtls {
bool LoadCertificate(SSL_CTX* context, const char* pemTextOrPath) {
    std::string pem = PemText(pemTextOrPath);
    if (pem.empty()) return false;
    // The BIO reads straight from pem without copying it, so pem must outlive it and stay
    // unchanged until both reads are done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                            X509_free);
    // Rewinds to the start, so the key may stand before or after the certificate.
    BIO_reset(bio.get());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // The context takes its own references, so the local pointers can free theirs on return.
    bool ok = certificate && key && SSL_CTX_use_certificate(context, certificate.get()) == 1 &&
              SSL_CTX_use_PrivateKey(context, key.get()) == 1 && SSL_CTX_check_private_key(context) == 1;
    OPENSSL_cleanse(pem.data(), pem.size());
    ERR_clear_error();
    return ok;
}
}  // namespace kivtls

CKivTlsSession::CKivTlsSession() { OPENSSL_init_ssl(0, nullptr); }

CKivTlsSession::~CKivTlsSession() {
    if (m_session) SSL_free(m_session);
    if (m_context) SSL_CTX_free(m_context);
    ERR_clear_error();
}

bool CKivTlsSession::StartClient(int fd, const char* host) {
    m_context = SSL_CTX_new(TLS_client_method());
    if (!m_context) return false;
    SSL_CTX_set_verify(m_context, SSL_VERIFY_PEER, nullptr);
    CKivString trusted = kivtls::GetTrustedCA();
    if (trusted.IsEmpty()) {
        SSL_CTX_set_default_verify_paths(m_context);
    } else {
        struct stat info{};
        // One setting names either a CA file or a CA directory, which OpenSSL takes as separate
        // arguments. A path that cannot be examined is passed as a file.
        bool isDir = stat(trusted, &info) == 0 && S_ISDIR(info.st_mode);
        if (SSL_CTX_load_verify_locations(m_context, isDir ? nullptr : trusted.GetBuffer(),
                                          isDir ? trusted.GetBuffer() : nullptr) != 1)
            return false;
    }
    m_session = SSL_new(m_context);
    if (!m_session || SSL_set_fd(m_session, fd) != 1) return false;
    // Partial writes let Write return after one record. The moving buffer mode allows a retry from
    // another address, as when the caller's buffer was reallocated, but the bytes must be the
    // same.
    SSL_set_mode(m_session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const char* name = host ? host : "";
    // The TLS server name extension carries DNS names only, so for a numeric host no name is sent
    // and the certificate must list the IP address itself.
    if (IsIpLiteral(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_session), name);
    } else {
        SSL_set_tlsext_host_name(m_session, name);
        SSL_set1_host(m_session, name);
    }
    SSL_set_connect_state(m_session);
    return true;
}

bool CKivTlsSession::StartServer(int fd, const char* certificateArgument) {
    m_context = SSL_CTX_new(TLS_server_method());
    if (!m_context) return false;
    CKivString argument(certificateArgument);
    if (argument.IsEmpty()) argument = kivtls::GetDefaultCertificate();
    // A failed load does not end the method: the session is still set up and the result is
    // returned last.
    bool loaded = kivtls::LoadCertificate(m_context, argument);
    m_session = SSL_new(m_context);
    if (!m_session || SSL_set_fd(m_session, fd) != 1) return false;
    SSL_set_mode(m_session, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(m_session);
    return loaded;  // without a certificate the handshake cannot succeed
}

CKivTlsSession::Step CKivTlsSession::Handshake() {
    if (!m_session) return Step::kFailed;
    int rc = SSL_do_handshake(m_session);
    if (rc == 1) {
        m_established = true;
        return Step::kDone;
    }
    int error = SSL_get_error(m_session, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return error == SSL_ERROR_WANT_READ ? Step::kWantRead : Step::kWantWrite;
    }
    // The verdict is also X509_V_OK when the handshake broke before any certificate was checked;
    // the reason then comes from the error queue, if it holds one.
    long verdict = SSL_get_verify_result(m_session);
    char text[256] = "";
    if (verdict != X509_V_OK) {
        m_failure.Format("TLS certificate refused: %s", X509_verify_cert_error_string(verdict));
    } else if (unsigned long code = ERR_peek_last_error()) {
        ERR_error_string_n(code, text, sizeof text);
        m_failure.Format("TLS handshake failed: %s", text);
    } else {
        m_failure = "TLS handshake failed: the connection closed";
    }
    ERR_clear_error();
    return Step::kFailed;
}

int CKivTlsSession::Read(char* buffer, int size) {
    int n = SSL_read(m_session, buffer, size);
    if (n > 0) return n;
    int error = SSL_get_error(m_session, n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return -1;
    // Only a proper TLS close notice gives 0; a connection that breaks off without one gives -2.
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    return -2;
}

// May take fewer bytes than asked: of 40000, a call can accept one record of 16384, and the caller
// sends the rest.
int CKivTlsSession::Write(const char* data, int size) {
    int n = SSL_write(m_session, data, size);
    if (n > 0) return n;
    int error = SSL_get_error(m_session, n);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return -1;
    return -2;
}
