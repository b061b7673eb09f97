#pragma once
// The media of one phone line: its RTP socket and header state, packetiser,
// SRTP, jitter buffer, conference queue and per-line audio controls. Driven by
// the media root's 10 ms tick on the user-agent thread.
//
//   closed --OpenLineSocket--> open --StartLineAudio--> streaming <--Hold/UnHold--> held
//   streaming --ResetLineAudio--> open --CloseLineMedia--> closed

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/CAudioCodecLib.h"
#include "media/CComfortNoise.h"
#include "media/CDetectAMD.h"
#include "media/CGenInBandDTMF.h"
#include "media/CGenRTPBasedDTMF.h"
#include "media/CKivByteQueue.h"
#include "media/CKivJitterBuffer.h"
#include "media/CKivLibSRTP.h"
#include "media/CLineFrame.h"
#include "media/COpusCodec.h"
#include "media/CPlayWave.h"
#include "media/CRecordCall.h"
#include "media/CRecordingRelay.h"
#include "media/CMediaLatch.h"
#include "media/CRtcpChannel.h"
#include "media/CIceSession.h"
#include "media/CStunProbe.h"
#include "media/CVoiceActivity.h"
#include "media/CPacketRTP.h"
#include "net/CKivSocketLibUDP.h"


struct CLineAudioStart {
    std::vector<std::pair<int, int>> codecs;  // negotiated (codec number, payload type), first one is sent
    CKivString remoteIP;
    int remotePort = 0;
    bool send = true;
    bool receive = true;
    CKivString localKey;   // SRTP: our key (empty: plain RTP out)
    CKivString remoteKey;  // the peer's key (empty: plain RTP in)
    int telephoneEvent = -1;  // the negotiated RFC 2833 payload type, -1: none
    int comfortNoise = -1;    // the negotiated CN payload type (RFC 3389), -1: none
    COpusSettings opus{};     // our Opus encoder's settings for this call (ours and the peer's fmtp)
    // RTCP: the peer's RTCP port (0: the RTP port + 1, RFC 3550 11) and
    // address (empty: remoteIP), rtcp-mux (RFC 5761), and whether it takes
    // RTCP XR VoIP metrics (RFC 3611).
    int rtcpPort = 0;
    CKivString rtcpAddress{};
    bool rtcpMux = false;
    bool rtcpXr = false;
    int recorderStream = 0;   // on a recording line: the stream to the recording server these are for
    // Hosts the call's signalling was seen to come from (its sender, Via
    // received), and hosts it named (Contact): a peer whose SDP names none
    // of the first looks NATed, and plain RTP from any of them may then
    // stand in for the SDP's address.
    std::vector<CKivString> signallingSources{};
    std::vector<CKivString> plausibleSources{};
};

// What a line reports to the media root.
class CLineEvents {
public:
    virtual void OnLineDigit(int line, const char* digit) = 0;
    virtual void OnLineWaveDone(int line) = 0;
    virtual void OnLineRecorded(int line, const unsigned char* data, int size, int type) = 0;
    virtual void OnLineDetectedAMD(int line, int result) = 0;
    virtual void OnLineRecordingStopped(int /*line*/, const char* /*reason*/) {}
    // A line with relay on: an audio datagram it sent (direction 1, before
    // SRTP) or received (direction 0, after SRTP), carrying `codec`.
    virtual void OnLineRecordPacket(int /*line*/, int /*direction*/, int /*codec*/, const unsigned char* /*data*/,
                                    int /*length*/) {}

protected:
    ~CLineEvents() = default;
};

class CLine : private CKivSocketLibUDP {
public:
    static constexpr int kTelephoneEventPayload = 101;
    static constexpr int kConferencePrimeMs = 60;
    static constexpr int kPcmRate = 8000;  // the rate of the narrowband codecs and the line's other sources

    explicit CLine(int number, CLineEvents* events = nullptr) : m_number(number), m_events(events) {
        m_payloadCodec.fill(-1);
    }

    int Number() const { return m_number; }

