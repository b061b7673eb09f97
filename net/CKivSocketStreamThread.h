#pragma once
// The thread of one stream socket: a listening server, an accepted connection
// or an outgoing connection. It owns the socket (and its TLS session), waits
// for socket events and commands, frames what it reads, and reports to its
// sink, which hands everything to the owner thread. The owner thread drives
// it with synchronous commands; writes do not wait.
//
//   listener:  bound --Listen--> accepting
//   client:    --Connect--> connecting --(TLS: handshaking, at most 8 s)--> established --> closed
//   peer:      --Adopt--> (TLS: handshaking, at most 8 s) --> established --> closed

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <semaphore>
#include <string>
#include <string_view>

#include "net/CKivStreamFramer.h"
#include "net/CSocketAddr.h"

class CKivTlsSession;

// Called on the socket thread.
class CKivStreamSink {
public:
    virtual void OnStreamConnected() = 0;
    virtual void OnStreamConnectFailed() = 0;
    virtual void OnStreamAccepted() = 0;
    virtual void OnStreamHandshakeFailed() = 0;
    virtual void OnStreamClosed() = 0;
    virtual void OnStreamData(std::string_view message, const CSocketAddr& from) = 0;
    virtual void OnStreamIncoming(int fd, const CSocketAddr& from) = 0;
    virtual void OnStreamFailure(int code) = 0;

protected:
    ~CKivStreamSink() = default;
};

class CKivSocketStreamThread {
public:
    static constexpr int kReadBuffer = 64000;
    static constexpr int kHandshakeTicks = 8;
    static constexpr int kTickMs = 1000;
    static constexpr size_t kMaxPendingOutput = 4 * 1024 * 1024;

    CKivSocketStreamThread(CKivStreamSink& sink, bool tls);
    ~CKivSocketStreamThread();
    CKivSocketStreamThread(const CKivSocketStreamThread&) = delete;
    CKivSocketStreamThread& operator=(const CKivSocketStreamThread&) = delete;

    // 0 or 50 (thread not started).
    int Start();
    // Runs what is queued, closes the socket and joins. Idempotent.
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    // Synchronous commands; they answer 51 when the thread is not running.
    // Listener: bind (53/54/55) then listen (55).
    int BindListener(const CSocketAddr& local, int family, bool v6Only);
    int Listen();
    // Client: bind to local (port 0 = any) and start a non-blocking connect.
    int Connect(const CSocketAddr& local, const CSocketAddr& remote, int family, const char* tlsHost);
    // Peer: take an accepted socket (and start the TLS handshake).
    int Adopt(int fd, const char* certificateArgument);
    bool LocalAddress(CSocketAddr& out);
    bool RemoteAddress(CSocketAddr& out);
    // Queued; written in order once the connection is established.
    void Write(std::string message);

private:
    enum class State { kIdle, kListening, kConnecting, kHandshaking, kEstablished, kDone };
    struct Command {
        std::function<void()> run;
        std::binary_semaphore* done;
    };

    static void* Main(void* self);
    void Loop();
    bool Submit(std::function<void()> run, bool wait);
    void HandleSocket(short revents);
    void HandleTick();
    void AcceptAll();
    void StepHandshake();
    void ReadAll();
    void Flush();
    void Finish(void (CKivStreamSink::*report)());
    void CloseSocket();
    short WantedEvents() const;

    CKivStreamSink& m_sink;
    bool m_tls;
    pthread_t m_thread{};
    std::atomic<bool> m_running{false};
    int m_wake = -1;
    std::mutex m_lock;
    std::deque<Command> m_commands;
    bool m_stopping = false;

    // Socket thread only.
    int m_fd = -1;
    State m_state = State::kIdle;
    bool m_isClient = false;
    bool m_wantWrite = false;
    bool m_tickOn = false;
    int m_ticks = 0;
    uint64_t m_nextTick = 0;
    std::unique_ptr<CKivTlsSession> m_session;
    CKivStreamFramer m_framer;
    std::string m_output;
    CSocketAddr m_remote;
};
