/*
 * Runs one stream socket on its own pthread: the owner thread queues closures through Submit, an
 * eventfd wakes poll in Loop, and closures and socket events run there one after another. This
 * keeps the socket, session, framer and output buffer on a single thread, so the lock covers just
 * the command queue and the stop flag. Bytes read pass through the framer to the sink; bytes to
 * send collect in m_output until Flush gets them out. Start must succeed before a command is
 * accepted. A connection that ends rests in kDone, its descriptor still open, until Stop or a new
 * bind, connect or adopt closes it.
 */
#include "net/CKivSocketStreamThread.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <csignal>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/CKivSocketNET.h"
#include "net/CKivTlsSession.h"
#include "runtime/KivErrorCodes.h"
#include "runtime/KivSystem.h"

namespace {
constexpr int kListenBacklog = 1024;
}

CKivSocketStreamThread::CKivSocketStreamThread(CKivStreamSink& sink, bool tls) : m_sink(sink), m_tls(tls) {}

// Joining here means the thread can no longer touch the members or the sink once destruction goes
// on; the sink must therefore outlive this object.
CKivSocketStreamThread::~CKivSocketStreamThread() { Stop(); }

int CKivSocketStreamThread::Start() {
    Stop();
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) return kiverr::kSocketDispatcherCreate;
    m_stopping = false;
    m_state = State::kIdle;
    m_running = true;
    if (pthread_create(&m_thread, nullptr, &CKivSocketStreamThread::Main, this) != 0) {
        m_running = false;
        close(m_wake);
        m_wake = -1;
        return kiverr::kSocketDispatcherCreate;
    }
    return 0;
}

// The exchange lets one caller through, so a second Stop returns at once. Commands accepted
// earlier still run, because Loop takes the queue and the stop flag under the same lock. Call it
// from another thread than the socket thread, which cannot join itself.
void CKivSocketStreamThread::Stop() {
    if (!m_running.exchange(false)) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    uint64_t one = 1;
    ssize_t n = write(m_wake, &one, sizeof one);
    (void)n;
    pthread_join(m_thread, nullptr);
    // The eventfd is closed only after the join, since Loop polls and reads it until it returns.
    close(m_wake);
    m_wake = -1;
}

void* CKivSocketStreamThread::Main(void* self) {
    // A write to a connection the peer closed must fail with EPIPE, not kill
    // the process: TLS writes go through plain write() inside OpenSSL.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    static_cast<CKivSocketStreamThread*>(self)->Loop();
    return nullptr;
}

// Returns false when the command was refused and will not run. With wait set, the closure may
// capture the caller's locals by reference, because the caller stays blocked until it has run;
// without wait it must own its data. Waiting from the socket thread itself would deadlock, as that
// thread is the one to run it.
bool CKivSocketStreamThread::Submit(std::function<void()> run, bool wait) {
    std::binary_semaphore done{0};
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_running.load() || m_stopping) return false;
        m_commands.push_back(Command{std::move(run), wait ? &done : nullptr});
    }
    uint64_t one = 1;
    ssize_t n = write(m_wake, &one, sizeof one);
    (void)n;
    if (wait) done.acquire();
    return true;
}

int CKivSocketStreamThread::BindListener(const CSocketAddr& local, int family, bool v6Only) {
    // The starting value is the answer when Submit refuses the command; the closure overwrites it
    // once it runs.
    int code = kiverr::kSocketDispatcherPost;
    Submit([&] {
        CloseSocket();
        m_fd = kivnet::BindSocket(local, family, SOCK_STREAM, v6Only, &code);
    }, true);
    return code;
}

int CKivSocketStreamThread::Listen() {
    int code = kiverr::kSocketDispatcherPost;
    Submit([&] {
        code = (m_fd >= 0 && listen(m_fd, kListenBacklog) == 0) ? 0 : kiverr::kSocketGeneral;
        if (code == 0) m_state = State::kListening;
    }, true);
    return code;
}

