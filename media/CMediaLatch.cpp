#include "media/CMediaLatch.h"

bool CMediaLatch::SameAddress(const CSocketAddr& a, const CSocketAddr& b) {
    return a.GetKind() != CSocketAddr::kUnspecified && a.GetPort() == b.GetPort() && a.SameHost(b);
}

void CMediaLatch::Reset(const CSocketAddr& described, const std::vector<CKivString>& seenHosts,
                        const std::vector<CKivString>& namedHosts, bool authenticated) {
    m_hosts = seenHosts;
    m_natted = !Plausible(described);  // the SDP names a host the signalling was never seen to come from
    m_hosts.insert(m_hosts.end(), namedHosts.begin(), namedHosts.end());
    m_hosts.push_back(described.ToText());
    m_authenticated = authenticated;
    // A description that names the same address again (hold, resume, a
    // refresh) keeps what the peer's packets taught.
    if (SameAddress(described, m_described)) return;
    m_described = described;
    m_target = described;
    m_locked = false;
    m_moved = false;
}

bool CMediaLatch::Plausible(const CSocketAddr& from) const {
    CKivString host = from.ToText();
    for (const CKivString& h : m_hosts)
        if (h.IsEqualNoCase(host)) return true;
    return false;
}

CMediaLatch::Verdict CMediaLatch::Check(const CSocketAddr& from) const {
    if (m_target.GetKind() == CSocketAddr::kUnspecified || from.GetKind() == CSocketAddr::kUnspecified)
        return Verdict::kDrop;
    if (SameAddress(from, m_target)) return Verdict::kTake;
    if (m_authenticated) return Verdict::kTakeIfAuthentic;
    return m_natted && !m_locked && Plausible(from) ? Verdict::kTake : Verdict::kDrop;
}

void CMediaLatch::Taken(const CSocketAddr& from) {
    m_locked = true;
    if (SameAddress(from, m_target)) return;
    m_target = from;
    m_moved = true;
}
