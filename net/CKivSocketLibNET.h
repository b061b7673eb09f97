#pragma once
// The SIP layer's socket facade: UDP, TCP and TLS listening sockets on IPv4
// and IPv6, sends to a host or through a peer reference, and six callbacks.
// Owner thread only; every callback arrives on that thread.

#include <memory>

#include "net/CKivSocketNET.h"

// Six sockets in a fixed table: 0 UDPv4, 1 TCPv4, 2 TLSv4, 3 UDPv6, 4 TCPv6,
// 5 TLSv6. A kind-3 address on transport t uses entry t + 3, others entry t.
class CKivSocketPoolALL {
public:
    explicit CKivSocketPoolALL(CKivSocketEvents& owner);
    ~CKivSocketPoolALL();

    int GetLastError() const { return m_lastError; }
    bool LocalAddressToward(int transport, const CSocketAddr& destination, CSocketAddr& out);
    bool Open(int transport, const CSocketAddr& local, const char* tlsArgument);
    // The IPv6 socket first, then the IPv4 one.
    void Close(int transport);
    bool Connect(int transport, const CSocketAddr& remote, CSocketPeerRef& ref);
    bool Send(int transport, const char* data, int size, const CSocketAddr& remote);
    CKivSocketNET* Entry(int transport, const CSocketAddr& address);
    CKivSocketNET* Entry(int index) { return index >= 0 && index < 6 ? m_sockets[index].get() : nullptr; }
    // Accepted TCP/TLS connections each stream listener keeps at once.
    void SetMaxAccepted(int count);
    // UDP, or a stream transport with a listener in an open family.
    bool IsListening(int transport);
    // TCP/TLS: the connection a send to remote would use (see CKivSocketTCP::PeerFor).
    bool StreamPeerFor(int transport, const CSocketAddr& remote, CSocketPeerRef& ref);

private:
    std::unique_ptr<CKivSocketNET> m_sockets[6];
    int m_lastError = 0;
};

class CKivSocketLibNET : private CKivSocketEvents {
public:
    CKivSocketLibNET();
    virtual ~CKivSocketLibNET();
    CKivSocketLibNET(const CKivSocketLibNET&) = delete;
    CKivSocketLibNET& operator=(const CKivSocketLibNET&) = delete;

    bool OpenTransport(int transport, const char* localHost, int localPort, const char* tlsArgument = "");
    void CloseTransport(int transport);
    // UDP, TCP, TLS in that order.
    void CloseAllTransports();
    // Makes (TCP/TLS: connects) a peer for host:port; an owning reference for streams.
    // tlsName: the name a TLS server's certificate must carry, when host is an address found for it.
    bool ConnectPeer(int transport, const char* host, int port, CSocketPeerRef& ref, const char* tlsName = nullptr);
    bool IsPeerAlive(const CSocketPeerRef& ref);
    void SendTo(int transport, const char* data, int size, const char* host, int port);
    void SendToPeer(const char* data, int size, const CSocketPeerRef& ref);
    bool GetLocalAddressFor(int transport, const char* host, CKivString& address, int& port);
    bool GetPeerLocalAddress(const CSocketPeerRef& ref, const char* host, CKivString& address, int& port);
    int GetLastError() const { return m_lastError; }
    CKivSocketPoolALL& Pool() { return m_pool; }
    void SetMaxAcceptedConnections(int count) { m_pool.SetMaxAccepted(count); }
    // False for a TLS transport without a certificate: it only connects.
    bool IsListening(int transport) { return m_pool.IsListening(transport); }
    // TCP/TLS: the connection a send to host:port would use, made when needed.
    bool StreamPeerFor(int transport, const char* host, int port, CSocketPeerRef& ref);

    virtual void OnAccepted(int /*transport*/, const CSocketPeerRef& /*peer*/) {}
    virtual void OnConnected(int /*transport*/, const CSocketPeerRef& /*peer*/) {}
    virtual void OnConnectFailed(int /*transport*/, const CSocketPeerRef& /*peer*/, const char* /*reason*/) {}
    virtual void OnClosed(int /*transport*/, const CSocketPeerRef& /*peer*/) {}
    virtual void OnReceived(int /*transport*/, const char* /*data*/, int /*size*/, const CSocketPeerRef& /*peer*/) {}
    virtual void OnError(int /*transport*/, int /*code*/, const char* /*text*/, const CSocketPeerRef& /*peer*/) {}

private:
    void OnSocketAccepted(int t, const CSocketPeerRef& p) override { OnAccepted(t, p); }
    void OnSocketConnected(int t, const CSocketPeerRef& p) override { OnConnected(t, p); }
    void OnSocketConnectFailed(int t, const CSocketPeerRef& p, const char* r) override { OnConnectFailed(t, p, r); }
    void OnSocketClosed(int t, const CSocketPeerRef& p) override { OnClosed(t, p); }
    void OnSocketReceived(int t, const char* d, int n, const CSocketPeerRef& p) override { OnReceived(t, d, n, p); }
    void OnSocketError(int t, int c, const char* x, const CSocketPeerRef& p) override { OnError(t, c, x, p); }

    CKivSocketPoolALL m_pool;
    int m_lastError = 0;
};