int CKivSocketStreamThread::Connect(const CSocketAddr& local, const CSocketAddr& remote, int family,
                                    const char* tlsHost) {
    int code = kiverr::kSocketDispatcherPost;
    std::string host = tlsHost ? tlsHost : "";
    Submit([&] {
        CloseSocket();
        m_fd = kivnet::BindSocket(local, family, SOCK_STREAM, false, &code);
        if (m_fd < 0) return;
        int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length = remote.ToSockaddr(address, family);
        // EINPROGRESS is the normal result of a non-blocking connect. An immediate success takes
        // the same path: the socket is writable, so the next poll reports POLLOUT and HandleSocket
        // finishes the job.
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 && errno != EINPROGRESS) {
            CloseSocket();
            code = kiverr::kConnectFailed;
            return;
        }
        m_remote = remote;
        m_isClient = true;
        m_state = State::kConnecting;
        if (m_tls) {
            m_session = std::make_unique<CKivTlsSession>();
            if (!m_session->StartClient(m_fd, host.c_str())) m_session.reset();  // ends in the time-out
            // The ticks start with the TCP connect and are not reset when the handshake begins, so
            // both share the 8 ticks of 1000 ms. A plain TCP connect gets no tick and ends when
            // the system gives up.
            m_tickOn = true;
            m_ticks = 0;
            m_nextTick = kivsys::MonotonicMs() + kTickMs;
        }
        code = 0;
    }, true);
    return code;
}

// Takes over fd from the call on, so the caller must not close it. With TLS, 0 means only that the
// socket was taken: the outcome of the handshake, even a failure to start it, comes through the
// sink.
int CKivSocketStreamThread::Adopt(int fd, const char* certificateArgument) {
    int code = kiverr::kSocketDispatcherPost;
    std::string certificate = certificateArgument ? certificateArgument : "";
    bool submitted = Submit([&] {
        CloseSocket();
        m_fd = fd;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_remote.AssignRaw(reinterpret_cast<sockaddr*>(&address), length);
        m_isClient = false;
        code = 0;
        if (!m_tls) {
            m_state = State::kEstablished;
            // The owner thread is still blocked in Submit here, so the sink must hand this on
            // without waiting for that thread.
            m_sink.OnStreamAccepted();
            return;
        }
        m_state = State::kHandshaking;
        m_session = std::make_unique<CKivTlsSession>();
        if (!m_session->StartServer(m_fd, certificate.c_str())) {
            Finish(&CKivStreamSink::OnStreamHandshakeFailed);
            return;
        }
        m_tickOn = true;
        m_ticks = 0;
        m_nextTick = kivsys::MonotonicMs() + kTickMs;
        StepHandshake();
    }, true);
    if (!submitted) close(fd);
    return code;
}

bool CKivSocketStreamThread::LocalAddress(CSocketAddr& out) {
    bool ok = false;
    Submit([&] { ok = kivnet::BoundAddress(m_fd, out); }, true);
    return ok;
}

// The address is kept from Connect or Adopt, so it can still be read after the peer hung up; the
// answer turns false once CloseSocket has run.
bool CKivSocketStreamThread::RemoteAddress(CSocketAddr& out) {
    bool ok = false;
    Submit([&] {
        out = m_remote;
        ok = m_fd >= 0;
    }, true);
    return ok;
}

void CKivSocketStreamThread::Write(std::string message) {
    Submit([this, message = std::move(message)] {
        if (m_state != State::kEstablished) return;  // dropped before the connection is up
        // A message that does not fit is dropped whole, never cut, so the receiver's framing stays
        // intact. With 4,194,000 bytes pending, one of 500 would make 4,194,500, above the limit
        // of 4,194,304, and is left out.
        if (m_output.size() + message.size() > kMaxPendingOutput) return;
        m_output += message;
        Flush();
    }, false);
}

