// A call's offers and answers (RFC 3264) and what they make of the line's media.

#include <arpa/inet.h>

#include "media/CKivMainRTP.h"
#include "net/CKivDnsResolver.h"
#include "net/CSocketAddr.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/CLinePoolSIP.h"
#include "video/CVideoMain.h"

namespace {
// A literal address, or a host name (RFC 4566 5.7) looked up when media starts.
bool IsMediaAddress(const CKivString& address) {
    // Literals pass at once. The checks below decide what may go to the resolver as a name, so an
    // empty or malformed address fails here and not at lookup time.
    if (kivnet::IsAddressLiteral(address)) return true;
    int length = address.GetLength();
    // 253 characters is the longest a DNS name can be in text form. An empty address is refused
    // here, which also keeps address[0] from being read on an empty string.
    if (length == 0 || length > 253 || address[0] == '.' || address[0] == '-') return false;
    bool letterInLastLabel = false;
    for (int i = 0; i < length; ++i) {
        char c = address[i];
        // The cast matters: isalnum and isalpha are undefined for negative char values, which
        // bytes above 127 from the peer can be.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
        // Each dot restarts the test, so the last label alone decides: "media.example" ends with
        // true, "a.b.1" with false, and so does a name that ends in a dot.
        if (c == '.') letterInLastLabel = false;
        else if (isalpha(static_cast<unsigned char>(c))) letterInLastLabel = true;
    }
    return letterInLastLabel;  // "999.1.2.3" is a broken address, not a name
}

// As a media address these mean "send nothing here"; as our own bind address they mean "any
// interface" and can't be told to a peer.
bool IsUnspecified(const CKivString& address) { return address.IsEqual("0.0.0.0") || address.IsEqual("::"); }

// A direction is read from the side that wrote it. Media flows from us when our word passes Sends
// and the peer's passes Receives, so callers pair the two crosswise.
bool Sends(const CKivString& direction) { return direction.IsEqual("sendrecv") || direction.IsEqual("sendonly"); }
bool Receives(const CKivString& direction) { return direction.IsEqual("sendrecv") || direction.IsEqual("recvonly"); }

// The video stream a remote m= line describes, seen from our direction.
CCallMedia::Video VideoOf(const CSdpMedia& m, int payload, const CKivString& ourDirection, const CKivString& key) {
    CCallMedia::Video v;
    v.active = true;
    v.payload = payload;
    v.address = m.address;
    v.port = m.port;
    // With ours "sendonly" and the peer's "recvonly", send is true and receive is false. An
    // unspecified address stops our sending but leaves receiving as the directions have it.
    v.send = Sends(ourDirection) && Receives(m.direction) && !IsUnspecified(m.address);
    v.receive = Receives(ourDirection) && Sends(m.direction);
    v.remoteKey = key;
    v.rtcpPort = m.rtcpPort;
    v.rtcpAddress = m.rtcpAddress;
    v.rtcpMux = m.rtcpMux;
    return v;
}

// The inverse of Sends and Receives, used to write the negotiated result back into an answer.
const char* DirectionOf(bool send, bool receive) {
    if (send && receive) return "sendrecv";
    if (send) return "sendonly";
    if (receive) return "recvonly";
    return "inactive";
}

// The SDES key of a crypto line, without its lifetime; false for a key that
// does not decode or carries an MKI (RFC 4568 9.2), which we do not use.
bool UsableKey(const CKivString& text, CKivString& key) {
    // key is written even when the result is false, so callers test the result before using it.
    // They also skip the call for an empty text, which leaves their key empty and so means plain
    // RTP.
    key = text;
    int bar = text.Find('|');
    // "KEY|2^20" gives "KEY". "KEY|2^20|1:4" has a second bar and "KEY|1:4" a colon in the rest;
    // both name an MKI and are refused.
    if (bar >= 0) {
        key = text.Left(bar);
        CKivString rest = text.Mid(bar + 1, text.GetLength() - bar - 1);
        if (rest.Find('|') >= 0 || rest.Find(':') >= 0) return false;
    }
    // The decoded bytes are thrown away: decoding is just the test, and the key travels on as
    // text.
    std::vector<unsigned char> bytes;
    return kivcrypto::DecodeKey(key, bytes);
}
}  // namespace

