#pragma once
// Answers to 401/407 challenges with the MD5 digest of RFC 2617 (qop "auth"
// or none). The nonce count only grows; CDigestAuthINVITE also remembers a
// challenge so the later requests of a call can answer it again.
//
//   CDigestAuthINVITE: empty --AnswerAndRemember--> stored --Forget--> empty

#include "runtime/CKivString.h"

class CSIPPacket;

struct CDigestRequest {
    CKivString method;
    CKivString username;
    CKivString password;
    CKivString requestUri;
};

// Exactly one of the two is filled: Authorization for a 401, Proxy-Authorization for a 407.
struct CDigestAnswer {
    CKivString authorization;
    CKivString proxyAuthorization;
};

struct CDigestChallenge {
    CKivString realm;
    CKivString nonce;
    CKivString opaque;
    CKivString qop;  // "auth" or empty
};

namespace kivdigest {
// MD5 as 32 lower-case hexadecimal characters.
CKivString Md5Hex(const char* text);
// RFC 2617 response; without qop the cnonce and nc are not used.
CKivString Response(const CKivString& username, const CKivString& realm, const CKivString& password,
                    const CKivString& method, const CKivString& digestUri, const CDigestChallenge& challenge,
                    const CKivString& cnonce, const CKivString& nonceCount);
}  // namespace kivdigest

class CDigestAuth {
public:
    // The digest URI is "sip:" and the host of the request URI alone.
    bool AnswerChallenge(const CSIPPacket& challenge, const CDigestRequest& request, CDigestAnswer& out);
    int GetNonceCount() const { return m_nonceCount; }

protected:
    // A new client nonce and the next nonce count text; both empty without qop.
    void NextClientNonce(const CKivString& qop, CKivString& cnonce, CKivString& nonceCount);
    bool BuildHeader(const CDigestRequest& request, const CKivString& digestUri, const CDigestChallenge& challenge,
                     bool proxy, CDigestAnswer& out, CKivString* cnonceOut = nullptr,
                     CKivString* nonceCountOut = nullptr);

    int m_nonceCount = 0;
};

class CDigestAuthINVITE : public CDigestAuth {
public:
    // As AnswerChallenge, with the whole normalised request URI as digest URI,
    // and the challenge kept for AnswerStored.
    bool AnswerAndRemember(const CSIPPacket& challenge, const CDigestRequest& request, CDigestAnswer& out);
    // False when nothing is stored.
    bool AnswerStored(const char* method, const char* requestUri, CDigestAnswer& out);
    void Forget();
    bool HasChallenge() const { return m_stored; }

private:
    CKivString m_username, m_password, m_realm, m_qop, m_nonce, m_nonceCountText, m_cnonce, m_opaque;
    bool m_stored = false;
    bool m_proxy = false;
};
