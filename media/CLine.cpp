/*
 * Runs the media of one call line, from its ports to the audio handed to the speaker.
 * OpenLineSocket has to succeed before StartLineAudio applies a negotiated description. Outgoing
 * audio from files, tones and the microphone meets in SendFrame, and packets leave through
 * SendDatagram, which applies SRTP and ICE. Incoming datagrams reach Receive from the socket or
 * the ICE agent and are sorted into RTCP, events, comfort noise and audio. LineTick clears
 * m_sentThisTick, which the microphone path reads later, so it has to run before OutgoingFrame in
 * a tick.
 */
#include "media/CLine.h"

#include "media/KivEModel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "runtime/KivErrorCodes.h"

namespace {
// Even port candidates: random in 1024..65535 to start, then upward by two.
class PortCandidates {
public:
    // Resumes just above the port handed out last: after 40000 it starts at 40001, skips it as odd
    // and returns 40002. Past 65535 it returns -1 and forgets its place, so the following call
    // draws at random again.
    int Next() {
        std::lock_guard<std::mutex> guard(m_lock);  // shared by every engine instance
        int candidate = m_next;
        if (candidate <= 0) {
            std::uniform_int_distribution<int> range(1024, 65535);
            candidate = range(m_random);
        }
        for (int steps = 0; steps < 200 && candidate <= 65535; ++steps, ++candidate) {
            if (candidate % 2 == 0) {
                m_next = candidate + 1;
                return candidate;
            }
        }
        m_next = 0;
        return -1;
    }

private:
    std::mutex m_lock;
    std::mt19937 m_random{std::random_device{}()};
    int m_next = 0;
};

PortCandidates& Candidates() {
    static PortCandidates candidates;
    return candidates;
}

// Saturates, because a wrapped sum would turn a loud peak into its opposite: 30000 + 10000 becomes
// 32767, not a negative sample.
short Clamp(int value) { return static_cast<short>(value > 32767 ? 32767 : value < -32768 ? -32768 : value); }
}  // namespace

void CLine::SetSdpAddress(const CKivString& address) {
    m_sdpAddress = address;
    int family = kivnet::LiteralFamily(address);
    if (!m_mediaOpen || PreferredFamily() == AF_UNSPEC || family == PreferredFamily()) return;
    // Both families from now on, on the ports the call already uses.
    SetPreferredFamily(AF_UNSPEC);
    // Under ICE the agent holds the RTP port, so binding it here would collide; StopIce reopens
    // the pair later.
    if (!m_ice.Active()) OpenPair(m_listenIp.GetBuffer(), m_localPort);
    m_rtcp.OpenBothFamilies(m_listenIp.GetBuffer());
}

// Returns 0 or kPortBusy. A line still open is closed first, which may keep its ports for reuse
// just below.
int CLine::OpenLineSocket(const char* listenIP, const char* sdpAddress, int audioPort) {
    if (m_mediaOpen) CloseLineMedia();
    CKivString ip = listenIP ? listenIP : "";
    // The peer sends to the address our description names: only its family needs a socket.
    int family = kivnet::LiteralFamily(sdpAddress);
    bool random = audioPort == -1 || audioPort == 0;
    // Kept sockets serve again only when the caller leaves the port to us and both the listening
    // address and the address family are the same as before.
    bool reuse = m_portsKept && random && strcmp(ip.GetBuffer(), m_listenIp.GetBuffer()) == 0 &&
                 family == PreferredFamily();
    if (!reuse) ReleasePorts();
    m_portsKept = false;
    m_sdpAddress = sdpAddress ? sdpAddress : "";
    m_listenIp = ip;
    m_latch = CMediaLatch();
    if (reuse) {
        m_localPort = m_keptPort;
        if (m_rtcp.LocalPort() < 0) m_rtcp.Open(listenIP, m_localPort);
    } else {
        SetPreferredFamily(family);
        m_rtcp.SetPreferredFamily(family);
        bool bound = false;
        if (!random) {
            bound = OpenPair(listenIP, audioPort);
        } else {
            // A busy port costs one attempt and the next candidate lies higher up. A -1 from Next
            // costs one too, but the attempt after it starts from a new random place.
            for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
                int candidate = Candidates().Next();
                if (candidate > 0) bound = OpenPair(listenIP, candidate);
            }
        }
        if (!bound) {
            // m_mediaOpen is still false here, so the sending and receiving methods that test it
            // do nothing after a failed open.
            m_localPort = -1;
            return kiverr::kPortBusy;
        }
        m_localPort = GetLocalPort();
        m_rtcp.Open(listenIP, m_localPort);  // best effort: without it RTCP rides on the RTP port
    }
    // Remembered for CloseLineMedia, which keeps a port only if we chose it.
    m_portPicked = random;
    m_mediaOpen = true;
    m_conferencePrimed = false;
    m_audioStarted = false;
    return 0;
}

