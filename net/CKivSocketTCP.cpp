/*
 * Manages the TCP or TLS connections of one transport on the owner thread: an optional listener,
 * the peers it accepted and the outgoing client nodes. The stream loop only posts accepted sockets
 * and failures, and OnRunnable turns them into peers or a teardown. Sends look up or create a node
 * by destination and leave connecting to it. Connections taken out of use move to m_graveyard and
 * are destroyed when no dispatch is running, because the code that removes one may have been
 * called from it.
 */
#include "net/CKivSocketTCP.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include "net/CKivTlsSession.h"
#include "net/KivTlsSettings.h"
#include "runtime/KivErrorCodes.h"

namespace {
// An accepted socket on its way to the owner thread; closed if never taken.
struct AcceptedSocket final : CKivRunnableNodeUI {
    explicit AcceptedSocket(int descriptor) : fd(descriptor) {}
    ~AcceptedSocket() override {
        // Taking the socket sets fd to -1, which is what keeps this destructor from closing a
        // descriptor that now belongs to a peer.
        if (fd >= 0) close(fd);
    }
    int fd;
};

// A server certificate and key that load: without them no TLS peer can finish a handshake with us.
bool CanServeTls(const std::string& argument) {
    CKivString chosen = argument.empty() ? kivtls::GetDefaultCertificate() : CKivString(argument.c_str());
    if (chosen.IsEmpty()) return false;
    OPENSSL_init_ssl(0, nullptr);
    // The context exists just for this trial load and is freed on return; handshakes do not use
    // it.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    return context && kivtls::LoadCertificate(context.get(), chosen);
}
}  // namespace

CKivSocketTCP::CKivSocketTCP(int family, int transport, CKivSocketEvents& owner)
    : m_family(family),
      m_transport(transport),
      m_owner(owner),
      m_loop([this] { Post(CKivSocketStreamTCP::kFailure, kiverr::kSocketDispatcherFailed); }) {}

CKivSocketTCP::~CKivSocketTCP() {
    Close();
    // Close skips the burial if a dispatch is running, so the graveyard is emptied here before the
    // members its objects refer to are destroyed.
    m_graveyard.clear();
}

const char* CKivSocketTCP::FailureName(bool client, bool peer) const {
    if (IsTls()) return client ? "Client TLS" : peer ? "Peer TLS" : "Server TLS";
    return client ? "Client TCP" : peer ? "Peer TCP" : "Server TCP";
}

// Starts the loop on first use and again after Close stopped it. A failed start is not reported,
// so a caller that depends on it checks IsRunning, as Open does.
CKivStreamLoop& CKivSocketTCP::Loop() {
    if (!m_loop.IsRunning()) m_loop.Start();
    return m_loop;
}

bool CKivSocketTCP::LocalAddressToward(const CSocketAddr& destination, CSocketAddr& out) {
    if (!IsOpen()) return false;
    // A bound address is returned as it is. Otherwise the host is chosen by destination, or is the
    // best local IPv4 one when no destination is known, and only the port comes from m_local.
    if (m_local.GetKind() != CSocketAddr::kUnspecified) {
        out = m_local;
        return true;
    }
    CKivString host = destination.GetKind() == CSocketAddr::kUnspecified ? CKivString("") : destination.ToText();
    CKivString local = host.IsEmpty() ? kivnet::BestLocalIPv4() : kivnet::LocalAddressToward(host);
    return out.Assign(local, m_local.GetPort());
}

// Starts from a closed state, so opening again drops the existing connections. The first non-zero
// code skips the remaining steps, and Close then removes whatever was already built.
bool CKivSocketTCP::Open(const CSocketAddr& local, const char* tlsArgument, bool v6Only) {
    Close();
    if (!Attach()) {
        m_lastError = kiverr::kSocketGeneral;
        return false;
    }
    m_certificate = tlsArgument ? tlsArgument : "";
    int code = Loop().IsRunning() ? 0 : kiverr::kSocketDispatcherCreate;
    if (code == 0 && IsTls() && !CanServeTls(m_certificate)) {
        // Connections only; a Contact never names a port nobody can finish a handshake on.
        m_local = local;
        m_open = true;
        m_lastError = 0;
        return true;
    }
    if (code == 0) {
        // The channel is created without TLS even for a TLS transport: a listener only accepts
        // sockets, and each peer does its own handshake.
        m_listener = std::make_unique<CKivStreamChannel>(Loop(), static_cast<CKivStreamSink&>(*this), false);
        code = m_listener->Start();
    }
    if (code == 0) code = m_listener->BindListener(local, m_family, v6Only);
    if (code == 0) code = m_listener->Listen();
    // Read back after the bind, because a requested port of 0 is replaced by one the system picks.
    if (code == 0 && !m_listener->LocalAddress(m_local)) code = kiverr::kSocketGeneral;
    if (code != 0) {
        m_lastError = code;
        Close();
        return false;
    }
    m_open = true;
    m_lastError = 0;
    return true;
}

