#pragma once
// The TCP or TLS transport of one family: a listening server with its
// accepted peers, and a registry of outgoing client nodes, all carried by one
// stream loop thread. Client nodes made by Send are shared by destination
// ("host:port", any letter case); they and accepted peers close after 15 to
// 30 minutes without traffic; nodes made by Connect never idle out. At most
// MaxAccepted() peers are kept: a new one past the limit closes the one idle
// the longest. A TLS transport without a usable certificate opens no listener:
// it only connects, and its connections carry requests to us as well.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/CKivSocketNET.h"
#include "net/CKivSocketStreamTCP.h"
#include "net/CKivStreamLoop.h"
#include "runtime/CKivTimerTickLib.h"

class CKivSocketTCP final : public CKivSocketNET, public CKivRunnableUILib, private CKivStreamSink {
public:
    static constexpr int kIdleTimerId = 2025;
    static constexpr uint32_t kIdlePeriodMs = 900000;
    static constexpr int kDefaultMaxAccepted = 256;

    // transport: kivnet::kTcp or kivnet::kTls.
    CKivSocketTCP(int family, int transport, CKivSocketEvents& owner);
    ~CKivSocketTCP() override;

    int GetLastError() const override { return m_lastError; }
    bool LocalAddressToward(const CSocketAddr& destination, CSocketAddr& out) override;
    bool Open(const CSocketAddr& local, const char* tlsArgument, bool v6Only) override;
    void Close() override;
    bool Connect(const CSocketAddr& remote, CSocketPeerRef& ref) override;
    bool Send(const char* data, int size, const CSocketAddr& remote) override;
    bool IsOpen() const override { return m_open; }
    // The connection Send would use for remote, made when there is none; the
    // reference does not own it.
    bool PeerFor(const CSocketAddr& remote, CSocketPeerRef& ref);

    int GetFamily() const { return m_family; }
    int GetTransport() const { return m_transport; }
    bool IsTls() const { return m_transport == kivnet::kTls; }
    CKivSocketEvents& Events() { return m_owner; }
    // The port the listener is bound to, 0 when closed or not listening.
    int ListenPort() const { return m_listener ? m_local.GetPort() : 0; }
    bool IsListening() const { return m_listener != nullptr; }
    // Started on first use: clients may connect through a transport that never listened.
    CKivStreamLoop& Loop();
    // Orders connections by their last traffic.
    uint64_t NextActivity() { return ++m_activity; }
    void SetMaxAccepted(int count) { m_maxAccepted = count > 0 ? count : kDefaultMaxAccepted; }
    int MaxAccepted() const { return m_maxAccepted; }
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

    // Stream loop -> owner thread.
    void OnStreamConnected() override {}
    void OnStreamConnectFailed(const char*) override {}
    void OnStreamAccepted() override {}
    void OnStreamHandshakeFailed() override {}
    void OnStreamClosed() override {}
    void OnStreamData(std::string_view, const CSocketAddr&) override {}
    void OnStreamIncoming(int fd, const CSocketAddr& from) override;

    CKivSocketClientNodeTCP* NodeFor(const CSocketAddr& remote);
    void Accept(int fd);
    void MakeRoomForPeer();
    void ArmIdleTimer();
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
    bool m_open = false;
    int m_maxAccepted = kDefaultMaxAccepted;
    uint64_t m_activity = 0;
    CKivStreamLoop m_loop;
    std::unique_ptr<CKivStreamChannel> m_listener;
    std::unordered_map<CKivSocketServerPeerSysTCP*, std::unique_ptr<CKivSocketServerPeerSysTCP>> m_peers;
    std::unordered_map<CKivSocketClientNodeTCP*, std::unique_ptr<CKivSocketClientNodeTCP>> m_clients;
    std::unordered_map<std::string, CKivSocketClientNodeTCP*> m_byDestination;
    std::vector<std::unique_ptr<CKivSocketStreamTCP>> m_graveyard;
    int m_dispatchDepth = 0;
    IdleTimer m_idleTimer{*this};
};