void CLine::CloseLineMedia() {
    if (m_rtcp.Running()) {
        // Has to be taken while RTCP is running; afterwards GetStatistics answers with this copy.
        m_finalStatistics = GetStatistics();
        m_rtcp.Stop(kivmedia::NowMs());
    }
    m_rtcp.Idle();
    m_latch = CMediaLatch();
    m_stun.Stop();
    m_ice.Stop();
    // Under ICE the agent had the port; what it leaves is not ours to keep.
    // Closing a closed line keeps what is kept.
    if (!m_mediaOpen) {
        if (!m_portsKept) ReleasePorts();
    } else if (m_portPicked && m_localPort > 0 && GetFamilies() >= 0) {
        // The sockets stay open for the next OpenLineSocket. A port the caller named is released
        // instead, so that it can be bound again.
        m_portsKept = true;
        m_keptPort = m_localPort;
        m_keptSince = kivmedia::NowMs();
    } else {
        ReleasePorts();
    }
    m_mediaOpen = false;
    m_sdpAddress = "";
    m_portPicked = false;
    m_srtp.Clear();
    m_jitter.Reset();
    m_conference.Clear();
    m_wave.Close();
    m_pcm.Reset();
    m_localPlayback.Clear();
    m_localPort = -1;
}

void CLine::ReleasePorts() {
    ClosePair();
    m_rtcp.Close();
    m_portsKept = false;
    m_keptPort = -1;
}

// Also serves a renegotiation during a call, so it keeps what must survive one: the SSRC under an
// unchanged key, an address learned behind a NAT and the running RTCP figures. Buffered audio is
// thrown away. The first codec of the list is the one we send.
void CLine::StartLineAudio(const CLineAudioStart& start) {
    bool sendKeyChanged = false;
    m_srtp.SetKeys(start.localKey, start.remoteKey, &sendKeyChanged);
    // Under a new key the stream starts afresh (new SSRC, sequence, rollover
    // counter), as a receiver that re-keys expects; an unchanged key goes on.
    if (sendKeyChanged) m_rtp.InitRTP();
    if (!start.codecs.empty()) {
        m_outboundCodec = start.codecs.front().first;
        m_outboundPayload = start.codecs.front().second;
    }
    m_remote.Assign(start.remoteIP, start.remotePort);
    if (!m_isRecorder) {
        m_latch.Reset(m_remote, start.signallingSources, start.plausibleSources, !start.remoteKey.IsEmpty());
        m_remote = m_latch.Target();  // the same description keeps a NAT's address learned
    }
    if (m_isRecorder) {
        // A recording line has two destinations and takes them one call at a time; a stream number
        // other than 1 selects the first. It plays nothing, so the RTCP and decoding set-up below
        // is skipped.
        int index = start.recorderStream == 1 ? 1 : 0;
        m_recorderDestination[index].Assign(start.remoteIP, start.remotePort);
        std::vector<CRecordingRelay::Codec> codecs;
        for (auto& [codec, payload] : start.codecs) codecs.push_back({codec, payload});
        m_recordingRelay.Configure(index, std::move(codecs));
        m_recordingRelay.SetActive(true);
        return;
    }
    // RTCP to the peer's port + 1, its a=rtcp, or its RTP port under rtcp-mux; a new call starts its figures.
    CSocketAddr rtcpPeer;
    // With remotePort 4000 and nothing else given this is port 4001; with rtcpMux it is 4000, even
    // if rtcpPort is set.
    rtcpPeer.Assign(start.rtcpAddress.IsEmpty() ? start.remoteIP.GetBuffer() : start.rtcpAddress.GetBuffer(),
                    start.rtcpMux ? start.remotePort : start.rtcpPort > 0 ? start.rtcpPort : start.remotePort + 1);
    m_rtcpXr = start.rtcpXr;
    if (m_rtcp.Running()) {
        if (!m_latch.Moved()) m_rtcp.Redirect(rtcpPeer, start.rtcpMux);  // else it follows the NAT's address
    } else {
        m_finalStatistics.reset();
        m_jitter.ResetCounts();
        // Read after the InitRTP above, which may have changed the SSRC; reports under the old one
        // would describe a stream that no longer exists.
        m_rtcp.Session().SetLocalSsrc(m_rtp.Ssrc());
        m_rtcp.Session().SetClockRate(static_cast<uint32_t>(kivaudio::ClockRate(m_outboundCodec)));
        m_rtcp.Start(rtcpPeer, start.rtcpMux, kivmedia::NowMs());
    }
    // Numbers from an earlier description must not linger. If two codecs claim the same number the
    // later one wins, and a number left at -1 falls back to the standard assignment in Receive.
    m_payloadCodec.fill(-1);
    for (auto& [codec, payload] : start.codecs)
        if (payload >= 0 && payload < 128) m_payloadCodec[static_cast<size_t>(payload)] = codec;
    m_eventPayload = start.telephoneEvent;
    m_comfortPayload = start.comfortNoise;
    SetRate(m_outboundCodec == kivaudio::kG722 || m_outboundCodec == kivaudio::kOpus ? 16000 : kPcmRate);
    m_codecs.ConfigureOpus(start.opus);
    m_comfortNoise.Stop();
    // -1 makes the first silent frame send a comfort noise packet at once.
    m_comfortSentLevel = -1;
    ClearPacketiser();
    m_amd.Start();
    m_jitter.Reset();
    m_conference.Clear();
    m_conferencePrimed = false;
    m_vad.Clear();
    m_send = start.send;
    m_receive = start.receive;
    m_audioStarted = true;
    m_sessionMonitoring = true;
}

