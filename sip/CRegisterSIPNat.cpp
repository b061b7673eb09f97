// Registration behind a NAT: the Contact follows the address the registrar
// saw (RFC 3581 received/rport), and keep-alives hold the NAT's binding open
// (RFC 5626 3.5.1 and 4.4.1 on streams).

#include "sip/CAccountSIP.h"
#include "sip/CRegisterSIP.h"
#include "sip/KivSipUri.h"

namespace {
// Hosts compare without case; two empty ones are the same (no public address).
bool SameHost(const CKivString& a, const CKivString& b) { return a.IsEmpty() ? b.IsEmpty() : a.IsEqualNoCase(b); }
}  // namespace

bool CRegisterSIP::FollowPublicAddress(const CSIPPacket& response) {
    const CSIPMessage& m = response.Msg();
    CSIPVia via;
    if (m.vias.empty() || !kivsip::ParseVia(m.vias[0], via)) return false;
    // The top Via is the one we sent: its sent-by is what we said, received
    // and rport what the registrar saw (RFC 3581 4 puts received in whenever rport is asked for).
    CKivString seenHost = via.received.IsEmpty() ? via.host : via.received;
    int seenPort = via.rport > 0 ? via.rport : via.port;
    m_behindNat = !SameHost(seenHost, via.host) || seenPort != via.port;
    if (!m_rewriteContact) return false;
    CKivString wantHost = m_behindNat ? seenHost : CKivString();
    int wantPort = m_behindNat ? seenPort : 0;
    if (SameHost(wantHost, m_account.PublicHost()) && wantPort == m_account.PublicPort()) {
        m_rewrites = 0;
        m_staleContacts.clear();
        return false;
    }
    if (++m_rewrites > kMaxRewrites) {  // a registrar whose answers keep changing: take this binding as it is
        m_rewrites = 0;
        m_staleContacts.clear();
        return false;
    }
    // The binding just made names an address the registrar cannot reach us at:
    // replace it in one REGISTER (the old Contact with expires=0, RFC 3261 10.2.2).
    CKivString registered = m_inFlight.Msg().contact;
    m_account.SetPublicAddress(wantHost, wantPort);
    m_staleContacts.clear();
    if (!registered.IsEmpty()) m_staleContacts.push_back(registered);
    if (!Build(m_expiry, true, nullptr, m_inFlight)) return false;
    SendCurrent();
    m_resendStep = 0;
    SetTimer(kResendTimer, kSchedule[0]);
    return true;
}

void CRegisterSIP::Rebind() {
    if (m_unregistering || (!m_registered && !m_registering)) return;
    CKivString registered = m_inFlight.Msg().contact;
    m_staleContacts.clear();
    if (m_registered && !registered.IsEmpty()) m_staleContacts.push_back(registered);
    m_rewrites = 0;
    if (m_registered) Refresh();
    else Start(m_expiry);
}

int CRegisterSIP::KeepAliveInterval() const {
    switch (m_keepAliveMode) {
    case KeepAlive::kOn: return m_keepAliveInterval;
    case KeepAlive::kOff: return 0;
    case KeepAlive::kAuto: break;
    }
    if (!m_behindNat) return 0;
    return m_account.GetTransport() == 0 ? kNatKeepAliveUdp : kNatKeepAliveStream;
}

void CRegisterSIP::ArmKeepAlive() {
    int interval = KeepAliveInterval();
    if (interval <= 0) {
        KillTimer(kKeepAliveTimer);
        KillTimer(kPongTimer);
        return;
    }
    // Restarting a running timer would push the next keep-alive back on every refresh.
    if (!IsTimerSet(kKeepAliveTimer)) SetTimer(kKeepAliveTimer, static_cast<uint32_t>(interval) * 1000u);
}

void CRegisterSIP::SendKeepAlive() {
    if (!m_registered) return;
    m_account.SendRawToPeer("\r\n\r\n");
    // Only a server known to answer pings is held to it; others never pong.
    if (m_account.GetTransport() != 0 && m_serverPongs && !IsTimerSet(kPongTimer)) SetTimer(kPongTimer, kPongWaitMs);
}

void CRegisterSIP::OnServerPong() {
    m_serverPongs = true;
    KillTimer(kPongTimer);
}

void CRegisterSIP::OnPongMissing() {
    KillTimer(kPongTimer);
    m_serverPongs = false;
    if (!m_registered || m_unregistering) return;
    // The flow failed (RFC 5626 4.4.1): a new connection, and the binding over it.
    m_account.ReconnectServer();
    Refresh();
}