CLine* CCallSIP::MediaLine() const { return m_line >= 0 ? m_ctx.media.Line(m_line) : nullptr; }

// While we hold the call we still send but want nothing back, so an answer read with this
// direction ends with receive false.
const char* CCallSIP::WantDirection() const { return m_holdState == kHeldHere ? "sendonly" : "sendrecv"; }

CKivString CCallSIP::SdpAddressOf(const CAccountSIP& account, const CLine* line) {
    // ICE's default candidate, the NAT's mapping when a STUN server gave one, else the address the
    // line was opened on when the application gave one.
    if (line && line->IceActive()) return line->IceDefault().ToText();
    // The order matters from here down: a mapped address is what a peer beyond the NAT can reach,
    // so it goes before the address the socket was opened on.
    if (line && line->MappedAddress().GetKind() != CSocketAddr::kUnspecified) return line->MappedAddress().ToText();
    CKivString address = line ? line->SdpAddress() : CKivString();
    // An unspecified address in the c= line would read to the peer as a hold, so the account's own
    // address takes its place.
    if (address.IsEmpty() || IsUnspecified(address)) address = account.LocalAddress();
    return address;
}

// m_offerCodecs must be filled before this call: it goes into the offer here, and ReadAnswer later
// matches the peer's answer against the same list.
bool CCallSIP::BuildOfferSdp(const char* direction, CKivString& out) {
    CAccountSIP* account = FindAccount();
    CLine* line = m_ctx.media.Line(m_line);
    if (!account || !line) return false;
    CKivString address = SdpAddressOf(*account, line);
    CSdpOffer offer;
    offer.originUser = account->Config().login;
    offer.direction = direction;
    offer.connectionAddress = address;
    offer.originAddress = address;
    offer.audioPort = line->SdpPort();
    offer.audioRtcpPort = line->SdpRtcpPort();
    for (const std::string& a : line->IceAttributes()) offer.audioIce.push_back(CKivString(a.c_str()));
    offer.audioCodecs = m_offerCodecs;
    CKivString key = kivcrypto::LocalKeyText(m_crypto);
    offer.audioCrypto.srtp = !key.IsEmpty();
    offer.audioCrypto.key = key;
    // Video is an extra: if it is off, has no codecs or its line can't be opened, the offer goes
    // out with audio alone and still succeeds.
    if (m_videoOn && !m_ctx.video.Codecs().empty()) {
        if (CVideoLine* video = VideoLine()) {
            offer.videoPort = video->LocalPort();
            // RTCP is expected one port above RTP, so the port is written just when it differs:
            // 5004 with 5005 says nothing, 5004 with 5010 is spelled out.
            if (video->LocalRtcpPort() > 0 && video->LocalRtcpPort() != offer.videoPort + 1)
                offer.videoRtcpPort = video->LocalRtcpPort();
            for (auto& [codec, payload] : m_ctx.video.Codecs()) offer.videoCodecs.push_back(codec);
            offer.videoCrypto = offer.audioCrypto;
        }
    }
    return m_sdp.BuildOffer(offer, out);
}

// The events beside the codec we send: on Opus's clock where the peer has
// them (RFC 4733 2.1), else the 8 kHz ones.
int CCallSIP::EventPayloadFor(int codec, int narrowEvent, int wideEvent) {
    // With Opus, a wide payload of 101 and a narrow one of 96 give 101; any other codec gives 96.
    // A codec other than Opus does not fall back to the wide one, as its clock would not fit, and
    // gets -1.
    if (codec == kivaudio::kOpus && wideEvent >= 0) return wideEvent;
    return narrowEvent >= 0 ? narrowEvent : -1;
}

// media is the index of the m= line as the parser numbers it. The payload is looked up per call
// because Opus has a dynamic number that the peer may choose.
CKivString CCallSIP::OpusFmtpOf(int media, const std::vector<std::pair<int, int>>& codecs) const {
    for (auto& [codec, payload] : codecs)
        if (codec == kivaudio::kOpus) return m_sdp.FmtpOf(media, payload);
    return CKivString();
}