    // 0 or 11. Ports -1/0 pick an even port by the candidate rule.
    int OpenLineSocket(const char* listenIP, const char* sdpAddress, int audioPort);
    // The address the line's SDP names (given when it was opened), empty when none.
    const CKivString& SdpAddress() const { return m_sdpAddress; }
    // After the host's address changed: the socket stays where it listens, offers name the new one.
    // A new address of the other family gets a socket of that family on the same ports.
    void SetSdpAddress(const CKivString& address);
    // Ends the call's media. A port picked at random stays bound, with its
    // RTCP port, for the line's next call until ReleaseExpiredPorts finds it
    // kKeepPortsMs old: opening and closing the two sockets cost a dozen
    // system calls per call. Nothing is taken from them meanwhile (no peer,
    // no RTCP session); a named port is never kept.
    void CloseLineMedia();
    static constexpr uint64_t kKeepPortsMs = 10000;
    // Closes kept ports now, or once they are kKeepPortsMs old.
    void ReleasePorts();
    void ReleaseExpiredPorts(uint64_t nowMs) {
        if (m_portsKept && nowMs - m_keptSince >= kKeepPortsMs) ReleasePorts();
    }
    bool PortsKept() const { return m_portsKept; }
    bool IsMediaOpen() const { return m_mediaOpen; }
    int LocalAudioPort() const { return m_localPort; }
    void StartLineAudio(const CLineAudioStart& start);
    void ResetLineAudio(bool disableSend, bool disableReceive);
    void HoldLineMedia();
    void UnHoldLineMedia();

    // The tick's per-line steps.
    void LineTick();
    // The microphone's frame at the tick's rate (8 or 16 kHz), converted to the call's.
    void OutgoingFrame(const CPcmFrame& microphone);
    void OutgoingFrame(const CAudioFrame& microphone) { OutgoingFrame(CPcmFrame(microphone)); }
    // The received frame of this tick at out.rate, when there is one.
    bool ReceivedFrame(CPcmFrame& out);

    // The receive path of one datagram from the address we send to.
    void ReceiveDatagram(const unsigned char* data, int size) { Receive(data, size, nullptr); }
    // Where RTP goes now: the SDP's address, or where the peer's packets come from.
    const CSocketAddr& RemoteAddress() const { return m_remote; }
    const CMediaLatch& Latch() const { return m_latch; }

    // DTMF: eight RFC 2833 packets or 120 ms of tone, sent on the next line ticks.
    void SendDigitRFC2833(int payloadType, int code) { m_eventQueue.Queue(payloadType, code); }
    void SendDigitInBand(int code) { m_inband.Queue(code); }

    // What the line plays into the call.
    CPlayWave& Wave() { return m_wave; }
    CPlayPCM& Pcm() { return m_pcm; }
    CRecordCall& Recorder() { return m_recorder; }
    CVoiceActivity& VoiceActivity() { return m_vad; }
    // Answering-machine detection; it runs from the time the line's audio starts.
    void DetectAMD(bool enable, int analysisMs, int minSilenceMs, int silenceCount);
    const CDetectAMD& AMD() const { return m_amd; }
    // Starts recording to a file, or to the media root's recorded-audio callback.
    int StartRecording(const char* path, int mode, int format);
    // Files recorded from now on: 0 at the call's rate, 8000 always at 8 kHz.
    void SetRecordingRate(int rate);

    // Conference feed computed by the mixer, at the tick's rate.
    void FeedConference(const CPcmFrame& feed);

    // Per-line controls.
    void SetMicMuted(bool muted) { m_micMuted = muted; }
    void SetSpkMuted(bool muted) { m_spkMuted = muted; }
    bool MicMuted() const { return m_micMuted; }
    bool SpkMuted() const { return m_spkMuted; }
    void SetSpeakerVolume(int value) { m_speakerVolume = value < 0 ? 0 : value > 100 ? 100 : value; }
    int SpeakerVolume() const { return m_speakerVolume; }
    bool SetChannel(unsigned channel);
    int Channel() const { return m_channel; }
    void SetConference(bool speak, bool listen) {
        m_confSpeak = speak;
        m_confListen = listen;
    }
    bool ConfListen() const { return m_confListen; }

    int InboundCodec() const { return m_mediaOpen ? m_inboundCodec : -1; }
    int Rate() const { return m_rate; }
    int OutboundCodec() const { return m_mediaOpen ? m_outboundCodec : -1; }
    int TakeLostPackets() { return m_jitter.TakeLost(); }
    // The RTCP port we listen on (-1 when none could be bound).
    int LocalRtcpPort() const { return m_rtcp.LocalPort(); }
    // Asks a STUN server where this line's datagrams come from behind a NAT;
    // `done` runs on this thread once it answered or gave up. Closing the
    // line forgets the probe and what it learned.
    void ProbeMapping(const CSocketAddr& server, CStunProbe::Done done);
    bool ProbingMapping() const { return m_stun.Pending(); }
    // What offers and answers name: the NAT's mapping when a probe found one,
    // else the local port; the RTCP port to state beside it (0: none stated,
    // the peer's port + 1 or rtcp-mux; a mapping is known for RTP only).
    const CSocketAddr& MappedAddress() const { return m_stun.MappedAddress(); }

