#include "sip/CPacketBuildSDP.h"

#include <atomic>
#include <cstdlib>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
#include <random>
#include <string>

#include "net/CSocketAddr.h"
#include "sip/KivProcessSettings.h"
#include "sip/KivSipUri.h"

namespace {
struct CodecLine {
    int payload;
    const char* rtpmap;
    const char* fmtp;
    const char* name;
};
constexpr CodecLine kAudio[kivcodec::kAudioCount] = {
    {0, "PCMU/8000", nullptr, "PCMU"}, {8, "PCMA/8000", nullptr, "PCMA"},       {3, "GSM/8000", nullptr, "GSM"},
    {97, "iLBC/8000", nullptr, "iLBC"}, {18, "G729/8000", "18 annexb=no", "G729"},
};
constexpr int kMaxAudioCodecs = 6;

std::atomic<uint32_t> g_sessionCounter{10};

char* Dup(const char* text) { return osip_strdup(text ? text : ""); }

const char* AddressType(const char* address) { return kivnet::IsIPv6Host(address) ? "IP6" : "IP4"; }

void Attribute(sdp_message_t* sdp, int media, const char* name, const char* value) {
    sdp_message_a_attribute_add(sdp, media, Dup(name), value ? Dup(value) : nullptr);
}

void AddCodec(sdp_message_t* sdp, int media, const CodecLine& codec) {
    CKivString payload, rtpmap;
    payload.Format("%d", codec.payload);
    rtpmap.Format("%d %s", codec.payload, codec.rtpmap);
    sdp_message_m_payload_add(sdp, media, Dup(payload));
    Attribute(sdp, media, "rtpmap", rtpmap);
    if (codec.fmtp) Attribute(sdp, media, "fmtp", codec.fmtp);
}

void AddCrypto(sdp_message_t* sdp, int media, const CSdpCrypto& crypto) {
    if (crypto.key.IsEmpty()) return;
    CKivString value;
    value.Format("1 AES_CM_128_HMAC_SHA1_80 inline:%s", crypto.key.GetBuffer());
    Attribute(sdp, media, "crypto", value);
}

CKivString Port(int port) {
    CKivString text;
    text.Format("%d", port);
    return text;
}

bool PrintSdp(sdp_message_t* sdp, CKivString& out) {
    char* text = nullptr;
    if (sdp_message_to_str(sdp, &text) != 0 || !text) return false;
    out = text;
    osip_free(text);
    return true;
}

// Every line ended by CRLF, including the last one.
std::string CrlfLines(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r') {
            out += "\r\n";
            if (p[1] == '\n') ++p;
        } else if (*p == '\n') {
            out += "\r\n";
        } else {
            out += *p;
        }
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

bool ContainsNoCase(const char* haystack, const CKivString& needle) {
    return haystack && CKivString(haystack).ContainsNoCase(needle);
}
}  // namespace

void CPacketBuildSDP::SdpFree::operator()(sdp_message* p) const { sdp_message_free(p); }

CPacketBuildSDP::CPacketBuildSDP() { kivsip::InitParser(); }
CPacketBuildSDP::~CPacketBuildSDP() = default;

void CPacketBuildSDP::EnsureSessionId() {
    if (!m_sessionId.IsEmpty()) return;
    uint32_t counter = g_sessionCounter.load();
    uint32_t next;
    do {
        next = (counter + 1) % 429495;
        if (next < 10) next = 10;
    } while (!g_sessionCounter.compare_exchange_weak(counter, next));
    thread_local std::mt19937 random{std::random_device{}()};
    uint32_t id = next;
    for (int i = 0; i < 4; ++i) id = id * 10 + random() % 9;
    m_sessionId.Format("%u", id);
    m_version = id;
}

bool CPacketBuildSDP::Finish(sdp_message_t* sdp, const CKivString& originUser, const CKivString& originAddress,
                             CKivString& out) {
    EnsureSessionId();
    const char* user = originUser.IsEmpty() ? "-" : originUser.GetBuffer();
    sdp_message_o_origin_set(sdp, Dup(user), Dup(m_sessionId), Dup("0"), Dup("IN"), Dup(AddressType(originAddress)),
                             Dup(originAddress));
    CKivString withoutVersion;
    if (!PrintSdp(sdp, withoutVersion)) return false;
    if (!m_hasLast) {
        m_lastText = withoutVersion;
        m_hasLast = true;
    } else if (!m_lastText.IsEqual(withoutVersion)) {
        ++m_version;
        m_lastText = withoutVersion;
    }
    CKivString version;
    version.Format("%u", m_version);
    osip_free(sdp->o_sess_version);
    sdp->o_sess_version = Dup(version);
    return PrintSdp(sdp, out);
}

