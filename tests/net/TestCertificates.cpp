/*
 * Builds P-256 or RSA keys and X.509 certificates with OpenSSL and hands them out as PEM text. A
 * CA travels between calls only as strings: MakeServerPem parses the text from MakeTestCa back
 * into a key and certificate before signing with them. Both makers start from NewCert, then set
 * the issuer, add extensions and sign last, because the signature covers all the fields set before
 * it.
 */
#include "TestCertificates.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

namespace {
using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key NewKey() { return Key(EVP_EC_gen("P-256"), EVP_PKEY_free); }

std::string ToPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The memory belongs to the BIO, so the text is copied out before BIO_free releases it.
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

std::string ToPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
}

// Parses value in OpenSSL's extension config syntax, such as "critical,CA:TRUE". The context
// supplies the certificates that some values are computed from; a self-signed CA passes itself as
// issuer. X509_add_ext stores a copy, so ext is still freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert NewCert(const char* commonName, EVP_PKEY* key, long serial) {
    Cert cert(X509_new(), X509_free);
    // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day from now, which leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    return cert;
}

Key ReadKey(const std::string& pem) {
    // The BIO reads pem in place without copying it, so the string must outlive the BIO.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Key key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(bio);
    return key;
}

Cert ReadCert(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), X509_free);
    BIO_free(bio);
    return cert;
}
}  // namespace

TestCa MakeTestCa(const char* commonName) {
    Key key = NewKey();
    Cert cert = NewCert(commonName, key.get(), 1);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" derives the identifier from the subject's public key, which NewCert has already set.
    AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    X509_sign(cert.get(), key.get(), EVP_sha256());
    return TestCa{ToPem(cert.get()), ToPem(key.get())};
}

std::string MakeServerPem(const TestCa& ca, const std::vector<std::string>& altNames, bool rsaKey) {
    // Incremented before use, so the first server certificate gets 101 and none repeats the CA's
    // 1.
    static long serial = 100;
    Key caKey = ReadKey(ca.keyPem);
    Cert caCert = ReadCert(ca.certificatePem);
    Key key = rsaKey ? Key(EVP_RSA_gen(2048), EVP_PKEY_free) : NewKey();
    Cert cert = NewCert("kivsip test server", key.get(), ++serial);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    std::string names;
    for (const std::string& n : altNames) names += (names.empty() ? "" : ",") + n;
    AddExtension(cert.get(), caCert.get(), NID_subject_alt_name, names.c_str());
    AddExtension(cert.get(), caCert.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), caCert.get(), NID_ext_key_usage, "serverAuth");
    X509_sign(cert.get(), caKey.get(), EVP_sha256());
    return ToPem(cert.get()) + ToPem(key.get());
}

std::string WriteTempFile(const std::string& text, const char* suffix) {
    std::string path = std::string("/tmp/kivsip-test-XXXXXX") + suffix;
    // mkstemps replaces the six X's in path itself and needs the suffix length to find them. The
    // file stays on disk for the caller to remove; failure to create it gives an empty path.
    int fd = mkstemps(path.data(), static_cast<int>(strlen(suffix)));
    if (fd < 0) return std::string();
    ssize_t n = write(fd, text.data(), text.size());
    (void)n;
    close(fd);
    return path;
}
