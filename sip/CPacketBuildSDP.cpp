/*
 * Turns call settings into SDP text and reads a peer's SDP back into codecs, ports, keys and ICE
 * attributes. The three builders fill a fresh libosip2 description and hand it to Finish, which
 * adds the o= line, picks the version and prints. Reading starts with ParseSDP, which keeps the
 * parsed tree in m_remote; the getters then walk that tree by m= line position, with -1 standing
 * for the session level. BuildAnswer needs both halves, because it copies the shape of the
 * description parsed last. Offers, answers and recording offers from one object share its session
 * id, version and last printed text.
 */
#include "sip/CPacketBuildSDP.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdlib>
#include <osipparser2/osip_port.h>
#include <osipparser2/sdp_message.h>
#include <random>
#include <string>

#include "net/CSocketAddr.h"
#include "sip/KivProcessSettings.h"
#include "sip/KivOsipArena.h"
#include "sip/KivSipUri.h"
#include "runtime/KivThreadRandom.h"

namespace {
// One row of the codec table. Writing uses payload, rtpmap and fmtp, while reading matches a
// peer's rtpmap against encoding. A null rtpmap marks a codec number that has no SDP form, and a
// null fmtp means no fmtp line is written.
struct CodecLine {
    int payload;
    const char* rtpmap;
    const char* fmtp;
    const char* encoding;  // "name/clock" as rtpmap names it, without the channel count
};
// Indexed by codec number; number 5 (WAV49) is for wave files only. Our Opus
// fmtp states the 16 kHz a wideband call's audio runs at (RFC 7587 6.1).
constexpr CodecLine kAudio[kivcodec::kAudioCount] = {
    {0, "PCMU/8000", nullptr, "PCMU/8000"},
    {8, "PCMA/8000", nullptr, "PCMA/8000"},
    {3, "GSM/8000", nullptr, "GSM/8000"},
    {97, "iLBC/8000", nullptr, "iLBC/8000"},
    {18, "G729/8000", "annexb=no", "G729/8000"},
    {-1, nullptr, nullptr, nullptr},
    {9, "G722/8000", nullptr, "G722/8000"},
    {111, "opus/48000/2", "maxplaybackrate=16000;sprop-maxcapturerate=16000;stereo=0;useinbandfec=1", "opus/48000"},
};
// Upper bound on the codecs written to one m= line; telephone-event and comfort noise are not
// counted.
constexpr int kMaxAudioCodecs = 8;

// Must pass before kAudio is used for writing: it rejects numbers outside the table as well as the
// row whose strings are null.
bool InSdp(int codec) { return codec >= 0 && codec < kivcodec::kAudioCount && kAudio[codec].rtpmap; }

// Shared by all objects in the process, so calls that start together still draw different counter
// values for their session ids.
std::atomic<uint32_t> g_sessionCounter{10};

// libosip2's setters take ownership of the strings they get and free them with the description, so
// literals and CKivString buffers must be duplicated first. Null becomes an empty string.
char* Dup(const char* text) { return osip_strdup(text ? text : ""); }

// Returns "IP6" or "IP4"; the offer builders test the third character of this result to choose the
// matching wildcard address.
const char* AddressType(const char* address) { return kivnet::IsIPv6Host(address) ? "IP6" : "IP4"; }

// A null value gives a bare attribute such as a=rtcp-mux, while a text gives a=name:value. The m=
// line numbered media must already have been added; -1 would mean the session level.
void Attribute(sdp_message_t* sdp, int media, const char* name, const char* value) {
    sdp_message_a_attribute_add(sdp, media, Dup(name), value ? Dup(value) : nullptr);
}

// Adds the payload number to the m= line together with its rtpmap and optional fmtp, so the number
// and its description stay in step. The G729 row, for example, gives 18 on the m= line, "18
// G729/8000" and "18 annexb=no".
void AddCodec(sdp_message_t* sdp, int media, const CodecLine& codec) {
    CKivString payload, rtpmap;
    payload.Format("%d", codec.payload);
    rtpmap.Format("%d %s", codec.payload, codec.rtpmap);
    sdp_message_m_payload_add(sdp, media, Dup(payload));
    Attribute(sdp, media, "rtpmap", rtpmap);
    if (codec.fmtp) {
        CKivString fmtp;
        fmtp.Format("%d %s", codec.payload, codec.fmtp);
        Attribute(sdp, media, "fmtp", fmtp);
    }
}

// Writes the SDES key line (RFC 4568). It depends on the key alone, whereas the builders choose
// RTP/SAVP from the srtp flag, so both fields have to be filled to describe SRTP.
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

// RTCP's attributes: our port when not adjacent (RFC 3605), rtcp-mux (RFC
// 5761 5.1.1) and the VoIP metrics we report (RFC 3611 5.1).
// "name:value" texts as a= attributes of the m= line.
void AddIce(sdp_message_t* sdp, int media, const std::vector<CKivString>& attributes) {
    // The split is at the first colon, so colons inside the value, as in an IPv6 candidate,
    // survive. "ice-ufrag:abcd" becomes the name ice-ufrag with the value abcd; a text with no
    // colon is skipped.
    for (const CKivString& a : attributes) {
        std::string text = a.GetBuffer();
        size_t colon = text.find(':');
        if (colon == std::string::npos) continue;
        Attribute(sdp, media, text.substr(0, colon).c_str(), text.substr(colon + 1).c_str());
    }
}

// A port of 0 writes no a=rtcp line, which tells the peer that RTCP uses the RTP port plus one.
void AddRtcp(sdp_message_t* sdp, int media, int rtcpPort, bool mux, bool voipMetrics) {
    if (rtcpPort > 0) Attribute(sdp, media, "rtcp", Port(rtcpPort));
    if (mux) Attribute(sdp, media, "rtcp-mux", nullptr);
    if (voipMetrics) Attribute(sdp, media, "rtcp-xr", "voip-metrics");
}

// The printer allocates the text, so it is released with osip_free once out has taken it. On
// failure out keeps its former value.
bool PrintSdp(sdp_message_t* sdp, CKivString& out) {
    char* text = nullptr;
    if (sdp_message_to_str(sdp, &text) != 0 || !text) return false;
    out = text;
    osip_free(text);
    return true;
}

// Every line ended by CRLF, including the last one.
std::string CrlfLines(const char* text) {
    // Accepts CRLF, lone CR and lone LF, even mixed in one text. "v=0\ns=x" becomes
    // "v=0\r\ns=x\r\n", and an empty text becomes a single CRLF.
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r') {
            out += "\r\n";
            // Steps over the LF of a CRLF pair; otherwise it would count as a second line end and
            // put an empty line into the description.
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

// Defined here because the header only forward-declares sdp_message. It frees the whole tree,
// including the strings handed over through Dup.
void CPacketBuildSDP::SdpFree::operator()(sdp_message* p) const { sdp_message_free(p); }

// Parser setup happens in the constructor so that it precedes any build or parse on this object.
CPacketBuildSDP::CPacketBuildSDP() { kivsip::InitParser(); }
CPacketBuildSDP::~CPacketBuildSDP() = default;

// Makes the id once and then leaves it alone, so later descriptions of the call carry the same
// one. The id is a process-wide counter value followed by four random digits, and it also serves
// as the first version number.
void CPacketBuildSDP::EnsureSessionId() {
    if (!m_sessionId.IsEmpty()) return;
    uint32_t counter = g_sessionCounter.load();
    uint32_t next;
    do {
        // The counter stays within 10 to 429494, so that four more digits still fit 32 bits: the
        // largest id is 4294948888, below 4294967296. After 429494 it wraps to 0 and is lifted
        // back to 10.
        next = (counter + 1) % 429495;
        if (next < 10) next = 10;
    } while (!g_sessionCounter.compare_exchange_weak(counter, next));
    std::mt19937& random = kivsys::ThreadRandom();
    uint32_t id = next;
    // Appends one digit from 0 to 8 per round. With next at 11 and the draws 3, 0, 7, 8, the id
    // becomes 113078.
    for (int i = 0; i < 4; ++i) id = id * 10 + random() % 9;
    m_sessionId.Format("%u", id);
    m_version = id;
}

// Prints twice: first with a fixed version to find out whether the content changed, then with the
// real version for the caller. Comparison is with the previous build only, so going from A to B
// and back to A raises the version twice.
bool CPacketBuildSDP::Finish(sdp_message_t* sdp, const CKivString& originUser, const CKivString& originAddress,
                             CKivString& out) {
    EnsureSessionId();
    const char* user = originUser.IsEmpty() ? "-" : originUser.GetBuffer();
    // The version is held at "0" for the comparison print; a real number here would make the texts
    // differ because of the version itself.
    sdp_message_o_origin_set(sdp, Dup(user), Dup(m_sessionId), Dup("0"), Dup("IN"), Dup(AddressType(originAddress)),
                             Dup(originAddress));
    CKivString withoutVersion;
    if (!PrintSdp(sdp, withoutVersion)) return false;
    // The first build only records its text and goes out with the version EnsureSessionId set.
    // With 113078 as that version, an identical second build repeats 113078 and a changed one
    // sends 113079.
    if (!m_hasLast) {
        m_lastText = withoutVersion;
        m_hasLast = true;
    } else if (!m_lastText.IsEqual(withoutVersion)) {
        ++m_version;
        m_lastText = withoutVersion;
    }
    CKivString version;
    version.Format("%u", m_version);
    // The placeholder "0" belongs to the description, so it is freed before the pointer is
    // replaced.
    osip_free(sdp->o_sess_version);
    sdp->o_sess_version = Dup(version);
    return PrintSdp(sdp, out);
}

// Builds the audio line at position 0 and, when wanted, video at position 1; these positions are
// the media arguments below. On failure it returns false, and out is empty if the description
// could not be set up or first printed.
bool CPacketBuildSDP::BuildOffer(const CSdpOffer& offer, CKivString& out) {
    out = "";
    // Declared before the SdpPtr, so it is destroyed after it and the description is freed while
    // the scope is still open.
    kivsip::COsipArenaScope arena;  // the description is printed and dropped here
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0) return false;
    SdpPtr sdp(raw);
    bool sendOnly = offer.direction.IsEqualNoCase("sendonly");
    const char* addressType = AddressType(offer.connectionAddress);
    CKivString address = offer.connectionAddress;
    // A send-only offer names the wildcard address in c=, the older way to say that no media is
    // wanted here. The o= line still carries originAddress.
    if (sendOnly) address = addressType[2] == '6' ? "::" : "0.0.0.0";

    sdp_message_v_version_set(raw, Dup("0"));
    sdp_message_t_time_descr_add(raw, Dup("0"), Dup("0"));
    sdp_message_s_name_set(raw, Dup(kivsettings::GetSubjectSDP()));
    sdp_message_c_connection_add(raw, -1, Dup("IN"), Dup(addressType), Dup(address), nullptr, nullptr);

    sdp_message_m_media_add(raw, Dup("audio"), Dup(Port(offer.audioPort)), nullptr,
                            Dup(offer.audioCrypto.srtp ? "RTP/SAVP" : "RTP/AVP"));
    int used = 0;
    for (int codec : offer.audioCodecs) {
        // Numbers without an SDP form are skipped and do not count towards the limit.
        if (!InSdp(codec) || used == kMaxAudioCodecs) continue;
        AddCodec(raw, 0, kAudio[codec]);
        ++used;
    }
    // Telephone events are offered whatever the codec list holds. Events 0-16 are the sixteen DTMF
    // keys and flash (RFC 4733).
    sdp_message_m_payload_add(raw, 0, Dup("101"));
    Attribute(raw, 0, "rtpmap", "101 telephone-event/8000");
    Attribute(raw, 0, "fmtp", "101 0-16");
    // Events on Opus's 48 kHz clock (RFC 4733 2.1), when Opus is offered.
    if (std::find(offer.audioCodecs.begin(), offer.audioCodecs.end(), kivcodec::kOpus) != offer.audioCodecs.end()) {
        sdp_message_m_payload_add(raw, 0, Dup("102"));
        Attribute(raw, 0, "rtpmap", "102 telephone-event/48000");
        Attribute(raw, 0, "fmtp", "102 0-16");
    }
    sdp_message_m_payload_add(raw, 0, Dup("13"));  // comfort noise in our silences and the peer's (RFC 3389)
    Attribute(raw, 0, "rtpmap", "13 CN/8000");
    AddRtcp(raw, 0, offer.audioRtcpPort, true, true);
    AddIce(raw, 0, offer.audioIce);
    // With an empty direction no attribute is written, and SDP then defaults to sendrecv.
    if (!offer.direction.IsEmpty()) Attribute(raw, 0, offer.direction, nullptr);
    AddCrypto(raw, 0, offer.audioCrypto);

    // Video needs both a port other than -1 and a non-empty codec list. The list only switches the
    // line on: what is offered is VP8 under payload 96.
    if (offer.videoPort != -1 && !offer.videoCodecs.empty()) {
        sdp_message_m_media_add(raw, Dup("video"), Dup(Port(offer.videoPort)), nullptr,
                                Dup(offer.videoCrypto.srtp ? "RTP/SAVP" : "RTP/AVP"));
        sdp_message_m_payload_add(raw, 1, Dup("96"));
        Attribute(raw, 1, "rtpmap", "96 VP8/90000");
        Attribute(raw, 1, "rtcp-fb", "96 nack pli");  // RFC 4585: we send and answer picture loss
        Attribute(raw, 1, "rtcp-fb", "96 ccm fir");   // RFC 5104
        AddRtcp(raw, 1, offer.videoRtcpPort, true, false);
        if (!offer.direction.IsEmpty()) Attribute(raw, 1, offer.direction, nullptr);
        AddCrypto(raw, 1, offer.videoCrypto);
    }
    return Finish(raw, offer.originUser, offer.originAddress, out);
}

// Describes two audio streams, one m= line per port, told apart by their a=label values (RFC
// 4574). Direction, codecs and crypto are common to both lines; telephone events, comfort noise
// and RTCP attributes are not written.
bool CPacketBuildSDP::BuildRecordingOffer(const CSdpRecordingOffer& offer, CKivString& out) {
    out = "";
    kivsip::COsipArenaScope arena;  // the description is printed and dropped here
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
    // Labels and ports are paired by m= line position, so index 0 holds label1 and port1.
    const CKivString* labels[2] = {&offer.label1, &offer.label2};
    int ports[2] = {offer.port1, offer.port2};
    for (int media = 0; media < 2; ++media) {
        sdp_message_m_media_add(raw, Dup("audio"), Dup(Port(ports[media])), nullptr,
                                Dup(offer.crypto.srtp ? "RTP/SAVP" : "RTP/AVP"));
        int used = 0;
        for (int codec : offer.audioCodecs) {
            if (!InSdp(codec) || used == kMaxAudioCodecs) continue;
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
    // A call reads the same offer several times while it is answered.
    if (m_remote && text && m_remoteText == text) return true;
    // The old description goes before the new text is examined, so after a failed parse the
    // getters report nothing rather than values from an earlier offer.
    m_remote.reset();
    m_remoteText.clear();
    CKivString body(text);
    int start = body.Find("v=");
    if (start < 0) return false;
    // libosip2's SDP reader over-reads a last line ended by a lone LF, and
    // peers do send LF-only descriptions: hand it CRLF lines only.
    std::string lines = CrlfLines(body.GetBuffer() + start);
    // libosip2 refuses an empty session name, which peers send (RFC 4566 asks for "s= " or "s=-").
    for (size_t at = lines.find("\r\ns=\r\n"); at != std::string::npos; at = lines.find("\r\ns=\r\n", at))
        lines.replace(at, 6, "\r\ns=-\r\n");
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0) return false;
    // Owns the tree from here on, so a parse failure frees it on return. No arena scope is opened
    // in this method, and the tree lives on in m_remote after it returns.
    SdpPtr sdp(raw);
    if (sdp_message_parse(raw, lines.c_str()) != 0) return false;
    m_remote = std::move(sdp);
    // Stores the text as received, not the normalised lines, because the shortcut at the top
    // compares against the caller's input. It is set only after a successful parse.
    m_remoteText = text;
    return true;
}

bool CPacketBuildSDP::GetConnectionAddress(CKivString& out) const {
    out = "";
    if (!m_remote) return false;
    // The session's c= line is preferred, then that of the first m= line. GetMedia looks the other
    // way round, since there a line's own address overrides the session's.
    const char* address = sdp_message_c_addr_get(m_remote.get(), -1, 0);
    if (!address) address = sdp_message_c_addr_get(m_remote.get(), 0, 0);
    out = address;
    return !out.IsEmpty();
}

// Turns "n-th line of this type" into a position among all m= lines, which the attribute lookups
// need. For audio, video, audio, asking for audio with n = 1 gives 2. Without a remote description
// it gives -1.
int CPacketBuildSDP::MediaIndex(const char* type, int n) const {
    if (!m_remote || n < 0) return -1;
    for (int i = 0, seen = 0; !sdp_message_endof_media(m_remote.get(), i); ++i) {
        const char* media = sdp_message_m_media_get(m_remote.get(), i);
        // seen grows only when the type matches, because the increment sits behind the && and is
        // skipped for other lines.
        if (media && CKivString(media).IsEqualNoCase(type) && seen++ == n) return i;
    }
    return -1;
}

// A line the peer refused or disabled reports 0, which is distinct from -1 for no such line.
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
    return GetCodecsOf(MediaIndex("audio", n), telephoneEvent);
}

// Works in two passes: first it maps payload numbers to rtpmap names, then it walks the m= line's
// numbers in the peer's order of preference. Comfort noise and telephone events go to the out
// parameters instead of the codec list.
std::vector<CSdpCodec> CPacketBuildSDP::GetCodecsOf(int media, int* telephoneEvent, int* comfortNoise,
                                                    int* wideEvent) const {
    std::vector<CSdpCodec> result;
    // The out parameters are reset before the early return, so callers see -1 even when there is
    // nothing to read.
    if (telephoneEvent) *telephoneEvent = -1;
    if (comfortNoise) *comfortNoise = -1;
    if (wideEvent) *wideEvent = -1;
    if (!m_remote || media < 0 || sdp_message_endof_media(m_remote.get(), media)) return result;
    // payload number -> "name/rate" from the rtpmap lines (the first line for a number counts)
    std::map<int, CKivString> rtpmap;
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) break;
        const char* value = sdp_message_a_att_value_get(m_remote.get(), media, a);
        if (!value || !CKivString(field).IsEqualNoCase("rtpmap")) continue;
        char* end = nullptr;
        // For "111 opus/48000/2" this reads 111 and leaves end at the space, so the rest, once
        // trimmed, is the encoding name.
        long number = strtol(value, &end, 10);
        if (end == value || number < 0 || number > 127) continue;
        CKivString encoding(end);
        encoding.Trim(" ");
        rtpmap.emplace(static_cast<int>(number), encoding);
    }
    // Keeps a codec from being listed twice when the peer offers it under several numbers; the
    // first number wins.
    bool listed[kivcodec::kAudioCount] = {};
    for (int p = 0;; ++p) {
        const char* payload = sdp_message_m_payload_get(m_remote.get(), media, p);
        if (!payload) break;
        char* end = nullptr;
        long number = strtol(payload, &end, 10);
        // The whole field must be a number from 0 to 127, so the format names of non-RTP lines are
        // passed over.
        if (end == payload || *end || number < 0 || number > 127) continue;
        auto mapped = rtpmap.find(static_cast<int>(number));
        // Number 13 means comfort noise only if no rtpmap gives it another name; a mapped number
        // counts when its name begins with CN/8000.
        bool cn = mapped == rtpmap.end() ? number == 13 : mapped->second.FindNoCase("CN/8000") == 0;
        if (cn) {
            if (comfortNoise && *comfortNoise < 0) *comfortNoise = static_cast<int>(number);
            continue;
        }
        if (mapped == rtpmap.end()) {
            // Static numbers without an rtpmap line (RFC 3551 6).
            for (int c = 0; c < kivcodec::kAudioCount; ++c)
                if (InSdp(c) && kAudio[c].payload == number && number < 96 && !listed[c]) {
                    listed[c] = true;
                    result.push_back(CSdpCodec{c, static_cast<int>(number)});
                }
            continue;
        }
        const CKivString& encoding = mapped->second;
        if (encoding.IsEqualNoCase("telephone-event/8000")) {
            if (telephoneEvent && *telephoneEvent < 0) *telephoneEvent = static_cast<int>(number);
            continue;
        }
        if (encoding.IsEqualNoCase("telephone-event/48000")) {
            if (wideEvent && *wideEvent < 0) *wideEvent = static_cast<int>(number);
            continue;
        }
        for (int c = 0; c < kivcodec::kAudioCount; ++c) {
            if (!InSdp(c)) continue;
            CKivString name(kAudio[c].encoding);
            // "PCMU/8000" and "PCMU/8000/1" alike
            if (listed[c] || encoding.FindNoCase(name) != 0) continue;
            // After the name there may be only the end or a slash. "opus/48000/2" passes for
            // "opus/48000", while "PCMU/80000" is rejected because a 0 follows "PCMU/8000".
            if (encoding.GetLength() != name.GetLength() && encoding[name.GetLength()] != '/') continue;
            listed[c] = true;
            // The peer's payload number is kept with our codec index, so iLBC mapped to 102 is
            // returned as index 3, payload 102.
            result.push_back(CSdpCodec{c, static_cast<int>(number)});
        }
    }
    return result;
}