bool CPacketBuildSDP::BuildOffer(const CSdpOffer& offer, CKivString& out) {
    out = "";
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0) return false;
    SdpPtr sdp(raw);
    bool sendOnly = offer.direction.IsEqualNoCase("sendonly");
    const char* addressType = AddressType(offer.connectionAddress);
    CKivString address = offer.connectionAddress;
    if (sendOnly) address = addressType[2] == '6' ? "::" : "0.0.0.0";

    sdp_message_v_version_set(raw, Dup("0"));
    sdp_message_t_time_descr_add(raw, Dup("0"), Dup("0"));
    sdp_message_s_name_set(raw, Dup(kivsettings::GetSubjectSDP()));
    sdp_message_c_connection_add(raw, -1, Dup("IN"), Dup(addressType), Dup(address), nullptr, nullptr);

    sdp_message_m_media_add(raw, Dup("audio"), Dup(Port(offer.audioPort)), nullptr,
                            Dup(offer.audioCrypto.srtp ? "RTP/SAVP" : "RTP/AVP"));
    int used = 0;
    for (int codec : offer.audioCodecs) {
        if (codec < 0 || codec >= kivcodec::kAudioCount || used == kMaxAudioCodecs) continue;
        AddCodec(raw, 0, kAudio[codec]);
        ++used;
    }
    sdp_message_m_payload_add(raw, 0, Dup("101"));
    Attribute(raw, 0, "rtpmap", "101 telephone-event/8000");
    Attribute(raw, 0, "fmtp", "101 0-16");
    if (!offer.direction.IsEmpty()) Attribute(raw, 0, offer.direction, nullptr);
    AddCrypto(raw, 0, offer.audioCrypto);

    if (offer.videoPort != -1 && !offer.videoCodecs.empty()) {
        sdp_message_m_media_add(raw, Dup("video"), Dup(Port(offer.videoPort)), nullptr,
                                Dup(offer.videoCrypto.srtp ? "RTP/SAVP" : "RTP/AVP"));
        sdp_message_m_payload_add(raw, 1, Dup("96"));
        Attribute(raw, 1, "rtpmap", "96 VP8/90000");
        if (!offer.direction.IsEmpty()) Attribute(raw, 1, offer.direction, nullptr);
        AddCrypto(raw, 1, offer.videoCrypto);
    }
    return Finish(raw, offer.originUser, offer.originAddress, out);
}

bool CPacketBuildSDP::BuildRecordingOffer(const CSdpRecordingOffer& offer, CKivString& out) {
    out = "";
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0) return false;
    SdpPtr sdp(raw);
    const char* addressType = AddressType(offer.connectionAddress);
    CKivString address = offer.connectionAddress;
    if (offer.direction.IsEqualNoCase("sendonly")) address = addressType[2] == '6' ? "::" : "0.0.0.0";
    sdp_message_v_version_set(raw, Dup("0"));
    sdp_message_t_time_descr_add(raw, Dup("0"), Dup("0"));
    sdp_message_s_name_set(raw, Dup(kivsettings::GetSubjectSDP()));
    sdp_message_c_connection_add(raw, -1, Dup("IN"), Dup(addressType), Dup(address), nullptr, nullptr);
    const CKivString* labels[2] = {&offer.label1, &offer.label2};
    int ports[2] = {offer.port1, offer.port2};
    for (int media = 0; media < 2; ++media) {
        sdp_message_m_media_add(raw, Dup("audio"), Dup(Port(ports[media])), nullptr,
                                Dup(offer.crypto.srtp ? "RTP/SAVP" : "RTP/AVP"));
        int used = 0;
        for (int codec : offer.audioCodecs) {
            if (codec < 0 || codec >= kivcodec::kAudioCount || used == kMaxAudioCodecs) continue;
            AddCodec(raw, media, kAudio[codec]);
            ++used;
        }
        if (!offer.direction.IsEmpty()) Attribute(raw, media, offer.direction, nullptr);
        Attribute(raw, media, "label", *labels[media]);
        AddCrypto(raw, media, offer.crypto);
    }
    return Finish(raw, offer.originUser, offer.originAddress, out);
}

bool CPacketBuildSDP::ParseSDP(const char* text) {
    m_remote.reset();
    CKivString body(text);
    int start = body.Find("v=");
    if (start < 0) return false;
    // libosip2's SDP reader over-reads a last line ended by a lone LF, and
    // peers do send LF-only descriptions: hand it CRLF lines only.
    std::string lines = CrlfLines(body.GetBuffer() + start);
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0) return false;
    SdpPtr sdp(raw);
    if (sdp_message_parse(raw, lines.c_str()) != 0) return false;
    m_remote = std::move(sdp);
    return true;
}

bool CPacketBuildSDP::GetConnectionAddress(CKivString& out) const {
    out = "";
    if (!m_remote) return false;
    const char* address = sdp_message_c_addr_get(m_remote.get(), -1, 0);
    if (!address) address = sdp_message_c_addr_get(m_remote.get(), 0, 0);
    out = address;
    return !out.IsEmpty();
}

