/*
 * Sends and receives SIP packets for one account, finding its server and stamping outgoing
 * messages with the address they leave from. OpenAccountTransport() and LocateServer() fill
 * m_hops, UseHop() turns one entry into m_serverPeer, and NextServer() moves down the list.
 * SendToServer() holds packets in m_waiting while there is no peer; otherwise they pass through
 * SendPacket(), which settles the destination, to Transmit(), which fills in Contact and Via and
 * prints them. Received texts are parsed, given their peer as route and handed to OnPacket().
 */
#include "sip/CSocketSIP.h"

#include <cstring>

#include "runtime/KivErrorCodes.h"
#include "sip/KivProcessSettings.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// Copies the message record itself, so that what the sender later does to its packet does not
// change the one kept for after a lookup.
CSIPPacket DeepCopy(const CSIPPacket& packet) {
    CSIPPacket copy;
    copy.Msg() = packet.Msg();
    copy.Route() = packet.Route();
    copy.SetLocalAddress(packet.LocalAddress());
    return copy;
}
}  // namespace

CSocketSIP::CSocketSIP() = default;

// Locator callbacks hold m_alive weakly, and find it expired from here on.
CSocketSIP::~CSocketSIP() { m_alive.reset(); }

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
    m_hops.clear();
    m_hopIndex = 0;
    m_locating = false;
    m_waiting.clear();
    // Marks answers to earlier lookups as stale. They return before they reach OnServerLocated(),
    // which is why m_locating has to be cleared by hand above.
    ++m_generation;
    CloseAllTransports();
    m_openTransport = -1;
    m_transport = config.transport >= 0 ? config.transport : 0;
    CSipHop hop;
    int port = config.serverPort > 0 ? config.serverPort : CSipLocator::DefaultPort(m_transport);
    if (CSipLocator::ParseLiteral(config.serverHost, port, hop.address)) {
        hop.transport = m_transport;
        hop.name = config.serverHost;
        m_hops.push_back(hop);
        // A literal's outcome is known at once. For a name, 0 means just that the lookup is under
        // way; its failure comes through OnServerConnectionFailed().
        return UseHop(0, true) ? 0 : kiverr::kPortBusy;
    }
    // A name: the transport opens now when it is fixed, the server is looked up.
    if (config.transport >= 0) {
        if (!OpenTransport(m_transport, config.listenHost, config.listenPort, "")) return kiverr::kPortBusy;
        m_openTransport = m_transport;
    }
    // Provisional, as no server address is known yet; UseHop() asks again once there is one.
    if (!GetLocalAddressFor(m_transport, "", m_localAddress, m_localPort)) m_localAddress = kivnet::BestLocalIPv4();
    LocateServer();
    return 0;
}

void CSocketSIP::LocateServer() {
    // SendToServer() calls in for each packet it queues, so a lookup already under way serves them
    // together.
    if (m_locating) return;
    if (!m_locator) {
        OnServerLocated({}, "No resolver for the server's name");
        return;
    }
    m_locating = true;
    CSipTarget target;
    target.host = m_config.serverHost;
    target.port = m_config.serverPort > 0 ? m_config.serverPort : 0;
    target.transport = m_config.transport;
    std::weak_ptr<bool> alive = m_alive;
    uint64_t generation = m_generation;
    m_locator->Locate(target, [this, alive, generation](std::vector<CSipHop> hops, CKivString error) {
        if (alive.expired() || generation != m_generation) return;
        OnServerLocated(std::move(hops), error);
    });
}

void CSocketSIP::OnServerLocated(std::vector<CSipHop> hops, const CKivString& error) {
    // Cleared before anything else, so a later send can start a new lookup after a failure.
    m_locating = false;
    m_hops = std::move(hops);
    m_hopIndex = 0;
    while (m_hopIndex < m_hops.size() && !UseHop(m_hopIndex)) ++m_hopIndex;
    // No hop worked, so the queued packets are dropped and one reason is reported: the locator's,
    // or ours when it found addresses but none could be used.
    if (m_hopIndex >= m_hops.size()) {
        m_hops.clear();
        m_waiting.clear();
        CKivString reason = error;
        if (reason.IsEmpty()) reason.Format("No usable address for %s", m_config.serverHost.GetBuffer());
        OnServerConnectionFailed(reason);
        return;
    }
    std::deque<CSIPPacket> waiting;
    // Swapped out first: a packet queued while these go out lands in the new m_waiting and not in
    // the list being walked.
    waiting.swap(m_waiting);
    for (CSIPPacket& packet : waiting) {
        packet.SetRoute(m_serverPeer);
        SendPacket(packet);
    }
}

