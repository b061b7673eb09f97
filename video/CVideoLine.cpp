/*
 * Runs one line's video in both directions over a UDP socket pair. A camera picture goes through
 * SendVideoFrame to the encoder, comes back in OnEncodedFrame and leaves as RTP packets; a
 * datagram enters at OnReceived, is rebuilt into a frame, decoded and handed on by OnDecodedFrame.
 * Each of these steps checks m_running, so Open and then StartLineVideo must come first. RTCP
 * shares the SRTP keys and is driven from the media paths.
 */
#include "video/CVideoLine.h"

#include <random>

#include "media/CKivRtpPacket.h"
#include "runtime/KivErrorCodes.h"
#include "runtime/KivThreadRandom.h"

namespace {
uint32_t NewSsrc() {
    std::mt19937& generator = kivsys::ThreadRandom();
    return static_cast<uint32_t>(generator());
}
}  // namespace

CVideoLine::CVideoLine(int number, CVideoLineEvents& events) : m_number(number), m_events(events) {}

CVideoLine::~CVideoLine() { Close(); }

// Closes first, so reopening an open line ends its stream and drops its keys.
int CVideoLine::Open(const char* listenIP, int port) {
    Close();
    bool bound = false;
    if (port > 0) {
        bound = OpenPair(listenIP, port);
    } else {
        // An even port (RFC 3550 11), picked by the kernel's ephemeral range.
        std::uniform_int_distribution<int> range(16384, 32766);
        std::mt19937& generator = kivsys::ThreadRandom();
        // Clearing the low bit makes the port even: 17001 becomes 17000. After 50 failed pairs the
        // line stays closed.
        for (int attempt = 0; attempt < 50 && !bound; ++attempt) bound = OpenPair(listenIP, range(generator) & ~1);
    }
    if (!bound) return kiverr::kPortBusy;
    m_open = true;
    m_localPort = GetLocalPort();
    m_rtcp.Open(listenIP, m_localPort);
    return 0;
}

void CVideoLine::Close() {
    // The stream ends while socket and keys still exist, because m_rtcp refers to m_srtp and sends
    // through this socket.
    if (m_running) StopLineVideo(m_send, m_receive);
    m_codecs.StopCodec();
    m_rtcp.Close();
    ClosePair();
    m_srtp.Clear();
    m_open = false;
    m_localPort = -1;
}

// A new SSRC marks a new stream; stopping the codec keeps old pictures from serving as references
// for it.
void CVideoLine::ResetStream() {
    m_packetiser.Reset(NewSsrc());
    m_depacketiser.Reset();
    m_codecs.StopCodec();
}

void CVideoLine::StartLineVideo(const CVideoLineStart& start) {
    m_srtp.SetKeys(start.localKey, start.remoteKey);
    // With no codec agreed only the keys change, and a running stream keeps its other settings.
    if (start.codecs.empty()) return;
    m_codec = start.codecs.front().first;
    m_payload = start.codecs.front().second;
    ResetStream();
    m_send = start.send;
    m_receive = start.receive;
    m_remote.Assign(start.remoteIP, start.remotePort);
    CSocketAddr rtcpPeer;
    // RTCP falls back to the media address and the next port up: RTP at 5004 gives 5005, or 5004
    // itself with rtcp-mux.
    rtcpPeer.Assign(start.rtcpAddress.IsEmpty() ? start.remoteIP.GetBuffer() : start.rtcpAddress.GetBuffer(),
                    start.rtcpMux ? start.remotePort : start.rtcpPort > 0 ? start.rtcpPort : start.remotePort + 1);
    // Must follow ResetStream, which chooses the SSRC that the reports have to carry.
    m_rtcp.Session().SetLocalSsrc(m_packetiser.Ssrc());
    m_rtcp.Start(rtcpPeer, start.rtcpMux, kivmedia::NowMs());
    // A restart while running, as after a renegotiation, applies the new settings without a second
    // started event.
    bool was = m_running;
    m_running = true;
    if (!was) m_events.OnVideoRemoteStarted(m_number);
}

void CVideoLine::StopLineVideo(bool send, bool receive) {
    if (!m_running) return;
    // Cleared before the codec stops, so a late codec callback is ignored.
    m_running = false;
    m_send = send;
    m_receive = receive;
    m_rtcp.Stop(kivmedia::NowMs());
    ResetStream();
    m_events.OnVideoRemoteEnded(m_number);
}

void CVideoLine::SetLineVideo(bool send, bool display) {
    m_sendEnabled = send;
    m_display = display;
}

void CVideoLine::SendVideoFrame(const CVideoFrame& frame, int bitRateKbps) {
    if (!m_running || !m_send || !m_sendEnabled || m_codec < 0) return;
    // A frame without a measured rate keeps the last one, 15 at first; OnEncodedFrame passes it to
    // the packetiser.
    if (frame.frameRate > 0) m_frameRate = frame.frameRate;
    m_codecs.EncodeFrame(m_codec, frame, bitRateKbps);
}

