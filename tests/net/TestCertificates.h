#pragma once
// A throw-away PKI made in memory for TLS tests: a CA and leaf certificates
// signed by it, as PEM texts.

#include <string>
#include <vector>

struct TestCa {
    std::string certificatePem;
    std::string keyPem;
};

// A self-signed CA.
TestCa MakeTestCa(const char* commonName);
// A server certificate for the given subjectAltNames ("DNS:localhost",
// "IP:127.0.0.1"), signed by ca: certificate and private key in one PEM text.
std::string MakeServerPem(const TestCa& ca, const std::vector<std::string>& altNames, bool rsaKey = false);
// Writes text to a new temporary file and returns its path.
std::string WriteTempFile(const std::string& text, const char* suffix);
