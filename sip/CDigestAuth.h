#pragma once
// Answers to 401/407 challenges with HTTP digest (RFC 2617, RFC 7616, RFC
// 8760 for SIP): MD5, SHA-256 and SHA-512-256, each also in its -sess form;
// qop "auth", or "auth-int" when it is the only one offered; the nonce count
// in eight hexadecimal digits, counted per nonce. Of several challenges in one
// answer the strongest algorithm we know is taken. The digest URI is the
// request's Request-URI. CDigestAuthINVITE also remembers a challenge so the
// later requests of a call can answer it again.
//
//   CDigestAuthINVITE: empty --AnswerAndRemember--> stored --Forget--> empty

#include <vector>

#include "runtime/CKivString.h"

class CSIPPacket;

struct CDigestRequest {
    CKivString method;
    CKivString username;
    CKivString password;
    CKivString requestUri;
    CKivString body;  // for qop auth-int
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
    CKivString qop;        // "auth", "auth-int" or empty: what the answer uses
    CKivString algorithm;  // as the server wrote it; empty means MD5
};

// How many challenges one request may answer: one, and one more when the
// server says the nonce was stale (RFC 7616 3.3). A wrong password ends there.
class CAuthBudget {
public:
    void Reset() { *this = CAuthBudget(); }
    bool Allow(bool stale) {
        if (m_answered == 0) return ++m_answered, true;
        if (stale && !m_staleUsed) return m_staleUsed = true, true;
        return false;
    }

private:
    int m_answered = 0;
    bool m_staleUsed = false;
};

namespace kivdigest {
// The algorithm's strength (0: one we cannot use, 1 MD5, 2 SHA-256, 3 SHA-512-256), -sess forms alike.
int Strength(const char* algorithm);
// The digest of a text with the algorithm's hash, in lower-case hexadecimal; empty for an unknown algorithm.
CKivString Hash(const char* algorithm, const char* text);
CKivString Md5Hex(const char* text);
// The response value (RFC 7616 3.4.1); without qop the cnonce and nc are not used.
CKivString Response(const CKivString& username, const CKivString& realm, const CKivString& password,
                    const CKivString& method, const CKivString& digestUri, const CDigestChallenge& challenge,
                    const CKivString& cnonce, const CKivString& nonceCount, const CKivString& body = CKivString());
// The challenge to answer among those of a 401/407 (the strongest algorithm we
// know; qop chosen); false when none can be answered.
bool Choose(const CSIPPacket& response, CDigestChallenge& out);
}  // namespace kivdigest

class CDigestAuth {
public:
    bool AnswerChallenge(const CSIPPacket& challenge, const CDigestRequest& request, CDigestAnswer& out);
    // The count sent with the current nonce.
    int GetNonceCount() const { return m_nonceCount; }

protected:
    // A new client nonce and the next count for the nonce; both empty without qop.
    void NextClientNonce(const CDigestChallenge& challenge, CKivString& cnonce, CKivString& nonceCount);
    bool BuildHeader(const CDigestRequest& request, const CDigestChallenge& challenge, bool proxy, CDigestAnswer& out);

    CKivString m_countedNonce;
    int m_nonceCount = 0;
};

class CDigestAuthINVITE : public CDigestAuth {
public:
    // As AnswerChallenge, with the challenge kept for AnswerStored.
    bool AnswerAndRemember(const CSIPPacket& challenge, const CDigestRequest& request, CDigestAnswer& out);
    // False when nothing is stored.
    bool AnswerStored(const char* method, const char* requestUri, CDigestAnswer& out);
    void Forget();
    bool HasChallenge() const { return m_stored; }

private:
    CKivString m_username, m_password;
    CDigestChallenge m_challenge;
    bool m_stored = false;
    bool m_proxy = false;
};
