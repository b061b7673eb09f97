#pragma once
// Session descriptions of one call: writes offers and answers and reads the
// remote one, through libosip2's SDP parser and printer. An answer mirrors the
// offer it answers (RFC 3264 6): one m= line per offered line, same order,
// refused ones with port 0. The session id is made at the first build; the
// version grows by one each time the description changes and repeats when it
// does not.

#include <memory>
#include <string>
#include <vector>

#include "media/CAudioCodecBase.h"
#include "runtime/CKivString.h"

struct sdp_message;

// Codec numbers of the media layer, and how many of them SDP can carry.
namespace kivcodec {
using namespace kivaudio;
constexpr int kAudioCount = 8;  // 0..7; number 5 is for wave files only
constexpr int kVp8 = 0;
}  // namespace kivcodec

// SRTP for one medium: used or not, and the local key text.
struct CSdpCrypto {
    bool srtp = false;
    CKivString key;
};

struct CSdpOffer {
    CKivString originUser;
    CKivString direction;  // "sendrecv", "sendonly"... or empty
    CKivString connectionAddress;
    CKivString originAddress;
    int audioPort = 0;
    int videoPort = -1;  // -1: no video
    std::vector<int> audioCodecs;
    std::vector<int> videoCodecs;
    CSdpCrypto audioCrypto;
    CSdpCrypto videoCrypto;
    // RTCP: the port when it is not the RTP port + 1 (a=rtcp, RFC 3605; 0: adjacent).
    int audioRtcpPort = 0, videoRtcpPort = 0;
    // ICE (RFC 8839): ice-ufrag, ice-pwd and candidate attributes of the audio, without "a=".
    std::vector<CKivString> audioIce;
};

struct CSdpRecordingOffer {
    CKivString label1, label2;
    CKivString originUser, direction, connectionAddress, originAddress;
    int port1 = 0, port2 = 0;
    std::vector<int> audioCodecs;
    CSdpCrypto crypto;
};

struct CSdpCodec {
    int index;
    int payload;
    bool operator==(const CSdpCodec&) const = default;
};

// One m= line of the remote description as it stands.
struct CSdpMedia {
    int index = 0;        // position among all m= lines
    CKivString type;      // "audio", "video", ...
    int port = -1;        // -1 when not a number
    CKivString proto;     // "RTP/AVP", "RTP/SAVP", ...
    CKivString address;   // the line's c= address, else the session's; empty when none
    CKivString direction; // the line's, else the session's, else "sendrecv"
    int rtcpPort = 0;         // a=rtcp (RFC 3605), 0 when absent
    CKivString rtcpAddress;   // its address, when it names one
    bool rtcpMux = false;     // a=rtcp-mux (RFC 5761)
    bool rtcpXr = false;      // a=rtcp-xr naming voip-metrics (RFC 3611 5)
    // ICE: the line's candidate attributes, and ice-ufrag/ice-pwd (the line's,
    // else the session's), as "name:value" texts.
    std::vector<CKivString> ice;
};

// The answer to the last parsed description: one stream per offered m= line.
struct CSdpAnswerStream {
    bool accepted = false;  // false: answered with port 0
    int port = 0;
    std::vector<CSdpCodec> codecs;  // with the offer's payload numbers, in our order
    int telephoneEvent = -1;        // the offer's payload number, -1: none
    int telephoneEventRate = 8000;  // its clock: 48000 beside Opus (RFC 4733 2.1)
    int comfortNoise = -1;          // the offer's CN payload number (RFC 3389), -1: none
    CSdpCrypto crypto;
    bool video = false;             // a VP8 video stream under the offer's payload number
    int videoPayload = 96;
    bool rtcpMux = false;           // the offer's rtcp-mux, taken
    bool rtcpXr = false;            // the offer's VoIP metrics, taken
    int rtcpPort = 0;               // ours when not the stream's port + 1
    std::vector<CKivString> ice;    // ours, as in an offer
};

struct CSdpAnswer {
    CKivString originUser;
    CKivString direction;
    CKivString connectionAddress;
    CKivString originAddress;
    std::vector<CSdpAnswerStream> streams;
};

class CPacketBuildSDP {
public:
    static constexpr int kTelephoneEventPayload = 101;

    CPacketBuildSDP();
    ~CPacketBuildSDP();
    CPacketBuildSDP(const CPacketBuildSDP&) = delete;
    CPacketBuildSDP& operator=(const CPacketBuildSDP&) = delete;

    bool BuildOffer(const CSdpOffer& offer, CKivString& out);
    // Answers the description read last by ParseSDP; false without one, or when
    // the streams do not match its m= lines one to one.
    bool BuildAnswer(const CSdpAnswer& answer, CKivString& out);
    bool BuildRecordingOffer(const CSdpRecordingOffer& offer, CKivString& out);
    const CKivString& SessionId() const { return m_sessionId; }
    uint32_t SessionVersion() const { return m_version; }

    // Text before the first "v=" is skipped.
    bool ParseSDP(const char* text);
    bool GetConnectionAddress(CKivString& out) const;
    // Port of the n-th (0-based) audio / video m= line; -1 when there is none.
    int GetAudioPort(int n) const;
    int GetVideoPort(int n) const;
    // Remote codecs in the remote's order, each once, with the remote's payload
    // numbers (rtpmap names for dynamic and static numbers alike, the static
    // table where no rtpmap says otherwise); telephoneEvent -1 when absent,
    // and likewise comfortNoise (CN/8000, RFC 3389) and wideEvent
    // (telephone-event/48000, the events beside Opus).
    std::vector<CSdpCodec> GetAudioCodecs(int n, int* telephoneEvent) const;
    // Every m= line in order.
    std::vector<CSdpMedia> GetMedia() const;
    // Codecs and crypto key of one m= line by its position among all lines.
    std::vector<CSdpCodec> GetCodecsOf(int media, int* telephoneEvent, int* comfortNoise = nullptr,
                                       int* wideEvent = nullptr) const;
    CKivString GetCryptoOf(int media) const { return CryptoOf(media); }
    // The remote VP8 payload (-1 when absent) and its fmtp text without the
    // number and without spaces.
    int GetVideoCodecs(CKivString* fmtp) const;
    // The parameters of the remote's first fmtp line for a payload number on
    // one m= line, without the number; empty when there is none.
    CKivString FmtpOf(int media, int payload) const;
    // The VP8 payload number of one m= line by its position, -1 when it has none.
    int GetVp8PayloadOf(int media) const;
    bool IsRemoteSendOnly() const;
    CKivString GetAudioCrypto(int n) const;
    CKivString GetVideoCrypto(int n) const;

private:
    struct SdpFree {
        void operator()(sdp_message* p) const;
    };
    using SdpPtr = std::unique_ptr<sdp_message, SdpFree>;

    void EnsureSessionId();
    bool Finish(sdp_message* sdp, const CKivString& originUser, const CKivString& originAddress, CKivString& out);
    int MediaIndex(const char* type, int n) const;
    CKivString DirectionOf(int media) const;
    void ReadRtcp(int media, CSdpMedia& m) const;
    CKivString CryptoOf(int media) const;

    CKivString m_sessionId;
    uint32_t m_version = 0;
    CKivString m_lastText;
    bool m_hasLast = false;
    SdpPtr m_remote;
    std::string m_remoteText;  // what m_remote was read from
};