void CVideoLine::OnEncodedFrame(int codec, const uint8_t* data, int size) {
    // Tested again here because the stream may have stopped or changed since the picture was given
    // to the encoder.
    if (!m_running || !m_send || codec != kivvideo::kVp8 || m_codec != kivvideo::kVp8) return;
    std::vector<std::vector<unsigned char>> packets;
    m_packetiser.Packetise(m_payload, data, size, m_frameRate, packets);
    RtcpTick();
    for (auto& packet : packets) {
        // Parsed before Protect changes the packet, so the payload length counted excludes SRTP's
        // additions.
        NoteSent(packet);
        // If protection fails, the rest of the frame is dropped and not counted, and nothing goes
        // out in the clear.
        if (m_srtp.HasLocalKey() && !m_srtp.Protect(packet)) return;
        SendDatagram(reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), m_remote);
    }
    ++m_framesSent;
}

void CVideoLine::OnReceived(const char* data, int size, const CSocketPeerRef& peer) {
    // 12 bytes is the fixed RTP header.
    if (!m_running || !m_receive || size < 12 || peer.IsEmpty()) return;
    // Only the negotiated peer's packets: anyone else's would be shown (RFC 3550 8.2).
    const CSocketAddr& from = peer.GetPeer()->GetRemote();
    if (from.GetPort() != m_remote.GetPort() || !from.ToText().IsEqual(m_remote.ToText())) return;
    uint64_t now = kivmedia::NowMs();
    // Sorted out before Unprotect, since RTCP is protected differently from RTP.
    if (kivrtcp::LooksLikeRtcp(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size))) {
        m_rtcp.Received(reinterpret_cast<const unsigned char*>(data), size, from, now);  // rtcp-mux
        RtcpTick();
        return;
    }
    std::vector<unsigned char> datagram(data, data + size);
    if (m_srtp.HasRemoteKey() && !m_srtp.Unprotect(datagram)) return;
    CKivRtpPacket packet;
    if (!packet.Parse(datagram.data(), static_cast<int>(datagram.size())) || packet.PayloadType() != m_payload) return;
    // Counted only after decryption and the payload type check, so rejected packets don't affect
    // the reports.
    m_rtcp.Session().OnReceived(packet.Ssrc(), packet.Sequence(), packet.Timestamp(),
                                static_cast<size_t>(packet.PayloadLength()), now);
    std::vector<unsigned char> frame;
    bool complete =
        m_depacketiser.Insert(packet.Sequence(), packet.Marker(), packet.Payload(), packet.PayloadLength(), frame);
    if (complete) m_codecs.DecodeFrame(m_codec, frame.data(), static_cast<int>(frame.size()));
    // Pictures lost: ask for a key frame rather than wait for the next one (RFC 4585 6.3.1), twice a second at most.
    CDePacketRFC7741::State state = m_depacketiser.GetState();
    // Waiting for a key frame counts as loss only once a picture has been decoded; before that it
    // is the normal start.
    bool lost = state == CDePacketRFC7741::kSkippingRestOfFrame || state == CDePacketRFC7741::kAfterLoss ||
                (state == CDePacketRFC7741::kWaitingForKeyframe && m_framesReceived > 0);
    // A request at 10000 ms holds back the next until 10500, however many packets arrive in
    // between.
    if (lost && now - m_lastPictureLossMs >= 500) {
        m_lastPictureLossMs = now;
        ++m_pictureLossSent;
        m_rtcp.SendNow(m_rtcp.Session().PictureLoss());
    }
    RtcpTick();
}

void CVideoLine::RtcpTick() {
    uint64_t now = kivmedia::NowMs();
    m_rtcp.Tick(now);
    // Taking the request clears it, so one request from the peer yields one key frame.
    if (m_rtcp.Session().TakeKeyframeRequest()) {
        ++m_keyframesAsked;
        m_codecs.RequestKeyframe();
    }
}

void CVideoLine::NoteSent(const std::vector<unsigned char>& packet) {
    CKivRtpPacket p;
    if (p.Parse(packet.data(), static_cast<int>(packet.size())))
        m_rtcp.Session().OnSent(p.Ssrc(), p.Timestamp(), static_cast<size_t>(p.PayloadLength()), kivmedia::NowMs());
}

void CVideoLine::OnDecodedFrame(int, const uint8_t* bgra, int size, int width, int height) {
    if (!m_running) return;
    // Counted even with display off: decoding goes on, so the picture is current when display
    // returns.
    ++m_framesReceived;
    if (m_display) m_events.OnVideoRemoteFrameRGB(m_number, bgra, size, width, height);
}
