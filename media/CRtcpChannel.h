#pragma once
// The RTCP of one line's RTP stream on the wire: a socket of its own on the
// RTP port + 1 (another port when that one is taken, announced with a=rtcp,
// RFC 3605), or the RTP socket itself under rtcp-mux (RFC 5761); the peer's
// RTCP address; SRTCP under the stream's keys (RFC 3711 3.4). Only the RTP
// peer's host is listened to (and, behind a NAT, the host its RTP came
// from). Owner thread only.

#include <functional>
#include <vector>

#include "media/CKivLibSRTP.h"
#include "media/CRtcpSession.h"
#include "net/CKivSocketLibUDP.h"

class CRtcpChannel : private CKivSocketLibUDP {
public:
    // Sends a datagram on the RTP socket (for rtcp-mux).
    using MuxSend = std::function<void(const std::vector<unsigned char>&, const CSocketAddr&)>;

    CRtcpChannel(uint32_t clockRate, double bandwidth, CKivLibSRTP& srtp, MuxSend muxSend);
    ~CRtcpChannel() override;

    bool Open(const char* listenIP, int rtpPort);
    // See CKivSocketLibUDP: the family the line's description names.
    void SetPreferredFamily(int family) { CKivSocketLibUDP::SetPreferredFamily(family); }
    // Both families on the port it has, the session going on.
    void OpenBothFamilies(const char* listenIP) {
        CKivSocketLibUDP::SetPreferredFamily(0);
        if (m_localPort > 0) OpenPair(listenIP, m_localPort);
    }
    void Close();
    // Between calls: the session and its peer are gone, the socket stays
    // bound and refuses what arrives.
    void Idle();
    int LocalPort() const { return m_localPort; }

    // The stream starts: reports go to `peer` (its RTCP address, or its RTP
    // address under rtcp-mux).
    void Start(const CSocketAddr& peer, bool mux, uint64_t nowMs);
    // Where reports go now (a re-INVITE moved the peer); the figures go on.
    void Redirect(const CSocketAddr& peer, bool mux) {
        m_peer = peer;
        m_mux = mux;
    }
    // RTP moved to `rtp` (where a NAT's packets come from): under rtcp-mux
    // reports follow it; otherwise RTCP from its host is taken too, and
    // reports go where the first valid one came from.
    void Latch(const CSocketAddr& rtp);
    // The stream ends: a BYE goes out.
    void Stop(uint64_t nowMs);
    bool Running() const { return m_session.Running(); }
    CRtcpSession& Session() { return m_session; }
    const CRtcpSession& Session() const { return m_session; }

    // A report when one is due; metrics, when given, go with it (RTCP XR).
    void Tick(uint64_t nowMs, const kivrtcp::VoipMetrics* metrics = nullptr);
    // A compound packet of ours now (feedback).
    void SendNow(std::vector<uint8_t> packet);
    // RTCP that arrived on the RTP socket (rtcp-mux, or a peer sending there anyway).
    void Received(const unsigned char* data, int size, const CSocketAddr& from, uint64_t nowMs);
    // Compound packets refused (bad SRTCP tag, broken lengths, a stranger's).
    uint64_t Refused() const { return m_refused; }

private:
    void OnReceived(const char* data, int size, const CSocketPeerRef& peer) override;

    CRtcpSession m_session;
    CKivLibSRTP& m_srtp;
    MuxSend m_muxSend;
    CSocketAddr m_peer;
    CKivString m_latchHost;  // RTP's host after a move, empty: none
    bool m_mux = false;
    int m_localPort = -1;
    uint64_t m_refused = 0;
};

namespace kivmedia {
// The owner thread's clock, in ms (the thread's own, which tests may drive).
uint64_t NowMs();
}  // namespace kivmedia
