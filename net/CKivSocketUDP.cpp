#include "net/CKivSocketUDP.h"

#include <memory>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <linux/sock_diag.h>
#include <ctime>
#include <unistd.h>

#include "runtime/CKivThreadLoop.h"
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
    // Where it is bound, asked once: a port we chose is the port we asked for.
    if (local.GetPort() != 0) {
        sockaddr_storage asked{};
        socklen_t length = local.ToSockaddr(asked, m_family);
        m_bound.AssignRaw(reinterpret_cast<sockaddr*>(&asked), length);
    } else if (!kivnet::BoundAddress(fd, m_bound)) {
        m_bound = CSocketAddr();
    }
    if (m_receiveBuffer > 0) {
        int bytes = m_receiveBuffer;
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);  // best effort: a smaller queue still works
    }
    if (m_receiveTimes) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) m_receiveTimes = false;
    }
    if (!AddToThread(fd, EPOLLIN)) {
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
    Flush();
    m_flushArmed = false;
    RemoveFromThread();
    close(m_fd);
    m_fd = -1;
    if (m_alive) *m_alive = false;
    m_alive.reset();
    DetachPeers();
}

bool CKivSocketUDP::LocalAddressToward(const CSocketAddr& destination, CSocketAddr& out) {
    if (m_fd < 0) return false;
    return kivnet::LocalAddressOf(m_bound, destination, out);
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
    if (m_sendBatching && Queue(data, size, address, length)) return true;
    return sendto(m_fd, data, static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&address), length) == size;
}

bool CKivSocketUDP::Queue(const char* data, int size, const sockaddr_storage& address, socklen_t length) {
    if (!m_flushArmed) {
        CKivThreadLoop* loop = CKivThreadLoop::Current();
        std::weak_ptr<bool> alive = m_alive;
        if (!loop || !loop->AtPassEnd([this, alive] {
                std::shared_ptr<bool> open = alive.lock();
                if (!open || !*open) return;
                m_flushArmed = false;
                Flush();
            }))
            return false;
        m_flushArmed = true;
    }
    m_outgoing.push_back({address, length, m_outgoingBytes.size(), static_cast<size_t>(size)});
    m_outgoingBytes.insert(m_outgoingBytes.end(), data, data + size);
    if (m_outgoing.size() >= static_cast<size_t>(kSendBatch)) Flush();
    return true;
}

