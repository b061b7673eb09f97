#pragma once
// The media layer's UDP facade: an IPv4 and an IPv6 socket on one local port.
// Derive and override OnReceived. Owner thread only.

#include "net/CKivSocketUDP.h"

class CKivSocketLibUDP : private CKivSocketEvents {
public:
    CKivSocketLibUDP();
    virtual ~CKivSocketLibUDP();
    CKivSocketLibUDP(const CKivSocketLibUDP&) = delete;
    CKivSocketLibUDP& operator=(const CKivSocketLibUDP&) = delete;

    // Opens by the dual-stack rules; a second call first closes what was open.
    // With a family preferred (AF_INET or AF_INET6) and any local address,
    // only that family's socket is opened (the other one would never receive:
    // the peer sends to the address we named).
    bool OpenPair(const char* localHost, int localPort);
    void SetPreferredFamily(int family) { m_preferred = family; }
    int PreferredFamily() const { return m_preferred; }
    void ClosePair();
    // The destination's kind picks the socket: IPv6 for IPv6, IPv4 otherwise.
    void SendDatagram(const char* data, int size, const char* host, int port);
    void SendDatagram(const char* data, int size, const CSocketAddr& destination);
    int GetLastError() const { return m_lastError; }
    // 0 IPv6 only, 1 IPv4 only, 2 both; -1 closed.
    int GetFamilies() const { return m_families; }
    // The port the pair is bound to (0 when closed).
    int GetLocalPort() const;

    virtual void OnReceived(const char* /*data*/, int /*size*/, const CSocketPeerRef& /*peer*/) {}
    virtual void OnError(int /*code*/, const char* /*text*/, const CSocketPeerRef& /*peer*/) {}

private:
    void OnSocketReceived(int transport, const char* data, int size, const CSocketPeerRef& peer) override;

    CKivSocketUDP m_v4;
    CKivSocketUDP m_v6;
    int m_families = -1;
    int m_preferred = 0;  // AF_UNSPEC
    int m_lastError = 0;
};
