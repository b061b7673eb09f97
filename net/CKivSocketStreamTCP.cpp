/*
 * Runs single TCP or TLS connections: accepted ones, which end with their connection, and client
 * nodes, which connect on demand and can connect again. The stream channel's sink calls are copied
 * into posted jobs, and each class's OnRunnable turns those into socket events for the transport's
 * receiver. Sends go straight to the channel, or into a queue while a client is still connecting.
 */
#include "net/CKivSocketStreamTCP.h"

#include <netinet/in.h>
#include <unistd.h>

#include "net/CKivSocketTCP.h"
#include "runtime/KivErrorCodes.h"

CKivSocketStreamTCP::CKivSocketStreamTCP(CKivSocketTCP& transport, const CSocketAddr& remote)
    : m_transport(transport), m_remote(remote) {}

CKivSocketStreamTCP::~CKivSocketStreamTCP() { Shutdown(); }

void CKivSocketStreamTCP::Shutdown() {
    // The channel reports to this object, so it is stopped and destroyed before the object
    // detaches. A second call, as from the destructor after Remove, finds no channel and skips the
    // stop.
    if (m_channel) m_channel->Stop();
    m_channel.reset();
    Detach();
}

void CKivSocketStreamTCP::MarkActive() {
    m_idle = false;
    m_lastActivity = m_transport.NextActivity();
}

bool CKivSocketStreamTCP::IdleTick() {
    // The first tick after activity only sets the flag; the next one returns true unless
    // MarkActive ran between. With activity at 10 s and ticks at 60 s and 120 s, the second tick
    // reports idle after 110 s.
    if (m_idle) return true;
    m_idle = true;
    return false;
}

void CKivSocketStreamTCP::OnStreamConnectFailed(const char* reason) {
    auto* data = new CKivSocketSysDataTCP;
    data->bytes = reason;
    Post(kConnectFailed, 0, nullptr, data);
}

void CKivSocketStreamTCP::OnStreamData(std::string_view message, const CSocketAddr& from) {
    auto* data = new CKivSocketSysDataTCP;
    // Copied, because the job is handled after this call has returned and the view may be gone by
    // then.
    data->bytes.assign(message.data(), message.size());
    data->from = from;
    Post(kData, 0, nullptr, data);
}

void CKivSocketStreamTCP::OnStreamIncoming(int, const CSocketAddr&) {}

int CKivSocketStreamTCP::Transport() const { return m_transport.GetTransport(); }

CKivSocketEvents& CKivSocketStreamTCP::Events() { return m_transport.Events(); }

CSocketPeerRef CKivSocketStreamTCP::NewRef() {
    return CSocketPeerRef(NewPeer(Transport(), m_remote), GetSerial(), m_transport.GetFamily() == AF_INET6 ? 1 : 0);
}

// ---- accepted peer -------------------------------------------------------

bool CKivSocketServerPeerSysTCP::Start(int fd, const char* certificateArgument) {
    m_channel = std::make_unique<CKivStreamChannel>(m_transport.Loop(), static_cast<CKivStreamSink&>(*this),
                                                    m_transport.IsTls());
    if (!Attach() || m_channel->Start() != 0) {
        // Until Adopt is called the descriptor is still ours to close. The later failure path must
        // not close it, since a second close could hit a descriptor number already reused.
        close(fd);
        Shutdown();
        return false;
    }
    if (m_channel->Adopt(fd, certificateArgument) != 0) {  // Adopt owns fd from here on
        Shutdown();
        return false;
    }
    CSocketAddr remote;
    if (m_channel->RemoteAddress(remote)) m_remote = remote;
    MarkActive();
    return true;
}

bool CKivSocketServerPeerSysTCP::LocalAddressFor(const CSocketAddr&, CSocketAddr& out) {
    out = CSocketAddr();  // "0.0.0.0", port 0
    return true;
}

bool CKivSocketServerPeerSysTCP::SendToAddress(const char* data, int size, const CSocketAddr&) {
    if (!m_channel || !data || size <= 0) return false;
    MarkActive();
    m_channel->Write(std::string(data, static_cast<size_t>(size)));
    return true;
}

void CKivSocketServerPeerSysTCP::ReleasePeer(CSocketPeer*) { Remove(); }

void CKivSocketServerPeerSysTCP::Close() {
    CSocketPeerRef ref = NewRef();
    Remove();
    Events().OnSocketClosed(Transport(), ref);
}

void CKivSocketServerPeerSysTCP::Remove() {
    Shutdown();
    DetachPeers();
    m_transport.RemovePeer(this);
}

void CKivSocketServerPeerSysTCP::OnRunnable(int code, int64_t, void*, CKivRunnableNodeUI* data) {
    CKivSocketTCP& transport = m_transport;  // this may be destroyed when the scope ends
    // Leaving must go through the local reference, as a case below may remove this object from the
    // transport while it is still running.
    transport.EnterDispatch();
    switch (code) {
    case kAdopted: Events().OnSocketAccepted(Transport(), NewRef()); break;
    case kData: {
        auto* message = static_cast<CKivSocketSysDataTCP*>(data);
        MarkActive();
        Events().OnSocketReceived(Transport(), message->bytes.data(), static_cast<int>(message->bytes.size()),
                                  NewRef());
        break;
    }
    case kClosed:
        Events().OnSocketClosed(Transport(), NewRef());
        Remove();
        break;
    // Removed without an event, unlike kClosed, which reports before it removes.
    case kHandshakeFailed: Remove(); break;
    default: break;
    }
    transport.LeaveDispatch();
}

