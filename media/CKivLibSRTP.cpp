/*
 * Encrypts outgoing RTP and RTCP datagrams and decrypts incoming ones in place, with one libsrtp
 * session per direction. SetKeys only stores the keys; the first datagram of a direction makes its
 * session in Ensure, and RTP and RTCP of that direction share it. A side without a key, or a
 * refusal by libsrtp, comes back as false. A changed key or Clear ends the session and wipes the
 * key bytes.
 */
#include "media/CKivLibSRTP.h"

#include <cstring>
#include <mutex>
#include <openssl/crypto.h>
#include <srtp2/srtp.h>

#include "media/CKivCryptoMedia.h"

namespace {
// srtp_init runs once, whichever object or thread comes first. A failed result is kept, so Ensure
// then refuses on each call.
bool LibraryReady() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = srtp_init() == srtp_err_status_ok; });
    return ready;
}
constexpr int kMaxTrailer = SRTP_MAX_TRAILER_LEN;
}  // namespace

CKivLibSRTP::CKivLibSRTP() { LibraryReady(); }

CKivLibSRTP::~CKivLibSRTP() { Clear(); }

void CKivLibSRTP::End(Side& side) {
    if (side.session) srtp_dealloc(side.session);
    side.session = nullptr;
}

void CKivLibSRTP::Clear() {
    for (Side* side : {&m_send, &m_receive}) {
        End(*side);
        // Wiped before clear(), which leaves the bytes in memory; OPENSSL_cleanse is not optimised
        // away as a memset could be.
        if (!side->key.empty()) OPENSSL_cleanse(side->key.data(), side->key.size());
        side->key.clear();
        side->hasKey = false;
    }
}

bool CKivLibSRTP::SetKeys(const char* localKey, const char* remoteKey, bool* sendKeyChanged) {
    bool ok = true;
    // Both calls share ok and only ever lower it, so one bad key makes the result false while the
    // other side is still set.
    bool changed = Rekey(m_send, localKey, ok);
    Rekey(m_receive, remoteKey, ok);
    if (sendKeyChanged) *sendKeyChanged = changed;
    return ok;
}

// An unchanged key keeps its session, so the rollover counter and the replay
// window go on (RFC 4568 7.1.4); a new or removed key ends it.
bool CKivLibSRTP::Rekey(Side& side, const char* text, bool& ok) {
    std::vector<unsigned char> key;
    if (text && *text && !kivcrypto::DecodeKey(text, key)) {
        ok = false;
        key.clear();
    }
    // Two empty keys are equal too: a side that is off stays off and reports no change.
    if (key == side.key) {
        if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
        return false;
    }
    End(side);
    // The move below lets go of the old buffer, so its bytes have to be wiped first.
    if (!side.key.empty()) OPENSSL_cleanse(side.key.data(), side.key.size());
    side.key = std::move(key);
    side.hasKey = !side.key.empty();
    return true;
}

bool CKivLibSRTP::Ensure(Side& side, bool inbound) {
    if (side.session) return true;
    if (!side.hasKey || !LibraryReady()) return false;
    srtp_policy_t policy;
    memset(&policy, 0, sizeof policy);
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.ssrc.type = inbound ? ssrc_any_inbound : ssrc_any_outbound;
    policy.key = side.key.data();
    policy.window_size = 128;
    policy.next = nullptr;
    return srtp_create(&side.session, &policy) == srtp_err_status_ok;  // a failure is retried next packet
}

bool CKivLibSRTP::Protect(std::vector<unsigned char>& datagram) {
    if (datagram.size() < 12 || !Ensure(m_send, false)) return false;
    int length = static_cast<int>(datagram.size());
    // srtp_protect writes the tag behind the payload and knows nothing of the vector, so room is
    // added first and the size cut to the real length afterwards: 172 bytes with a 10-byte tag end
    // at 182.
    datagram.resize(datagram.size() + kMaxTrailer);
    if (srtp_protect(m_send.session, datagram.data(), &length) != srtp_err_status_ok) {
        datagram.resize(static_cast<size_t>(length > 0 ? length : 0));
        return false;
    }
    datagram.resize(static_cast<size_t>(length));
    return true;
}

bool CKivLibSRTP::ProtectRtcp(std::vector<unsigned char>& datagram) {
    if (datagram.size() < 8 || !Ensure(m_send, false)) return false;
    int length = static_cast<int>(datagram.size());
    datagram.resize(datagram.size() + SRTP_MAX_TRAILER_LEN + 4);  // the SRTCP index besides the tag
    if (srtp_protect_rtcp(m_send.session, datagram.data(), &length) != srtp_err_status_ok) {
        datagram.resize(static_cast<size_t>(length > 0 ? length : 0));
        return false;
    }
    datagram.resize(static_cast<size_t>(length));
    return true;
}

bool CKivLibSRTP::UnprotectRtcp(std::vector<unsigned char>& datagram) {
    if (datagram.size() < 8 || !Ensure(m_receive, true)) return false;
    int length = static_cast<int>(datagram.size());
    if (srtp_unprotect_rtcp(m_receive.session, datagram.data(), &length) != srtp_err_status_ok) return false;
    datagram.resize(static_cast<size_t>(length));
    return true;
}

bool CKivLibSRTP::Unprotect(std::vector<unsigned char>& datagram) {
    if (datagram.size() < 12 || !Ensure(m_receive, true)) return false;
    int length = static_cast<int>(datagram.size());
    if (srtp_unprotect(m_receive.session, datagram.data(), &length) != srtp_err_status_ok) return false;
    // The tag has been checked and taken off, so the datagram shrinks: 182 bytes in, 172 out.
    datagram.resize(static_cast<size_t>(length));
    return true;
}
