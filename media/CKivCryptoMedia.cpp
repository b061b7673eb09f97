/*
 * Makes and decodes the SRTP key texts and decides from the settings whether a local key is
 * offered. LocalKeyText changes the settings it is given: it may switch SRTP on and it stores the
 * key it generates, so later calls return the same text.
 */
#include "media/CKivCryptoMedia.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kivcrypto {
CKivString NewKeyText() {
    unsigned char key[kKeyBytes];
    if (RAND_bytes(key, sizeof key) != 1) return CKivString();
    // 30 bytes encode to 40 characters, plus one for the terminating zero that EVP_EncodeBlock
    // writes.
    unsigned char text[4 * ((kKeyBytes + 2) / 3) + 1];
    int n = EVP_EncodeBlock(text, key, sizeof key);
    OPENSSL_cleanse(key, sizeof key);
    return CKivString(reinterpret_cast<char*>(text), n);
}

bool DecodeKey(const char* text, std::vector<unsigned char>& out) {
    out.clear();
    CKivString key(text);
    int length = key.GetLength();
    if (length != 40) return false;
    unsigned char bytes[30 + 3];
    int n = EVP_DecodeBlock(bytes, reinterpret_cast<const unsigned char*>(key.GetBuffer()), length);
    if (n < kKeyBytes) return false;  // 40 characters of base64 hold exactly 30 bytes
    out.assign(bytes, bytes + kKeyBytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return true;
}

CKivString LocalKeyText(CKivCryptoMedia& settings) {
    if (!settings.strict && settings.remoteSrtp == 1) {
        settings.localSrtp = 1;
        settings.strict = 0;
    }
    if (!settings.localSrtp) return CKivString();
    if (settings.localKey.IsEmpty()) settings.localKey = NewKeyText();
    return settings.localKey;
}

bool MediaCryptoMatches(const CKivCryptoMedia& settings) {
    // Without strict, or with the peer's state unknown (-1), nothing counts as a mismatch.
    if (settings.remoteSrtp == -1 || !settings.strict) return true;
    return (settings.remoteSrtp == 1) == (settings.localSrtp == 1);
}
}  // namespace kivcrypto
