/*
 * Runs one stream socket through listening, connecting, an optional TLS handshake, framed reading
 * and buffered writing. The owner's commands run as jobs on the loop thread, where readiness
 * events and timers then drive m_state; after a change, WantedEvents turns the state into the
 * epoll interest. Start must come before the commands, which do nothing while the channel is not
 * running. FailConnect and Finish end a connection and report it, but the descriptor stays open
 * until CloseSocket runs, through Stop or the next bind, connect or adopt.
 */
#include "net/CKivStreamChannel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/CKivSocketNET.h"
#include "net/CKivTlsSession.h"
#include "runtime/KivErrorCodes.h"

namespace {
// The kernel may cap this at its own limit, net.core.somaxconn.
constexpr int kListenBacklog = 1024;

// Accept errors that say the process or system ran out of something: waiting helps, retrying at once spins.
bool IsResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}
}  // namespace

CKivStreamChannel::CKivStreamChannel(CKivStreamLoop& loop, CKivStreamSink& sink, bool tls)
    : m_loop(loop), m_sink(sink), m_tls(tls) {}

CKivStreamChannel::~CKivStreamChannel() { Stop(); }

int CKivStreamChannel::Start() {
    Stop();
    if (!m_loop.IsRunning()) return kiverr::kSocketDispatcherCreate;
    m_running = true;
    return 0;
}

void CKivStreamChannel::Stop() {
    if (!m_running) return;
    // Calls Invoke directly because RunOnLoop refuses work once m_running is false. Clearing the
    // flag first also keeps new writes from queueing behind the close.
    m_running = false;
    // When the loop has already ended, nothing else touches the channel and it closes here.
    if (!m_loop.Invoke([this] { CloseSocket(); })) CloseSocket();
}

// Callers capture locals by reference and read them afterwards, so this relies on Invoke returning
// only when the closure has finished. False means the closure did not run.
bool CKivStreamChannel::RunOnLoop(std::function<void()> fn) { return m_running && m_loop.Invoke(std::move(fn)); }

int CKivStreamChannel::BindListener(const CSocketAddr& local, int family, bool v6Only) {
    // This value is what the caller gets when the job never runs; otherwise BindSocket is handed
    // its address to fill in.
    int code = kiverr::kSocketDispatcherPost;
    RunOnLoop([&] {
        CloseSocket();
        int fd = kivnet::BindSocket(local, family, SOCK_STREAM, v6Only, &code);
        // The state is still kIdle here, so the socket is registered with no events wanted until
        // Listen changes the state.
        if (fd >= 0) Track(fd);
    });
    return code;
}

int CKivStreamChannel::Listen() {
    int code = kiverr::kSocketDispatcherPost;
    RunOnLoop([&] {
        code = (m_fd >= 0 && listen(m_fd, kListenBacklog) == 0) ? 0 : kiverr::kSocketGeneral;
        if (code == 0) m_state = State::kListening;
        UpdateInterest();
    });
    return code;
}

int CKivStreamChannel::Connect(const CSocketAddr& local, const CSocketAddr& remote, int family,
                               const char* tlsHost) {
    int code = kiverr::kSocketDispatcherPost;
    std::string host = tlsHost ? tlsHost : "";
    RunOnLoop([&] {
        CloseSocket();
        m_remote = remote;
        m_isClient = true;
        code = 0;  // from here on a failure is reported to the sink, like one found later
        int bindCode = 0;
        int fd = kivnet::BindSocket(local, family, SOCK_STREAM, false, &bindCode);
        if (fd < 0) {
            FailConnect("The local address cannot be bound");
            return;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length = remote.ToSockaddr(address, family);
        // EINPROGRESS is the normal answer of a non-blocking connect. One that succeeds at once
        // takes the same path, because a connected socket is writable and raises the EPOLLOUT that
        // CheckConnect waits for.
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
            // Saved first because close may overwrite errno. The descriptor is not tracked yet, so
            // CloseSocket would not close it later.
            int error = errno;
            close(fd);
            FailConnect(strerror(error));
            return;
        }
        Track(fd);
        m_state = State::kConnecting;
        if (m_tls) {
            m_session = std::make_unique<CKivTlsSession>();
            if (!m_session->StartClient(m_fd, host.c_str())) m_session.reset();  // reported once connected
        }
        // One timer covers both the TCP connect and the TLS handshake, as it is not restarted
        // between them: a connect that takes 5 of the 8 seconds leaves 3 for TLS.
        StartTimer(kHandshakeTimer, kHandshakeMs);
        UpdateInterest();
    });
    return code;
}

