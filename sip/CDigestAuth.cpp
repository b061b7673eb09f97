/*
 * Answers SIP digest challenges from a 401 or 407. Choose picks the strongest challenge the code
 * can handle, NextClientNonce supplies the client nonce and counter, Response computes the hash,
 * and BuildHeader prints the result through osip as one header value. CDigestAuth remembers the
 * nonce it last counted, so the same object must be used for successive answers to one nonce.
 * CDigestAuthINVITE also keeps the credentials and challenge, so later requests can be signed
 * without being challenged first.
 */
#include "sip/CDigestAuth.h"

#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <osipparser2/osip_parser.h>
#include <random>
#include <string>

#include "runtime/KivSystem.h"
#include "sip/CSIPPacket.h"
#include "sip/KivSipUri.h"
#include "runtime/KivThreadRandom.h"

namespace {
CKivString Quoted(const CKivString& text) {
    CKivString out;
    out.Format("\"%s\"", text.GetBuffer());
    return out;
}

// Null leaves an osip field unset. A value that went through Quoted is never empty, since it has
// at least its two quotes.
char* DupIf(const CKivString& text) { return text.IsEmpty() ? nullptr : osip_strdup(text); }

// The algorithm without its "-sess" ending, and whether it had one.
CKivString BaseAlgorithm(const char* algorithm, bool* session = nullptr) {
    // A missing algorithm means MD5. "SHA-256-sess" has 12 characters, so the first 7 remain and
    // session becomes true.
    CKivString name(algorithm && *algorithm ? algorithm : "MD5");
    int length = name.GetLength();
    bool sess = length > 5 && CKivString(name.GetBuffer() + length - 5).IsEqualNoCase("-sess");
    if (session) *session = sess;
    return sess ? name.Left(length - 5) : name;
}

// Gives null for an unknown algorithm, which Hash turns into an empty string. The names must match
// those in Strength.
const EVP_MD* Digest(const char* algorithm) {
    CKivString base = BaseAlgorithm(algorithm);
    if (base.IsEqualNoCase("MD5")) return EVP_md5();
    if (base.IsEqualNoCase("SHA-256")) return EVP_sha256();
    if (base.IsEqualNoCase("SHA-512-256")) return EVP_sha512_256();
    return nullptr;
}

// The qop to answer with from a challenge's list: "auth" when offered, else
// "auth-int" when that is offered; false when the list offers neither.
bool ChooseQop(const CKivString& options, CKivString& qop) {
    qop = "";
    // No list at all is a success with an empty qop, which selects the older response form without
    // a counter.
    if (options.IsEmpty()) return true;
    std::string list(options.GetBuffer());
    bool auth = false, authInt = false;
    size_t start = 0;
    // With <= a list ending in a comma gets one last empty item, which matches nothing. The loop
    // ends because start then becomes size + 1.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        // Strips blanks and quotes around each item: "auth-int, auth" still in its quotes gives
        // auth-int and auth, and auth is chosen.
        size_t first = item.find_first_not_of(" \t\""), last = item.find_last_not_of(" \t\"");
        item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
        auth = auth || CKivString(item.c_str()).IsEqualNoCase("auth");
        authInt = authInt || CKivString(item.c_str()).IsEqualNoCase("auth-int");
        start = comma + 1;
    }
    if (auth) qop = "auth";
    else if (authInt) qop = "auth-int";
    return auth || authInt;
}
}  // namespace