    // ICE on this line: the line's socket is given up to the agent, whose host
    // candidates take its port; `gathered` runs once the candidates are known.
    // False (the socket kept) when the agent cannot start.
    bool StartIce(bool controlling, const CIceServers& servers, CIceSession::Gathered gathered);
    // Back to the line's own socket on the same port: the peer answered without ICE.
    void StopIce();
    bool IceActive() const { return m_ice.Active(); }
    bool IceGathering() const { return m_ice.GetState() == CIceSession::State::kGathering; }
    std::vector<std::string> IceAttributes() const { return m_ice.LocalAttributes(); }
    // The default candidate's address, for c=; unspecified without ICE.
    CSocketAddr IceDefault() const {
        CSocketAddr out;
        if (m_ice.Active()) m_ice.DefaultCandidate(out);
        return out;
    }
    // The peer's attributes; false when they start nothing (no credentials, no candidate).
    bool SetIceRemote(const std::vector<std::string>& attributes) { return m_ice.SetRemote(attributes); }
    const CIceSession& Ice() const { return m_ice; }
    int SdpPort() const {
        CSocketAddr ice;
        if (m_ice.Active() && m_ice.DefaultCandidate(ice)) return ice.GetPort();
        return m_stun.Mapped() ? m_stun.MappedAddress().GetPort() : m_localPort;
    }
    int SdpRtcpPort() const {
        if (m_stun.Mapped() || m_ice.Active()) return 0;
        return LocalRtcpPort() > 0 && LocalRtcpPort() != m_localPort + 1 ? LocalRtcpPort() : 0;
    }
    // The call's figures so far (the last call's after it ended, until the next starts).
    struct Statistics {
        int codec = -1;
        CRtcpFigures rtcp;
        int bufferMs = 0;
        uint64_t discarded = 0;
        uint64_t concealed = 0;
        uint64_t recovered = 0;  // lost packets decoded from the next one's FEC (Opus)
        double mos = 0;
        double rFactor = 0;
        double delayMs = 0;  // one way, estimated: half the round trip, the buffer, the packet
        std::string ice;     // the selected pair's candidate types, "local/remote"; empty without ICE
    };
    Statistics GetStatistics() const;
    const CRtcpChannel& Rtcp() const { return m_rtcp; }
    CKivJitterBuffer& JitterBuffer() { return m_jitter; }
    int JitterQueued() const { return m_jitter.Queued(); }
    bool IsHeld() const { return m_held; }
    const CPacketRTP& Rtp() const { return m_rtp; }

    // Media timer: true once per period that passed without a packet.
    bool SessionLostCheck();

    // Recording-server calls: a recording line sends nothing of its own and
    // carries the recorded line's audio to the recording server on two streams;
    // a line with relay on hands its audio datagrams up to be recorded.
    void SetRecorder(bool on) { m_isRecorder = on; }
    bool IsRecorder() const { return m_isRecorder; }
    void SetRelay(bool on) { m_relay = on; }
    // On a recording line: one datagram of the recorded line (see OnLineRecordPacket).
    void ForwardToRecorder(int direction, int codec, const unsigned char* data, int length);

    // Raw received audio of this tick kept for the conference feeds.
    std::optional<CPcmFrame> keptRaw;

private:
    enum Source { kPlayback, kMicrophone, kInband, kEvent };
    bool HoldOff(Source source);
    // 10 ms at the line's rate, or at 8 kHz (converted to it).
    void SendFrame(const short* frame, int count, bool silent);
    // An 8 kHz frame, converted to the line's rate; `converted` (160 samples)
    // receives what was sent at 16 kHz.
    void SendNarrow(const CAudioFrame& frame, bool silent, short* converted = nullptr);
    // The microphone's path at the line's rate: conference, mute, recorder, VAD, send.
    void SendMicrophone(short* frame, int count);
    // What the line plays of this tick at its own rate.
    bool PlayedFrame(short* out);
    // The call's audio rate: 16 kHz on G.722 and Opus (codecs, packetiser,
    // recording and wave files), 8 kHz otherwise.
    void SetRate(int rate);
    // SRTP-protected when the line has a send key; to the peer or a recording server.
    void SendDatagram(std::vector<unsigned char>& packet, const CSocketAddr& to);
    // An RTP packet of ours on its way to the peer (before SRTP), for RTCP's counts.
    void NoteSent(const std::vector<unsigned char>& packet);
    // RTCP's report when one is due, with VoIP metrics when the peer takes them.
    void RtcpTick();
    kivrtcp::VoipMetrics Metrics(const Statistics& s) const;
    void OnReceived(const char* data, int size, const CSocketPeerRef& peer) override;
    // newSource: the sender, when it is not the address we send to; the
    // datagram is taken only if it belongs to the stream (and authenticates
    // under SRTP), and then sending moves there.
    void Receive(const unsigned char* data, int size, const CSocketAddr* newSource);
    void ClearPacketiser() { m_packetiser.Clear(); }
    void ReceiveEvent(const unsigned char* data, int size);
    // Silence that voice activity suppresses: a CN packet when it starts, when
    // its level moves and every second (RFC 3389), when the peer takes CN.
    void SendComfortNoise(const short* pcm, int count, uint32_t samples);
    void SendEvent(const CGenRTPBasedDTMF::Entry& entry);
    void DropPendingAudio();
    // PCM samples (at `rate`, 0: the line's) as ticks of the sent codec's RTP clock.
    uint32_t ClockTicks(uint32_t samples, int rate = 0) const;

