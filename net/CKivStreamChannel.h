#pragma once
// One stream socket carried by its transport's stream loop: a listening
// server, an accepted connection or an outgoing connection. It owns the socket
// (and its TLS session), reacts to the loop's readiness events, frames what it
// reads and reports to its sink, which hands everything to the owner thread.
// The owner thread drives it with synchronous commands; writes do not wait.
//
//   listener:  bound --Listen--> accepting (paused for a second when out of descriptors)
//   client:    --Connect--> connecting --(TLS: handshaking, at most 8 s)--> established --> closed
//   peer:      --Adopt--> (TLS: handshaking, at most 8 s) --> established --> closed

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/CKivStreamFramer.h"
#include "net/CKivStreamLoop.h"
#include "net/CSocketAddr.h"
#include "runtime/CKivThreadNodeUI.h"
#include "runtime/CKivTimerService.h"

class CKivTlsSession;

// Called on the loop thread.
class CKivStreamSink {
public:
    virtual void OnStreamConnected() = 0;
    // reason: why, in words ("Connection refused", "certificate verify failed"...).
    virtual void OnStreamConnectFailed(const char* reason) = 0;
    virtual void OnStreamAccepted() = 0;
    virtual void OnStreamHandshakeFailed() = 0;
    virtual void OnStreamClosed() = 0;
    virtual void OnStreamData(std::string_view message, const CSocketAddr& from) = 0;
    virtual void OnStreamIncoming(int fd, const CSocketAddr& from) = 0;

protected:
    ~CKivStreamSink() = default;
};

class CKivStreamChannel final : private CKivThreadNodeUI, private CKivTimerTarget {
public:
    static constexpr int kReadBuffer = 64000;
    // Reads and accepts per readiness event, so one busy peer cannot starve the others.
    static constexpr int kReadsPerEvent = 16;
    static constexpr int kAcceptsPerEvent = 64;
    static constexpr int kHandshakeMs = 8000;
    static constexpr int kAcceptPauseMs = 1000;
    static constexpr size_t kMaxPendingOutput = 4 * 1024 * 1024;

    CKivStreamChannel(CKivStreamLoop& loop, CKivStreamSink& sink, bool tls);
    ~CKivStreamChannel() override;
    CKivStreamChannel(const CKivStreamChannel&) = delete;
    CKivStreamChannel& operator=(const CKivStreamChannel&) = delete;

    // 0, or 50 when the loop is not running.
    int Start();
    // Closes the socket on the loop thread; no sink call follows. Idempotent.
    void Stop();
    bool IsRunning() const { return m_running; }

    // Synchronous commands; they answer 51 when the channel is not running.
    // Listener: bind (53/54/55) then listen (55).
    int BindListener(const CSocketAddr& local, int family, bool v6Only);
    int Listen();
    // Client: bind to local (port 0 = any) and start a non-blocking connect;
    // every failure of the attempt reaches the sink (0 unless not running).
    int Connect(const CSocketAddr& local, const CSocketAddr& remote, int family, const char* tlsHost);
    // Peer: take an accepted socket (and start the TLS handshake); fd is closed on failure.
    int Adopt(int fd, const char* certificateArgument);
    bool LocalAddress(CSocketAddr& out);
    bool RemoteAddress(CSocketAddr& out);
    // Queued; written in order once the connection is established.
    void Write(std::string message);

private:
    enum class State { kIdle, kListening, kConnecting, kHandshaking, kEstablished, kDone };
    enum Timer { kHandshakeTimer = 1, kAcceptPauseTimer = 2 };

    bool RunOnLoop(std::function<void()> fn);
    void OnSignalled(uint32_t events) override;
    void OnTimerFired(int id) override;
    void Track(int fd);
    void Untrack();
    void UpdateInterest();
    uint32_t WantedEvents() const;
    void StartTimer(int id, int ms);
    void AcceptSome();
    void CheckConnect(uint32_t events);
    void StepHandshake();
    void ReadSome();
    void Flush();
    void FailConnect(const char* reason);
    void Finish(void (CKivStreamSink::*report)());
    void CloseSocket();

    CKivStreamLoop& m_loop;
    CKivStreamSink& m_sink;
    bool m_tls;
    bool m_running = false;  // owner thread

    // Loop thread only.
    int m_fd = -1;
    State m_state = State::kIdle;
    bool m_isClient = false;
    bool m_wantWrite = false;
    bool m_acceptPaused = false;
    bool m_watched = false;
    uint32_t m_interest = 0;
    CKivTimerService* m_timers = nullptr;
    std::shared_ptr<bool> m_alive;  // tells a queued continuation the channel closed
    std::unique_ptr<CKivTlsSession> m_session;
    CKivStreamFramer m_framer;
    std::string m_output;
    CSocketAddr m_remote;
};