// Points the server connection at one located address, opening that hop's
// transport when DNS chose it.
bool CSocketSIP::UseHop(size_t index, bool routeKnown) {
    const CSipHop& hop = m_hops[index];
    // A located address this machine has no route to (IPv6 on an IPv4-only
    // network) is skipped at once; a literal server is used as configured.
    if (!routeKnown && !kivnet::HasRouteTo(hop.address)) return false;
    // The open transport is kept when the hop uses the same one. Otherwise the old ones close
    // first, and -1 records that nothing is open should OpenTransport() fail.
    if (m_openTransport != hop.transport) {
        CloseAllTransports();
        m_openTransport = -1;
        if (!OpenTransport(hop.transport, m_config.listenHost, m_config.listenPort, "")) return false;
        m_openTransport = hop.transport;
    }
    m_transport = hop.transport;
    CKivString address = hop.address.ToText();
    if (!ConnectPeer(hop.transport, address, hop.address.GetPort(), m_serverPeer, hop.name)) return false;
    if (!GetPeerLocalAddress(m_serverPeer, address, m_localAddress, m_localPort))
        GetLocalAddressFor(hop.transport, address, m_localAddress, m_localPort);
    return true;
}

// Tries the current hop again and no other, without the route check; false when no server is
// located.
bool CSocketSIP::ReconnectServer() {
    if (m_hops.empty() || m_hopIndex >= m_hops.size()) return false;
    m_serverPeer = CSocketPeerRef();
    return UseHop(m_hopIndex, true);
}

void CSocketSIP::RefreshLocalAddress() {
    if (m_hops.empty() || m_hopIndex >= m_hops.size()) return;
    // A stream is bound to the address it was opened from, so it has to be opened anew; UDP just
    // needs the address asked again.
    if (m_transport != 0) {
        ReconnectServer();
        return;
    }
    GetLocalAddressFor(m_transport, m_hops[m_hopIndex].address.ToText(), m_localAddress, m_localPort);
}

bool CSocketSIP::NextServer() {
    // The index moves before the try, so the current hop, which has failed, is not used again.
    while (m_hopIndex + 1 < m_hops.size())
        if (UseHop(++m_hopIndex)) return true;
    // Every address failed. A name is looked up afresh with the next send,
    // which starts over from the best address; a literal stays as it is.
    m_hopIndex = 0;
    CSocketAddr literal;
    if (!CSipLocator::ParseLiteral(m_config.serverHost, 0, literal)) {
        m_serverPeer.Clear();
        m_hops.clear();
    }
    return false;
}

bool CSocketSIP::SendToServer(CSIPPacket& packet) {
    if (!m_serverPeer.IsEmpty()) {
        packet.SetRoute(m_serverPeer);
        return SendPacket(packet);
    }
    // True from here on means queued, not sent; a full queue refuses the packet.
    if (m_waiting.size() >= kMaxWaiting) return false;
    m_waiting.push_back(DeepCopy(packet));
    LocateServer();
    return true;
}

bool CSocketSIP::SendPacket(CSIPPacket& packet) {
    Destination destination;
    const CSIPRoute& route = packet.Route();
    CSIPUri uri;
    if (!route.destination.IsEmpty()) {
        if (!kivsip::ParseUri(route.destination, uri)) return false;
        destination.valid = true;
        destination.host = uri.host;
        destination.port = uri.port;
        destination.transport = uri.transport.IsEqualNoCase("TCP") ? 1 : uri.transport.IsEqualNoCase("TLS") ? 2 : 0;
        if (uri.secure) destination.transport = 2;
    } else if (!route.peer.IsEmpty()) {
        const CSocketPeer* peer = route.peer.GetPeer();
        destination.valid = true;
        destination.host = peer->GetRemote().ToText();
        destination.port = peer->GetRemote().GetPort();
        destination.transport = peer->GetTransport();
    }
    CSocketAddr literal;
    // A packet with a peer goes out on that connection even when its destination is a name, so the
    // lookup below is for names without a peer.
    if (!destination.valid || !route.peer.IsEmpty() || CSipLocator::ParseLiteral(destination.host, 0, literal))
        return Transmit(packet, destination);

    // A name (RFC 3263): the packet leaves once it is located; a failed lookup
    // loses it like a lost datagram, and its transaction times out.
    if (!m_locator) return false;
    CSIPMessage& m = packet.Msg();
    // The branch is set before the copy is made: Transmit() keeps a branch it finds, so the copy
    // goes out under the one the sender's transaction knows.
    if (packet.IsRequest() && m.branch.IsEmpty()) m.branch = kivsip::NewBranch();  // the sender keeps it
    CSipTarget target;
    target.host = uri.host;
    // A port makes Locate() skip SRV, and a transport makes it skip NAPTR, so both are passed on
    // just when the URI names them; a URI with nothing but a host gives 0 and -1.
    target.port = uri.portGiven ? uri.port : 0;
    target.transport = uri.transport.IsEmpty() ? -1 : destination.transport;
    target.secure = uri.secure;
    std::weak_ptr<bool> alive = m_alive;
    auto copy = std::make_shared<CSIPPacket>(DeepCopy(packet));
    m_locator->Locate(target, [this, alive, copy](std::vector<CSipHop> hops, CKivString) {
        if (alive.expired() || hops.empty()) return;
        Destination resolved;
        resolved.valid = true;
        resolved.host = hops[0].address.ToText();
        resolved.port = hops[0].address.GetPort();
        resolved.transport = hops[0].transport;
        Transmit(*copy, resolved);
    });
    return true;
}

