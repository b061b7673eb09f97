#include "sip/CDigestAuth.h"

#include <cstring>
#include <memory>
#include <openssl/evp.h>
#include <osipparser2/osip_parser.h>
#include <random>

#include "runtime/KivSystem.h"
#include "sip/CSIPPacket.h"
#include "sip/KivSipUri.h"

namespace {
CDigestChallenge ChallengeOf(const CSIPPacket& packet) {
    const CSIPMessage& m = packet.Msg();
    CDigestChallenge c;
    c.realm = m.challengeRealm;
    c.nonce = m.challengeNonce;
    c.opaque = m.challengeOpaque;
    c.qop = m.challengeQop;
    return c;
}

CKivString Quoted(const CKivString& text) {
    CKivString out;
    out.Format("\"%s\"", text.GetBuffer());
    return out;
}

char* DupIf(const CKivString& text) { return text.IsEmpty() ? nullptr : osip_strdup(text); }
}  // namespace

namespace kivdigest {
CKivString Md5Hex(const char* text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const char* input = text ? text : "";
    if (EVP_Digest(input, strlen(input), digest, &length, EVP_md5(), nullptr) != 1) return CKivString();
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    for (unsigned i = 0; i < length; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return CKivString(hex, static_cast<int>(2 * length));
}

CKivString Response(const CKivString& username, const CKivString& realm, const CKivString& password,
                    const CKivString& method, const CKivString& digestUri, const CDigestChallenge& challenge,
                    const CKivString& cnonce, const CKivString& nonceCount) {
    CKivString a1, a2, final;
    a1.Format("%s:%s:%s", username.GetBuffer(), realm.GetBuffer(), password.GetBuffer());
    a2.Format("%s:%s", method.GetBuffer(), digestUri.GetBuffer());
    CKivString ha1 = Md5Hex(a1), ha2 = Md5Hex(a2);
    if (challenge.qop.IsEmpty())
        final.Format("%s:%s:%s", ha1.GetBuffer(), challenge.nonce.GetBuffer(), ha2.GetBuffer());
    else
        final.Format("%s:%s:%s:%s:%s:%s", ha1.GetBuffer(), challenge.nonce.GetBuffer(), nonceCount.GetBuffer(),
                     cnonce.GetBuffer(), challenge.qop.GetBuffer(), ha2.GetBuffer());
    return Md5Hex(final);
}
}  // namespace kivdigest

void CDigestAuth::NextClientNonce(const CKivString& qop, CKivString& cnonce, CKivString& nonceCount) {
    cnonce = "";
    nonceCount = "";
    if (qop.IsEmpty()) return;
    thread_local std::mt19937 random{std::random_device{}()};
    cnonce.Format("%x%x%x", static_cast<uint32_t>(kivsys::MonotonicMs()), static_cast<uint32_t>(random()),
                  static_cast<uint32_t>(random()));
    ++m_nonceCount;
    nonceCount.Format("%08d", m_nonceCount);
}

bool CDigestAuth::BuildHeader(const CDigestRequest& request, const CKivString& digestUri,
                              const CDigestChallenge& challenge, bool proxy, CDigestAnswer& out,
                              CKivString* cnonceOut, CKivString* nonceCountOut) {
    CKivString cnonce, nonceCount;
    NextClientNonce(challenge.qop, cnonce, nonceCount);
    CKivString response = kivdigest::Response(request.username, challenge.realm, request.password, request.method,
                                              digestUri, challenge, cnonce, nonceCount);
    kivsip::InitParser();
    osip_authorization_t* raw = nullptr;
    if (osip_authorization_init(&raw) != 0) return false;
    std::unique_ptr<osip_authorization_t, void (*)(osip_authorization_t*)> header(raw, &osip_authorization_free);
    osip_authorization_set_auth_type(raw, osip_strdup("Digest"));
    osip_authorization_set_username(raw, DupIf(Quoted(request.username)));
    osip_authorization_set_realm(raw, DupIf(Quoted(challenge.realm)));
    osip_authorization_set_nonce(raw, DupIf(Quoted(challenge.nonce)));
    osip_authorization_set_uri(raw, DupIf(Quoted(digestUri)));
    osip_authorization_set_response(raw, DupIf(Quoted(response)));
    osip_authorization_set_algorithm(raw, osip_strdup("MD5"));
    if (!cnonce.IsEmpty()) osip_authorization_set_cnonce(raw, DupIf(Quoted(cnonce)));
    if (!challenge.opaque.IsEmpty()) osip_authorization_set_opaque(raw, DupIf(Quoted(challenge.opaque)));
    if (!challenge.qop.IsEmpty()) osip_authorization_set_message_qop(raw, DupIf(challenge.qop));
    if (!nonceCount.IsEmpty()) osip_authorization_set_nonce_count(raw, DupIf(nonceCount));
    char* printed = nullptr;
    if (osip_authorization_to_str(raw, &printed) != 0 || !printed) return false;
    CKivString value(printed);
    osip_free(printed);
    out = CDigestAnswer();
    (proxy ? out.proxyAuthorization : out.authorization) = value;
    if (cnonceOut) *cnonceOut = cnonce;
    if (nonceCountOut) *nonceCountOut = nonceCount;
    return true;
}

bool CDigestAuth::AnswerChallenge(const CSIPPacket& challenge, const CDigestRequest& request, CDigestAnswer& out) {
    CSIPUri uri;
    if (!kivsip::ParseUri(request.requestUri, uri)) return false;
    CKivString digestUri = "sip:" + uri.host;
    return BuildHeader(request, digestUri, ChallengeOf(challenge), challenge.IsStatus(407), out);
}

bool CDigestAuthINVITE::AnswerAndRemember(const CSIPPacket& challengePacket, const CDigestRequest& request,
                                          CDigestAnswer& out) {
    CKivString digestUri = kivsip::NormalizeUri(request.requestUri);
    if (digestUri.IsEmpty()) return false;
    CDigestChallenge challenge = ChallengeOf(challengePacket);
    bool proxy = challengePacket.IsStatus(407);
    CKivString cnonce, nonceCount;
    if (!BuildHeader(request, digestUri, challenge, proxy, out, &cnonce, &nonceCount)) return false;
    m_username = request.username;
    m_password = request.password;
    m_realm = challenge.realm;
    m_qop = challenge.qop;
    m_nonce = challenge.nonce;
    m_opaque = challenge.opaque;
    m_nonceCountText = nonceCount;
    m_cnonce = cnonce;
    m_stored = true;
    m_proxy = proxy;
    return true;
}

bool CDigestAuthINVITE::AnswerStored(const char* method, const char* requestUri, CDigestAnswer& out) {
    if (!m_stored) return false;
    CKivString digestUri = kivsip::NormalizeUri(requestUri);
    if (digestUri.IsEmpty()) return false;
    CDigestRequest request{method, m_username, m_password, requestUri};
    CDigestChallenge challenge{m_realm, m_nonce, m_opaque, m_qop};
    return BuildHeader(request, digestUri, challenge, m_proxy, out, &m_cnonce, &m_nonceCountText);
}

void CDigestAuthINVITE::Forget() {
    m_nonceCount = 0;
    m_username = m_password = m_realm = m_qop = m_nonce = m_nonceCountText = m_cnonce = m_opaque = "";
    m_stored = false;
    m_proxy = false;
}