// Lists refused and unknown lines too, since an answer must mirror them. The result is empty when
// nothing has been parsed.
std::vector<CSdpMedia> CPacketBuildSDP::GetMedia() const {
    std::vector<CSdpMedia> lines;
    if (!m_remote) return lines;
    const char* session = sdp_message_c_addr_get(m_remote.get(), -1, 0);
    for (int i = 0; !sdp_message_endof_media(m_remote.get(), i); ++i) {
        CSdpMedia m;
        m.index = i;
        m.type = sdp_message_m_media_get(m_remote.get(), i);
        const char* port = sdp_message_m_port_get(m_remote.get(), i);
        char* end = nullptr;
        long number = port ? strtol(port, &end, 10) : -1;
        // Stricter than a plain conversion: "5004x" and "70000" give -1, and 0 is kept because it
        // marks a disabled line.
        m.port = port && end != port && !*end && number >= 0 && number <= 65535 ? static_cast<int>(number) : -1;
        m.proto = sdp_message_m_proto_get(m_remote.get(), i);
        const char* address = sdp_message_c_addr_get(m_remote.get(), i, 0);
        m.address = address ? address : session;
        m.direction = DirectionOf(i);
        ReadRtcp(i, m);
        lines.push_back(m);
    }
    return lines;
}

