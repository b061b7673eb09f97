#pragma once
// Process-wide TLS settings. The certificate setting holds key material: it is
// never logged, printed or put in an event.

#include "runtime/CKivString.h"

namespace kivtls {
// TlsDefaultCertificate: a PEM text (certificate and private key) or the path
// of a PEM file; used by TLS servers opened without their own argument.
void SetDefaultCertificate(const char* pemTextOrPath);
CKivString GetDefaultCertificate();
// CA file or folder that server certificates must chain to; empty: the system store.
void SetTrustedCA(const char* caFileOrDir);
CKivString GetTrustedCA();
}  // namespace kivtls