// Can run inside a dispatch, as after a loop failure, so connections are shut down and moved to
// the graveyard, not destroyed on the spot. The destination index goes first since it holds plain
// pointers to the nodes.
void CKivSocketTCP::Close() {
    m_byDestination.clear();
    for (auto& [node, owned] : m_clients) {
        owned->Shutdown();
        owned->DetachPeers();
        m_graveyard.push_back(std::move(owned));
    }
    m_clients.clear();
    m_idleTimer.StopAll();
    Detach();
    for (auto& [peer, owned] : m_peers) {
        owned->Shutdown();
        owned->DetachPeers();
        m_graveyard.push_back(std::move(owned));
    }
    m_peers.clear();
    if (m_listener) m_listener->Stop();
    m_listener.reset();
    m_local = CSocketAddr();
    m_open = false;
    m_loop.Stop();  // after every channel it carried
    Bury();
}

// Creates a new node on every call, even for a destination that has one, and leaves it out of idle
// closing. It does not connect yet, so true says nothing about whether the remote side can be
// reached.
bool CKivSocketTCP::Connect(const CSocketAddr& remote, CSocketPeerRef& ref) {
    auto node = std::make_unique<CKivSocketClientNodeTCP>(*this, remote, false);
    CKivSocketClientNodeTCP* raw = node.get();
    m_clients.emplace(raw, std::move(node));
    ref = CSocketPeerRef(raw->NewPeer(m_transport, remote), raw->GetSerial(), m_family == AF_INET6 ? 1 : 0);
    return true;
}

std::string CKivSocketTCP::DestinationKey(const CSocketAddr& remote) {
    CKivString key;
    // The address itself: one name may stand for several addresses, several names for one.
    bool resolved = remote.GetKind() != CSocketAddr::kUnspecified || remote.GetHost().IsEmpty();
    key.Format("%s:%d", resolved ? remote.ToText().GetBuffer() : remote.GetHost().GetBuffer(), remote.GetPort());
    // Host names ignore case, so an unresolved "Proxy" with port 5061 gives the key "proxy:5061",
    // the same as "PROXY" would.
    key.MakeLower();
    return std::string(key);
}

// One connection per destination (RFC 3261 18.1.1 reuses them): a connection
// made by Connect to the same place first, so requests to the server ride the
// registration connection, else one made for sends.
CKivSocketClientNodeTCP* CKivSocketTCP::NodeFor(const CSocketAddr& remote) {
    std::string key = DestinationKey(remote);
    auto found = m_byDestination.find(key);
    if (found != m_byDestination.end()) return found->second;
    // Nodes made by Connect are not in m_byDestination, so they are found by comparing keys. This
    // search runs only when the index has no entry.
    for (auto& [node, owned] : m_clients)
        if (!node->TakesPartInIdleClosing() && DestinationKey(node->GetRemote()) == key) return node;
    auto created = std::make_unique<CKivSocketClientNodeTCP>(*this, remote, true);
    CKivSocketClientNodeTCP* node = created.get();
    m_clients.emplace(node, std::move(created));
    m_byDestination.emplace(key, node);
    ArmIdleTimer();
    return node;
}

bool CKivSocketTCP::Send(const char* data, int size, const CSocketAddr& remote) {
    return NodeFor(remote)->SendToAddress(data, size, remote);
}

bool CKivSocketTCP::PeerFor(const CSocketAddr& remote, CSocketPeerRef& ref) {
    CKivSocketClientNodeTCP* node = NodeFor(remote);
    ref = CSocketPeerRef(node->NewPeer(m_transport, remote), node->GetSerial(), m_family == AF_INET6 ? 1 : 0);
    return true;
}

// An unknown or already removed peer is ignored, so a repeated removal does nothing. The object
// stays alive in the graveyard because the call may come from one of its own methods.
void CKivSocketTCP::RemovePeer(CKivSocketServerPeerSysTCP* peer) {
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) return;
    m_graveyard.push_back(std::move(it->second));
    m_peers.erase(it);
}

void CKivSocketTCP::RemoveClient(CKivSocketClientNodeTCP* node) {
    // The index is searched by pointer, as the node's key is not at hand; it must lose its entry,
    // or NodeFor would return a destroyed node.
    for (auto it = m_byDestination.begin(); it != m_byDestination.end();) {
        if (it->second == node) it = m_byDestination.erase(it);
        else ++it;
    }
    auto it = m_clients.find(node);
    if (it == m_clients.end()) return;
    m_graveyard.push_back(std::move(it->second));
    m_clients.erase(it);
}

