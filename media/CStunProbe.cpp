/*
 * Runs one STUN binding request at a time over a socket it does not own. Start builds the request
 * and sends it through the callback, the timer repeats it, and Received picks the answer out of
 * the datagrams the owner hands over. Success, an error answer and the timeout all end in Finish,
 * which reports once; Stop ends a probe silently.
 */
#include "media/CStunProbe.h"

#include <stun/usages/bind.h>

#include <cstring>

#include "media/CMediaLatch.h"

namespace {
constexpr uint32_t kMagicCookie = 0x2112A442;
}

CStunProbe::CStunProbe() {
    stun_agent_init(&m_agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
}

bool CStunProbe::LooksLikeStun(const unsigned char* data, size_t size) {
    // The two top bits of a STUN message are zero, and its length field counts what follows the
    // 20-byte header in multiples of 4.
    if (!data || size < 20 || data[0] > 3) return false;
    uint32_t cookie = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
                      static_cast<uint32_t>(data[6]) << 8 | data[7];
    size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
    return cookie == kMagicCookie && length % 4 == 0 && length + 20 == size;
}

void CStunProbe::Start(const CSocketAddr& server, Send send, Done done) {
    Stop();
    m_server = server;
    m_mapped = CSocketAddr();
    m_send = std::move(send);
    m_done = std::move(done);
    StunMessage message;
    m_requestSize = stun_usage_bind_create(&m_agent, &message, m_request, sizeof m_request);
    if (m_requestSize == 0 || !m_send) {
        // Finish reports only a pending probe. Here `done` runs before Start returns.
        m_pending = true;
        Finish(false);
        return;
    }
    m_pending = true;
    m_sent = 0;
    m_rto = kFirstRtoMs;
    SendRequest();
}

void CStunProbe::Stop() {
    KillTimer(kRetransmitTimer);
    m_pending = false;
    m_done = nullptr;
    m_mapped = CSocketAddr();
}

void CStunProbe::SendRequest() {
    ++m_sent;
    // Repeats send the same bytes, so an answer to any of them matches the transaction.
    m_send(m_request, m_requestSize, m_server);
    // Doubling waits, the last one too (RFC 8489 6.2.1's Rm, shortened): 0.5, 1 and 2 s.
    SetTimer(kRetransmitTimer, m_rto);
    m_rto *= 2;
}

void CStunProbe::OnTimerTick(int) {
    KillTimer(kRetransmitTimer);
    if (!m_pending) return;
    if (m_sent < kRequests) {
        SendRequest();
        return;
    }
    Finish(false);
}

bool CStunProbe::Received(const unsigned char* data, size_t size, const CSocketAddr& from) {
    if (!m_pending || !LooksLikeStun(data, size)) return false;
    if (!CMediaLatch::SameAddress(from, m_server)) return false;
    StunMessage message;
    if (stun_agent_validate(&m_agent, &message, data, size, nullptr, nullptr) != STUN_VALIDATION_SUCCESS)
        return true;  // not an answer to our transaction, or damaged: the wait goes on
    sockaddr_storage mapped{}, alternate{};
    socklen_t mappedLength = sizeof mapped, alternateLength = sizeof alternate;
    StunUsageBindReturn result = stun_usage_bind_process(&message, reinterpret_cast<sockaddr*>(&mapped),
                                                         &mappedLength, reinterpret_cast<sockaddr*>(&alternate),
                                                         &alternateLength);
    if (result == STUN_USAGE_BIND_RETURN_INVALID) return true;
    if (result == STUN_USAGE_BIND_RETURN_SUCCESS) m_mapped.AssignRaw(reinterpret_cast<sockaddr*>(&mapped), mappedLength);
    // Start cleared m_mapped and only a success answer fills it, so Mapped() is the outcome.
    Finish(Mapped());  // an error answer (or a redirect we do not follow) ends the probe
    return true;
}

void CStunProbe::Finish(bool mapped) {
    KillTimer(kRetransmitTimer);
    if (!m_pending) return;
    m_pending = false;
    // Taken out before the call, because `done` may start another probe, which sets m_done and
    // m_pending anew.
    Done done = std::move(m_done);
    m_done = nullptr;
    if (done) done(mapped);
}