namespace kivdigest {
// Ranks algorithms for Choose, with 0 for those that cannot be answered. A name added here but not
// in Digest would be chosen and then give empty hashes.
int Strength(const char* algorithm) {
    CKivString base = BaseAlgorithm(algorithm);
    if (base.IsEqualNoCase("MD5")) return 1;
    if (base.IsEqualNoCase("SHA-256")) return 2;
    if (base.IsEqualNoCase("SHA-512-256")) return 3;
    return 0;
}

// Returns lower-case hex, 32 characters for MD5, or an empty string when the algorithm is unknown
// or the digest call fails. Null text is hashed as empty text.
CKivString Hash(const char* algorithm, const char* text) {
    const EVP_MD* md = Digest(algorithm);
    if (!md) return CKivString();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const char* input = text ? text : "";
    if (EVP_Digest(input, strlen(input), digest, &length, md, nullptr) != 1) return CKivString();
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    // The size of 3 includes a terminator, which the next round overwrites; the buffer has one
    // extra byte for the last one.
    for (unsigned i = 0; i < length; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return CKivString(hex, static_cast<int>(2 * length));
}

CKivString Md5Hex(const char* text) { return Hash("MD5", text); }

// The cnonce and nonceCount given here must be the ones printed in the header, or the server will
// compute a different hash.
CKivString Response(const CKivString& username, const CKivString& realm, const CKivString& password,
                    const CKivString& method, const CKivString& digestUri, const CDigestChallenge& challenge,
                    const CKivString& cnonce, const CKivString& nonceCount, const CKivString& body) {
    bool session = false;
    BaseAlgorithm(challenge.algorithm, &session);
    const char* algorithm = challenge.algorithm;
    CKivString a1, a2, final;
    a1.Format("%s:%s:%s", username.GetBuffer(), realm.GetBuffer(), password.GetBuffer());
    CKivString ha1 = Hash(algorithm, a1);
    // The session variants hash the first result again together with both nonces.
    if (session) {
        a1.Format("%s:%s:%s", ha1.GetBuffer(), challenge.nonce.GetBuffer(), cnonce.GetBuffer());
        ha1 = Hash(algorithm, a1);
    }
    a2.Format("%s:%s", method.GetBuffer(), digestUri.GetBuffer());
    // With auth-int the body is part of the hash, so it must be exactly the body that is sent.
    if (challenge.qop.IsEqualNoCase("auth-int")) a2 = a2 + ":" + Hash(algorithm, body);
    CKivString ha2 = Hash(algorithm, a2);
    if (challenge.qop.IsEmpty())
        final.Format("%s:%s:%s", ha1.GetBuffer(), challenge.nonce.GetBuffer(), ha2.GetBuffer());
    else
        final.Format("%s:%s:%s:%s:%s:%s", ha1.GetBuffer(), challenge.nonce.GetBuffer(), nonceCount.GetBuffer(),
                     cnonce.GetBuffer(), challenge.qop.GetBuffer(), ha2.GetBuffer());
    return Hash(algorithm, final);
}

// Returns false and leaves out untouched when no challenge is usable.
bool Choose(const CSIPPacket& response, CDigestChallenge& out) {
    int best = 0;
    for (const CSIPChallenge& c : response.Msg().challenges) {
        int strength = Strength(c.algorithm);
        CKivString qop;
        // Only a strictly stronger challenge replaces the best, so the first of two equals wins. A
        // SHA-256 challenge offering only unknown qop values is skipped, and an MD5 one beside it
        // can still be chosen.
        if (strength <= best || c.nonce.IsEmpty() || !ChooseQop(c.qop, qop)) continue;
        best = strength;
        out = CDigestChallenge{c.realm, c.nonce, c.opaque, qop, c.algorithm};
    }
    return best > 0;
}
}  // namespace kivdigest

// Without a qop both values stay empty, and BuildHeader leaves them out of the header.
void CDigestAuth::NextClientNonce(const CDigestChallenge& challenge, CKivString& cnonce, CKivString& nonceCount) {
    cnonce = "";
    nonceCount = "";
    if (challenge.qop.IsEmpty()) return;
    std::mt19937& random = kivsys::ThreadRandom();
    cnonce.Format("%x%x%x", static_cast<uint32_t>(kivsys::MonotonicMs()), static_cast<uint32_t>(random()),
                  static_cast<uint32_t>(random()));
    // Counted per nonce (RFC 7616 3.4): a new nonce starts again at 1.
    if (!m_countedNonce.IsEqual(challenge.nonce)) {
        m_countedNonce = challenge.nonce;
        m_nonceCount = 0;
    }
    // The counter is printed as eight hex digits: the first answer to a nonce gives 00000001, the
    // tenth 0000000a.
    ++m_nonceCount;
    nonceCount.Format("%08x", static_cast<unsigned>(m_nonceCount));
}

bool CDigestAuth::BuildHeader(const CDigestRequest& request, const CDigestChallenge& challenge, bool proxy,
                              CDigestAnswer& out) {
    // RFC 3261 22.4: the digest URI is the Request-URI as sent.
    CKivString digestUri = kivsip::NormalizeUri(request.requestUri);
    // Checked before NextClientNonce, so a request refused here uses up no count.
    if (digestUri.IsEmpty() || kivdigest::Strength(challenge.algorithm) == 0) return false;
    CKivString cnonce, nonceCount;
    NextClientNonce(challenge, cnonce, nonceCount);
    CKivString response = kivdigest::Response(request.username, challenge.realm, request.password, request.method,
                                              digestUri, challenge, cnonce, nonceCount, request.body);
    kivsip::InitParser();
    osip_authorization_t* raw = nullptr;
    if (osip_authorization_init(&raw) != 0) return false;
    // Frees the header and the strings set on it on every return below. The setters take ownership
    // of their strings, which is why each one is given its own copy.
    std::unique_ptr<osip_authorization_t, void (*)(osip_authorization_t*)> header(raw, &osip_authorization_free);
    osip_authorization_set_auth_type(raw, osip_strdup("Digest"));
    // osip prints these values as they are, so the quotes must be part of them. Algorithm, qop and
    // nonce count are set without quotes.
    osip_authorization_set_username(raw, DupIf(Quoted(request.username)));
    osip_authorization_set_realm(raw, DupIf(Quoted(challenge.realm)));
    osip_authorization_set_nonce(raw, DupIf(Quoted(challenge.nonce)));
    osip_authorization_set_uri(raw, DupIf(Quoted(digestUri)));
    osip_authorization_set_response(raw, DupIf(Quoted(response)));
    // The name is echoed with any "-sess" ending, and MD5 is written when the challenge named
    // none.
    osip_authorization_set_algorithm(raw, osip_strdup(challenge.algorithm.IsEmpty() ? "MD5" : challenge.algorithm.GetBuffer()));
    if (!cnonce.IsEmpty()) osip_authorization_set_cnonce(raw, DupIf(Quoted(cnonce)));
    if (!challenge.opaque.IsEmpty()) osip_authorization_set_opaque(raw, DupIf(Quoted(challenge.opaque)));
    if (!challenge.qop.IsEmpty()) osip_authorization_set_message_qop(raw, DupIf(challenge.qop));
    if (!nonceCount.IsEmpty()) osip_authorization_set_nonce_count(raw, DupIf(nonceCount));
    char* printed = nullptr;
    if (osip_authorization_to_str(raw, &printed) != 0 || !printed) return false;
    // osip allocates the printed text, so it is copied and then released with osip_free.
    CKivString value(printed);
    osip_free(printed);
    // Cleared first so that only one of the two headers is filled.
    out = CDigestAnswer();
    (proxy ? out.proxyAuthorization : out.authorization) = value;
    return true;
}

// A 407 gives a Proxy-Authorization value, any other status an Authorization value. Only the nonce
// count is kept between calls, not the credentials.
bool CDigestAuth::AnswerChallenge(const CSIPPacket& challengePacket, const CDigestRequest& request,
                                  CDigestAnswer& out) {
    CDigestChallenge challenge;
    if (!kivdigest::Choose(challengePacket, challenge)) return false;
    return BuildHeader(request, challenge, challengePacket.IsStatus(407), out);
}

bool CDigestAuthINVITE::AnswerAndRemember(const CSIPPacket& challengePacket, const CDigestRequest& request,
                                          CDigestAnswer& out) {
    CDigestChallenge challenge;
    if (!kivdigest::Choose(challengePacket, challenge)) return false;
    bool proxy = challengePacket.IsStatus(407);
    // Nothing is stored until the header has been built, so a failure leaves the earlier stored
    // answer in place.
    if (!BuildHeader(request, challenge, proxy, out)) return false;
    m_username = request.username;
    m_password = request.password;
    m_challenge = challenge;
    m_stored = true;
    m_proxy = proxy;
    return true;
}

// Signs with the remembered challenge, raising the count for the same nonce if it has a qop. The
// body is given as empty, so under auth-int the result fits a request without a body.
bool CDigestAuthINVITE::AnswerStored(const char* method, const char* requestUri, CDigestAnswer& out) {
    if (!m_stored) return false;
    CDigestRequest request{method, m_username, m_password, requestUri, CKivString()};
    return BuildHeader(request, m_challenge, m_proxy, out);
}

// After this AnswerStored returns false until AnswerAndRemember succeeds again, and counting
// restarts at 1.
void CDigestAuthINVITE::Forget() {
    m_countedNonce = "";
    m_nonceCount = 0;
    m_username = m_password = "";
    m_challenge = CDigestChallenge();
    m_stored = false;
    m_proxy = false;
}