// Ends the audio but leaves the sockets open, so StartLineAudio can follow without a new
// OpenLineSocket. The two flags hold until then, since StartLineAudio sets both directions from
// its description.
void CLine::ResetLineAudio(bool disableSend, bool disableReceive) {
    if (m_rtcp.Running()) {
        m_finalStatistics = GetStatistics();
        m_rtcp.Stop(kivmedia::NowMs());
    }
    m_recordingRelay.SetActive(false);
    m_latch = CMediaLatch();
    m_inboundCodec = m_outboundCodec = -1;
    m_send = !disableSend;
    m_receive = !disableReceive;
    m_jitter.Reset();
    m_amd.Stop();
    m_conference.Clear();
    m_conferencePrimed = false;
    m_rtp.InitRTP();
    ClearPacketiser();
    m_held = false;
    m_vad.Clear();
    m_wave.Stop();
    m_localPlayback.Clear();
    m_eventQueue.Clear();
    m_inband.Clear();
    m_audioStarted = false;
    m_sessionMonitoring = false;
    m_sessionArmed = false;
}

// Restarts the RTP stream and empties the buffers, as UnHoldLineMedia does again, so audio from
// before the hold is not heard after it.
void CLine::HoldLineMedia() {
    m_held = true;
    m_rtp.InitRTP();
    ClearPacketiser();
    m_jitter.Reset();
    m_conference.Clear();
}

void CLine::UnHoldLineMedia() {
    m_jitter.Reset();
    m_conference.Clear();
    m_rtp.InitRTP();
    ClearPacketiser();
    m_held = false;
}

// The parameter is unsigned, so a negative number turns into a large one and is refused as well.
bool CLine::SetChannel(unsigned channel) {
    if (channel > 2) return false;
    m_channel = static_cast<int>(channel);
    return true;
}

// A source whose counter is at least 1 waits this time; sending holds the others off.
bool CLine::HoldOff(Source source) {
    // True means the caller must not send now. The call also counts down, so it is made once per
    // frame: after a played frame the microphone is refused 20 times, 200 ms at one frame per
    // tick, and sends on the 21st.
    int& mine = m_holdOff[source];
    if (mine >= 1) {
        --mine;
        return true;
    }
    // Digits outrank tones, tones outrank playback and playback outranks the microphone. Whoever
    // sends sets the lower ranks to 20. No case raises the counter of events, so they are not held
    // back by the others.
    switch (source) {
    case kPlayback: m_holdOff[kMicrophone] = 20, m_holdOff[kInband] = 0, m_holdOff[kEvent] = 0; break;
    case kMicrophone: m_holdOff[kPlayback] = 0, m_holdOff[kInband] = 0; break;
    case kInband: m_holdOff[kEvent] = 0, m_holdOff[kMicrophone] = 20, m_holdOff[kPlayback] = 20; break;
    case kEvent: m_holdOff[kMicrophone] = 20, m_holdOff[kPlayback] = 20, m_holdOff[kInband] = 20; break;
    }
    return false;
}

void CLine::SendNarrow(const CAudioFrame& frame, bool silent, short* converted) {
    if (m_rate == 8000) {
        SendFrame(frame.data(), static_cast<int>(frame.size()), silent);
        return;
    }
    short wide[160];
    // m_up exists whenever the line is not at the narrow rate, so 80 samples become 160 here;
    // without it nothing would be packed.
    int n = m_up ? m_up->Process(frame.data(), static_cast<int>(frame.size()), wide) : 0;
    if (converted) std::copy(wide, wide + n, converted);
    SendFrame(wide, n, silent);
}

// Collects 10 ms frames until the codec has a full one, then sends at most one packet. WAV49 needs
// 320 samples, so at 8 kHz every fourth call sends.
void CLine::SendFrame(const short* frame, int count, bool silent) {
    // Set even when the packet is still incomplete: this audio is already queued, and the
    // microphone path must not count the same 10 ms again as silence.
    m_sentThisTick = true;
    m_packetiser.Write(frame, sizeof(short) * static_cast<size_t>(count));
    int pcmBytes = m_codecs.GetFramePCMBytes(m_outboundCodec);
    short pcm[320];  // the longest frame: WAV49, 40 ms
    // The array holds 640 bytes, 40 ms at 8 kHz or 20 ms at 16 kHz; a codec with no frame size or
    // a longer one sends nothing.
    if (pcmBytes <= 0 || pcmBytes > static_cast<int>(sizeof pcm)) return;
    if (!m_packetiser.HasAtLeast(static_cast<size_t>(pcmBytes))) return;
    m_packetiser.Read(pcm, static_cast<size_t>(pcmBytes));
    unsigned char encoded[sizeof pcm / 2];  // G.711 is the widest: one byte per sample
    int length = 0;
    if (!m_codecs.Encode(m_outboundCodec, pcm, pcmBytes, encoded, &length) || length <= 0) return;
    // Needed for silent frames too, because the timestamp has to advance by the same amount
    // whether or not a packet leaves.
    uint32_t samples = kivaudio::RtpSamplesOf(m_outboundCodec, encoded, length);
    // Opus's own discontinuous transmission: its silence frames are not sent (RFC 7587 3.1.3).
    if (m_outboundCodec == kivaudio::kOpus && COpusCodec::IsSilenceFrame(length)) silent = true;
    if (silent) {  // voice activity: time passes, the sequence stays contiguous (RFC 3551 4.1)
        // CN runs on the 8 kHz clock (RFC 3389): not on an Opus stream.
        if (m_comfortPayload >= 0 && kivaudio::ClockRate(m_outboundCodec) == 8000)
            SendComfortNoise(pcm, pcmBytes / 2, samples);
        else m_rtp.Silence(samples);
        return;
    }
    // Speech ends the silent stretch, so the next silence announces its level straight away.
    m_comfortSentLevel = -1;
    m_rtp.Build(m_outboundPayload, encoded, length, samples, m_scratch);
    NoteSent(m_scratch);
    // This copy and NoteSent come before SendDatagram, because SRTP protection changes m_scratch
    // in place.
    if (m_relay && m_events)
        m_events->OnLineRecordPacket(m_number, 1, m_outboundCodec, m_scratch.data(), static_cast<int>(m_scratch.size()));
    SendDatagram(m_scratch, m_remote);
}