int CPacketBuildSDP::MediaIndex(const char* type, int n) const {
    if (!m_remote || n < 0) return -1;
    for (int i = 0, seen = 0; !sdp_message_endof_media(m_remote.get(), i); ++i) {
        const char* media = sdp_message_m_media_get(m_remote.get(), i);
        if (media && CKivString(media).IsEqualNoCase(type) && seen++ == n) return i;
    }
    return -1;
}

int CPacketBuildSDP::GetAudioPort(int n) const {
    int media = MediaIndex("audio", n);
    const char* port = media < 0 ? nullptr : sdp_message_m_port_get(m_remote.get(), media);
    return port ? atoi(port) : -1;
}

int CPacketBuildSDP::GetVideoPort(int n) const {
    int media = MediaIndex("video", n);
    const char* port = media < 0 ? nullptr : sdp_message_m_port_get(m_remote.get(), media);
    return port ? atoi(port) : -1;
}

std::vector<CSdpCodec> CPacketBuildSDP::GetAudioCodecs(int n, int* telephoneEvent) const {
    std::vector<CSdpCodec> result;
    if (telephoneEvent) *telephoneEvent = -1;
    int media = MediaIndex("audio", n);
    if (media < 0) return result;
    int payloads[kivcodec::kAudioCount] = {-1, -1, -1, -1, -1};
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) break;
        const char* value = sdp_message_a_att_value_get(m_remote.get(), media, a);
        if (!value) continue;
        for (int c = 0; c < kivcodec::kAudioCount; ++c) {
            if (payloads[c] != -1) continue;
            CKivString pattern;
            pattern.Format(" %s/", kAudio[c].name);
            if (ContainsNoCase(value, pattern)) payloads[c] = atoi(value);
        }
        if (ContainsNoCase(value, " telephone-event/")) {
            if (telephoneEvent) *telephoneEvent = atoi(value);
            break;
        }
    }
    // Static payload numbers hold whatever the rtpmap lines said.
    payloads[kivcodec::kPcmu] = 0;
    payloads[kivcodec::kPcma] = 8;
    payloads[kivcodec::kGsm] = 3;
    payloads[kivcodec::kG729] = 18;
    bool listed[kivcodec::kAudioCount] = {};
    for (int p = 0;; ++p) {
        const char* payload = sdp_message_m_payload_get(m_remote.get(), media, p);
        if (!payload) break;
        int number = atoi(payload);
        for (int c = 0; c < kivcodec::kAudioCount; ++c) {
            if (listed[c] || payloads[c] != number) continue;
            listed[c] = true;
            result.push_back(CSdpCodec{c, number});
            break;
        }
    }
    return result;
}

int CPacketBuildSDP::GetVideoCodecs(CKivString* fmtp) const {
    if (fmtp) *fmtp = "";
    int media = MediaIndex("video", 0);
    if (media < 0) return -1;
    int payload = -1;
    for (int a = 0; payload < 0; ++a) {
        if (!sdp_message_a_att_field_get(m_remote.get(), media, a)) break;
        const char* value = sdp_message_a_att_value_get(m_remote.get(), media, a);
        if (ContainsNoCase(value, " VP8/")) payload = atoi(value);
    }
    if (payload < 0 || !fmtp) return payload;
    CKivString number;
    number.Format("%d", payload);
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) break;
        CKivString value(sdp_message_a_att_value_get(m_remote.get(), media, a));
        if (!CKivString(field).IsEqualNoCase("fmtp") || value.Find(number) != 0) continue;
        value.Delete(0, number.GetLength());
        value.Remove(' ');
        *fmtp = value;
        break;
    }
    return payload;
}

bool CPacketBuildSDP::IsRemoteSendOnly() const {
    int media = MediaIndex("audio", 0);
    if (media < 0) return false;
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) return false;
        CKivString name(field);
        if (name.IsEqualNoCase("sendonly")) return true;
        if (name.IsEqualNoCase("sendrecv") || name.IsEqualNoCase("recvonly") || name.IsEqualNoCase("inactive"))
            return false;
    }
}

CKivString CPacketBuildSDP::CryptoOf(int media) const {
    if (media < 0) return CKivString();
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) break;
        CKivString value(sdp_message_a_att_value_get(m_remote.get(), media, a));
        if (!CKivString(field).IsEqualNoCase("crypto") || !value.ContainsNoCase("AES_CM_128_HMAC_SHA1_80")) continue;
        int at = value.FindNoCase("inline");
        if (at < 0) return CKivString();
        int start = at + 7;
        CKivString key = value.Mid(start, value.GetLength() - start);
        key.Remove('\r');
        key.Remove('\n');
        return key;
    }
    return CKivString();
}

CKivString CPacketBuildSDP::GetAudioCrypto(int n) const { return CryptoOf(MediaIndex("audio", n)); }
CKivString CPacketBuildSDP::GetVideoCrypto(int n) const { return CryptoOf(MediaIndex("video", n)); }
