/*
 * Receives and sends datagrams through one non-blocking descriptor. Open binds it and registers it
 * with the thread's loop, which then calls OnSignalled to read waiting datagrams and pass them to
 * the owner with a reference to their sender. Send goes straight to the kernel and queues nothing.
 * The owner may call Close from inside that callback, so the receive loop checks a shared liveness
 * token before it touches a member again.
 */
#include "net/CKivSocketUDP.h"

#include <memory>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

#include "runtime/KivErrorCodes.h"

CKivSocketUDP::CKivSocketUDP(int family, CKivSocketEvents& owner) : m_family(family), m_owner(owner) {}

CKivSocketUDP::~CKivSocketUDP() { Close(); }

bool CKivSocketUDP::Open(const CSocketAddr& local, const char*, bool v6Only) {
    Close();
    int code = 0;
    int fd = kivnet::BindSocket(local, m_family, SOCK_DGRAM, v6Only, &code);
    if (fd < 0) {
        m_lastError = code;
        return false;
    }
    m_fd = fd;
    if (!AddToThread(fd, EPOLLIN)) {
        // Close clears the descriptor first and the error is stored after it, so the caller finds
        // kSocketGeneral with the socket shut.
        Close();
        m_lastError = kiverr::kSocketGeneral;
        return false;
    }
    m_alive = std::make_shared<bool>(true);
    m_lastError = 0;
    return true;
}

void CKivSocketUDP::Close() {
    if (m_fd < 0) return;
    RemoveFromThread();
    close(m_fd);
    m_fd = -1;
    if (m_alive) *m_alive = false;
    m_alive.reset();
    DetachPeers();
}

bool CKivSocketUDP::LocalAddressToward(const CSocketAddr& destination, CSocketAddr& out) {
    return kivnet::LocalAddressOf(m_fd, destination, out);
}

// No traffic happens here: UDP has no connection, so this only builds a reference to the remote
// address and succeeds even while the socket is closed.
bool CKivSocketUDP::Connect(const CSocketAddr& remote, CSocketPeerRef& ref) {
    ref = CSocketPeerRef(NewPeer(kivnet::kUdp, remote), GetSerial(), m_family == AF_INET6 ? 1 : 0);
    return true;
}

bool CKivSocketUDP::Send(const char* data, int size, const CSocketAddr& remote) {
    if (m_fd < 0 || !data || size < 0) return false;
    if (m_family == AF_INET && remote.GetKind() == CSocketAddr::kIPv6) return false;
    sockaddr_storage address{};
    socklen_t length = remote.ToSockaddr(address, m_family);
    return sendto(m_fd, data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&address), length) == size;
}

void CKivSocketUDP::OnSignalled(uint32_t) {
    // One buffer for every socket of the thread: a datagram is handled before the next is read.
    thread_local std::unique_ptr<char[]> buffer(new char[kMaxDatagram + 1]);
    char* data = buffer.get();
    // Held locally because the callback may destroy this object. Closing and reopening inside the
    // callback also expires it, since Open makes a new token.
    std::weak_ptr<bool> alive = m_alive;
    for (int i = 0; i < kBatch; ++i) {
        sockaddr_storage source{};
        socklen_t length = sizeof source;
        ssize_t n = recvfrom(m_fd, data, kMaxDatagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&source), &length);
        if (n < 0) {
            // A port-unreachable left by an earlier send never stops reception.
            if (errno == ECONNREFUSED || errno == EINTR) continue;
            return;  // EAGAIN: drained; other errors: try again at the next readiness
        }
        // The buffer has one spare byte, so a full datagram of 65535 bytes puts its terminator at
        // index 65535, the last one.
        data[n] = '\0';
        CSocketAddr remote;
        remote.AssignRaw(reinterpret_cast<sockaddr*>(&source), length);
        {
            CSocketPeerRef ref(NewPeer(kivnet::kUdp, remote), GetSerial(), m_family == AF_INET6 ? 1 : 0);
            m_owner.OnSocketReceived(kivnet::kUdp, data, static_cast<int>(n), ref);
        }
        if (alive.expired()) return;  // closed or destroyed by the callback
    }
}