// Collects the RTCP and ICE attributes of one line in a single pass, then fills in missing ICE
// credentials from the session level.
void CPacketBuildSDP::ReadRtcp(int media, CSdpMedia& m) const {
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) break;
        const char* value = sdp_message_a_att_value_get(m_remote.get(), media, a);
        CKivString name(field);
        if (name.IsEqualNoCase("rtcp-mux")) {
            m.rtcpMux = true;
        } else if (name.IsEqualNoCase("rtcp") && value) {
            // "port [IN IP4 address]"
            char* end = nullptr;
            long port = strtol(value, &end, 10);
            // A port outside 1 to 65535 leaves rtcpPort at 0, the value for an absent attribute.
            if (end != value && port > 0 && port <= 65535) m.rtcpPort = static_cast<int>(port);
            char network[8] = "", type[8] = "", address[64] = "";
            // The widths are one less than the buffers, leaving room for the terminating zero. All
            // three words must be present and the first must be IN before the address is taken.
            if (end && sscanf(end, " %7s %7s %63s", network, type, address) == 3 && CKivString(network).IsEqualNoCase("IN"))
                m.rtcpAddress = address;
        } else if (name.IsEqualNoCase("rtcp-xr") && value && ContainsNoCase(value, "voip-metrics")) {
            m.rtcpXr = true;
        } else if (value && (name.IsEqualNoCase("candidate") || name.IsEqualNoCase("ice-ufrag") ||
                             name.IsEqualNoCase("ice-pwd"))) {
            m.ice.push_back(CKivString((std::string(field) + ":" + value).c_str()));
        }
    }
    // Credentials at the session level serve every m= line that has none of its own (RFC 8839 5.4).
    for (const char* credential : {"ice-ufrag", "ice-pwd"}) {
        std::string prefix = std::string(credential) + ":";
        bool own = false;
        // rfind with position 0 can match only at the start, so this asks whether an entry begins
        // with the credential's name and colon.
        for (const CKivString& a : m.ice) own = own || std::string(a.GetBuffer()).rfind(prefix, 0) == 0;
        // Skipped when the line has its own credential, and ended by the first session-level
        // match. The user fragment and the password are looked up separately.
        for (int a = 0; !own; ++a) {
            const char* field = sdp_message_a_att_field_get(m_remote.get(), -1, a);
            if (!field) break;
            const char* value = sdp_message_a_att_value_get(m_remote.get(), -1, a);
            if (value && CKivString(field).IsEqualNoCase(credential)) {
                m.ice.push_back(CKivString((prefix + value).c_str()));
                own = true;
            }
        }
    }
}

