/*
 * Carries the RTCP of one RTP stream, over a socket of its own or through the RTP path when
 * multiplexed. The session decides when a report is due and takes in what the peer reports; this
 * code handles addresses, SRTP protection and refusal of unwanted datagrams.
 */
#include "media/CRtcpChannel.h"

#include "net/CSocketPeer.h"
#include "runtime/CKivTimerService.h"

namespace kivmedia {
uint64_t NowMs() {
    CKivTimerService* service = CKivTimerService::Current();
    return service ? service->Clock().NowMs() : CKivClock::System().NowMs();
}
}  // namespace kivmedia

CRtcpChannel::CRtcpChannel(uint32_t clockRate, double bandwidth, CKivLibSRTP& srtp, MuxSend muxSend)
    : m_session(clockRate, bandwidth), m_srtp(srtp), m_muxSend(std::move(muxSend)) {}

CRtcpChannel::~CRtcpChannel() { Close(); }

bool CRtcpChannel::Open(const char* listenIP, int rtpPort) {
    Close();
    // RTCP conventionally sits one above RTP, so RTP on 4000 tries 4001 first.
    bool bound = rtpPort > 0 && OpenPair(listenIP, rtpPort + 1);
    if (!bound) bound = OpenPair(listenIP, 0);  // elsewhere; the description says where
    m_localPort = bound ? GetLocalPort() : -1;
    return bound;
}

void CRtcpChannel::Close() {
    ClosePair();
    m_localPort = -1;
    Idle();
}

void CRtcpChannel::Idle() {
    m_session.Stop();
    m_peer = CSocketAddr();
    m_latchHost = "";
    m_mux = false;
}

void CRtcpChannel::Start(const CSocketAddr& peer, bool mux, uint64_t nowMs) {
    m_peer = peer;
    m_mux = mux;
    m_latchHost = "";
    m_session.Start(nowMs);
}

void CRtcpChannel::Stop(uint64_t nowMs) {
    if (!m_session.Running()) return;
    // The goodbye needs the peer's address, so Stop has to come before Idle or Close, which forget
    // it.
    SendNow(m_session.Bye(nowMs));
}

void CRtcpChannel::Tick(uint64_t nowMs, const kivrtcp::VoipMetrics* metrics) {
    if (m_session.Due(nowMs)) SendNow(m_session.Report(nowMs, metrics));
}

void CRtcpChannel::SendNow(std::vector<uint8_t> packet) {
    if (packet.empty() || m_peer.GetKind() == CSocketAddr::kUnspecified || m_peer.GetPort() <= 0) return;
    // With a key set, a packet that cannot be protected is dropped rather than sent in the clear.
    if (m_srtp.HasLocalKey() && !m_srtp.ProtectRtcp(packet)) return;
    if (m_mux || m_localPort < 0) {
        m_muxSend(packet, m_peer);
        return;
    }
    SendDatagram(reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), m_peer);
}

void CRtcpChannel::Latch(const CSocketAddr& rtp) {
    if (m_mux) {
        m_peer = rtp;
        return;
    }
    // Without multiplexing the RTP port says nothing about the RTCP port, so only the host is
    // noted until a report arrives from it.
    m_latchHost = rtp.ToText();
}

void CRtcpChannel::Received(const unsigned char* data, int size, const CSocketAddr& from, uint64_t nowMs) {
    // The RTP peer's host; its RTCP may come from another of its ports.
    CKivString host = from.ToText();
    bool latched = !m_latchHost.IsEmpty() && host.IsEqual(m_latchHost);
    if (!m_session.Running() || size < 8 || (!host.IsEqual(m_peer.ToText()) && !latched)) {
        ++m_refused;
        return;
    }
    std::vector<unsigned char> datagram(data, data + size);
    if (m_srtp.HasRemoteKey() && !m_srtp.UnprotectRtcp(datagram)) {
        ++m_refused;
        return;
    }
    kivrtcp::Compound compound;
    if (!kivrtcp::Parse(datagram.data(), datagram.size(), compound)) {
        ++m_refused;
        return;
    }
    m_session.OnRtcp(compound, nowMs);
    // The peer address moves only after the packet has passed unprotecting, where a key is set,
    // and parsing; a malformed datagram cannot redirect the reports.
    if (latched && !m_mux) {  // reports go back the way this one came (symmetric, RFC 4961)
        m_peer = from;
        m_latchHost = "";
    }
}

void CRtcpChannel::OnReceived(const char* data, int size, const CSocketPeerRef& peer) {
    if (peer.IsEmpty()) return;
    Received(reinterpret_cast<const unsigned char*>(data), size, peer.GetPeer()->GetRemote(), kivmedia::NowMs());
}