// Takes the peer's answer to an offer of ours. out is written only on success, so the caller's
// media stays as it was on false; m_crypto takes the peer's key as soon as it is read.
bool CCallSIP::ReadAnswer(const CKivString& body, const char* ourDirection, CCallMedia& out) {
    if (body.IsEmpty() || !m_sdp.ParseSDP(body)) return false;
    std::vector<CSdpMedia> lines = m_sdp.GetMedia();
    // We offer one audio stream, so the answer's first line answers it.
    if (lines.empty() || !lines.front().type.IsEqualNoCase("audio")) return false;
    const CSdpMedia& audio = lines.front();
    CKivString keyText = m_sdp.GetCryptoOf(audio.index), key;
    m_crypto.remoteSrtp = keyText.IsEmpty() ? 0 : 1;
    m_crypto.remoteKey = keyText;
    // A security mismatch is reported to the application as an error, while the other failures
    // below just return false.
    if (!kivcrypto::MediaCryptoMatches(m_crypto) || (!keyText.IsEmpty() && !UsableKey(keyText, key))) {
        RaiseError(kiverr::kCryptoMismatch);
        return false;
    }
    // Port 0 is the peer's way of refusing a stream (RFC 3264 6).
    if (audio.port <= 0 || !IsMediaAddress(audio.address)) return false;
    int telephoneEvent = -1, comfortNoise = -1, wideEvent = -1;
    std::vector<CSdpCodec> remote = m_sdp.GetCodecsOf(audio.index, &telephoneEvent, &comfortNoise, &wideEvent);
    CCallMedia media;
    // Our list is the outer loop, so our preference wins: we offered Opus then PCMU, the peer
    // lists PCMU 0 then Opus 111, and the result is Opus 111, PCMU 0. The payload numbers are the
    // peer's.
    for (int codec : m_offerCodecs)
        for (const CSdpCodec& r : remote)
            if (r.index == codec) media.codecs.emplace_back(codec, r.payload);
    if (media.codecs.empty()) return false;
    media.opusFmtp = OpusFmtpOf(audio.index, media.codecs);
    // The front codec is the preferred one, so it decides which clock the telephone events use.
    media.telephoneEvent = EventPayloadFor(media.codecs.front().first, telephoneEvent, wideEvent);
    media.comfortNoise = comfortNoise;
    media.rtcp = {audio.rtcpPort, audio.rtcpAddress, audio.rtcpMux, audio.rtcpXr};
    media.address = audio.address;
    media.port = audio.port;
    media.send = Sends(ourDirection) && Receives(audio.direction) && !IsUnspecified(audio.address);
    media.receive = Receives(ourDirection) && Sends(audio.direction);
    media.remoteKey = key;
    media.remoteSrtp = !key.IsEmpty();
    for (const CKivString& a : audio.ice) media.ice.push_back(a.GetBuffer());
    // A refused or unusable video line does not fail the answer: the call goes on with audio.
    ReadVideoAnswer(lines, ourDirection, media.video);
    out = media;
    return true;
}

// out is reset first, so each early return leaves video inactive, and StartVideo then stops any
// video that was running.
void CCallSIP::ReadVideoAnswer(const std::vector<CSdpMedia>& lines, const char* ourDirection, CCallMedia::Video& out) {
    out = CCallMedia::Video();
    if (!m_videoOn) return;
    for (const CSdpMedia& m : lines) {
        if (!m.type.IsEqualNoCase("video")) continue;
        // The first video line answers ours; port 0 refuses it (RFC 3264 6).
        int payload = m_sdp.GetVp8PayloadOf(m.index);
        CKivString keyText = m_sdp.GetCryptoOf(m.index), key;
        // If our offer carried a key, an answer without one is turned down below, so that video
        // does not drop to plain RTP.
        bool weSecure = !m_crypto.localKey.IsEmpty() && m_crypto.localSrtp;
        if (m.port <= 0 || payload < 0 || !IsMediaAddress(m.address)) return;
        if ((!keyText.IsEmpty() && !UsableKey(keyText, key)) || (weSecure && key.IsEmpty())) return;
        out = VideoOf(m, payload, ourDirection, key);
        return;
    }
}