short CKivSocketStreamThread::WantedEvents() const {
    switch (m_state) {
    case State::kListening: return POLLIN;
    case State::kConnecting: return POLLOUT;
    case State::kHandshaking: return m_wantWrite ? POLLOUT : POLLIN;
    // POLLOUT is asked for only while output is pending; an idle connection is nearly always
    // writable and would keep poll returning at once.
    case State::kEstablished: return static_cast<short>(POLLIN | (m_output.empty() ? 0 : POLLOUT));
    case State::kIdle:
    case State::kDone: return 0;
    }
    return 0;
}

void CKivSocketStreamThread::Loop() {
    int exitCode = 0;
    for (;;) {
        pollfd fds[2] = {{m_wake, POLLIN, 0}, {m_fd, WantedEvents(), 0}};
        // A socket with no wanted events is left out altogether, because poll reports POLLHUP and
        // POLLERR even when not asked, and a finished connection would then spin this loop.
        int count = (m_fd >= 0 && fds[1].events) ? 2 : 1;
        int timeout = -1;
        if (m_tickOn) {
            uint64_t now = kivsys::MonotonicMs();
            // With the next tick at 5000 and the clock at 4600, poll waits 400 ms; a tick already
            // due gives 0, as a negative value would wait forever.
            timeout = m_nextTick > now ? static_cast<int>(m_nextTick - now) : 0;
        }
        int rc = poll(fds, static_cast<nfds_t>(count), timeout);
        if (rc < 0 && errno != EINTR) {
            exitCode = kiverr::kSocketDispatcherFailed;
            break;
        }
        // The tick goes first: if it ends the connection, the state is kDone and HandleSocket
        // ignores the events. Commands go last, because they may replace m_fd and the events
        // belong to the old one.
        if (m_tickOn && kivsys::MonotonicMs() >= m_nextTick) HandleTick();
        if (count == 2 && fds[1].revents) HandleSocket(fds[1].revents);
        if (fds[0].revents & POLLIN) {
            uint64_t value;
            ssize_t n = read(m_wake, &value, sizeof value);
            (void)n;
            std::deque<Command> batch;
            bool stopping;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                batch.swap(m_commands);
                stopping = m_stopping;
            }
            for (Command& command : batch) {
                command.run();
                if (command.done) command.done->release();
            }
            if (stopping) break;
        }
    }
    // Whatever was submitted after the stop is answered without running.
    std::deque<Command> late;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        late.swap(m_commands);
    }
    for (Command& command : late)
        if (command.done) command.done->release();
    CloseSocket();
    if (exitCode) m_sink.OnStreamFailure(exitCode);
}

void CKivSocketStreamThread::HandleTick() {
    m_nextTick = kivsys::MonotonicMs() + kTickMs;
    // Once the connection is up or over, ticking stops and poll goes back to waiting without a
    // time limit.
    if (m_state != State::kConnecting && m_state != State::kHandshaking) {
        m_tickOn = false;
        return;
    }
    if (++m_ticks < kHandshakeTicks) return;
    m_tickOn = false;
    Finish(m_isClient ? &CKivStreamSink::OnStreamConnectFailed : &CKivStreamSink::OnStreamHandshakeFailed);
}

void CKivSocketStreamThread::HandleSocket(short revents) {
    switch (m_state) {
    case State::kListening:
        AcceptAll();
        return;
    case State::kConnecting: {
        int error = 0;
        socklen_t length = sizeof error;
        // Writability alone does not prove success: a failed connect also wakes poll, and SO_ERROR
        // tells the two apart.
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error || (revents & (POLLERR | POLLHUP))) {
            Finish(&CKivStreamSink::OnStreamConnectFailed);
            return;
        }
        if (!m_tls) {
            m_state = State::kEstablished;
            m_sink.OnStreamConnected();
            return;
        }
        if (!m_session) {
            Finish(&CKivStreamSink::OnStreamConnectFailed);
            return;
        }
        m_state = State::kHandshaking;
        StepHandshake();
        return;
    }
    case State::kHandshaking:
        // A hang-up with data still readable goes on to the handshake step, so the last bytes of
        // the peer are processed before the failure is reported.
        if (revents & (POLLERR | POLLHUP) && !(revents & POLLIN)) {
            Finish(m_isClient ? &CKivStreamSink::OnStreamConnectFailed : &CKivStreamSink::OnStreamHandshakeFailed);
            return;
        }
        StepHandshake();
        return;
    case State::kEstablished:
        if (revents & POLLOUT) Flush();
        if (m_state == State::kEstablished && (revents & (POLLIN | POLLHUP | POLLERR))) ReadAll();
        return;
    case State::kIdle:
    case State::kDone:
        return;
    }
}

