/*
 * Routes SIP traffic for UDP, TCP and TLS to one of six sockets, picked by transport number and
 * address family. The facade turns host and port text into a CSocketAddr and hands it to the pool,
 * which finds the table entry and calls that socket. Events travel the other way: the sockets
 * report to the facade, whose private overrides forward to its public virtual callbacks. Pool and
 * facade each keep a last error of their own, so a socket's code reaches the facade only where it
 * is copied up.
 */
#include "net/CKivSocketLibNET.h"

#include <netinet/in.h>

#include "net/CKivSocketTCP.h"
#include "net/CKivSocketUDP.h"
#include "runtime/KivErrorCodes.h"

namespace {
// Room for a few thousand SIP datagrams (the kernel counts each with its
// overhead), so that a burst waits in the queue instead of being dropped.
constexpr int kSipReceiveBuffer = 2 * 1024 * 1024;
// Guards direct indexing of the table: for a valid transport t, both t and t + 3 fall within the
// six entries.
bool ValidTransport(int transport) { return transport >= kivnet::kUdp && transport <= kivnet::kTls; }
}  // namespace

// The TCP and TLS sockets hold owner by reference, so it must outlive the pool; here it is the
// facade that contains the pool.
CKivSocketPoolALL::CKivSocketPoolALL(CKivSocketEvents& owner) {
    auto datagrams = [&owner](int family) {
        auto udp = std::make_unique<CKivSocketUDP>(family, owner);
        // A new call that waited too long in the socket is refused (overload),
        // which needs it to wait there rather than be dropped.
        udp->SetReceiveTimes(true);
        udp->SetReceiveBuffer(kSipReceiveBuffer);
        udp->SetSendBatching(true);
        return udp;
    };
    m_sockets[0] = datagrams(AF_INET);
    m_sockets[1] = std::make_unique<CKivSocketTCP>(AF_INET, kivnet::kTcp, owner);
    m_sockets[2] = std::make_unique<CKivSocketTCP>(AF_INET, kivnet::kTls, owner);
    m_sockets[3] = datagrams(AF_INET6);
    m_sockets[4] = std::make_unique<CKivSocketTCP>(AF_INET6, kivnet::kTcp, owner);
    m_sockets[5] = std::make_unique<CKivSocketTCP>(AF_INET6, kivnet::kTls, owner);
}

CKivSocketPoolALL::~CKivSocketPoolALL() {
    for (int t = kivnet::kUdp; t <= kivnet::kTls; ++t) Close(t);
}

// An unspecified address counts as IPv4 here: TLS (2) gives entry 2 for it and entry 5 for an IPv6
// one. The result is null for a transport out of range, so callers test it first.
CKivSocketNET* CKivSocketPoolALL::Entry(int transport, const CSocketAddr& address) {
    if (!ValidTransport(transport)) return nullptr;
    return m_sockets[address.GetKind() == CSocketAddr::kIPv6 ? transport + 3 : transport].get();
}

bool CKivSocketPoolALL::LocalAddressToward(int transport, const CSocketAddr& destination, CSocketAddr& out) {
    CKivSocketNET* socket = Entry(transport, destination);
    // For UDP to an IPv4 destination, entry 0 is tried first and entry 3 if that one is closed. An
    // IPv6 destination lands on entry 3 both times, so it never falls back to IPv4.
    if (socket && !socket->IsOpen()) socket = Entry(transport < 3 ? transport + 3 : transport);  // IPv6-only machine
    return socket && socket->IsOpen() && socket->LocalAddressToward(destination, out);
}

bool CKivSocketPoolALL::Open(int transport, const CSocketAddr& local, const char* tlsArgument) {
    if (!ValidTransport(transport)) {
        m_lastError = kiverr::kSocketGeneral;
        return false;
    }
    int error = 0, families = 0;
    bool ok = kivnet::OpenDualStack(*m_sockets[transport], *m_sockets[transport + 3], local, tlsArgument, &error,
                                    &families);
    if (!ok && error) m_lastError = error;
    return ok;
}

void CKivSocketPoolALL::SetMaxAccepted(int count) {
    // The casts hold because the constructor puts a CKivSocketTCP in exactly these entries; 0 and
    // 3 are UDP. The limit applies per socket, so 100 allows 100 peers on IPv4 and another 100 on
    // IPv6. Zero or less restores the default of 256.
    for (int index : {1, 2, 4, 5}) static_cast<CKivSocketTCP*>(m_sockets[index].get())->SetMaxAccepted(count);
}

bool CKivSocketPoolALL::IsListening(int transport) {
    if (!ValidTransport(transport)) return false;
    if (transport == kivnet::kUdp) return true;
    for (int index : {transport, transport + 3}) {
        auto* stream = static_cast<CKivSocketTCP*>(m_sockets[index].get());
        // Both tests matter: a TLS socket without a usable certificate can be open for outgoing
        // connections and still have no listener.
        if (stream->IsOpen() && stream->IsListening()) return true;
    }
    return false;
}

