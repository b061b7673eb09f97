/*
 * Joins one account's transport to the parts that speak through it, and builds replies out of a
 * received request's own headers. A received packet is checked first, then offered to
 * registration, chat and busy lamp in turn; the first to claim it ends the search, and what nobody
 * claims goes up through CAccountEvents. Outgoing packets go to the server unless their route
 * names a destination or a peer. A network loss is remembered in two flags, from which the
 * registration is brought back when the network returns.
 */
#include "sip/CAccountSIP.h"

#include "sip/KivRequestCheck.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// Fills the gaps of a configuration: with login 100, proxy P and the rest empty, the display name
// and user become 100, the domain becomes P, and the address of record is built from those.
CRegisterIdentity IdentityOf(const CAccountConfig& c) {
    CRegisterIdentity id;
    id.login = c.login;
    id.password = c.password;
    id.displayName = c.displayName.IsEmpty() ? c.login : c.displayName;
    id.user = c.userName.IsEmpty() ? c.login : c.userName;
    id.domain = c.domain.IsEmpty() ? c.proxy : c.domain;
    id.proxy = c.proxy;
    id.proxyPort = c.proxyPort;
    id.aor = kivsip::BuildUri(id.domain, 0, id.user, id.displayName);
    return id;
}
}  // namespace

namespace kivsip {
CSIPPacket BuildReplyHead(const CSIPPacket& request, int code, const char* reason) {
    const CSIPMessage& r = request.Msg();
    CSIPPacket reply;
    reply.SetRoute(request.Route().peer);
    reply.SetStatus(code, reason);
    reply.SetCallId(r.callId);
    reply.SetFrom(r.from);
    reply.SetVias(r.vias);
    reply.SetTo(r.to);
    // A 487 answers the INVITE even when the request in hand is the CANCEL, so only the number is
    // kept: "7 CANCEL" becomes "7 INVITE".
    if (code == 487) {
        CKivString number = r.cseq;
        int space = number.Find(' ');
        if (space >= 0) number = number.Left(space);
        reply.SetCSeqText(number, "INVITE");
    } else {
        reply.SetCSeqRaw(r.cseq);
    }
    return reply;
}

CSIPPacket BuildReply(const CSIPPacket& request, int code, const char* reason, const char* contact) {
    const CSIPMessage& r = request.Msg();
    CSIPPacket reply = BuildReplyHead(request, code, reason);
    // A To that already has a tag belongs to an existing dialog and must go back unchanged.
    if (code != 100 && r.toTag.IsEmpty()) reply.SetTo(AddTag(r.to, ""));
    if (code == 302) {
        reply.SetContact(ToNameAddr(contact));
    } else {
        CKivString user;
        if (request.ToUser(user)) reply.SetContactParts(user, "");
    }
    return reply;
}
}  // namespace kivsip

// The parts get a reference to an account still under construction, so their constructors may
// store it but must not call into it.
CAccountSIP::CAccountSIP(const CAccountConfig& config, CAccountEvents& events)
    : m_config(config),
      m_events(events),
      m_register(std::make_unique<CRegisterSIP>(*this, IdentityOf(config))),
      m_chat(std::make_unique<CChatSIP>(*this)),
      m_busyLamp(std::make_unique<CBusyLampSIP>(*this)) {
    if (m_config.transport != 1 && m_config.transport != 2 && m_config.transport != -1) m_config.transport = 0;
}

// Stop runs while the three parts still exist; the members are destroyed only after this body.
CAccountSIP::~CAccountSIP() { Stop(); }

int CAccountSIP::Start() {
    CSipTransportConfig transport;
    transport.transport = m_config.transport;
    transport.listenHost = m_config.listenIP;
    transport.listenPort = static_cast<int>(m_config.listenPort);
    transport.serverHost = m_config.proxy;
    transport.serverPort = static_cast<int>(m_config.proxyPort);
    m_error = OpenAccountTransport(transport);
    if (m_error != 0) Stop();
    return m_error;
}

// Runs on request, after a failed Start and again from the destructor, so each call here has to
// bear repetition.
void CAccountSIP::Stop() {
    m_register->Stop();
    m_chat->Clear();
    m_busyLamp->Clear();
    CloseAllTransports();
}

bool CAccountSIP::Send(CSIPPacket& packet) {
    if (packet.Route().destination.IsEmpty() && packet.Route().peer.IsEmpty()) return SendToServer(packet);
    return SendPacket(packet);
}

bool CAccountSIP::Reply(const CSIPPacket& request, int code, const char* reason, const char* contact,
                        const char* headerName, const char* headerValue) {
    CSIPPacket reply = kivsip::BuildReply(request, code, reason, contact);
    if (headerName && *headerName) reply.AddCustomHeader(headerName, headerValue);
    return Send(reply);
}

void CAccountSIP::OnNetworkChanged(bool available) {
    CRegisterSIP& reg = *m_register;
    if (!available && (reg.IsRegistered() || reg.IsRegistering())) {
        m_wasRegistered = true;
        // Read before Stop, so that what is remembered is the setting at the moment of the loss.
        m_wasAutoArmed = reg.IsAutoEnabled();
        reg.Stop();
        CloseAllTransports();
    } else if (available && m_wasRegistered) {
        m_wasRegistered = false;
        if (Start() != 0) return;
        reg.Register(-1);
        if (m_wasAutoArmed) reg.SetAutoRegistration(true, -1, -1);
    }
}

CIceServers CAccountSIP::IceServers() const {
    CIceServers servers{CSocketAddr(), m_turn, m_turnUser, m_turnPassword, ""};
    const CKivString& listen = m_config.listenIP;
    // A wildcard address or a host name leaves localAddress unspecified, as neither ties the
    // account to one address.
    if (kivnet::IsAddressLiteral(listen.GetBuffer()) && !listen.IsEqual("0.0.0.0") && !listen.IsEqual("::"))
        servers.localAddress = listen.GetBuffer();
    return servers;
}

void CAccountSIP::OnAddressChanged() {
    CKivString old = LocalAddress();
    RefreshLocalAddress();
    // Behind a NAT the public address may have changed with it: the answer says.
    if (!old.IsEqual(LocalAddress())) SetPublicAddress("", 0);
    m_register->Rebind();
}

void CAccountSIP::OnDiagnosticIn(const char* message, const char* address, int port) {
    m_events.OnIncomingDiagnostic(m_config.name, message, address, port);
}

void CAccountSIP::OnDiagnosticOut(const char* message, const char* host, int port) {
    m_events.OnOutgoingDiagnostic(m_config.name, message, host, port);
}

void CAccountSIP::OnPacket(CSIPPacket& packet) {
    if (packet.IsRequest()) {
        kivsip::CRequestVerdict verdict = kivsip::CheckRequest(packet);
        if (verdict.code) {
            // An ACK never gets a response in SIP, so a refused one is dropped silently.
            if (!packet.IsMethod("ACK")) Reply(packet, verdict.code, verdict.reason, "", verdict.headerName, verdict.headerValue);
            return;
        }
    } else if (kivsip::IsMalformedResponse(packet)) {
        return;
    }
    if (m_register->OnPacket(packet)) return;
    if (m_chat->OnPacket(packet)) return;
    if (m_busyLamp->OnPacket(packet)) return;
    m_events.OnUnclaimed(*this, packet);
}