// ---- client node -----------------------------------------------------------

CKivSocketClientNodeTCP::CKivSocketClientNodeTCP(CKivSocketTCP& transport, const CSocketAddr& remote,
                                                 bool idleClosing)
    : CKivSocketStreamTCP(transport, remote), m_idleClosing(idleClosing) {}

// Works in two stages, so it can be called before each send: the channel is started once, then one
// connect is begun. True means connected or on the way, not yet ready to write.
bool CKivSocketClientNodeTCP::EnsureConnecting() {
    if (!m_started) {
        m_connecting = m_connected = false;
        m_pending.clear();
        if (!Attach()) return false;
        m_channel = std::make_unique<CKivStreamChannel>(m_transport.Loop(), static_cast<CKivStreamSink&>(*this),
                                                        m_transport.IsTls());
        if (m_channel->Start() != 0) {
            CleanUp();
            return false;
        }
        m_started = true;
    }
    if (m_connecting || m_connected) return true;
    // Bound to the transport's address; the port is left to the system, since
    // the listener holds the transport's own port.
    CSocketAddr local;
    if (m_transport.LocalBinding().GetKind() != CSocketAddr::kUnspecified)
        local.Assign(m_transport.LocalBinding().ToText(), 0);
    int code = m_channel->Connect(local, m_remote, m_transport.GetFamily(), m_remote.GetHost());
    // m_started stays true, so the next call retries Connect on the same channel.
    if (code != 0) return false;
    m_connecting = true;
    MarkActive();
    return true;
}

bool CKivSocketClientNodeTCP::LocalAddressFor(const CSocketAddr& remote, CSocketAddr& out) {
    CSocketAddr own;
    // Without a listener the connection's own port is the one to advertise, so it must exist first.
    if (!m_transport.ListenPort()) EnsureConnecting();
    if (!m_channel || !m_channel->LocalAddress(own) || own.GetKind() == CSocketAddr::kUnspecified)
        return m_transport.LocalAddressToward(remote, out);
    // Requests to us come to the listener when there is one; otherwise they
    // come back over this connection (RFC 5923), reached at its own port.
    int port = m_transport.ListenPort() ? m_transport.ListenPort() : own.GetPort();
    // With an own port of 49152 and a listener on 5061 this gives 5061; with no listener it gives
    // 49152.
    return out.Assign(own.ToText(), port);
}

bool CKivSocketClientNodeTCP::SendToAddress(const char* data, int size, const CSocketAddr&) {
    if (!data || size <= 0) return false;
    if (!EnsureConnecting()) return false;
    MarkActive();
    std::string message(data, static_cast<size_t>(size));
    // Messages queued while connecting go out in order at kConnected, so true means accepted, not
    // sent. If the connect fails, CleanUp drops the queue.
    if (m_connected) m_channel->Write(std::move(message));
    else m_pending.push_back(std::move(message));
    return true;
}

void CKivSocketClientNodeTCP::ReleasePeer(CSocketPeer*) {
    CleanUp();
    DetachPeers();
    m_transport.RemoveClient(this);
}

void CKivSocketClientNodeTCP::CleanUp() {
    // Clearing m_started lets the next send build a new channel. The node is not removed from the
    // transport here, as it is in ReleasePeer.
    m_started = m_connecting = m_connected = false;
    m_pending.clear();
    Shutdown();
}

void CKivSocketClientNodeTCP::OnRunnable(int code, int64_t, void*, CKivRunnableNodeUI* data) {
    CKivSocketTCP& transport = m_transport;  // this may be destroyed when the scope ends
    transport.EnterDispatch();
    switch (code) {
    case kConnected:
        m_connected = true;
        m_connecting = false;
        // Flushed before the event, so anything the handler sends follows the queued messages.
        while (!m_pending.empty()) {
            m_channel->Write(std::move(m_pending.front()));
            m_pending.pop_front();
        }
        Events().OnSocketConnected(Transport(), NewRef());
        break;
    case kConnectFailed: {
        std::string reason = data ? static_cast<CKivSocketSysDataTCP*>(data)->bytes : std::string();
        // Clean-up comes before the event, so a handler that sends again starts a fresh connection
        // instead of using the failed one.
        CleanUp();
        Events().OnSocketConnectFailed(Transport(), NewRef(), reason.c_str());
        break;
    }
    case kClosed:
        CleanUp();
        Events().OnSocketClosed(Transport(), NewRef());
        break;
    case kData: {
        auto* message = static_cast<CKivSocketSysDataTCP*>(data);
        MarkActive();
        Events().OnSocketReceived(Transport(), message->bytes.data(), static_cast<int>(message->bytes.size()),
                                  NewRef());
        break;
    }
    default: break;
    }
    transport.LeaveDispatch();
}