// Works in two modes. With sdp null it is a trial: OnNewInvite uses it before ringing to learn
// whether a common codec exists, no media line is needed and m_crypto stays unchanged. With sdp it
// also builds the answer. Returns 0 or the SIP status to refuse with; out is written only on 0.
int CCallSIP::AnswerOffer(const CKivString& body, const char* wantDirection, CKivString* sdp, CCallMedia& out) {
    CAccountSIP* account = FindAccount();
    CLine* line = MediaLine();
    if (!account || (sdp && !line)) return 500;
    if (!m_sdp.ParseSDP(body)) return 488;
    CSdpAnswer answer;
    answer.originUser = account->Config().login;
    CKivString address = SdpAddressOf(*account, line);
    answer.connectionAddress = address;
    answer.originAddress = address;
    CKivString want(wantDirection);
    // Negotiation runs on a copy, which goes back to m_crypto once the answer text has been built.
    CKivCryptoMedia crypto = m_crypto;
    CCallMedia chosen;
    bool found = false;
    CCallMedia::Video video;
    for (const CSdpMedia& m : m_sdp.GetMedia()) {
        CSdpAnswerStream stream;
        // An answer must have one m= line for each offered one, in the same order (RFC 3264 6).
        // The unaccepted entry goes in first, so every continue below leaves that line refused but
        // still in place.
        answer.streams.push_back(stream);
        if (m.type.IsEqualNoCase("video")) {
            if (!video.active && AnswerVideo(m, want, sdp != nullptr, crypto, stream, video)) answer.streams.back() = stream;
            continue;
        }
        // The first audio line that passes all checks is taken; once found is set, later audio
        // lines stay refused.
        if (found || !m.type.IsEqualNoCase("audio") || m.port <= 0 || !IsMediaAddress(m.address)) continue;
        bool savp = m.proto.IsEqualNoCase("RTP/SAVP");
        if (!savp && !m.proto.IsEqualNoCase("RTP/AVP")) continue;
        int narrowEvent = -1, comfortNoise = -1, wideEvent = -1;
        std::vector<CSdpCodec> offered = m_sdp.GetCodecsOf(m.index, &narrowEvent, &comfortNoise, &wideEvent);
        for (int codec : m_ctx.audioCodecs)
            for (const CSdpCodec& o : offered)
                if (o.index == codec) stream.codecs.push_back(o);
        CKivString keyText = m_sdp.GetCryptoOf(m.index), key;
        // RTP/SAVP without a key is refused because it demands SRTP. RTP/AVP with a usable key is
        // accepted as SRTP all the same.
        if (stream.codecs.empty() || (!keyText.IsEmpty() && !UsableKey(keyText, key)) || (savp && key.IsEmpty()))
            continue;
        // A fresh copy per line, so a line that fails the match leaves no key behind for the next
        // one.
        CKivCryptoMedia tried = crypto;
        tried.remoteSrtp = key.IsEmpty() ? 0 : 1;
        tried.remoteKey = key;
        if (!kivcrypto::MediaCryptoMatches(tried)) continue;
        if (!key.IsEmpty()) {
            // SRTP is answered only to an offer that carries a key (RFC 4568 7.1.2).
            stream.crypto.key = kivcrypto::LocalKeyText(tried);
            stream.crypto.srtp = !stream.crypto.key.IsEmpty();
            if (!stream.crypto.srtp) continue;
        }
        crypto = tried;
        found = true;
        stream.accepted = true;
        stream.port = line ? line->SdpPort() : 0;
        int telephoneEvent = EventPayloadFor(stream.codecs.front().index, narrowEvent, wideEvent);
        stream.telephoneEvent = telephoneEvent;
        // If the peer offered events as 101 on the wide clock and Opus leads, 101 equals wideEvent
        // and the rate is 48000. With narrow events, or none, it is 8000.
        stream.telephoneEventRate = telephoneEvent >= 0 && telephoneEvent == wideEvent ? 48000 : 8000;
        stream.comfortNoise = comfortNoise;
        stream.rtcpMux = m.rtcpMux;  // RFC 5761 5.1.1: taken when offered
        stream.rtcpXr = m.rtcpXr;
        if (line) stream.rtcpPort = line->SdpRtcpPort();
        if (line && line->IceActive())
            for (const std::string& a : line->IceAttributes()) stream.ice.push_back(CKivString(a.c_str()));
        // RFC 3264 6.1: the answer's direction mirrors the offer's; c= 0.0.0.0
        // is the older form of hold (RFC 3264 8.4): nothing is sent there.
        chosen.send = Sends(want) && Receives(m.direction) && !IsUnspecified(m.address);
        chosen.receive = Receives(want) && Sends(m.direction);
        answer.direction = DirectionOf(chosen.send, chosen.receive);
        chosen.remoteHold = !Receives(m.direction) || IsUnspecified(m.address);
        for (const CSdpCodec& c : stream.codecs) chosen.codecs.emplace_back(c.index, c.payload);
        chosen.opusFmtp = OpusFmtpOf(m.index, chosen.codecs);
        chosen.telephoneEvent = telephoneEvent;
        chosen.comfortNoise = comfortNoise;
        chosen.rtcp = {m.rtcpPort, m.rtcpAddress, m.rtcpMux, m.rtcpXr};
        chosen.address = m.address;
        chosen.port = m.port;
        chosen.remoteKey = key;
        chosen.remoteSrtp = !key.IsEmpty();
        for (const CKivString& a : m.ice) chosen.ice.push_back(a.GetBuffer());
        // stream is a local copy, so the filled-in version must replace the placeholder pushed at
        // the top of the loop.
        answer.streams.back() = stream;
    }
    // Audio is required: an offer of video alone ends here with 488 even if its video line was
    // acceptable.
    if (!found) return 488;
    if (sdp) {
        if (!m_sdp.BuildAnswer(answer, *sdp)) return 500;
        m_crypto = crypto;
    }
    chosen.video = video;
    out = chosen;
    return 0;
}

