#pragma once
// The TCP or TLS transport of one family: a listening server with its
// accepted peers, and a registry of outgoing client nodes. Client nodes made
// by Send are shared by destination ("host:port", any letter case) and close
// after 15 to 30 minutes without sends; nodes made by Connect never idle out.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/CKivSocketNET.h"
#include "net/CKivSocketStreamTCP.h"
#include "runtime/CKivTimerTickLib.h"

class CKivSocketTCP final : public CKivSocketNET, public CKivRunnableUILib, private CKivStreamSink {
public:
    static constexpr int kIdleTimerId = 2025;
    static constexpr uint32_t kIdlePeriodMs = 900000;

    // transport: kivnet::kTcp or kivnet::kTls.
    CKivSocketTCP(int family, int transport, CKivSocketEvents& owner);
    ~CKivSocketTCP() override;

    int GetLastError() const override { return m_lastError; }
    bool LocalAddressToward(const CSocketAddr& destination, CSocketAddr& out) override;
    bool Open(const CSocketAddr& local, const char* tlsArgument, bool v6Only) override;
    void Close() override;
    bool Connect(const CSocketAddr& remote, CSocketPeerRef& ref) override;
    bool Send(const char* data, int size, const CSocketAddr& remote) override;
    bool IsOpen() const override { return m_listener && m_listener->IsRunning(); }

    int GetFamily() const { return m_family; }
    int GetTransport() const { return m_transport; }
    bool IsTls() const { return m_transport == kivnet::kTls; }
    CKivSocketEvents& Events() { return m_owner; }
    // The port the listener is bound to, 0 when closed.
    int ListenPort() const { return m_local.GetPort(); }
    const CSocketAddr& LocalBinding() const { return m_local; }
    const char* FailureName(bool client, bool peer) const;

    // Owner thread: connections that end are destroyed once no callback of
    // this transport is running (they may end inside their own jobs).
    void RemovePeer(CKivSocketServerPeerSysTCP* peer);
    void RemoveClient(CKivSocketClientNodeTCP* node);
    void EnterDispatch() { ++m_dispatchDepth; }
    void LeaveDispatch();
    size_t PeerCount() const { return m_peers.size(); }
    size_t ClientCount() const { return m_clients.size(); }

protected:
    void OnRunnable(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) override;

private:
    class IdleTimer final : public CKivTimerTickLib {
    public:
        explicit IdleTimer(CKivSocketTCP& owner) : m_owner(owner) {}

    protected:
        void OnTimerTick(int id) override;

    private:
        CKivSocketTCP& m_owner;
    };

    // Listener thread -> owner thread.
    void OnStreamConnected() override {}
    void OnStreamConnectFailed() override {}
    void OnStreamAccepted() override {}
    void OnStreamHandshakeFailed() override {}
    void OnStreamClosed() override {}
    void OnStreamData(std::string_view, const CSocketAddr&) override {}
    void OnStreamIncoming(int fd, const CSocketAddr& from) override;
    void OnStreamFailure(int code) override { Post(CKivSocketStreamTCP::kFailure, code); }

    void Accept(int fd);
    void IdleTick();
    void Bury();
    static std::string DestinationKey(const CSocketAddr& remote);

    int m_family;
    int m_transport;
    CKivSocketEvents& m_owner;
    CKivSocketId m_id;
    int m_lastError = 0;
    CSocketAddr m_local;
    std::string m_certificate;
    std::unique_ptr<CKivSocketStreamThread> m_listener;
    std::unordered_map<CKivSocketServerPeerSysTCP*, std::unique_ptr<CKivSocketServerPeerSysTCP>> m_peers;
    std::unordered_map<CKivSocketClientNodeTCP*, std::unique_ptr<CKivSocketClientNodeTCP>> m_clients;
    std::unordered_map<std::string, CKivSocketClientNodeTCP*> m_byDestination;
    std::vector<std::unique_ptr<CKivSocketStreamTCP>> m_graveyard;
    int m_dispatchDepth = 0;
    IdleTimer m_idleTimer{*this};
};