// Takes over fd in every case: once tracked it is closed by CloseSocket, and when the job cannot
// run it is closed below. A failed TLS handshake still returns 0 and reaches the sink as
// OnStreamHandshakeFailed.
int CKivStreamChannel::Adopt(int fd, const char* certificateArgument) {
    int code = kiverr::kSocketDispatcherPost;
    std::string certificate = certificateArgument ? certificateArgument : "";
    bool ran = RunOnLoop([&] {
        CloseSocket();
        Track(fd);
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // The peer address is kept because it goes with each message handed to OnStreamData.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_remote.AssignRaw(reinterpret_cast<sockaddr*>(&address), length);
        m_isClient = false;
        code = 0;
        if (!m_tls) {
            m_state = State::kEstablished;
            UpdateInterest();
            m_sink.OnStreamAccepted();
            return;
        }
        m_state = State::kHandshaking;
        m_session = std::make_unique<CKivTlsSession>();
        if (!m_session->StartServer(m_fd, certificate.c_str())) {
            Finish(&CKivStreamSink::OnStreamHandshakeFailed);
            return;
        }
        StartTimer(kHandshakeTimer, kHandshakeMs);
        StepHandshake();
    });
    if (!ran) close(fd);
    return code;
}

bool CKivStreamChannel::LocalAddress(CSocketAddr& out) {
    bool ok = false;
    RunOnLoop([&] { ok = kivnet::BoundAddress(m_fd, out); });
    return ok;
}

bool CKivStreamChannel::RemoteAddress(CSocketAddr& out) {
    bool ok = false;
    RunOnLoop([&] {
        // The last known address is copied out even when no socket is open; the result tells
        // whether one is.
        out = m_remote;
        ok = m_fd >= 0;
    });
    return ok;
}

void CKivStreamChannel::Write(std::string message) {
    if (!m_running) return;
    // Stop() queues behind this job, so the channel outlives it.
    m_loop.PostClosure([this, message = std::move(message)] {
        if (m_state != State::kEstablished) return;  // dropped before the connection is up
        // A message that would pass the 4 MiB limit is dropped whole, so the stream never carries
        // a cut one. With 4,194,000 bytes pending, 300 more fit under 4,194,304 but 400 do not.
        if (m_output.size() + message.size() > kMaxPendingOutput) return;
        m_output += message;
        // Tries to send at once; UpdateInterest then asks for EPOLLOUT only if bytes are left
        // over.
        Flush();
        UpdateInterest();
    });
}

void CKivStreamChannel::Track(int fd) {
    m_fd = fd;
    // Each tracked socket gets its own token, so a continuation queued for an earlier socket
    // cannot act on this one.
    m_alive = std::make_shared<bool>(true);
    m_interest = 0;
    m_watched = AddToThread(fd, 0);
}

// An ended connection leaves the loop's set at once: epoll reports a hang-up
// whatever the interest, and it would be reported again on every wait.
void CKivStreamChannel::Untrack() {
    RemoveFromThread();
    m_watched = false;
}

uint32_t CKivStreamChannel::WantedEvents() const {
    constexpr uint32_t in = EPOLLIN, out = EPOLLOUT;
    switch (m_state) {
    case State::kListening: return m_acceptPaused ? 0 : in;
    case State::kConnecting: return out;
    case State::kHandshaking: return m_wantWrite ? out : in;
    // EPOLLOUT is wanted only while output is pending. An idle connection is nearly always
    // writable and would otherwise wake the loop without end.
    case State::kEstablished: return in | (m_output.empty() ? 0 : out);
    case State::kIdle:
    case State::kDone: return 0;
    }
    return 0;
}

void CKivStreamChannel::UpdateInterest() {
    if (!m_watched) return;
    uint32_t wanted = WantedEvents();
    if (wanted == m_interest) return;
    // The new mask is remembered only when the change succeeded, so the next call tries again
    // after a failure.
    if (ModifyEvents(wanted)) m_interest = wanted;
}