void CLine::SendComfortNoise(const short* pcm, int count, uint32_t samples) {
    int level = CComfortNoise::LevelOf(pcm, count);
    // Age is counted in units of 10 ms: 320 samples at 16 kHz add 320 / 160 = 2.
    m_comfortAge += count / (m_rate / 100);
    // A packet goes out at the start of a silence, when the level moves by more than 2, or after
    // 100 units, which is one second. In between only the RTP clock advances.
    bool due = m_comfortSentLevel < 0 || std::abs(level - m_comfortSentLevel) > 2 || m_comfortAge >= 100;
    if (!due) {
        m_rtp.Silence(samples);
        return;
    }
    m_rtp.BuildComfortNoise(m_comfortPayload, static_cast<unsigned char>(level), samples, m_scratch);
    NoteSent(m_scratch);
    SendDatagram(m_scratch, m_remote);
    m_comfortSentLevel = level;
    m_comfortAge = 0;
}

void CLine::ForwardToRecorder(int direction, int codec, const unsigned char* data, int length) {
    if (!m_isRecorder || !m_mediaOpen) return;
    int index = CRecordingRelay::StreamOf(direction);
    // A direction that has no stream, or whose destination StartLineAudio has not set yet, is
    // dropped.
    if (index < 0 || m_recorderDestination[index].GetKind() == CSocketAddr::kUnspecified) return;
    std::vector<std::vector<unsigned char>> out;
    m_recordingRelay.Forward(direction, codec, data, length, out);
    for (std::vector<unsigned char>& packet : out) SendDatagram(packet, m_recorderDestination[index]);
}

void CLine::NoteSent(const std::vector<unsigned char>& packet) {
    // The reads below reach into the fixed 12-byte header: the timestamp at offset 4 and the SSRC
    // at 8. The octet count of a sender report leaves that header out, hence the subtraction.
    if (packet.size() < 12) return;
    auto word = [&](size_t at) {
        return static_cast<uint32_t>(packet[at]) << 24 | static_cast<uint32_t>(packet[at + 1]) << 16 |
               static_cast<uint32_t>(packet[at + 2]) << 8 | packet[at + 3];
    };
    m_rtcp.Session().OnSent(word(8), word(4), packet.size() - 12, kivmedia::NowMs());
}

void CLine::SendDatagram(std::vector<unsigned char>& packet, const CSocketAddr& to) {
    // A packet that cannot be protected is dropped; sending it anyway would put the call on the
    // wire in the clear.
    if (m_srtp.HasLocalKey() && !m_srtp.Protect(packet)) return;
    if (m_ice.Active()) {
        m_ice.Send(packet.data(), packet.size());  // nothing goes out before a pair is selected
        return;
    }
    CKivSocketLibUDP::SendDatagram(reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()), to);
}

// Only the negotiated peer's address and port: anyone else's packets would be
// played or taken for digits (RFC 3550 8.2, RFC 3711 9.2).
void CLine::OnReceived(const char* data, int size, const CSocketPeerRef& peer) {
    if (peer.IsEmpty()) return;
    const CSocketAddr& from = peer.GetPeer()->GetRemote();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    // Comes before the latch: the STUN server is not the negotiated peer, so its answer would
    // otherwise be judged as a stranger's packet.
    if (m_stun.Pending() && m_stun.Received(bytes, static_cast<size_t>(size), from)) return;
    // Receive gets a source address only when it differs from the current peer or still has to
    // prove itself. The latch then moves after the checks there have passed, not here.
    switch (m_latch.Check(from)) {
    case CMediaLatch::Verdict::kDrop: m_latch.Dropped(); return;
    case CMediaLatch::Verdict::kTake:
        Receive(bytes, size, CMediaLatch::SameAddress(from, m_remote) ? nullptr : &from);
        return;
    case CMediaLatch::Verdict::kTakeIfAuthentic: Receive(bytes, size, &from); return;
    }
}

bool CLine::StartIce(bool controlling, const CIceServers& servers, CIceSession::Gathered gathered) {
    if (!m_mediaOpen || m_localPort <= 0) return false;
    // The agent is started on the same port, so our sockets have to let go of it first. If it does
    // not start, the pair is opened again below.
    ClosePair();
    // The checks verified the path: what the agent delivers needs no latch.
    auto received = [this](const unsigned char* data, size_t size) { Receive(data, static_cast<int>(size), nullptr); };
    CIceServers withMapping = servers;
    // A mapping found earlier by ProbeMapping is passed on as the reflexive address.
    if (m_stun.Mapped()) withMapping.reflexive = m_stun.MappedAddress();
    if (m_ice.Start(controlling, m_localPort, withMapping, std::move(gathered), received)) return true;
    OpenPair(m_listenIp.GetBuffer(), m_localPort);
    return false;
}

void CLine::StopIce() {
    if (!m_ice.Active()) return;
    m_ice.Stop();
    OpenPair(m_listenIp.GetBuffer(), m_localPort);
}

