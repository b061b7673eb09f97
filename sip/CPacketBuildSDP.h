#pragma once
// Session descriptions of one call: writes offers and answers (they look the
// same) and reads the remote one, through libosip2's SDP parser and printer.
// The session id is made at the first build; the version grows by one each
// time the description changes and repeats when it does not.

#include <memory>
#include <vector>

#include "media/CAudioCodecBase.h"
#include "runtime/CKivString.h"

struct sdp_message;

// Codec numbers of the media layer, and how many of them SDP can carry.
namespace kivcodec {
using namespace kivaudio;
constexpr int kAudioCount = 5;  // 0..4; number 5 is for wave files only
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

class CPacketBuildSDP {
public:
    static constexpr int kTelephoneEventPayload = 101;

    CPacketBuildSDP();
    ~CPacketBuildSDP();
    CPacketBuildSDP(const CPacketBuildSDP&) = delete;
    CPacketBuildSDP& operator=(const CPacketBuildSDP&) = delete;

    bool BuildOffer(const CSdpOffer& offer, CKivString& out);
    bool BuildRecordingOffer(const CSdpRecordingOffer& offer, CKivString& out);
    const CKivString& SessionId() const { return m_sessionId; }
    uint32_t SessionVersion() const { return m_version; }

    // Text before the first "v=" is skipped.
    bool ParseSDP(const char* text);
    bool GetConnectionAddress(CKivString& out) const;
    // Port of the n-th (0-based) audio / video m= line; -1 when there is none.
    int GetAudioPort(int n) const;
    int GetVideoPort(int n) const;
    // Remote codecs in the remote's order, each once; telephoneEvent -1 when absent.
    std::vector<CSdpCodec> GetAudioCodecs(int n, int* telephoneEvent) const;
    // The remote VP8 payload (-1 when absent) and its fmtp text without the
    // number and without spaces.
    int GetVideoCodecs(CKivString* fmtp) const;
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
    CKivString CryptoOf(int media) const;

    CKivString m_sessionId;
    uint32_t m_version = 0;
    CKivString m_lastText;
    bool m_hasLast = false;
    SdpPtr m_remote;
};