bool CSocketSIP::Transmit(CSIPPacket& packet, const Destination& destination) {
    CSIPMessage& m = packet.Msg();
    int transport = destination.valid ? destination.transport : m_transport;
    // Over TCP/TLS the connection is chosen now, so Contact and Via can name its own address.
    CSocketPeerRef through = packet.Route().peer;
    if (through.IsEmpty() && destination.valid && transport != 0)
        StreamPeerFor(transport, destination.host, destination.port, through);

    CKivString local = "127.0.0.1";
    int localPort = 5060;
    if (destination.valid) {
        // A port of 0 would be useless in Contact and Via, so it counts as not found and the local
        // address for the destination is asked instead.
        bool found = !through.IsEmpty() && GetPeerLocalAddress(through, destination.host, local, localPort) &&
                     localPort != 0;
        if (!found && !GetLocalAddressFor(transport, destination.host, local, localPort)) {
            local = "127.0.0.1";
            localPort = 5060;
        }
    }

    // A Contact already in the packet stays, so a packet sent again repeats its first one. The
    // memo spares building the URI while host, port, user and transport stay the same;
    // contactParams are not part of it and are added after.
    if (m.contact.IsEmpty()) {
        bool nat = !m_publicHost.IsEmpty();
        const CKivString& host = nat ? m_publicHost : local;
        int port = nat ? m_publicPort : localPort;
        ContactMemo& memo = m_contactMemo;
        if (memo.port != port || memo.transport != transport || !memo.host.IsEqual(host) ||
            !memo.user.IsEqual(m.contactUser)) {
            memo.uri = kivsip::BuildUri(host, port, m.contactUser, "", {"transport"}, {TransportName(transport, false)});
            memo.host = host;
            memo.user = m.contactUser;
            memo.port = port;
            memo.transport = transport;
        }
        CKivString contact = memo.uri;
        if (!m.contactParams.IsEmpty()) contact = contact + ";" + m.contactParams;
        m.contact = contact;
    }
    packet.SetLocalAddress(local);
    if (packet.IsRequest()) {
        // The Via is built anew at each sending, but the branch is kept, so a resent request stays
        // in its transaction. The Via names the local address even when Contact names the public
        // one.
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

    // Requests alone switch to TCP; a response has to go back the way its request came. If
    // SendOverTcp() declines, the datagram goes out below.
    if (transport == 0 && packet.IsRequest() && text.GetLength() > kMaxUdpRequest) {
        CSocketAddr remote;
        if (!through.IsEmpty()) remote = through.GetPeer()->GetRemote();
        else if (destination.valid) remote.Assign(destination.host, destination.port);
        if (SendOverTcp(packet, remote, text)) return true;
    }
    if (!through.IsEmpty()) SendToPeer(text, text.GetLength(), through);
    else if (destination.valid) SendTo(transport, text, text.GetLength(), destination.host, destination.port);
    return true;
}

// RFC 3261 18.1.1: with the path MTU unknown, a request over 1300 bytes goes
// over TCP, its top Via saying so. A peer that refuses the connection gets
// the datagram after all, and large requests to it go by UDP from then on.
bool CSocketSIP::SendOverTcp(CSIPPacket& packet, const CSocketAddr& remote, const CKivString& udpText) {
    if (remote.GetKind() == CSocketAddr::kUnspecified) return false;
    // The key is address, bar, port; OnConnectFailed() takes it apart again to send the datagram.
    std::string key = std::string(remote.ToText().GetBuffer()) + "|" + std::to_string(remote.GetPort());
    if (m_udpOnly.count(key)) return false;
    // The TCP twin of our UDP port may be another program's: the connection
    // does not need it (the answer comes back on the connection).
    if (!IsListening(1) && !OpenTransport(1, m_config.listenHost, m_localPort, "") &&
        !OpenTransport(1, m_config.listenHost, 0, ""))
        return false;
    CSocketPeerRef connection;
    CKivString host = remote.ToText();
    if (!StreamPeerFor(1, host, remote.GetPort(), connection)) return false;
    CKivString local;
    int localPort = 0;
    if (!GetLocalAddressFor(1, host, local, localPort)) return false;
    CSIPMessage& m = packet.Msg();
    CKivString udpVia = m.ownVia;
    m.ownVia = kivsip::BuildVia("TCP", local, localPort, m.branch, "", 0);
    CKivString text;
    bool built = packet.Serialize(text);
    m.ownVia = udpVia;  // what the transaction resends is decided afresh each time
    if (!built) return false;
    text.Replace(kPlaceholderHost, local);
    // Kept before the send, so a failure reported during it finds the datagram. A full list costs
    // the request its fallback, not its sending.
    auto& waiting = m_tcpFallback[connection.GetSerial()];
    if (waiting.size() < kMaxWaiting) waiting.push_back({key, udpText});
    SendToPeer(text, text.GetLength(), connection);
    return true;
}

void CSocketSIP::SendRawToPeer(const char* text) {
    CKivString copy(text);
    SendToPeer(copy, copy.GetLength(), m_serverPeer);
}

void CSocketSIP::OnReceivedText(int transport, const char* text, int size, const CSocketPeerRef& peer) {
    // RFC 5626 3.5.1 on streams: a double CRLF is a ping, answered with one CRLF, the pong.
    if (transport != 0 && size == 4 && std::memcmp(text, "\r\n\r\n", 4) == 0) {
        SendToPeer("\r\n", 2, peer);
        return;
    }
    if (transport != 0 && size == 2 && std::memcmp(text, "\r\n", 2) == 0) {
        if (IsServerConnection(peer)) OnServerPong();
        return;
    }
    CSIPPacket packet;
    if (!packet.Parse(text, size)) return;
    // A response cut short is discarded (RFC 3261 18.3); a request is answered 400 by its checks.
    if (!packet.IsRequest() && packet.Msg().bodyCut) return;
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
    // SendPacket() favours a peer in the route, so an answer that takes over this route leaves on
    // the connection the message came in on.
    packet.SetRoute(peer);
    OnPacket(packet);
}

// False over UDP even for the server's own peer: there is no connection whose loss or pong could
// be reported.
bool CSocketSIP::IsServerConnection(const CSocketPeerRef& peer) const {
    return !peer.IsEmpty() && !m_serverPeer.IsEmpty() && peer.GetSerial() == m_serverPeer.GetSerial() &&
           m_transport != 0;
}

void CSocketSIP::OnConnected(int, const CSocketPeerRef& peer) { m_tcpFallback.erase(peer.GetSerial()); }

void CSocketSIP::OnConnectFailed(int, const CSocketPeerRef& peer, const char* reason) {
    if (auto it = m_tcpFallback.find(peer.GetSerial()); it != m_tcpFallback.end()) {
        // Taken out of the map before sending, so a callback during SendTo() cannot disturb the
        // list. The key joins m_udpOnly, which makes SendOverTcp() decline this address from now
        // on.
        std::vector<std::pair<std::string, CKivString>> waiting = std::move(it->second);
        m_tcpFallback.erase(it);
        for (auto& [key, text] : waiting) {
            m_udpOnly.insert(key);
            size_t bar = key.rfind('|');
            SendTo(0, text, text.GetLength(), key.substr(0, bar).c_str(), std::stoi(key.substr(bar + 1)));
        }
    }
    if (IsServerConnection(peer)) OnServerConnectionFailed(reason);
}

void CSocketSIP::OnClosed(int, const CSocketPeerRef& peer) {
    // A close, unlike a refusal, does not bring the datagram back, since the request may have
    // arrived over the connection.
    m_tcpFallback.erase(peer.GetSerial());
    if (IsServerConnection(peer)) OnServerConnectionClosed();
}