void CLine::ProbeMapping(const CSocketAddr& server, CStunProbe::Done done) {
    m_stun.Start(
        server,
        [this](const unsigned char* data, size_t size, const CSocketAddr& to) {
            // The base class is named on purpose: the probe has to leave from the media port
            // itself, without the SRTP protection and the ICE path of our own SendDatagram.
            CKivSocketLibUDP::SendDatagram(reinterpret_cast<const char*>(data), static_cast<int>(size), to);
        },
        std::move(done));
}

// newSource is null when the sender is already known to be the peer; otherwise it is an address
// that becomes the peer's once the packet is accepted. RTCP is split off before SRTP, as the RTCP
// channel takes the datagram as it arrived.
void CLine::Receive(const unsigned char* data, int size, const CSocketAddr* newSource) {
    if (!data || size < 12 || m_isRecorder) return;  // a recording server sends nothing to play
    if (kivrtcp::LooksLikeRtcp(data, static_cast<size_t>(size))) {
        // rtcp-mux (RFC 5761 4); the channel checks its sender itself.
        m_rtcp.Received(data, size, newSource ? *newSource : m_remote, kivmedia::NowMs());
        return;
    }
    // A copy, because decryption rewrites the bytes and the caller's buffer is const.
    std::vector<unsigned char> datagram(data, data + size);
    if (m_srtp.HasRemoteKey() && !m_srtp.Unprotect(datagram)) {
        if (newSource) m_latch.Dropped();
        return;
    }
    // The datagram belongs to the stream: its source is the peer's from now on.
    auto taken = [&] {
        // Must run only after decryption and the payload check, or a forged packet could redirect
        // our audio. With a new source, RTP and RTCP both follow it.
        if (!newSource) {
            m_latch.Taken(m_remote);
            return;
        }
        m_latch.Taken(*newSource);
        m_remote = m_latch.Target();
        m_rtcp.Latch(m_remote);
    };
    // The top bit of this byte is the marker, so 0xE5 is payload type 101 with the marker set.
    int payloadType = datagram[1] & 0x7F;
    // Events come with the negotiated number, or with the one we offer.
    if (payloadType == m_eventPayload || payloadType == kTelephoneEventPayload) {
        taken();
        // An accepted packet of any kind shows that the peer is alive and disarms
        // SessionLostCheck.
        m_sessionArmed = false;
        ReceiveEvent(datagram.data(), static_cast<int>(datagram.size()));
        return;
    }
    CKivRtpPacket packet;
    if (!packet.Parse(datagram.data(), static_cast<int>(datagram.size()))) return;
    bool comfort = payloadType == CComfortNoise::kPayloadType || payloadType == m_comfortPayload;
    // The negotiated table goes first, since the description may assign a number differently from
    // the standard list.
    int negotiated = m_payloadCodec[static_cast<size_t>(packet.PayloadType() & 0x7F)];
    packet.codec = negotiated >= 0 ? negotiated : kivaudio::CodecOfPayload(packet.PayloadType());
    // An unknown payload type neither moves the latch nor counts as a sign of life.
    if (!comfort && packet.codec < 0) {
        if (newSource) m_latch.Dropped();
        return;
    }
    taken();
    m_sessionArmed = false;
    if (m_receive && m_mediaOpen)
        m_rtcp.Session().OnReceived(packet.Ssrc(), packet.Sequence(), packet.Timestamp(),
                                    static_cast<size_t>(packet.PayloadLength()), kivmedia::NowMs());
    if (comfort) {
        // The peer's silence from here on: noise of its level until speech after it plays.
        m_jitter.NoteWithoutAudio(packet.Sequence());
        if (!m_held && m_receive && m_mediaOpen) {
            m_comfortNoise.Received(packet.Payload(), packet.PayloadLength(), packet.Timestamp());
            m_recorder.FeedComfortNoise(packet);
        }
        return;
    }
    m_inboundCodec = packet.codec;
    // Relayed with the codec it carries: the recording side decodes with it when it transcodes.
    if (m_relay && m_events)
        m_events->OnLineRecordPacket(m_number, 0, packet.codec, datagram.data(), static_cast<int>(datagram.size()));
    // On hold the packet has still been counted for RTCP and relayed to the recording side; it is
    // just not queued for playing.
    if (!m_held && m_receive && m_mediaOpen) {
        m_amd.Collect(packet);
        m_jitter.Insert(packet);
        m_recorder.FeedReceived(packet);
    }
}

// An event is reported once, at its first end packet; the repeats share its timestamp.
void CLine::ReceiveEvent(const unsigned char* data, int size) {
    CKivRtpPacket packet;
    // The end flag is read from the second payload byte, so a payload of one byte or less is
    // useless.
    if (!packet.Parse(data, size) || packet.PayloadLength() <= 1) return;
    m_jitter.NoteWithoutAudio(packet.Sequence());  // no gap in the audio
    if (m_lastEventTimestamp == packet.Timestamp()) return;
    // The timestamp is stored only after this test. If the first end packet is lost, its repeat
    // still reports the digit, and further repeats stop at the comparison above.
    if (!(packet.Payload()[1] & 0x80)) return;
    m_lastEventTimestamp = packet.Timestamp();
    const char* digit = kivdtmf::DigitText(packet.Payload()[0]);
    if (digit && m_events) m_events->OnLineDigit(m_number, digit);
}