void CKivStreamChannel::StartTimer(int id, int ms) {
    // The service of the current thread is kept for the later Kill calls, so this has to run on
    // the loop thread.
    m_timers = CKivTimerService::Current();
    if (m_timers) m_timers->Set(this, id, static_cast<uint64_t>(ms));
}

void CKivStreamChannel::OnTimerFired(int id) {
    if (m_timers) m_timers->Kill(this, id);
    if (id == kAcceptPauseTimer) {
        m_acceptPaused = false;
        UpdateInterest();
        return;
    }
    // A timeout that arrives once the connection is established or done changes nothing.
    if (m_state == State::kConnecting || m_state == State::kHandshaking) {
        if (m_isClient) FailConnect(m_state == State::kConnecting ? "Connection timed out" : "TLS handshake timed out");
        else Finish(&CKivStreamSink::OnStreamHandshakeFailed);
    }
}

void CKivStreamChannel::OnSignalled(uint32_t events) {
    switch (m_state) {
    case State::kListening: AcceptSome(); break;
    case State::kConnecting: CheckConnect(events); break;
    case State::kHandshaking:
        // A hang-up with EPOLLIN set still goes to StepHandshake, so bytes the peer sent before
        // closing, such as a TLS alert, are read and can give the reason for the failure.
        if ((events & (EPOLLERR | EPOLLHUP)) && !(events & EPOLLIN)) {
            if (m_isClient) FailConnect("Connection closed during the TLS handshake");
            else Finish(&CKivStreamSink::OnStreamHandshakeFailed);
            return;
        }
        StepHandshake();
        break;
    case State::kEstablished:
        if (events & EPOLLOUT) Flush();
        // The state is checked again because Flush may have ended the connection. Hang-ups and
        // errors go through ReadSome too, which delivers the remaining data before it reports the
        // close.
        if (m_state == State::kEstablished && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) ReadSome();
        break;
    case State::kIdle:
    case State::kDone: break;
    }
    UpdateInterest();
}

void CKivStreamChannel::AcceptSome() {
    for (int i = 0; i < kAcceptsPerEvent; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = accept4(m_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors the connection stays queued and the socket stays readable:
            // look again in a second instead of spinning on it.
            if (IsResourceShortage(errno)) {
                // While this is set, WantedEvents returns 0 for the listener; OnTimerFired clears
                // it after 1000 ms and restores EPOLLIN.
                m_acceptPaused = true;
                StartTimer(kAcceptPauseTimer, kAcceptPauseMs);
            }
            return;  // drained, or a connection that went away before it was taken
        }
        CSocketAddr from;
        from.AssignRaw(reinterpret_cast<sockaddr*>(&address), length);
        // The sink gets a bare descriptor and has to close it or pass it on, as this channel keeps
        // no record of it.
        m_sink.OnStreamIncoming(fd, from);
    }
}

void CKivStreamChannel::CheckConnect(uint32_t events) {
    int error = 0;
    socklen_t length = sizeof error;
    // The outcome of a non-blocking connect is kept in SO_ERROR, where 0 means connected.
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error || (events & (EPOLLERR | EPOLLHUP))) {
        FailConnect(error ? strerror(error) : "Connection failed");
        return;
    }
    if (!m_tls) {
        if (m_timers) m_timers->Kill(this, kHandshakeTimer);
        m_state = State::kEstablished;
        m_sink.OnStreamConnected();
        return;
    }
    if (!m_session) {
        FailConnect("TLS could not be set up (trusted certificates unreadable)");
        return;
    }
    m_state = State::kHandshaking;
    StepHandshake();
}

// Makes one attempt and returns; when TLS has to wait, m_wantWrite selects the direction and the
// next readiness event calls this again.
void CKivStreamChannel::StepHandshake() {
    switch (m_session->Handshake()) {
    case CKivTlsSession::Step::kDone:
        if (m_timers) m_timers->Kill(this, kHandshakeTimer);
        m_state = State::kEstablished;
        m_wantWrite = false;
        // Interest is set before the sink is told, so the socket already listens for data when the
        // report goes out.
        UpdateInterest();
        if (m_isClient) m_sink.OnStreamConnected();
        else m_sink.OnStreamAccepted();
        return;
    case CKivTlsSession::Step::kWantRead: m_wantWrite = false; break;
    case CKivTlsSession::Step::kWantWrite: m_wantWrite = true; break;
    case CKivTlsSession::Step::kFailed:
        if (m_isClient) FailConnect(m_session->FailureReason());
        else Finish(&CKivStreamSink::OnStreamHandshakeFailed);
        return;
    }
    UpdateInterest();
}

