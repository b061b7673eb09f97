#pragma once
// The video stream of one phone line: its own RTP socket (SRTP when keyed),
// VP8 frames packetised and reassembled per RFC 7741, and the line's VP8
// codec threads. Camera frames go out while the stream runs and sending is
// on; decoded pictures reach the application as BGRA while display is on.
// User-agent thread only.
//
//   closed --Open--> open --StartLineVideo--> running --StopLineVideo--> open --Close--> closed

#include <cstdint>
#include <utility>
#include <vector>

#include "media/CKivLibSRTP.h"
#include "media/CRtcpChannel.h"
#include "net/CKivSocketLibUDP.h"
#include "runtime/CKivString.h"
#include "video/CDePacketRFC7741.h"
#include "video/CEnPacketRFC7741.h"
#include "video/CVideoCodecExLib.h"

namespace kivvideo {
constexpr int kVp8 = 0;            // the only video codec number
constexpr int kVp8Payload = 96;
}  // namespace kivvideo

class CVideoLineEvents {
public:
    virtual void OnVideoRemoteStarted(int line) = 0;
    virtual void OnVideoRemoteEnded(int line) = 0;
    virtual void OnVideoRemoteFrameRGB(int line, const uint8_t* bgra, int size, int width, int height) = 0;

protected:
    ~CVideoLineEvents() = default;
};

struct CVideoLineStart {
    std::vector<std::pair<int, int>> codecs;  // negotiated (codec, payload type); the first is used
    CKivString remoteIP;
    int remotePort = 0;
    bool send = true, receive = true;
    CKivString localKey, remoteKey;  // SRTP; empty: plain RTP
    // The peer's RTCP, as for audio (0: the RTP port + 1).
    int rtcpPort = 0;
    CKivString rtcpAddress{};
    bool rtcpMux = false;
};

class CVideoLine final : private CKivSocketLibUDP, private CVideoCodecLib {
public:
    CVideoLine(int number, CVideoLineEvents& events);
    ~CVideoLine() override;

    // 0, or 11 when no port could be bound; port -1/0 picks one.
    int Open(const char* listenIP, int port);
    void Close();
    bool IsOpen() const { return m_open; }
    int LocalPort() const { return m_localPort; }
    int LocalRtcpPort() const { return m_rtcp.LocalPort(); }
    const CRtcpSession& Rtcp() const { return m_rtcp.Session(); }
    // Picture-loss requests sent, and key frames asked of us, so far.
    int PictureLossSent() const { return m_pictureLossSent; }
    int KeyframesAsked() const { return m_keyframesAsked; }

    void StartLineVideo(const CVideoLineStart& start);
    void StopLineVideo(bool send, bool receive);
    bool IsRunning() const { return m_running; }
    // The application's switches: our pictures go out / the peer's are shown.
    void SetLineVideo(bool send, bool display);
    // A camera frame; encoded at the given bit rate when the stream runs and sending is on.
    void SendVideoFrame(const CVideoFrame& frame, int bitRateKbps);

    // Counters for tests and statistics.
    uint64_t FramesSent() const { return m_framesSent; }
    uint64_t FramesReceived() const { return m_framesReceived; }

private:
    void OnReceived(const char* data, int size, const CSocketPeerRef& peer) override;
    void OnDecodedFrame(int codec, const uint8_t* bgra, int size, int width, int height) override;
    void OnEncodedFrame(int codec, const uint8_t* data, int size) override;
    void ResetStream();
    // Reports when due, a key frame when the peer asked for one.
    void RtcpTick();
    void NoteSent(const std::vector<unsigned char>& packet);

    int m_number;
    CVideoLineEvents& m_events;
    bool m_open = false;
    int m_localPort = -1;
    bool m_running = false;
    bool m_send = true, m_receive = true;
    bool m_sendEnabled = true, m_display = true;  // SetLineVideo
    int m_codec = -1, m_payload = -1;
    CSocketAddr m_remote;
    int m_frameRate = 15;
    CKivLibSRTP m_srtp;
    CEnPacketRFC7741 m_packetiser;
    CDePacketRFC7741 m_depacketiser;
    CRtcpChannel m_rtcp{90000, 500000, m_srtp, [this](const std::vector<unsigned char>& p, const CSocketAddr& to) {
        SendDatagram(reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), to);
    }};
    uint64_t m_lastPictureLossMs = 0;
    int m_pictureLossSent = 0, m_keyframesAsked = 0;
    CVideoCodecExLib m_codecs{*this};
    uint64_t m_framesSent = 0, m_framesReceived = 0;
};