void CKivSocketTCP::Bury() {
    if (m_dispatchDepth == 0) m_graveyard.clear();
}

// Pairs with EnterDispatch. In a nested call the depth falls from 2 to 1 and nothing is destroyed;
// the outer call takes it to 0 and frees the graveyard.
void CKivSocketTCP::LeaveDispatch() {
    if (--m_dispatchDepth == 0) Bury();
}

void CKivSocketTCP::OnStreamIncoming(int fd, const CSocketAddr&) {
    Post(CKivSocketStreamTCP::kIncoming, 0, nullptr, new AcceptedSocket(fd));  // a refused post closes fd
}

void CKivSocketTCP::Accept(int fd) {
    // Close may have run between the post and this job; with no listener left, the socket is
    // closed here.
    if (!m_listener) {
        close(fd);
        return;
    }
    MakeRoomForPeer();
    auto peer = std::make_unique<CKivSocketServerPeerSysTCP>(*this, CSocketAddr());
    CKivSocketServerPeerSysTCP* raw = peer.get();
    // The peer joins m_peers only after it started; on failure it is destroyed on return, having
    // never been listed.
    if (!raw->Start(fd, m_certificate.c_str())) return;
    m_peers.emplace(raw, std::move(peer));
    ArmIdleTimer();
}

// Past the limit the connection that has been quiet the longest gives way, so
// a flood of idle connections cannot lock out a peer that is talking to us.
void CKivSocketTCP::MakeRoomForPeer() {
    // Stops one below the limit to leave a place for the newcomer: with a limit of 100 and 100
    // peers, one is closed and the new one makes 100 again. The loop relies on Close taking the
    // peer out of m_peers.
    while (!m_peers.empty() && m_peers.size() >= static_cast<size_t>(m_maxAccepted)) {
        CKivSocketServerPeerSysTCP* oldest = nullptr;
        for (auto& [peer, owned] : m_peers)
            if (!oldest || peer->LastActivity() < oldest->LastActivity()) oldest = peer;
        oldest->Close();
    }
}

void CKivSocketTCP::ArmIdleTimer() {
    // A running timer is left alone; restarting it for each new connection would keep pushing back
    // the tick for the others.
    if (!m_idleTimer.IsTimerSet(kIdleTimerId)) m_idleTimer.SetTimer(kIdleTimerId, kIdlePeriodMs);
}

void CKivSocketTCP::OnRunnable(int code, int64_t value, void*, CKivRunnableNodeUI* data) {
    EnterDispatch();
    switch (code) {
    case CKivSocketStreamTCP::kIncoming: {
        auto* accepted = static_cast<AcceptedSocket*>(data);
        int fd = accepted->fd;
        accepted->fd = -1;  // the peer's thread owns it now
        Accept(fd);
        break;
    }
    case CKivSocketStreamTCP::kFailure: {
        CKivString text;
        text.Format("Failed to process %s socket dispatcher", FailureName(false, false));
        int transport = m_transport;
        CKivSocketEvents& owner = m_owner;
        // Everything is torn down before the owner is told, so its callback finds the transport
        // closed.
        Close();
        owner.OnSocketError(transport, static_cast<int>(value), text, CSocketPeerRef());
        break;
    }
    default: break;
    }
    LeaveDispatch();
}

void CKivSocketTCP::IdleTimer::OnTimerTick(int id) {
    if (id == kIdleTimerId) m_owner.IdleTick();
}

void CKivSocketTCP::IdleTick() {
    EnterDispatch();
    // Expired connections are collected first and closed afterwards, because removing one changes
    // the map being walked.
    std::vector<CKivSocketClientNodeTCP*> expired;
    for (auto& [key, node] : m_byDestination)
        if (node->TakesPartInIdleClosing() && node->IdleTick()) expired.push_back(node);
    for (CKivSocketClientNodeTCP* node : expired) {
        node->Shutdown();
        node->DetachPeers();
        RemoveClient(node);
    }
    std::vector<CKivSocketServerPeerSysTCP*> quiet;
    for (auto& [peer, owned] : m_peers)
        if (peer->IdleTick()) quiet.push_back(peer);
    for (CKivSocketServerPeerSysTCP* peer : quiet) peer->Close();
    // Nodes made by Connect do not keep the timer running; the next accepted peer or node created
    // for a send arms it again.
    if (m_byDestination.empty() && m_peers.empty()) m_idleTimer.StopAll();
    LeaveDispatch();
}