// Reads what the socket has (a bounded amount per event); a closed or failed
// connection is reported after everything read before it was delivered.
void CKivStreamChannel::ReadSome() {
    char buffer[kReadBuffer];
    for (int i = 0; i < kReadsPerEvent; ++i) {
        int n;
        if (m_session) {
            n = m_session->Read(buffer, kReadBuffer);
        } else {
            ssize_t r = recv(m_fd, buffer, kReadBuffer, MSG_DONTWAIT);
            // Maps recv to the codes also expected from the TLS session: a positive count, 0 for
            // an orderly end, -1 for nothing now and -2 for failure.
            n = r > 0 ? static_cast<int>(r) : r == 0 ? 0 : (errno == EAGAIN || errno == EINTR) ? -1 : -2;
        }
        if (n == -1) return;
        if (n <= 0) {
            Finish(&CKivStreamSink::OnStreamClosed);
            return;
        }
        // A stream that breaks the framing cannot be read any further (RFC 3261 18.3).
        if (!m_framer.Append(buffer, static_cast<size_t>(n),
                             [this](std::string_view message) { m_sink.OnStreamData(message, m_remote); })) {
            Finish(&CKivStreamSink::OnStreamClosed);
            return;
        }
    }
    // Bytes TLS already decrypted raise no readiness event: come back for them.
    if (m_session && m_session->HasPending()) {
        // Reached only after all 16 reads returned data, as the other paths return earlier.
        // CloseSocket drops the token, so the job does nothing if the socket was closed or
        // replaced in the meantime.
        std::weak_ptr<bool> alive = m_alive;
        m_loop.PostClosure([this, alive] {
            if (alive.expired() || m_state != State::kEstablished) return;
            ReadSome();
            UpdateInterest();
        });
    }
}

void CKivStreamChannel::Flush() {
    while (!m_output.empty()) {
        int n;
        // Each write offers at most 1 MiB, so 3 MiB of output takes at least three passes.
        int size = static_cast<int>(std::min<size_t>(m_output.size(), 1 << 20));
        if (m_session) {
            n = m_session->Write(m_output.data(), size);
        } else {
            // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE,
            // which by default ends the process.
            ssize_t r = send(m_fd, m_output.data(), static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
            n = r >= 0 ? static_cast<int>(r) : (errno == EAGAIN || errno == EINTR) ? -1 : -2;
        }
        if (n == -1) return;  // EPOLLOUT resumes it
        if (n < 0) {
            Finish(&CKivStreamSink::OnStreamClosed);
            return;
        }
        // A partial write keeps the rest in order: if 600 of 1000 bytes are taken, the other 400
        // move to the front.
        m_output.erase(0, static_cast<size_t>(n));
    }
}

void CKivStreamChannel::FailConnect(const char* reason) {
    // Copied before the cleanup, since the text may sit in a buffer owned by the TLS session or by
    // strerror.
    std::string text = reason && *reason ? reason : "Connection failed";
    m_state = State::kDone;
    if (m_timers) m_timers->KillAll(this);
    m_output.clear();
    m_framer.Reset();
    Untrack();
    m_sink.OnStreamConnectFailed(text.c_str());
}

// The member pointer picks which sink call reports the end. It comes last, after the state is
// kDone and the socket has left the loop, so later events are ignored and queued writes are
// dropped.
void CKivStreamChannel::Finish(void (CKivStreamSink::*report)()) {
    m_state = State::kDone;
    if (m_timers) m_timers->KillAll(this);
    m_output.clear();
    m_framer.Reset();
    Untrack();
    (m_sink.*report)();
}

// Returns the channel to kIdle so it can be used again, and also runs when no socket is open. The
// socket leaves the loop and the TLS session goes while the descriptor is still valid; closing it
// first could let the number be reused for another socket.
void CKivStreamChannel::CloseSocket() {
    if (m_timers) m_timers->KillAll(this);
    m_timers = nullptr;
    m_alive.reset();
    Untrack();
    m_session.reset();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_interest = 0;
    m_state = State::kIdle;
    m_wantWrite = false;
    m_acceptPaused = false;
    m_output.clear();
    m_framer.Reset();
}