void CLine::SendEvent(const CGenRTPBasedDTMF::Entry& entry) {
    if (HoldOff(kEvent)) return;
    if (entry.startOfEvent) {
        // Audio half packed is dropped: the event starts where sent audio ended.
        DropPendingAudio();
        m_rtp.BeginEvent();
    }
    // An event's duration counts the audio stream's clock (RFC 4733 2.5.1.5).
    std::array<unsigned char, 4> payload = entry.payload;
    // With a 48 kHz clock, 800 queued samples become 4800 ticks.
    uint32_t duration = ClockTicks(entry.duration, kPcmRate);  // the queue counts 8 kHz samples
    uint32_t shown = ClockTicks(static_cast<uint32_t>(payload[2]) << 8 | payload[3], kPcmRate);
    // The field on the wire has 16 bits, so the shown duration stops at 65535. EndEvent below gets
    // the full duration, not the capped one.
    shown = std::min<uint32_t>(shown, 0xFFFF);
    payload[2] = static_cast<unsigned char>(shown >> 8);
    payload[3] = static_cast<unsigned char>(shown);
    m_rtp.BuildEvent(entry.payloadType, entry.marker, payload.data(), static_cast<int>(payload.size()), m_scratch);
    NoteSent(m_scratch);
    SendDatagram(m_scratch, m_remote);
    m_sentThisTick = true;
    if (entry.endOfEvent) m_rtp.EndEvent(duration);
}

void CLine::SetRecordingRate(int rate) {
    // Only 8000 pins the recording; any other value lets it follow the rate of the line.
    m_recordingRate = rate == 8000 ? 8000 : 0;
    m_recorder.SetRate(m_recordingRate ? m_recordingRate : m_rate);
}

void CLine::SetRate(int rate) {
    // Done before the early return, because the recorder has to be told its rate even when the
    // line's own stays the same.
    m_recorder.SetRate(m_recordingRate ? m_recordingRate : rate);
    if (rate == m_rate) return;
    m_rate = rate;
    m_codecs.SetPcmRate(rate);
    m_up = rate != kPcmRate ? std::make_unique<CResampler>(kPcmRate, rate) : nullptr;
    // Both converters were made for the old rate; dropping them has them built anew at their next
    // use.
    m_fromTick.reset();
    m_toTick.reset();
    m_localPlayback.Clear();  // held at the old rate
    ClearPacketiser();
}

uint32_t CLine::ClockTicks(uint32_t samples, int rate) const {
    // The product is formed in 64 bits, as 100000 samples at a 48 kHz clock would overflow 32. A
    // rate of 0 means the line's own: 160 samples at 16 kHz on an 8 kHz clock give 80.
    return static_cast<uint32_t>(static_cast<uint64_t>(samples) * kivaudio::ClockRate(m_outboundCodec) /
                                 static_cast<uint64_t>(rate ? rate : m_rate));
}

// Frames waiting in the packetiser are not sent: their time still passes.
void CLine::DropPendingAudio() {
    uint32_t samples = static_cast<uint32_t>(m_packetiser.Size() / sizeof(short));
    m_packetiser.Clear();
    if (samples) m_rtp.Silence(ClockTicks(samples));
}

void CLine::DetectAMD(bool enable, int analysisMs, int minSilenceMs, int silenceCount) {
    m_amd.Configure(enable, analysisMs, minSilenceMs, silenceCount);
    // Before the audio starts the settings are only stored, and StartLineAudio begins the
    // analysis.
    if (m_audioStarted) m_amd.Start();
    else m_amd.Stop();
}

int CLine::StartRecording(const char* path, int mode, int format) {
    return m_recorder.Start(path, mode, format, [this](const unsigned char* data, int size, int type) {
        if (m_events) m_events->OnLineRecorded(m_number, data, size, type);
    });
}

void CLine::LineTick() {
    m_sentThisTick = false;
    // Placed before the test of m_send, so a line that only receives still sends its reports.
    if (m_mediaOpen && !m_isRecorder) RtcpTick();
    if (!m_mediaOpen || !m_send) return;
    CAudioFrame played{};
    short wide[160];
    bool done = false;
    // A wideband call plays the file as read at 16 kHz.
    bool fromWave = m_wave.NextFrame(played, done, m_rate == 16000 ? wide : nullptr);
    // A file without wideband samples has filled only the 8 kHz frame; it is upsampled here so
    // that listener, recorder and peer get the same 160 samples.
    bool wideWave = fromWave && m_rate == 16000 && m_wave.HasWide();
    if (fromWave && m_rate == 16000 && !wideWave) {
        if (m_up) m_up->Process(played.data(), static_cast<int>(played.size()), wide);  // the speaker's copy
        else std::fill(wide, wide + 160, short{0});
    }
    // Without a speaker tick (no sound device) nobody reads these: keep 100 ms at most.
    const size_t frameBytes = sizeof(short) * static_cast<size_t>(m_rate / 100);
    if (fromWave && m_wave.Listening() && m_localPlayback.Size() < 10 * frameBytes)
        m_localPlayback.Write(m_rate == 16000 ? wide : played.data(), frameBytes);
    if (done && m_events) m_events->OnLineWaveDone(m_number);
    if (fromWave && m_rate == 16000) {
        m_recorder.FeedPlayed(wide, 16000);
        if (!HoldOff(kPlayback)) SendFrame(wide, 160, false);
    } else if (fromWave || m_pcm.NextFrame(played)) {
        // Queued PCM is read only in a tick without a wave frame. The recorder gets the frame even
        // if the hold-off below keeps it from the peer.
        m_recorder.FeedPlayed(played);
        if (!HoldOff(kPlayback)) SendNarrow(played, false);
    }
    if (!m_held) {
        if (auto result = m_amd.Credit10ms(); result && m_events) m_events->OnLineDetectedAMD(m_number, *result);
    }
    m_recorder.WriteOut();
    if (CKivString reason = m_recorder.TakeStopReason(); !reason.IsEmpty() && m_events)
        m_events->OnLineRecordingStopped(m_number, reason);
    if (!m_inband.IsEmpty()) {
        CAudioFrame tone{};
        // The frame leaves the queue before the hold-off is asked, so a refused tone loses that
        // time rather than being delayed.
        m_inband.TakeFrame(tone.data());
        if (!HoldOff(kInband)) SendNarrow(tone, false);
    }
    // One queue entry per tick sets the pace of an event's packets.
    if (!m_eventQueue.IsEmpty()) SendEvent(m_eventQueue.Take());
}