void CKivSocketStreamThread::AcceptAll() {
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int fd = accept4(m_fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;  // drained (a failed accept is ignored)
        CSocketAddr from;
        from.AssignRaw(reinterpret_cast<sockaddr*>(&address), length);
        // Ownership of fd passes to the sink here; this thread does not keep or close it.
        m_sink.OnStreamIncoming(fd, from);
    }
}

// Needs a session. One step may not be enough, so m_wantWrite records which event WantedEvents
// must wait for before the next one.
void CKivSocketStreamThread::StepHandshake() {
    switch (m_session->Handshake()) {
    case CKivTlsSession::Step::kDone:
        m_state = State::kEstablished;
        m_wantWrite = false;
        if (m_isClient) m_sink.OnStreamConnected();
        else m_sink.OnStreamAccepted();
        return;
    case CKivTlsSession::Step::kWantRead: m_wantWrite = false; return;
    case CKivTlsSession::Step::kWantWrite: m_wantWrite = true; return;
    case CKivTlsSession::Step::kFailed:
        Finish(m_isClient ? &CKivStreamSink::OnStreamConnectFailed : &CKivStreamSink::OnStreamHandshakeFailed);
        return;
    }
}

// Reads until the socket has nothing more; a closed or failed connection is
// reported after everything read before it was delivered.
void CKivSocketStreamThread::ReadAll() {
    char buffer[kReadBuffer];
    // Reading on until nothing is left matters for TLS: decrypted bytes may sit inside the
    // session, where poll cannot see them.
    for (;;) {
        int n;
        if (m_session) {
            n = m_session->Read(buffer, kReadBuffer);
        } else {
            ssize_t r = recv(m_fd, buffer, kReadBuffer, MSG_DONTWAIT);
            // The codes are 0 for an orderly end, -1 for nothing right now and -2 for an error. An
            // interrupted call counts as -1, since poll will report the data again.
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
}

void CKivSocketStreamThread::Flush() {
    while (!m_output.empty()) {
        int n;
        // At most 1 MiB goes out per call, so the size fits an int; the loop sends the rest.
        int size = static_cast<int>(std::min<size_t>(m_output.size(), 1 << 20));
        if (m_session) {
            n = m_session->Write(m_output.data(), size);
        } else {
            ssize_t r = send(m_fd, m_output.data(), static_cast<size_t>(size), MSG_DONTWAIT | MSG_NOSIGNAL);
            n = r >= 0 ? static_cast<int>(r) : (errno == EAGAIN || errno == EINTR) ? -1 : -2;
        }
        if (n == -1) return;  // POLLOUT resumes it
        if (n < 0) {
            Finish(&CKivStreamSink::OnStreamClosed);
            return;
        }
        m_output.erase(0, static_cast<size_t>(n));
    }
}

// The state changes and buffers are emptied before the report, so no later event or queued write
// acts on this connection. The descriptor and session stay until CloseSocket.
void CKivSocketStreamThread::Finish(void (CKivStreamSink::*report)()) {
    m_state = State::kDone;
    m_tickOn = false;
    m_output.clear();
    m_framer.Reset();
    (m_sink.*report)();
}

void CKivSocketStreamThread::CloseSocket() {
    // The session was started on this descriptor, so it goes before the descriptor is closed.
    m_session.reset();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_state = State::kIdle;
    m_output.clear();
    m_framer.Reset();
    m_tickOn = false;
}
