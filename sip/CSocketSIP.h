#pragma once
// SIP over one account's sockets: opens the account's transport and its
// connection to the server (located by DNS when named), sends packets after
// filling in the local address, Contact and Via, and turns received bytes into
// parsed packets.
// User-agent thread only.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <memory>
#include <vector>

#include "net/CKivSocketLibNET.h"
#include "sip/CSIPPacket.h"
#include "sip/CSipLocator.h"

struct CSipTransportConfig {
    int transport = 0;  // 0 UDP, 1 TCP, 2 TLS; -1: chosen by DNS (NAPTR/SRV)
    CKivString listenHost;
    int listenPort = 0;
    CKivString serverHost;  // a literal address or a name (RFC 3263)
    int serverPort = 5060;  // 0: none, the name's SRV records say
};

class CSocketSIP : public CKivSocketLibNET {
public:
    static constexpr const char* kPlaceholderHost = "KivEmptyDomainXYZ.XXYYZZ";
    // Packets for the server held while its name is looked up.
    static constexpr size_t kMaxWaiting = 64;
    // Larger requests go over TCP when the peer takes it (the path MTU is not known).
    static constexpr int kMaxUdpRequest = 1300;

    CSocketSIP();
    ~CSocketSIP() override;

    // Names are looked up through this locator (none: literal addresses only).
    void SetLocator(CSipLocator* locator) { m_locator = locator; }

    // Closes everything and opens the transport and the server connection; 0,
    // else 11 (the socket error stays in GetLastError()). A server given by
    // name is looked up afterwards (RFC 3263); what is sent to it meanwhile
    // waits, and a failed lookup is reported as a failed server connection.
    int OpenAccountTransport(const CSipTransportConfig& config);
    bool SendPacket(CSIPPacket& packet);
    // To the server, once it is known.
    bool SendToServer(CSIPPacket& packet);
    // A text sent unchanged to the server peer.
    void SendRawToPeer(const char* text);
    // Called for every datagram and every framed stream message.
    void OnReceivedText(int transport, const char* text, int size, const CSocketPeerRef& peer);
    // Moves to the server's next address (RFC 3263 4.3, after a time-out, a
    // 503 or a failed connection); false when none is left: the list starts
    // over, looked up again, with the next send.
    bool NextServer();
    bool IsServerKnown() const { return !m_serverPeer.IsEmpty(); }
    size_t ServerAddressCount() const { return m_hops.size(); }

    void SetDiagnostics(bool incoming, bool outgoing) {
        m_diagnosticIn = incoming;
        m_diagnosticOut = outgoing;
    }
    // The transport in use (for -1: the one DNS chose, UDP until then).
    int GetTransport() const { return m_transport; }
    const CSocketPeerRef& ServerPeer() const { return m_serverPeer; }
    const CKivString& LocalAddress() const { return m_localAddress; }
    int LocalPort() const { return m_localPort; }
    // The address a NAT gives us, as the registrar saw it (RFC 3581): our
    // Contact names it instead of the local one. An empty host: none.
    void SetPublicAddress(const CKivString& host, int port) {
        m_publicHost = host;
        m_publicPort = port;
    }
    const CKivString& PublicHost() const { return m_publicHost; }
    int PublicPort() const { return m_publicPort; }
    // Makes a new connection to the current server address (TCP/TLS: the old
    // one failed its keep-alive); false when none can be made.
    bool ReconnectServer();
    // The address toward the server is read again (the machine's changed);
    // over TCP/TLS through a new connection.
    void RefreshLocalAddress();

    static const char* TransportName(int transport, bool upper);

protected:
    // The connection to the server (TCP/TLS) could not be made, or closed;
    // reason in words. Raised once per failure.
    virtual void OnServerConnectionFailed(const char* /*reason*/) {}
    virtual void OnServerConnectionClosed() {}
    virtual void OnDiagnosticIn(const char* /*message*/, const char* /*address*/, int /*port*/) {}
    virtual void OnDiagnosticOut(const char* /*message*/, const char* /*host*/, int /*port*/) {}
    virtual void OnPacket(CSIPPacket& /*packet*/) {}
    // The server answered a CRLF keep-alive ping with a pong (RFC 5626 4.4.1).
    virtual void OnServerPong() {}

private:
    void OnReceived(int transport, const char* data, int size, const CSocketPeerRef& peer) override {
        OnReceivedText(transport, data, size, peer);
    }
    void OnConnected(int transport, const CSocketPeerRef& peer) override;
    void OnConnectFailed(int transport, const CSocketPeerRef& peer, const char* reason) override;
    void OnClosed(int transport, const CSocketPeerRef& peer) override;
    bool IsServerConnection(const CSocketPeerRef& peer) const;
    struct Destination {
        bool valid = false;
        CKivString host;
        int port = 5060;
        int transport = 0;
    };
    bool Transmit(CSIPPacket& packet, const Destination& destination);
    bool SendOverTcp(CSIPPacket& packet, const CSocketAddr& remote, const CKivString& udpText);
    void LocateServer();
    void OnServerLocated(std::vector<CSipHop> hops, const CKivString& error);
    bool UseHop(size_t index, bool routeKnown = false);

    CSipTransportConfig m_config;
    CSipLocator* m_locator = nullptr;
    int m_transport = 0;
    int m_openTransport = -1;  // the transport whose sockets are open, -1 none
    std::vector<CSipHop> m_hops;
    size_t m_hopIndex = 0;
    bool m_locating = false;
    uint64_t m_generation = 0;  // a lookup answered after a reopen is stale
    std::deque<CSIPPacket> m_waiting;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    CSocketPeerRef m_serverPeer;
    CKivString m_localAddress;
    int m_localPort = 0;
    CKivString m_publicHost;
    int m_publicPort = 0;
    bool m_diagnosticIn = false;
    bool m_diagnosticOut = false;
    // Large requests sent over connections not yet made: their datagrams, by
    // connection serial, in case the peer refuses TCP; peers that did.
    std::map<uint64_t, std::vector<std::pair<std::string, CKivString>>> m_tcpFallback;
    std::set<std::string> m_udpOnly;
    // The Contact URI built last and what it was built from: the answers of
    // one call repeat it.
    struct ContactMemo {
        CKivString host, user, uri;
        int port = -1, transport = -1;
    } m_contactMemo;
};
