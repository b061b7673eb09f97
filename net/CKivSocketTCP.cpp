#include "net/CKivSocketTCP.h"

#include <unistd.h>

#include "runtime/KivErrorCodes.h"

namespace {
// An accepted socket on its way to the owner thread; closed if never taken.
struct AcceptedSocket final : CKivRunnableNodeUI {
    explicit AcceptedSocket(int descriptor) : fd(descriptor) {}
    ~AcceptedSocket() override {
        if (fd >= 0) close(fd);
    }
    int fd;
};
}  // namespace

CKivSocketTCP::CKivSocketTCP(int family, int transport, CKivSocketEvents& owner)
    : m_family(family), m_transport(transport), m_owner(owner) {}

CKivSocketTCP::~CKivSocketTCP() {
    Close();
    m_graveyard.clear();
}

const char* CKivSocketTCP::FailureName(bool client, bool peer) const {
    if (IsTls()) return client ? "Client TLS" : peer ? "Peer TLS" : "Server TLS";
    return client ? "Client TCP" : peer ? "Peer TCP" : "Server TCP";
}

bool CKivSocketTCP::LocalAddressToward(const CSocketAddr& destination, CSocketAddr& out) {
    if (!IsOpen()) return false;
    if (m_local.GetKind() != CSocketAddr::kUnspecified) {
        out = m_local;
        return true;
    }
    CKivString host = destination.GetKind() == CSocketAddr::kUnspecified ? CKivString("") : destination.ToText();
    CKivString local = host.IsEmpty() ? kivnet::BestLocalIPv4() : kivnet::LocalAddressToward(host);
    return out.Assign(local, m_local.GetPort());
}

bool CKivSocketTCP::Open(const CSocketAddr& local, const char* tlsArgument, bool v6Only) {
    Close();
    if (!Attach()) {
        m_lastError = kiverr::kSocketGeneral;
        return false;
    }
    m_listener = std::make_unique<CKivSocketStreamThread>(static_cast<CKivStreamSink&>(*this), false);
    int code = m_listener->Start();
    if (code == 0) code = m_listener->BindListener(local, m_family, v6Only);
    if (code == 0) code = m_listener->Listen();
    if (code == 0 && !m_listener->LocalAddress(m_local)) code = kiverr::kSocketGeneral;
    if (code != 0) {
        m_lastError = code;
        Close();
        return false;
    }
    m_certificate = tlsArgument ? tlsArgument : "";
    m_lastError = 0;
    return true;
}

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
    Bury();
}

bool CKivSocketTCP::Connect(const CSocketAddr& remote, CSocketPeerRef& ref) {
    auto node = std::make_unique<CKivSocketClientNodeTCP>(*this, remote, false);
    CKivSocketClientNodeTCP* raw = node.get();
    m_clients.emplace(raw, std::move(node));
    ref = CSocketPeerRef(raw->NewPeer(m_transport, remote), raw->GetSerial(), m_family == AF_INET6 ? 1 : 0);
    return true;
}

std::string CKivSocketTCP::DestinationKey(const CSocketAddr& remote) {
    CKivString key;
    key.Format("%s:%d", remote.GetHost().IsEmpty() ? remote.ToText().GetBuffer() : remote.GetHost().GetBuffer(),
               remote.GetPort());
    key.MakeLower();
    return std::string(key);
}

bool CKivSocketTCP::Send(const char* data, int size, const CSocketAddr& remote) {
    std::string key = DestinationKey(remote);
    CKivSocketClientNodeTCP* node;
    auto found = m_byDestination.find(key);
    if (found != m_byDestination.end()) {
        node = found->second;
    } else {
        auto created = std::make_unique<CKivSocketClientNodeTCP>(*this, remote, true);
        node = created.get();
        m_clients.emplace(node, std::move(created));
        m_byDestination.emplace(key, node);
        if (!m_idleTimer.IsTimerSet(kIdleTimerId)) m_idleTimer.SetTimer(kIdleTimerId, kIdlePeriodMs);
    }
    return node->SendToAddress(data, size, remote);
}

void CKivSocketTCP::RemovePeer(CKivSocketServerPeerSysTCP* peer) {
    auto it = m_peers.find(peer);
    if (it == m_peers.end()) return;
    m_graveyard.push_back(std::move(it->second));
    m_peers.erase(it);
}

void CKivSocketTCP::RemoveClient(CKivSocketClientNodeTCP* node) {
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

void CKivSocketTCP::LeaveDispatch() {
    if (--m_dispatchDepth == 0) Bury();
}

void CKivSocketTCP::OnStreamIncoming(int fd, const CSocketAddr&) {
    Post(CKivSocketStreamTCP::kIncoming, 0, nullptr, new AcceptedSocket(fd));  // a refused post closes fd
}

void CKivSocketTCP::Accept(int fd) {
    auto peer = std::make_unique<CKivSocketServerPeerSysTCP>(*this, CSocketAddr());
    CKivSocketServerPeerSysTCP* raw = peer.get();
    if (!raw->Start(fd, m_certificate.c_str())) return;
    m_peers.emplace(raw, std::move(peer));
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
    std::vector<CKivSocketClientNodeTCP*> expired;
    for (auto& [key, node] : m_byDestination)
        if (node->TakesPartInIdleClosing() && node->IdleTick()) expired.push_back(node);
    for (CKivSocketClientNodeTCP* node : expired) {
        node->Shutdown();
        node->DetachPeers();
        RemoveClient(node);
    }
    if (m_byDestination.empty()) m_idleTimer.StopAll();
}
