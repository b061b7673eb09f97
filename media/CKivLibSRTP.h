#pragma once
// SRTP for one RTP socket with libsrtp2: a send side keyed with our key and a
// receive side keyed with the peer's, each with AES_CM_128_HMAC_SHA1_80, any
// SSRC and a 128-packet replay window. Sessions are made on first use.

#include <vector>

struct srtp_ctx_t_;

class CKivLibSRTP {
public:
    CKivLibSRTP();
    ~CKivLibSRTP();
    CKivLibSRTP(const CKivLibSRTP&) = delete;
    CKivLibSRTP& operator=(const CKivLibSRTP&) = delete;

    // Sets both keys (base64 texts; empty: that side is off). A side whose key
    // is unchanged keeps its session; sendKeyChanged says whether ours changed.
    // False when a key does not decode (that side is then off).
    bool SetKeys(const char* localKey, const char* remoteKey, bool* sendKeyChanged = nullptr);
    void Clear();
    bool HasLocalKey() const { return m_send.hasKey; }
    bool HasRemoteKey() const { return m_receive.hasKey; }

    // In place; *length grows by the tag. False: the datagram must not be sent.
    bool Protect(std::vector<unsigned char>& datagram);
    // In place; false: authentication, replay or parsing failed (drop it).
    bool Unprotect(std::vector<unsigned char>& datagram);
    // SRTCP (RFC 3711 3.4) under the same keys, as the same calls for RTCP.
    bool ProtectRtcp(std::vector<unsigned char>& datagram);
    bool UnprotectRtcp(std::vector<unsigned char>& datagram);

private:
    struct Side {
        std::vector<unsigned char> key;
        bool hasKey = false;
        srtp_ctx_t_* session = nullptr;
    };
    bool Ensure(Side& side, bool inbound);
    static bool Rekey(Side& side, const char* text, bool& ok);
    static void End(Side& side);

    Side m_send;
    Side m_receive;
};
