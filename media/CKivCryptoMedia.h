#pragma once
// SDES-keyed SRTP settings of the user agent, copied into each call and each
// line socket. Keys are 30 random bytes (16-byte master key, 14-byte salt)
// as 40 characters of base64.

#include <vector>

#include "runtime/CKivString.h"

struct CKivCryptoMedia {
    int strict = 0;
    int localSrtp = 0;    // 1: offer and send SRTP
    int remoteSrtp = -1;  // 1: the peer supplied a key, 0: it did not, -1: unknown
    CKivString localKey;
    CKivString remoteKey;
};

namespace kivcrypto {
constexpr int kKeyBytes = 30;
// A new key text, or empty when no secure random bytes can be had.
CKivString NewKeyText();
// The 30 key bytes of a key text; false when it is not exactly that.
bool DecodeKey(const char* text, std::vector<unsigned char>& out);
// The key to put in an offer or answer (generated on first need); a peer
// offering a key while not strict switches the settings to SRTP.
CKivString LocalKeyText(CKivCryptoMedia& settings);
// False when the peer's state is known, strict is set and it differs from ours.
bool MediaCryptoMatches(const CKivCryptoMedia& settings);
}  // namespace kivcrypto