// Looks at the m= line first and then at the session (-1), so a line's own direction overrides the
// general one. The result is in the table's lower-case spelling whatever case the peer used, which
// lets callers compare it exactly.
CKivString CPacketBuildSDP::DirectionOf(int media) const {
    static const char* const kDirections[] = {"sendrecv", "sendonly", "recvonly", "inactive"};
    for (int level : {media, -1}) {
        for (int a = 0;; ++a) {
            const char* field = sdp_message_a_att_field_get(m_remote.get(), level, a);
            if (!field) break;
            for (const char* d : kDirections)
                if (CKivString(field).IsEqualNoCase(d)) return CKivString(d);
        }
    }
    // SDP's default when neither level states a direction.
    return CKivString("sendrecv");
}

// Walks the offered lines and the caller's streams side by side and adds exactly one m= line per
// round. That keeps i valid as a position in both the offer and the answer; adding none or two
// would attach later attributes to the wrong line.
bool CPacketBuildSDP::BuildAnswer(const CSdpAnswer& answer, CKivString& out) {
    out = "";
    std::vector<CSdpMedia> offered = GetMedia();
    // Also covers the case where nothing has been parsed, because GetMedia is then empty; m_remote
    // can be used freely below.
    if (offered.empty() || offered.size() != answer.streams.size()) return false;
    kivsip::COsipArenaScope arena;  // the description is printed and dropped here
    sdp_message_t* raw = nullptr;
    if (sdp_message_init(&raw) != 0) return false;
    SdpPtr sdp(raw);
    sdp_message_v_version_set(raw, Dup("0"));
    sdp_message_t_time_descr_add(raw, Dup("0"), Dup("0"));
    sdp_message_s_name_set(raw, Dup(kivsettings::GetSubjectSDP()));
    // The address is written as given for every direction; only the offer builders put in the
    // wildcard for sendonly.
    sdp_message_c_connection_add(raw, -1, Dup("IN"), Dup(AddressType(answer.connectionAddress)),
                                 Dup(answer.connectionAddress), nullptr, nullptr);
    for (size_t i = 0; i < offered.size(); ++i) {
        const CSdpMedia& offer = offered[i];
        const CSdpAnswerStream& stream = answer.streams[i];
        int media = static_cast<int>(i);
        if (!stream.accepted) {
            // Refused: port 0 and the offered formats, nothing else (RFC 3264 6).
            sdp_message_m_media_add(raw, Dup(offer.type.IsEmpty() ? "audio" : offer.type.GetBuffer()), Dup("0"),
                                    nullptr, Dup(offer.proto.IsEmpty() ? "RTP/AVP" : offer.proto.GetBuffer()));
            bool any = false;
            for (int p = 0;; ++p) {
                const char* payload = sdp_message_m_payload_get(m_remote.get(), media, p);
                if (!payload) break;
                sdp_message_m_payload_add(raw, media, Dup(payload));
                any = true;
            }
            // An m= line must name at least one format, so 0 fills in when the offered line had
            // none that could be read.
            if (!any) sdp_message_m_payload_add(raw, media, Dup("0"));
            continue;
        }
        if (stream.video) {
            // Uses the payload number from the stream rather than the fixed 96 of our offers, and
            // the feedback lines have to name that same number.
            CKivString payload, value;
            payload.Format("%d", stream.videoPayload);
            value.Format("%d VP8/90000", stream.videoPayload);
            sdp_message_m_media_add(raw, Dup("video"), Dup(Port(stream.port)), nullptr,
                                    Dup(stream.crypto.srtp ? "RTP/SAVP" : "RTP/AVP"));
            sdp_message_m_payload_add(raw, media, Dup(payload));
            Attribute(raw, media, "rtpmap", value);
            CKivString feedback;
            feedback.Format("%d nack pli", stream.videoPayload);
            Attribute(raw, media, "rtcp-fb", feedback);
            feedback.Format("%d ccm fir", stream.videoPayload);
            Attribute(raw, media, "rtcp-fb", feedback);
            AddRtcp(raw, media, stream.rtcpPort, stream.rtcpMux, false);
            if (!answer.direction.IsEmpty()) Attribute(raw, media, answer.direction, nullptr);
            AddCrypto(raw, media, stream.crypto);
            continue;
        }
        sdp_message_m_media_add(raw, Dup("audio"), Dup(Port(stream.port)), nullptr,
                                Dup(stream.crypto.srtp ? "RTP/SAVP" : "RTP/AVP"));
        int used = 0;
        for (const CSdpCodec& codec : stream.codecs) {
            if (!InSdp(codec.index) || used == kMaxAudioCodecs) continue;
            // A copy of the table row, so the peer's payload number can replace ours. If Opus was
            // offered as 96, both rtpmap and fmtp say 96 instead of 111.
            CodecLine line = kAudio[codec.index];
            line.payload = codec.payload;
            AddCodec(raw, media, line);
            ++used;
        }
        // Events and comfort noise are written only when the stream carries a payload number for
        // them, unlike in BuildOffer, which adds them unasked.
        if (stream.telephoneEvent >= 0) {
            CKivString payload, value;
            payload.Format("%d", stream.telephoneEvent);
            sdp_message_m_payload_add(raw, media, Dup(payload));
            value.Format("%d telephone-event/%d", stream.telephoneEvent, stream.telephoneEventRate);
            Attribute(raw, media, "rtpmap", value);
            value.Format("%d 0-16", stream.telephoneEvent);
            Attribute(raw, media, "fmtp", value);
        }
        if (stream.comfortNoise >= 0) {
            CKivString payload, value;
            payload.Format("%d", stream.comfortNoise);
            sdp_message_m_payload_add(raw, media, Dup(payload));
            value.Format("%d CN/8000", stream.comfortNoise);
            Attribute(raw, media, "rtpmap", value);
        }
        AddRtcp(raw, media, stream.rtcpPort, stream.rtcpMux, stream.rtcpXr);
        AddIce(raw, media, stream.ice);
        if (!answer.direction.IsEmpty()) Attribute(raw, media, answer.direction, nullptr);
        AddCrypto(raw, media, stream.crypto);
    }
    return Finish(raw, answer.originUser, answer.originAddress, out);
}