void CLine::OutgoingFrame(const CPcmFrame& microphone) {
    if (!m_mediaOpen || !m_send || m_isRecorder) return;
    CPcmFrame frame = microphone;
    const int count = frame.Count();
    // The conference feed is mixed at the tick's rate, before any conversion.
    if (m_conferencePrimed && (m_conference.IsEmpty() || m_conferenceRate != frame.rate)) m_conferencePrimed = false;
    // Mixing waits until kConferencePrimeMs of audio is queued, so small delays in the feed do not
    // tear holes in it; once the queue runs dry it waits again. At 16 kHz each of those
    // milliseconds is 16 samples, or 32 bytes.
    if (!m_conferencePrimed && m_conferenceRate == frame.rate &&
        m_conference.HasAtLeast(static_cast<size_t>(frame.rate / 1000 * kConferencePrimeMs) * sizeof(short)))
        m_conferencePrimed = true;
    if (m_conferencePrimed) {
        short feed[CPcmFrame::kMaxSamples] = {};
        m_conference.Read(feed, sizeof(short) * static_cast<size_t>(count));
        // Without m_confSpeak the microphone is replaced by the feed rather than mixed into it.
        for (int i = 0; i < count; ++i) frame[i] = m_confSpeak ? Clamp(feed[i] + frame[i]) : feed[i];
    }
    if (frame.rate == m_rate || (frame.rate == 8000 && m_rate == 16000)) {
        SendMicrophone(frame.data(), count);  // an 8 kHz tick reaches a wideband line through SendNarrow
        return;
    }
    short own[CPcmFrame::kMaxSamples];
    // What remains is a tick faster than the line: 160 samples at 16 kHz become 80 for an 8 kHz
    // line.
    int n = CResampler::Kept(m_fromTick, frame.rate, m_rate).Process(frame.data(), count, own);
    SendMicrophone(own, n);
}

void CLine::SendMicrophone(short* frame, int count) {
    // Muting writes zeros instead of returning, so the recording, voice activity and the RTP clock
    // carry on.
    if (m_micMuted) std::fill(frame, frame + count, short{0});
    const bool narrow = count == 80;
    CAudioFrame level = LevelView(frame, count);  // what voice activity judges (the frame itself at 8 kHz)
    m_recorder.FeedSent(frame, narrow ? 8000 : 16000);
    bool silent = m_vad.Update(level);
    // Checked after the recorder and voice activity have had the frame; hold stops only the
    // sending.
    if (m_held) return;
    if (!HoldOff(kMicrophone)) {
        if (narrow) SendNarrow(level, silent);
        else SendFrame(frame, count, silent);
    } else if (!m_sentThisTick) {
        // Nothing went out this tick: the stream's clock goes on regardless, so
        // what follows a digit or a prompt is stamped with the time it is sent.
        DropPendingAudio();
        // One tick in samples of the line, 160 at 16 kHz, turned into clock ticks.
        m_rtp.Silence(ClockTicks(static_cast<uint32_t>(m_rate / 100)));
    }
}

// out must have room for 10 ms at the line's rate. False means there was neither speech, comfort
// noise nor a local wave to play.
bool CLine::PlayedFrame(short* out) {
    const int count = m_rate / 100;
    bool decoded = m_jitter.ReadFrame(reinterpret_cast<unsigned char*>(out));
    decoded = m_comfortNoise.Play(decoded, m_jitter.PlayedTimestamp(), out, count);
    // A wave played with local listening is what the speaker hears of this line.
    const size_t bytes = sizeof(short) * static_cast<size_t>(count);
    // The jitter buffer has been read above in any case, so it keeps draining while the wave
    // covers the peer's voice.
    if (m_wave.Listening() && m_localPlayback.HasAtLeast(bytes)) {
        m_localPlayback.Read(out, bytes);
        return true;
    }
    return decoded;
}

// The caller sets out.rate beforehand, and the frame is converted to that rate when the line runs
// at another.
bool CLine::ReceivedFrame(CPcmFrame& out) {
    if (!m_mediaOpen) return false;
    if (out.rate == m_rate) return PlayedFrame(out.data());
    short own[CPcmFrame::kMaxSamples];
    if (!PlayedFrame(own)) return false;
    CResampler::Kept(m_toTick, m_rate, out.rate).Process(own, m_rate / 100, out.data());
    return true;
}

void CLine::FeedConference(const CPcmFrame& feed) {
    if (!m_mediaOpen || !m_send) return;
    // The queue holds bare bytes without a rate. Old and new samples mixed in it would play at the
    // wrong speed, so it starts empty and has to be primed again.
    if (feed.rate != m_conferenceRate) {
        m_conference.Clear();
        m_conferencePrimed = false;
        m_conferenceRate = feed.rate;
    }
    m_conference.Write(feed.data(), sizeof(short) * static_cast<size_t>(feed.Count()));
}

