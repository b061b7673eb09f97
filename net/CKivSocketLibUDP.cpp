/*
 * Carries media datagrams over an IPv4 and an IPv6 socket that act as one pair. OpenPair decides
 * which of them are open and records it in m_families, sends pick a socket by destination kind,
 * and both sockets deliver into the same OnReceived.
 */
#include "net/CKivSocketLibUDP.h"

#include <netinet/in.h>

#include "runtime/KivErrorCodes.h"

CKivSocketLibUDP::CKivSocketLibUDP() : m_v4(AF_INET, *this), m_v6(AF_INET6, *this) {}

CKivSocketLibUDP::~CKivSocketLibUDP() { ClosePair(); }

bool CKivSocketLibUDP::OpenPair(const char* localHost, int localPort) {
    // Closing first means a failed open leaves the pair closed, with m_families at -1.
    ClosePair();
    CSocketAddr local;
    if (!local.Assign(localHost, localPort)) {
        m_lastError = kiverr::kSocketBind;
        return false;
    }
    int error = 0, families = -1;
    if (local.GetKind() == CSocketAddr::kUnspecified && (m_preferred == AF_INET || m_preferred == AF_INET6)) {
        // v6-only, so that an IPv4 socket can join it on the same port later.
        CKivSocketUDP& only = m_preferred == AF_INET ? m_v4 : m_v6;
        // If the preferred family cannot open, control falls through to the dual-stack attempt,
        // which sets the error if it fails too.
        if (only.Open(local, nullptr, m_preferred == AF_INET6)) {
            m_families = m_preferred == AF_INET ? 1 : 0;
            return true;
        }
    }
    if (!kivnet::OpenDualStack(m_v4, m_v6, local, nullptr, &error, &families)) {
        if (error) m_lastError = error;
        return false;
    }
    m_families = families;
    return true;
}

void CKivSocketLibUDP::ClosePair() {
    m_v4.Close();
    m_v6.Close();
    m_families = -1;
}

void CKivSocketLibUDP::SendDatagram(const char* data, int size, const char* host, int port) {
    CSocketAddr destination;
    if (!destination.Assign(host, port) || destination.GetKind() == CSocketAddr::kUnspecified) return;
    SendDatagram(data, size, destination);
}

void CKivSocketLibUDP::SendDatagram(const char* data, int size, const CSocketAddr& destination) {
    if (destination.GetKind() == CSocketAddr::kIPv6) m_v6.Send(data, size, destination);
    else m_v4.Send(data, size, destination);
}

int CKivSocketLibUDP::GetLocalPort() const {
    // With both sockets open they share one port, so the IPv4 one answers for the pair.
    const CKivSocketUDP& open = m_v4.IsOpen() ? m_v4 : m_v6;
    return open.IsOpen() ? open.Bound().GetPort() : 0;
}

void CKivSocketLibUDP::OnSocketReceived(int, const char* data, int size, const CSocketPeerRef& peer) {
    OnReceived(data, size, peer);
}