// Matches the number before the parameters: for payload 111, "111 useinbandfec=1" returns
// "useinbandfec=1".
CKivString CPacketBuildSDP::FmtpOf(int media, int payload) const {
    if (!m_remote || media < 0) return CKivString();
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) break;
        const char* value = sdp_message_a_att_value_get(m_remote.get(), media, a);
        if (!value || !CKivString(field).IsEqualNoCase("fmtp")) continue;
        char* end = nullptr;
        long number = strtol(value, &end, 10);
        // A space or tab must follow the number, so a line holding only a number is passed over
        // and the search goes on.
        if (end == value || number != payload || (*end != ' ' && *end != '\t')) continue;
        CKivString parameters(end);
        parameters.Trim(" \t");
        return parameters;  // the first line for the number counts
    }
    return CKivString();
}

// The loop ends only through its returns: -1 once the attributes run out, or the first VP8 rtpmap
// with a usable number.
int CPacketBuildSDP::GetVp8PayloadOf(int media) const {
    if (!m_remote || media < 0) return -1;
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) return -1;
        const char* value = sdp_message_a_att_value_get(m_remote.get(), media, a);
        // The leading space ties the match to the start of the encoding name, as in "96
        // VP8/90000", so a longer name that merely ends in VP8 does not match.
        if (CKivString(field).IsEqualNoCase("rtpmap") && value && ContainsNoCase(value, " VP8/")) {
            int payload = atoi(value);
            if (payload >= 96 && payload <= 127) return payload;  // a dynamic number (RFC 7741 6.1)
        }
    }
}