    int m_number;
    CLineEvents* m_events;
    CKivString m_sdpAddress;
    // Received payload type -> codec number as negotiated, -1: not negotiated.
    std::array<int, 128> m_payloadCodec{};
    int m_eventPayload = -1;
    int m_comfortPayload = -1;
    CComfortNoise m_comfortNoise;      // the peer's, played in its silences
    int m_comfortSentLevel = -1;       // ours last sent; -1: talking
    int m_comfortAge = 0;              // frames since ours was sent
    CGenRTPBasedDTMF m_eventQueue;
    CGenInBandDTMF m_inband;
    CPlayWave m_wave;
    CPlayPCM m_pcm;
    CRecordCall m_recorder;
    CVoiceActivity m_vad;
    CDetectAMD m_amd;
    CKivByteQueue m_localPlayback{640};  // wave frames for the local speaker, at the line's rate
    std::optional<uint32_t> m_lastEventTimestamp;
    int m_rate = kPcmRate;
    int m_recordingRate = 0;
    std::unique_ptr<CResampler> m_up;                // 8 kHz sources to the call's rate
    std::unique_ptr<CResampler> m_fromTick, m_toTick;  // microphone and speaker, when the tick's rate differs
    CAudioCodecLib m_codecs;
    CKivJitterBuffer m_jitter{m_codecs};
    CKivLibSRTP m_srtp;
    CRtcpChannel m_rtcp{8000, 80000, m_srtp, [this](const std::vector<unsigned char>& p, const CSocketAddr& to) {
        if (m_ice.Active()) {
            m_ice.Send(p.data(), p.size());
            return;
        }
        CKivSocketLibUDP::SendDatagram(reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), to);
    }};
    bool m_rtcpXr = false;
    std::optional<Statistics> m_finalStatistics;  // of the call that ended
    CPacketRTP m_rtp;
    bool m_isRecorder = false, m_relay = false;
    CRecordingRelay m_recordingRelay;
    CSocketAddr m_recorderDestination[2];
    CKivByteQueue m_packetiser{640};
    CKivByteQueue m_conference{960};
    int m_conferenceRate = 8000;  // of the feeds queued
    bool m_conferencePrimed = false;
    CSocketAddr m_remote;
    CMediaLatch m_latch;
    CStunProbe m_stun;
    CIceSession m_ice;
    CKivString m_listenIp;  // where the line's socket was bound, to bind it again after ICE
    int m_localPort = -1;
    bool m_portPicked = false;  // at random, not named by the caller
    bool m_portsKept = false;   // bound between calls, m_keptPort
    int m_keptPort = -1;
    uint64_t m_keptSince = 0;
    int m_outboundCodec = -1;
    int m_outboundPayload = -1;
    int m_inboundCodec = -1;
    bool m_mediaOpen = false;
    bool m_send = false;
    bool m_receive = false;
    bool m_held = false;
    bool m_audioStarted = false;
    bool m_sessionMonitoring = false;
    bool m_sessionArmed = false;
    bool m_sentThisTick = false;  // a packet (or a suppressed one) of this 10 ms tick
    bool m_micMuted = false;
    bool m_spkMuted = false;
    int m_speakerVolume = 100;
    int m_channel = 2;
    bool m_confSpeak = true;
    bool m_confListen = true;
    int m_holdOff[4] = {0, 0, 0, 0};
    std::vector<unsigned char> m_scratch;
};