// On false the caller drops stream, however far it was filled, and keeps the refused placeholder.
bool CCallSIP::AnswerVideo(const CSdpMedia& m, const CKivString& want, bool build, CKivCryptoMedia& crypto,
                           CSdpAnswerStream& stream, CCallMedia::Video& out) {
    // Refused (port 0) unless the application turned video on for the line.
    if (!m_videoOn || m_ctx.video.Codecs().empty() || m.port <= 0 || !IsMediaAddress(m.address)) return false;
    bool savp = m.proto.IsEqualNoCase("RTP/SAVP");
    if (!savp && !m.proto.IsEqualNoCase("RTP/AVP")) return false;
    int payload = m_sdp.GetVp8PayloadOf(m.index);
    CKivString keyText = m_sdp.GetCryptoOf(m.index), key;
    if (payload < 0 || (!keyText.IsEmpty() && !UsableKey(keyText, key)) || (savp && key.IsEmpty())) return false;
    // A trial must not open a video line, since the call may yet be refused; the port then stays 0
    // and goes into no answer.
    CVideoLine* line = build ? VideoLine() : nullptr;
    if (build && !line) return false;
    CKivCryptoMedia tried = crypto;
    tried.remoteSrtp = key.IsEmpty() ? 0 : 1;
    tried.remoteKey = key;
    if (!kivcrypto::MediaCryptoMatches(tried)) return false;
    if (!key.IsEmpty()) {
        // The audio's key serves the video too: one SDES key per call.
        stream.crypto.key = kivcrypto::LocalKeyText(crypto);
        stream.crypto.srtp = !stream.crypto.key.IsEmpty();
        if (!stream.crypto.srtp) return false;
    }
    stream.accepted = true;
    stream.video = true;
    stream.videoPayload = payload;
    stream.port = line ? line->LocalPort() : 0;
    stream.rtcpMux = m.rtcpMux;
    if (line && line->LocalRtcpPort() > 0 && line->LocalRtcpPort() != stream.port + 1) stream.rtcpPort = line->LocalRtcpPort();
    out = VideoOf(m, payload, want, key);
    return true;
}