// Reads the first video line only. fmtp may be null when just the number is wanted; otherwise it
// is emptied first, so it holds no old text when there is no VP8.
int CPacketBuildSDP::GetVideoCodecs(CKivString* fmtp) const {
    if (fmtp) *fmtp = "";
    int media = MediaIndex("video", 0);
    if (media < 0) return -1;
    int payload = GetVp8PayloadOf(media);
    if (payload < 0 || !fmtp) return payload;
    *fmtp = FmtpOf(media, payload);
    // Removes inner spaces as well: "max-fr=30; max-fs=3600" becomes "max-fr=30;max-fs=3600".
    fmtp->Remove(' ');
    return payload;
}

// Judges by the first audio line, with the session's direction as fallback; without an audio line
// the answer is false.
bool CPacketBuildSDP::IsRemoteSendOnly() const {
    int media = MediaIndex("audio", 0);
    return media >= 0 && DirectionOf(media).IsEqual("sendonly");
}

// Returns the key text of the first crypto line for the one suite AddCrypto writes, skipping lines
// for other suites. An empty result means no such key was found.
CKivString CPacketBuildSDP::CryptoOf(int media) const {
    if (media < 0) return CKivString();
    for (int a = 0;; ++a) {
        const char* field = sdp_message_a_att_field_get(m_remote.get(), media, a);
        if (!field) break;
        CKivString value(sdp_message_a_att_value_get(m_remote.get(), media, a));
        if (!CKivString(field).IsEqualNoCase("crypto") || !value.ContainsNoCase("AES_CM_128_HMAC_SHA1_80")) continue;
        int at = value.FindNoCase("inline");
        if (at < 0) return CKivString();
        // Skips the six letters of "inline" and the colon. Everything after that is returned,
        // including any lifetime or MKI part the peer appended.
        int start = at + 7;
        CKivString key = value.Mid(start, value.GetLength() - start);
        key.Remove('\r');
        key.Remove('\n');
        return key;
    }
    return CKivString();
}

// A missing line, or no parsed description, reaches CryptoOf as -1 and gives an empty key.
CKivString CPacketBuildSDP::GetAudioCrypto(int n) const { return CryptoOf(MediaIndex("audio", n)); }
CKivString CPacketBuildSDP::GetVideoCrypto(int n) const { return CryptoOf(MediaIndex("video", n)); }