void CKivSocketUDP::Flush() {
    size_t count = m_outgoing.size();
    if (count == 0) return;
    iovec parts[kSendBatch];
    mmsghdr messages[kSendBatch];
    for (size_t i = 0; i < count; ++i) {
        Outgoing& out = m_outgoing[i];
        parts[i] = {m_outgoingBytes.data() + out.offset, out.size};
        messages[i] = mmsghdr{};
        messages[i].msg_hdr.msg_name = &out.address;
        messages[i].msg_hdr.msg_namelen = out.length;
        messages[i].msg_hdr.msg_iov = &parts[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // A datagram the kernel refuses is lost, as with sendto; the rest still go.
    for (size_t next = 0; next < count;) {
        int sent = sendmmsg(m_fd, messages + next, static_cast<unsigned>(count - next), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        next += sent > 0 ? static_cast<size_t>(sent) : 1;
    }
    m_outgoing.clear();
    m_outgoingBytes.clear();
}

namespace {
thread_local int64_t t_receivedAgeMs = -1;
thread_local int t_queuePercent = -1;

// How much of its receive queue a socket holds, from the kernel's own count
// of queued memory against the queue's size.
int QueuePercent(int fd) {
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 || info[SK_MEMINFO_RCVBUF] == 0) return -1;
    uint64_t percent = uint64_t{info[SK_MEMINFO_RMEM_ALLOC]} * 100 / info[SK_MEMINFO_RCVBUF];
    return percent > 100 ? 100 : static_cast<int>(percent);
}

// The age of a datagram from its SO_TIMESTAMPNS control message.
int64_t AgeOf(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec arrived{}, now{};
        std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
        clock_gettime(CLOCK_REALTIME, &now);
        int64_t ms = (now.tv_sec - arrived.tv_sec) * 1000 + (now.tv_nsec - arrived.tv_nsec) / 1000000;
        return ms < 0 ? 0 : ms;
    }
    return -1;
}
}  // namespace

int64_t kivnet::ReceivedAgeMs() { return t_receivedAgeMs; }

int kivnet::ReceiveQueuePercent() { return t_queuePercent; }

void CKivSocketUDP::OnSignalled(uint32_t) {
    // One set of buffers for every socket of the thread: a batch is handled
    // before the next is read. Up to kVector datagrams per system call; a
    // short batch means the queue was empty (the loop is level-triggered).
    // Waiting commands run between batches, so the batch is short: an
    // application answering each call synchronously waits for four
    // datagrams at most (with eight, 9 % of the calls offered at 10,000/s
    // waited too long and were refused; with four, 1 to 7 %; with two, more
    // were refused at 9,000/s than with four).
    constexpr unsigned kVector = 4;
    struct Slot {
        sockaddr_storage source;
        iovec part;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    };
    struct Batch {
        std::unique_ptr<char[]> buffers{new char[kVector * (kMaxDatagram + 1)]};
        Slot slots[kVector];
        mmsghdr messages[kVector];
    };
    // On the heap: the thread-local block stays small (runtime/KivFastTls.h).
    thread_local std::unique_ptr<Batch> batch;
    if (!batch) batch = std::make_unique<Batch>();
    char* buffers = batch->buffers.get();
    Slot* slots = batch->slots;
    mmsghdr* messages = batch->messages;
    std::weak_ptr<bool> alive = m_alive;
    for (int handled = 0; handled < kBatch;) {
        for (unsigned i = 0; i < kVector; ++i) {
            slots[i].part = {buffers + i * (kMaxDatagram + 1), static_cast<size_t>(kMaxDatagram)};
            messages[i] = mmsghdr{};
            msghdr& m = messages[i].msg_hdr;
            m.msg_name = &slots[i].source;
            m.msg_namelen = sizeof slots[i].source;
            m.msg_iov = &slots[i].part;
            m.msg_iovlen = 1;
            if (m_receiveTimes) {
                m.msg_control = slots[i].control;
                m.msg_controllen = sizeof slots[i].control;
            }
        }
        int count = recvmmsg(m_fd, messages, kVector, MSG_DONTWAIT, nullptr);
        if (count < 0) {
            // A port-unreachable left by an earlier send never stops reception.
            if (errno == ECONNREFUSED || errno == EINTR) {
                ++handled;
                continue;
            }
            return;  // EAGAIN: drained; other errors: try again at the next readiness
        }
        if (m_receiveTimes) {
            // Measured once per 32 datagrams of a backlog; a short batch means the queue is empty.
            if (count < static_cast<int>(kVector)) {
                m_queuePercent = 0;
                m_fullReads = 0;
            } else if (m_fullReads++ % 8 == 0) {
                m_queuePercent = QueuePercent(m_fd);
            }
        }
        for (int i = 0; i < count; ++i) {
            char* data = static_cast<char*>(slots[i].part.iov_base);
            size_t n = messages[i].msg_len;
            data[n] = '\0';
            CSocketAddr remote;
            remote.AssignRaw(reinterpret_cast<sockaddr*>(&slots[i].source), messages[i].msg_hdr.msg_namelen);
            {
                CSocketPeerRef ref(NewPeer(kivnet::kUdp, remote), GetSerial(), m_family == AF_INET6 ? 1 : 0);
                t_receivedAgeMs = m_receiveTimes ? AgeOf(messages[i].msg_hdr) : -1;
                t_queuePercent = m_receiveTimes ? m_queuePercent : -1;
                m_owner.OnSocketReceived(kivnet::kUdp, data, static_cast<int>(n), ref);
                t_receivedAgeMs = -1;
                t_queuePercent = -1;
            }
            if (alive.expired()) return;  // closed or destroyed by the callback
        }
        handled += count;
        if (count < static_cast<int>(kVector)) return;
        // A caller blocked on a command would otherwise wait for the whole
        // queue. The jobs run here rather than by ending the pass early: the
        // pass's sends keep leaving together.
        if (CKivThreadLoop* loop = CKivThreadLoop::Current(); loop && loop->JobsWaiting()) {
            loop->RunWaitingJobs();
            if (alive.expired()) return;
        }
    }
}