// Starts up to two send-only streams from a recording server's answer. True means at least one
// runs and the line's relay is on.
bool CCallSIP::StartRecordingStreams(const CKivString& body) {
    CLine* line = MediaLine();
    if (!line || body.IsEmpty() || !m_sdp.ParseSDP(body)) return false;
    // The answer's audio lines answer our two streams in order (RFC 3264 6);
    // a server may decline one of them with port 0.
    int stream = 0, started = 0;
    for (const CSdpMedia& m : m_sdp.GetMedia()) {
        if (!m.type.IsEqualNoCase("audio") || stream > 1) continue;
        // The index counts declined lines too: if the first audio line has port 0, the second
        // still becomes stream 1 and is not taken for stream 0.
        int index = stream++;
        // We only send here, so a line that does not receive is of no use. A host name is skipped
        // too, as this path does no lookup.
        if (m.port <= 0 || !kivnet::IsAddressLiteral(m.address) || !Receives(m.direction)) continue;
        CLineAudioStart start;
        for (int codec : m_offerCodecs)
            for (const CSdpCodec& r : m_sdp.GetCodecsOf(m.index, nullptr))
                if (r.index == codec) start.codecs.emplace_back(codec, r.payload);
        CKivString keyText = m_sdp.GetCryptoOf(m.index), key;
        CKivCryptoMedia tried = m_crypto;
        tried.remoteSrtp = keyText.IsEmpty() ? 0 : 1;
        tried.remoteKey = keyText;
        if (start.codecs.empty() || !kivcrypto::MediaCryptoMatches(tried) ||
            (!keyText.IsEmpty() && !UsableKey(keyText, key)))
            continue;
        start.remoteIP = m.address;
        start.remotePort = m.port;
        start.send = true;
        start.receive = false;
        start.recorderStream = index;
        if (!key.IsEmpty() && !m_crypto.localKey.IsEmpty()) {
            start.localKey = m_crypto.localKey;
            start.remoteKey = key;
        }
        line->StartLineAudio(start);
        // m_media has room for one address, so it takes that of the first stream that started.
        if (started++ == 0) {
            m_media.address = m.address;
            m_media.port = m.port;
        }
    }
    if (started == 0) return false;
    // StopMedia switches this relay off again for a recording call.
    m_ctx.media.SetLineRelay(CLinePoolSIP::UserLine(m_line), true);
    return true;
}

void CCallSIP::StartMedia() {
    // Safe to call early: SendAcceptance calls it even when our offer has just gone out in the
    // 200, and with no codecs or address known yet nothing happens. OnAck calls it again once the
    // answer is in.
    if (!MediaLine() || m_media.codecs.empty() || m_media.address.IsEmpty() || m_media.port <= 0) return;
    if (CLine* line = MediaLine(); line->IceActive() && !line->SetIceRemote(m_media.ice))
        line->StopIce();  // the peer does not do ICE: plain RTP on the line's own socket, at the same port
    if (kivnet::IsAddressLiteral(m_media.address)) {
        StartMediaAt(m_media.address);
        return;
    }
    // A connection address given as a name (RFC 4566 5.7) is looked up without
    // holding the thread that also runs the audio tick.
    std::weak_ptr<bool> alive = m_alive;
    // The name is copied so that the callback can tell whether it still serves the current media
    // description.
    CKivString name = m_media.address;
    m_ctx.dns.LookupAddresses(name.GetBuffer(), [this, alive, name](int status, std::vector<CSocketAddr> found) {
        // The order counts: alive is tested before any member is touched, as the call may be gone.
        // If a re-INVITE moved the media from a.example to b.example meanwhile, the late result
        // for a.example is dropped.
        if (alive.expired() || !m_media.address.IsEqual(name)) return;  // gone, or a newer description
        if (status != 0 || found.empty()) {
            CKivString text;
            text.Format("media address %s does not resolve: %s", name.GetBuffer(),
                        status != 0 ? CKivDnsResolver::ErrorText(status) : "no address");
            RaiseError(kiverr::kNetworkUnavailable, text);
            return;
        }
        // m_media.address keeps the name rather than the result, because StartVideo compares the
        // video's address with it.
        StartMediaAt(found.front().ToText());
    });
}

// Collects hosts in two grades that StartMediaAt hands to the line: m_signallingHosts for
// addresses packets were seen to come from, m_namedHosts for what a Contact merely claims.
void CCallSIP::NoteSignalling(const CSIPPacket& packet) {
    auto add = [](std::vector<CKivString>& hosts, const CKivString& host) {
        // Both lists are capped because their entries come from the network. Once a list is full,
        // the earliest hosts stay and new ones are ignored.
        if (host.IsEmpty() || hosts.size() >= kMaxSignallingHosts) return;
        for (const CKivString& known : hosts)
            if (known.IsEqualNoCase(host)) return;
        hosts.push_back(host);
    };
    const CSIPRoute& route = packet.Route();
    if (!route.peer.IsEmpty()) add(m_signallingHosts, route.peer.GetPeer()->GetRemote().ToText());
    CSIPUri contact;
    if (kivsip::ParseUri(packet.Msg().contact, contact)) add(m_namedHosts, contact.host);
    // Where each hop of a request saw it come from (RFC 3261 18.2.1); the
    // sent-by hosts are the senders' own words, a NATed peer's private one.
    if (packet.IsRequest()) {
        for (const CKivString& text : packet.Msg().vias) {
            CSIPVia via;
            if (kivsip::ParseVia(text, via)) add(m_signallingHosts, via.received);
        }
    }
}