bool CLine::SessionLostCheck() {
    // On hold, or told the peer sends nothing, silence is expected, not a lost session.
    if (!m_sessionMonitoring || m_held || !m_receive || m_isRecorder) {
        m_sessionArmed = false;
        return false;
    }
    // A session counts as lost when no packet came between two calls. With a silent peer the
    // answers run false, true, false, true, so the interval between calls sets the time limit.
    if (m_sessionArmed) {
        m_sessionArmed = false;
        return true;
    }
    m_sessionArmed = true;
    return false;
}

// ---- RTCP and call statistics -----------------------------------------------------------

void CLine::RtcpTick() {
    uint64_t now = kivmedia::NowMs();
    CRtcpSession& session = m_rtcp.Session();
    if (!session.Due(now)) return;
    if (!m_rtcpXr) {
        m_rtcp.SendNow(session.Report(now));
        return;
    }
    // The metrics need the full statistics, so they are worked out only when a report is due and
    // the peer takes extended reports.
    kivrtcp::VoipMetrics metrics = Metrics(GetStatistics());
    m_rtcp.SendNow(session.Report(now, &metrics));
}

CLine::Statistics CLine::GetStatistics() const {
    // After RTCP has stopped the live figures no longer describe the call; the copy saved just
    // before the stop does.
    if (!m_rtcp.Running() && m_finalStatistics) return *m_finalStatistics;
    Statistics s;
    s.codec = m_inboundCodec >= 0 ? m_inboundCodec : m_outboundCodec;
    s.rtcp = m_rtcp.Session().Figures();
    s.bufferMs = m_jitter.DelayMs();
    s.discarded = m_jitter.Discarded();
    s.concealed = static_cast<uint64_t>(m_jitter.Concealed());
    s.recovered = static_cast<uint64_t>(m_jitter.Recovered());
    int packetMs = s.codec >= 0 ? static_cast<int>(kivaudio::SamplesOf(s.codec, 1000) / 8) : 20;
    if (s.codec == kivaudio::kPcmu || s.codec == kivaudio::kPcma || s.codec == kivaudio::kG722 ||
        s.codec == kivaudio::kOpus)
        packetMs = 20;
    // Half the round trip stands for the one-way path: a round trip of 80 ms, 60 ms of buffer and
    // a 20 ms packet give 40 + 60 + 20 = 120.
    s.delayMs = (s.rtcp.roundTripMs > 0 ? s.rtcp.roundTripMs / 2 : 0) + s.bufferMs + packetMs;
    double expected = static_cast<double>(s.rtcp.receivedPackets) + static_cast<double>(s.rtcp.lost);
    // A packet that arrived too late to play hurts as much as a lost one: 97 received, 3 lost and
    // 2 discarded make 5 percent. Before any packet the share is 0, which avoids dividing by zero.
    double impaired = expected > 0 ? 100.0 * (static_cast<double>(s.rtcp.lost) + static_cast<double>(s.discarded)) / expected : 0;
    s.rFactor = kivemodel::RFactor(s.delayMs, impaired, 1.0, s.codec >= 0 ? s.codec : kivaudio::kPcmu);
    s.mos = kivemodel::MosFromR(s.rFactor);
    if (!m_ice.LocalType().empty()) s.ice = m_ice.LocalType() + "/" + m_ice.RemoteType();
    return s;
}

// RFC 3611 4.7, from our receiving side; 127 where we do not measure a value.
kivrtcp::VoipMetrics CLine::Metrics(const Statistics& s) const {
    kivrtcp::VoipMetrics v;
    double expected = static_cast<double>(s.rtcp.receivedPackets) + static_cast<double>(s.rtcp.lost);
    // Rates are fractions of 256: 5 of 100 is 12.8, stored as 12. The cap matters when everything
    // is lost, as 256 would not fit in the byte.
    auto rate = [&](double count) { return static_cast<uint8_t>(expected > 0 ? std::min(255.0, count * 256 / expected) : 0); };
    v.lossRate = rate(static_cast<double>(s.rtcp.lost));
    v.discardRate = rate(static_cast<double>(s.discarded));
    v.roundTripDelay = static_cast<uint16_t>(s.rtcp.roundTripMs > 0 ? s.rtcp.roundTripMs : 0);
    // Takes back the network half that GetStatistics added, leaving buffer and packet time: 120 -
    // 40 = 80.
    v.endSystemDelay = static_cast<uint16_t>(s.delayMs - (s.rtcp.roundTripMs > 0 ? s.rtcp.roundTripMs / 2 : 0));
    v.rFactor = static_cast<uint8_t>(s.rFactor);
    // Sent in tenths, cut rather than rounded: 4.25 becomes 42.
    v.mosLq = v.mosCq = static_cast<uint8_t>(s.mos * 10);
    v.rxConfig = 0xF0;  // standard concealment, adaptive jitter buffer
    // The target counts packets of 20 ms, so a target of 3 is reported as 60.
    v.jitterBufferNominal = static_cast<uint16_t>(m_jitter.Target() * 20);
    v.jitterBufferMaximum = static_cast<uint16_t>(s.bufferMs);
    v.jitterBufferAbsoluteMaximum = static_cast<uint16_t>(CKivJitterBuffer::kMaxTarget * 20);
    return v;
}