bool CKivSocketPoolALL::StreamPeerFor(int transport, const CSocketAddr& remote, CSocketPeerRef& ref) {
    // UDP has to leave before the cast below, since its entries hold no CKivSocketTCP.
    if (transport != kivnet::kTcp && transport != kivnet::kTls) return false;
    auto* stream = static_cast<CKivSocketTCP*>(Entry(transport, remote));
    return stream && stream->PeerFor(remote, ref);
}

void CKivSocketPoolALL::Close(int transport) {
    if (!ValidTransport(transport)) return;
    m_sockets[transport + 3]->Close();
    m_sockets[transport]->Close();
}

bool CKivSocketPoolALL::Connect(int transport, const CSocketAddr& remote, CSocketPeerRef& ref) {
    CKivSocketNET* socket = Entry(transport, remote);
    if (!socket || !socket->Connect(remote, ref)) {
        if (socket) m_lastError = socket->GetLastError();
        return false;
    }
    return true;
}

bool CKivSocketPoolALL::Send(int transport, const char* data, int size, const CSocketAddr& remote) {
    CKivSocketNET* socket = Entry(transport, remote);
    return socket && socket->Send(data, size, remote);
}

CKivSocketLibNET::CKivSocketLibNET() : m_pool(*this) {}

// Derived parts are already destroyed here, so an event raised by this close reaches the empty
// base callbacks, not an override.
CKivSocketLibNET::~CKivSocketLibNET() { CloseAllTransports(); }

bool CKivSocketLibNET::OpenTransport(int transport, const char* localHost, int localPort, const char* tlsArgument) {
    CSocketAddr local;
    // A host that cannot be assigned fails before the pool is touched, so a transport already open
    // stays as it was.
    if (!local.Assign(localHost, localPort)) {
        m_lastError = kiverr::kSocketBind;
        return false;
    }
    if (m_pool.Open(transport, local, tlsArgument)) return true;
    m_lastError = m_pool.GetLastError();
    return false;
}

void CKivSocketLibNET::CloseTransport(int transport) { m_pool.Close(transport); }

void CKivSocketLibNET::CloseAllTransports() {
    for (int t = kivnet::kUdp; t <= kivnet::kTls; ++t) m_pool.Close(t);
}

bool CKivSocketLibNET::ConnectPeer(int transport, const char* host, int port, CSocketPeerRef& ref,
                                   const char* tlsName) {
    // A stream peer left in ref from an earlier call is given up first, and ref stops owning it
    // before its owner releases it. This precedes the address check, so the old connection is gone
    // even when the new one fails.
    if (!ref.IsEmpty() && ref.GetPeer()->GetTransport() != kivnet::kUdp) {
        ref.SetOwning(false);
        if (CKivSocketAddrAccess* owner = ref.GetPeer()->GetOwner()) owner->ReleasePeer(ref.GetPeer());
    }
    CSocketAddr remote;
    bool assigned = remote.Assign(host, port) && remote.GetKind() != CSocketAddr::kUnspecified;
    if (assigned && tlsName && *tlsName) remote.SetHostName(tlsName);
    if (!assigned || !m_pool.Connect(transport, remote, ref)) {
        // Bad address and refused connect share this code; for the latter, the socket's own code
        // stays in the pool's last error.
        m_lastError = kiverr::kDestinationInvalid;
        return false;
    }
    // The stream connection now belongs to ref, and passing ref in again releases it above.
    if (ref.GetPeer()->GetTransport() != kivnet::kUdp) ref.SetOwning(true);
    return true;
}

bool CKivSocketLibNET::IsPeerAlive(const CSocketPeerRef& ref) {
    if (ref.IsAlive()) return true;
    m_lastError = kiverr::kConnectFailed;
    return false;
}

void CKivSocketLibNET::SendTo(int transport, const char* data, int size, const char* host, int port) {
    CSocketAddr remote;
    if (!remote.Assign(host, port) || remote.GetKind() == CSocketAddr::kUnspecified) return;
    m_pool.Send(transport, data, size, remote);
}

bool CKivSocketLibNET::StreamPeerFor(int transport, const char* host, int port, CSocketPeerRef& ref) {
    CSocketAddr remote;
    if (!remote.Assign(host, port) || remote.GetKind() == CSocketAddr::kUnspecified) return false;
    return m_pool.StreamPeerFor(transport, remote, ref);
}

void CKivSocketLibNET::SendToPeer(const char* data, int size, const CSocketPeerRef& ref) { ref.Send(data, size); }

bool CKivSocketLibNET::GetLocalAddressFor(int transport, const char* host, CKivString& address, int& port) {
    CSocketAddr destination, local;
    destination.Assign(host, 0);
    if (!m_pool.LocalAddressToward(transport, destination, local)) return false;
    address = local.ToText();
    port = local.GetPort();
    return true;
}

bool CKivSocketLibNET::GetPeerLocalAddress(const CSocketPeerRef& ref, const char* host, CKivString& address,
                                           int& port) {
    CSocketAddr local;
    if (!ref.LocalAddress(host, local)) return false;
    address = local.ToText();
    port = local.GetPort();
    return true;
}