void CCallSIP::StartMediaAt(const char* address) {
    CLine* line = MediaLine();
    if (!line) return;
    CLineAudioStart start;
    start.signallingSources = m_signallingHosts;
    start.plausibleSources = m_namedHosts;
    start.codecs = m_media.codecs;
    start.telephoneEvent = m_media.telephoneEvent;
    start.comfortNoise = m_media.comfortNoise;
    start.opus = kivopus::SettingsFor(m_ctx.settings.opusBitRate, m_media.opusFmtp);
    start.rtcpPort = m_media.rtcp.port;
    start.rtcpAddress = m_media.rtcp.address;
    start.rtcpMux = m_media.rtcp.mux;
    start.rtcpXr = m_media.rtcp.xr;
    // The address passed in is used, not m_media.address, which may still be a host name.
    start.remoteIP = address;
    start.remotePort = m_media.port;
    start.send = m_media.send;
    start.receive = m_media.receive;
    // Keys are passed on as a pair: the local one for what we send, the remote one for what we
    // receive.
    if (m_media.remoteSrtp && !m_crypto.localKey.IsEmpty()) {
        start.localKey = m_crypto.localKey;
        start.remoteKey = m_media.remoteKey;
    }
    line->StartLineAudio(start);
    StartVideo(address);
}

// Opens the video line on first use, so callers must treat it as a step with effects. Null means
// there is no line number or the opening failed.
CVideoLine* CCallSIP::VideoLine() {
    if (m_line < 0) return nullptr;
    if (CVideoLine* video = m_ctx.video.Line(m_line)) return video;
    return m_ctx.video.OpenLine(m_line, "", -1) == 0 ? m_ctx.video.Line(m_line) : nullptr;
}

void CCallSIP::StartVideo(const char* audioAddress) {
    // The pool is asked directly here and not through VideoLine, so that starting an audio call
    // does not open a video line.
    CVideoLine* video = m_line >= 0 ? m_ctx.video.Line(m_line) : nullptr;
    if (!video) return;
    const CCallMedia::Video& v = m_media.video;
    // This also runs after a re-INVITE that dropped video, so a stream from the earlier
    // description is stopped here.
    if (!v.active || !m_videoOn) {
        video->StopLineVideo(true, true);
        return;
    }
    CVideoLineStart start;
    start.codecs = {{kivvideo::kVp8, v.payload}};
    // A video address given as the audio's name resolves as the audio's did.
    if (kivnet::IsAddressLiteral(v.address)) start.remoteIP = v.address;
    else if (v.address.IsEqual(m_media.address)) start.remoteIP = audioAddress;
    else return;
    start.remotePort = v.port;
    start.rtcpPort = v.rtcpPort;
    start.rtcpAddress = v.rtcpAddress;
    start.rtcpMux = v.rtcpMux;
    start.send = v.send;
    start.receive = v.receive;
    if (!v.remoteKey.IsEmpty() && !m_crypto.localKey.IsEmpty()) {
        start.localKey = m_crypto.localKey;
        start.remoteKey = v.remoteKey;
    }
    video->StartLineVideo(start);
}

// Ends the streams and frees the sound devices but leaves the line's media and video lines open;
// CloseMedia does the rest.
void CCallSIP::StopMedia() {
    if (m_recording) m_ctx.media.SetLineRelay(CLinePoolSIP::UserLine(m_line), false);
    if (CVideoLine* video = m_line >= 0 ? m_ctx.video.Line(m_line) : nullptr) video->StopLineVideo(true, true);
    if (CLine* line = m_ctx.media.Line(m_line)) line->ResetLineAudio(true, true);
    m_ctx.media.DetachLineAudio(m_line);
}

// The streams are stopped while their lines still exist, and only then are the lines closed.
// Accept uses this to undo a half-made acceptance.
void CCallSIP::CloseMedia() {
    StopMedia();
    m_ctx.media.CloseLineMedia(m_line);
    m_ctx.video.CloseLine(m_line);
}
