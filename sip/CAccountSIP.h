#pragma once
// One SIP identity: its own transport to its server, credentials, and the
// parts that speak for it (registration, chat and presence, busy lamp).
// Messages none of its parts claim go to the core. User-agent thread only.

#include <memory>

#include "sip/CAccountEvents.h"
#include "sip/CBusyLampSIP.h"
#include "sip/CChatSIP.h"
#include "sip/CRegisterSIP.h"
#include "media/CIceSession.h"
#include "sip/CSocketSIP.h"

struct CAccountConfig {
    CKivString name;
    int transport = 0;  // 1 TCP, 2 TLS, -1 chosen by DNS, other UDP
    CKivString listenIP;
    unsigned listenPort = 0;
    CKivString displayName, userName, login, password, domain, proxy;
    unsigned proxyPort = 5060;
};

class CAccountSIP final : public CSocketSIP {
public:
    CAccountSIP(const CAccountConfig& config, CAccountEvents& events);
    ~CAccountSIP() override;

    // Opens the transport and the server peer; 0 or 11.
    int Start();
    // Stops every part without sending anything and closes the transport.
    void Stop();

    const CKivString& Name() const { return m_config.name; }
    const CAccountConfig& Config() const { return m_config; }
    CRegisterSIP& Registration() { return *m_register; }
    CChatSIP& Chat() { return *m_chat; }
    CBusyLampSIP& BusyLamp() { return *m_busyLamp; }
    CAccountEvents& Events() { return m_events; }
    int GetError() const { return m_error; }

    // Sends to the server unless the packet names its own destination.
    bool Send(CSIPPacket& packet);
    // The answer to a received request: back to where it came from, with one
    // extra header when a name is given.
    bool Reply(const CSIPPacket& request, int code, const char* reason, const char* contact = "",
               const char* headerName = nullptr, const char* headerValue = nullptr);

    // Network lost/back: remembers what to restore, then restores it.
    void OnNetworkChanged(bool available);
    // The machine's addresses changed: the address toward the server is read
    // again (a stream connection is made anew) and a binding that exists is
    // registered again under it, the old one removed.
    void OnAddressChanged();

    // The STUN server asked for the public address of each call's media
    // (unspecified: none, the local address is offered).
    void SetStunServer(const CSocketAddr& server) { m_stunServer = server; }
    const CSocketAddr& StunServer() const { return m_stunServer; }
    bool HasStunServer() const { return m_stunServer.GetKind() != CSocketAddr::kUnspecified; }
    // ICE for calls (its server-reflexive candidates from the STUN server, relayed ones from TURN).
    void SetIce(bool on) { m_ice = on; }
    bool IceEnabled() const { return m_ice; }
    void SetTurnServer(const CSocketAddr& server, const std::string& user, const std::string& password) {
        m_turn = server;
        m_turnUser = user;
        m_turnPassword = password;
    }
    // An account bound to one address gathers its host candidates there only.
    CIceServers IceServers() const;

protected:
    void OnServerConnectionFailed(const char* reason) override { m_register->OnConnectionFailed(reason); }
    void OnServerConnectionClosed() override { m_register->OnConnectionClosed(!IsListening(GetTransport())); }
    void OnServerPong() override { m_register->OnServerPong(); }
    void OnDiagnosticIn(const char* message, const char* address, int port) override;
    void OnDiagnosticOut(const char* message, const char* host, int port) override;
    void OnPacket(CSIPPacket& packet) override;

private:
    CAccountConfig m_config;
    CAccountEvents& m_events;
    std::unique_ptr<CRegisterSIP> m_register;
    std::unique_ptr<CChatSIP> m_chat;
    std::unique_ptr<CBusyLampSIP> m_busyLamp;
    int m_error = 0;
    bool m_wasRegistered = false;
    bool m_wasAutoArmed = false;
    CSocketAddr m_stunServer;
    bool m_ice = false;
    CSocketAddr m_turn;
    std::string m_turnUser, m_turnPassword;  // kept in memory only, never logged
};

namespace kivsip {
// The stateless answer to a request: Call-ID, From, Vias, To (tagged unless
// 100) and CSeq copied (487 answers name INVITE); Contact for 302.
CSIPPacket BuildReply(const CSIPPacket& request, int code, const char* reason, const char* contact);
// The same without a To tag or a Contact, for a caller that sets both.
CSIPPacket BuildReplyHead(const CSIPPacket& request, int code, const char* reason);
}  // namespace kivsip
