#pragma once
// SIP over one account's sockets: opens the account's transport and its
// connection to the server, sends packets after filling in the local address,
// Contact and Via, and turns received bytes into parsed packets.
// User-agent thread only.

#include "net/CKivSocketLibNET.h"
#include "sip/CSIPPacket.h"

struct CSipTransportConfig {
    int transport = 0;  // 0 UDP, 1 TCP, 2 TLS
    CKivString listenHost;
    int listenPort = 0;
    CKivString serverHost;
    int serverPort = 5060;
};

class CSocketSIP : public CKivSocketLibNET {
public:
    static constexpr const char* kPlaceholderHost = "KivEmptyDomainXYZ.XXYYZZ";

    // Closes everything, opens the transport and connects the server peer;
    // 0 on success, else 11 (the socket error stays in GetLastError()).
    int OpenAccountTransport(const CSipTransportConfig& config);
    bool SendPacket(CSIPPacket& packet);
    // A text sent unchanged to the server peer.
    void SendRawToPeer(const char* text);
    // Called for every datagram and every framed stream message.
    void OnReceivedText(int transport, const char* text, int size, const CSocketPeerRef& peer);

    void SetDiagnostics(bool incoming, bool outgoing) {
        m_diagnosticIn = incoming;
        m_diagnosticOut = outgoing;
    }
    int GetTransport() const { return m_config.transport; }
    const CSocketPeerRef& ServerPeer() const { return m_serverPeer; }
    const CKivString& LocalAddress() const { return m_localAddress; }
    int LocalPort() const { return m_localPort; }

    static const char* TransportName(int transport, bool upper);

protected:
    // The connection to the server (TCP/TLS) could not be made, or closed;
    // reason in words. Raised once per failure.
    virtual void OnServerConnectionFailed(const char* /*reason*/) {}
    virtual void OnServerConnectionClosed() {}
    virtual void OnDiagnosticIn(const char* /*message*/, const char* /*address*/, int /*port*/) {}
    virtual void OnDiagnosticOut(const char* /*message*/, const char* /*host*/, int /*port*/) {}
    virtual void OnPacket(CSIPPacket& /*packet*/) {}

private:
    void OnReceived(int transport, const char* data, int size, const CSocketPeerRef& peer) override {
        OnReceivedText(transport, data, size, peer);
    }
    void OnConnectFailed(int transport, const CSocketPeerRef& peer, const char* reason) override;
    void OnClosed(int transport, const CSocketPeerRef& peer) override;
    bool IsServerConnection(const CSocketPeerRef& peer) const;

    CSipTransportConfig m_config;
    CSocketPeerRef m_serverPeer;
    CKivString m_localAddress;
    int m_localPort = 0;
    bool m_diagnosticIn = false;
    bool m_diagnosticOut = false;
};
