#include "sip/CSocketSIP.h"

#include "runtime/KivErrorCodes.h"
#include "sip/KivProcessSettings.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
struct Destination {
    bool valid = false;
    CKivString host;
    int port = 5060;
    int transport = 0;
};

Destination ChooseDestination(const CSIPRoute& route) {
    Destination d;
    if (!route.destination.IsEmpty()) {
        CSIPUri uri;
        if (!kivsip::ParseUri(route.destination, uri)) return d;
        d.valid = true;
        d.host = uri.host;
        d.port = uri.port;
        d.transport = uri.transport.IsEqualNoCase("TCP") ? 1 : uri.transport.IsEqualNoCase("TLS") ? 2 : 0;
    } else if (!route.peer.IsEmpty()) {
        const CSocketPeer* peer = route.peer.GetPeer();
        d.valid = true;
        d.host = peer->GetRemote().ToText();
        d.port = peer->GetRemote().GetPort();
        d.transport = peer->GetTransport();
    }
    return d;
}
}  // namespace

const char* CSocketSIP::TransportName(int transport, bool upper) {
    switch (transport) {
    case 1: return upper ? "TCP" : "tcp";
    case 2: return upper ? "TLS" : "tls";
    default: return upper ? "UDP" : "udp";
    }
}

int CSocketSIP::OpenAccountTransport(const CSipTransportConfig& config) {
    m_config = config;
    m_serverPeer.Clear();
    CloseAllTransports();
    if (!OpenTransport(config.transport, config.listenHost, config.listenPort, "") ||
        !ConnectPeer(config.transport, config.serverHost, config.serverPort, m_serverPeer))
        return kiverr::kPortBusy;
    if (!GetPeerLocalAddress(m_serverPeer, config.serverHost, m_localAddress, m_localPort))
        GetLocalAddressFor(config.transport, config.serverHost, m_localAddress, m_localPort);
    return 0;
}

bool CSocketSIP::SendPacket(CSIPPacket& packet) {
    CSIPMessage& m = packet.Msg();
    Destination destination = ChooseDestination(packet.Route());
    int transport = destination.valid ? destination.transport : m_config.transport;

    // Over TCP/TLS the connection is chosen now, so Contact and Via can name its own address.
    CSocketPeerRef through = packet.Route().peer;
    if (through.IsEmpty() && destination.valid && transport != 0)
        StreamPeerFor(transport, destination.host, destination.port, through);

    CKivString local = "127.0.0.1";
    int localPort = 5060;
    if (destination.valid) {
        bool found = !through.IsEmpty() && GetPeerLocalAddress(through, destination.host, local, localPort) &&
                     localPort != 0;
        if (!found && !GetLocalAddressFor(transport, destination.host, local, localPort)) {
            local = "127.0.0.1";
            localPort = 5060;
        }
    }

    if (m.contact.IsEmpty()) {
        CKivString contact = kivsip::BuildUri(local, localPort, m.contactUser, "", {"transport"},
                                              {TransportName(transport, false)});
        if (!m.contactParams.IsEmpty()) contact = contact + ";" + m.contactParams;
        m.contact = contact;
    }
    packet.SetLocalAddress(local);
    if (packet.IsRequest()) {
        if (m.branch.IsEmpty()) m.branch = kivsip::NewBranch();
        m.ownVia = kivsip::BuildVia(TransportName(transport, true), local, localPort, m.branch, "", 0);
        // Without a listener of our own, requests to us must come back over this connection (RFC 5923).
        if (transport != 0 && !IsListening(transport)) m.ownVia = m.ownVia + ";alias";
    }

    CKivString text;
    if (!packet.Serialize(text)) return false;
    text.Replace(kPlaceholderHost, local);
    if (m_diagnosticOut || kivsettings::DiagnosticOutgoing())
        OnDiagnosticOut(text, destination.host, destination.valid ? destination.port : 0);

    if (!through.IsEmpty()) SendToPeer(text, text.GetLength(), through);
    else if (destination.valid) SendTo(transport, text, text.GetLength(), destination.host, destination.port);
    return true;
}

void CSocketSIP::SendRawToPeer(const char* text) {
    CKivString copy(text);
    SendToPeer(copy, copy.GetLength(), m_serverPeer);
}

void CSocketSIP::OnReceivedText(int, const char* text, int size, const CSocketPeerRef& peer) {
    CSIPPacket packet;
    if (!packet.Parse(text, size)) return;
    if (m_diagnosticIn || kivsettings::DiagnosticIncoming()) {
        CKivString address;
        int port = 0;
        if (!peer.IsEmpty()) {
            address = peer.GetPeer()->GetRemote().ToText();
            port = peer.GetPeer()->GetRemote().GetPort();
        }
        CKivString message(text, size);
        OnDiagnosticIn(message, address, port);
    }
    packet.SetRoute(peer);
    OnPacket(packet);
}

bool CSocketSIP::IsServerConnection(const CSocketPeerRef& peer) const {
    return !peer.IsEmpty() && !m_serverPeer.IsEmpty() && peer.GetSerial() == m_serverPeer.GetSerial() &&
           m_config.transport != 0;
}

void CSocketSIP::OnConnectFailed(int, const CSocketPeerRef& peer, const char* reason) {
    if (IsServerConnection(peer)) OnServerConnectionFailed(reason);
}

void CSocketSIP::OnClosed(int, const CSocketPeerRef& peer) {
    if (IsServerConnection(peer)) OnServerConnectionClosed();
}
