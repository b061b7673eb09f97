#pragma once
/// @file KivSIPUserAgentLib.h
/// The kivsip SIP user-agent engine.
///
/// Derive from CKivSIPUserAgentLib, override the On... callbacks you need and
/// call its methods. Every method may be called from any thread: it is carried
/// to the engine's own user-agent thread and the caller waits for the result.
/// Callbacks always run on the thread that constructed the object, when that
/// thread drains its event queue with ProcessEvents() (put GetEventFd() in
/// your poll/epoll/GLib/Qt loop to know when to call it).
///
/// Results: methods returning int give 1 on success and 0 on failure unless
/// documented otherwise. A failure is also reported later, on the application
/// thread, as OnKivErrorMsg(method name, message, code); GetKivErrorCode()
/// gives the code at once. A returned const char* stays valid until the next
/// string-returning call on the same thread; copy it. Null text arguments are
/// taken as empty texts.

#include <cstdint>

#if defined(__GNUC__)
#define KIVSIP_API __attribute__((visibility("default")))
#else
#define KIVSIP_API
#endif

class CKivUserAgentSIP;

class KIVSIP_API CKivSIPUserAgentLib {
public:
    using uint64 = std::uint64_t;

    /// Binds event delivery to the calling thread and starts the engine thread.
    CKivSIPUserAgentLib();
    /// Un-initializes if needed and stops the engine thread. Callbacks of this
    /// object's derived class cannot run from here: to see OnUnInitialized and
    /// the last events, call UnInitialize() and ProcessEvents(0) first.
    virtual ~CKivSIPUserAgentLib();
    CKivSIPUserAgentLib(const CKivSIPUserAgentLib&) = delete;
    CKivSIPUserAgentLib& operator=(const CKivSIPUserAgentLib&) = delete;

    // ---- Event pump ---------------------------------------------------------

    /// A descriptor that is readable while events wait for the application
    /// thread; -1 when event delivery could not be bound.
    int GetEventFd();
    /// On the constructing thread: waits up to timeoutMs (0: do not wait, -1:
    /// until at least one event) and delivers every pending event in order.
    /// Returns the number delivered, or -1 when called on another thread.
    int ProcessEvents(int timeoutMs);

    // ---- Construction and lifecycle -----------------------------------------

    /// Starts the engine (network check, media, sockets, accounts). Fires
    /// OnInitialized; a second call first fires OnUnInitialized.
    int Initialize();
    /// Stops the engine; fires OnUnInitialized. Nothing happens when not initialized.
    void UnInitialize();
    /// "8.2.8.0".
    const char* GetVersionFile();
    /// "8.2".
    const char* GetVersionSDK();
    /// The last error code (0 before any failure).
    int GetKivErrorCode();
    /// The message of GetKivErrorCode().
    const char* GetKivErrorMsg();
    /// Text of the User-Agent header of every message (process-wide).
    int SetUserAgentSIP(const char* userAgent);
    /// The User-Agent text.
    const char* GetUserAgentSIP();
    /// SDP session name (process-wide; default "Brellit").
    int SetSubjectSDP(const char* subject);
    /// The SDP session name.
    const char* GetSubjectSDP();
    /// 1: name lookups try IPv4 first; other values (default 0): IPv6 first.
    int SetNetworkPrioritySIP(int priority);
    /// 1 when the network is alive, else 0 (never reported).
    int IsNetworkAvailable();
    /// Non-zero starts watching for network changes (OnNetworkReachability); zero stops.
    int NetworkReachability(int enable);
    /// Empty account: the process-wide switches; else that account's switches
    /// for OnIncomingDiagnostic / OnOutgoingDiagnostic.
    int DiagnosticLogSIP(const char* account, int incoming, int outgoing);
    /// TLS certificate and private key of this process's TLS listeners: a PEM
    /// text holding both, or the path of such a PEM file. Works before Initialize.
    int SetTlsCertificate(const char* pemTextOrPath);
    /// CA file or folder that TLS servers' certificates must chain to; empty:
    /// the system's trusted store. Verification is never switched off.
    int SetTlsTrustedCA(const char* caFileOrDir);
    /// Accepted and ignored: always 0, never reported.
    int ActivateQosSIP(int value);
    /// Accepted and ignored: always 0, never reported.
    int ActivateQosRTP(int value, int line);
    /// Accepted and ignored.
    void DeactivateQosSIP();
    /// Accepted and ignored.
    void DeactivateQosRTP(int line);

    // ---- Accounts and registration ------------------------------------------

    /// transport: 1 TCP, 2 TLS, -1 chosen by DNS (NAPTR, then SRV; UDP when
    /// DNS says nothing), other UDP. proxy: an address or a name; a name is
    /// looked up without blocking (RFC 3263: with proxyPort 0 through its
    /// NAPTR/SRV records, else its addresses), and a time-out, a 503 or a
    /// failed connection moves registration to the next address found.
    /// Empty login or proxy fails with 33; empty displayName/userName take
    /// the login, empty domain the proxy.
    int AddAccountSIP(const char* account, int transport, const char* listenIP, unsigned listenPort,
                      const char* displayName, const char* userName, const char* login,
                      const char* password, const char* domain, const char* proxy, unsigned proxyPort);
    /// Never reported.
    void RemoveAccountSIP(const char* account);
    /// Empty account: all accounts. expires in seconds, -1 = default.
    int RegisterAccountSIP(const char* account, int expires);
    int UnRegisterAccountSIP(const char* account);
    /// -1 keeps the current retry limit or interval (seconds).
    int AutoRegistration(const char* account, int enable, int retryLimit, int retryInterval);
    /// Keep-alives (a double CRLF to the server; on TCP/TLS a ping the server
    /// answers with a pong, RFC 5626) every interval seconds while
    /// registered. Without this call they run by themselves once a
    /// registration shows a NAT between us and the server: every 25 s on
    /// UDP, every 110 s on TCP/TLS; there a server that has answered a ping
    /// must answer each within 10 s, or a new connection is made and the
    /// binding refreshed over it. Fails with 33 for an interval under 1.
    int EnableKeepAlive(const char* account, int interval);
    /// No keep-alives for the account, not even behind a NAT. Never reported.
    void DisableKeepAlive(const char* account);
    /// Whether the account's Contact follows the address and port its
    /// registrar saw (the received and rport of RFC 3581) when they differ
    /// from ours: on by default, the binding is then registered again at once
    /// under that public address, the old one removed in the same REGISTER,
    /// and later requests and answers carry it. 0 turns it off (the local
    /// address from the next request on). Fails with 48 for an unknown account.
    int SetContactRewrite(const char* account, int enable);
    /// The STUN server (RFC 8489) asked for the public address and port of
    /// each call's audio behind a NAT: "host", "host:port" or "[v6]:port",
    /// port 3478 by default; "" or null turns it off. A name is looked up in
    /// this call, on the calling thread. With a server, an outgoing call's
    /// INVITE and an accepted call's 200 wait for its answer (up to 3.5 s,
    /// three requests) and their SDP names the mapped address and port;
    /// without an answer they name the local address as before. Only the RTP
    /// port is mapped: RTCP rides on it when the peer takes rtcp-mux. Fails
    /// with 48 for an unknown account, 60 for a server that does not resolve.
    int SetStunServer(const char* account, const char* server);
    /// ICE (RFC 8445) for the account's calls: 1 on, 0 off (the default).
    /// With it on, an outgoing call gathers host, server-reflexive (from the
    /// STUN server of SetStunServer) and relayed (from the TURN server of
    /// SetTurnServer) candidates before its INVITE goes out and offers them;
    /// an incoming call whose offer has ICE answers with its own. Media then
    /// flows over the pair the checks select (RTP and RTCP on one component:
    /// rtcp-mux). A peer that answers without ICE gets plain RTP on the
    /// line's port as the description's default address names it. Audio
    /// only; ICE restarts are not made. Fails with 48 for an unknown account.
    int SetIce(const char* account, int enable);
    /// The TURN server (RFC 8656, UDP) that gives ICE its relayed candidates:
    /// "host[:port]" (3478 by default), the user and the password of its
    /// long-term credentials (kept in memory, never logged); "" turns it off.
    /// Fails with 48 for an unknown account, 60 for a server that does not resolve.
    int SetTurnServer(const char* account, const char* server, const char* user, const char* password);

    // ---- Lines and calls ----------------------------------------------------

    /// RTP listen address and ports of a phone line. A video port above 0 is
    /// bound now; -1 or 0 lets the line's video bind any port when a call on it
    /// first needs video.
    int OpenLine(int line, const char* listenIP, int audioPort, int videoPort);
    /// Opens the hidden recording line of line.
    int OpenLineREC(int line, const char* listenIP, int audioPort);
    /// Closes the line's RTP sockets. (When a call ends, an audio port the
    /// engine picked stays bound for the line's next call for 10 to 11 s;
    /// this lets it go at once.)
    int CloseLine(int line);
    /// 1 or 0, never reported.
    int IsLineOpen(int line);
    int IsLineHold(int line);
    int IsLineRecording(int line);
    int IsLinePlaying(int line);
    /// line or -1 (any line); 1 or 0, never reported.
    int IsLineBusy(int line);
    int IsLineConnected(int line);
    /// Call-ID of the call on the line.
    const char* GetCallId(int line);
    /// The quality figures of the call on line, from RTCP (RFC 3550) and the
    /// engine's own receiver; after a call ends, its last figures until the
    /// next call starts on the line. One "name=value" per line:
    /// codec; sent.packets, sent.bytes; received.packets, received.bytes,
    /// received.lost (cumulative), received.loss (percent of expected),
    /// received.fraction (percent over the last report interval),
    /// received.jitter (ms, RFC 3550 A.8); peer.reported (1 once the peer's
    /// reports name our stream), peer.lost, peer.loss (percent of what we
    /// had sent when its last report came), peer.fraction, peer.jitter (what
    /// the peer measured of our stream); rtt (ms from the peer's LSR and
    /// DLSR, -1 until known); buffer.delay (ms queued to play),
    /// buffer.discarded (late, repeated or dropped packets), concealed
    /// (packets concealed), recovered (lost Opus packets decoded from the
    /// next packet's in-band FEC, where it carried some); delay (ms, one way: half the round trip, the
    /// buffer and a packet); r and mos (the E-model, ITU-T G.107, with G.113's
    /// codec values; 1 to 4.5). With ICE, ice (the selected pair's candidate
    /// types, local/remote: host, srflx, prflx or relay). With video, the
    /// same stream names under "video." and video.pli.sent,
    /// video.keyframes.asked. Fails with 29 for a line out of range (empty text).
    const char* GetCallStatistics(int line);
    /// OnCallStatistics every `seconds` (1..3600) for each connected call; 0
    /// (the default) stops them. Fails with 33 for other values.
    int CallStatisticsInterval(int seconds);
    /// line -1 chooses a free line; dialNumber is a number or a SIP URI.
    /// 1 when the INVITE was sent.
    int DialCall(const char* account, int line, const char* callerName, const char* callerId,
                 const char* dialNumber, int inputDevice, int outputDevice);
    /// Sends a copy of the call on line to a session recording server
    /// (SIPREC, RFC 7866): an INVITE from the line's recording line (line +
    /// 1073741820, see OpenLineREC) with Require "siprec", a Contact marked
    /// "+sip.src" and a multipart body of two sendonly audio streams (the
    /// calling party's, the called party's) and the recording metadata. Once
    /// the server answers, what each side says goes to its stream: unchanged
    /// when the stream's codec is the call's, transcoded otherwise. The leg's
    /// events are reported for line; it ends with the call (BYE), and the call
    /// goes on when the server refuses or hangs up. Fails with 46, 29, 34 (no
    /// call on line), 30 (a recording leg already runs), 48, 22 (a recorder
    /// URI that does not parse). 1 when the INVITE was sent.
    int DialCallToREC(const char* account, int line, const char* recorderURI);
    /// The namespace URI of the per-participant extension data in recording
    /// metadata (the callingParty element); empty: the built-in
    /// "http://acmepacket.com/siprec/extensiondata". Fails with 33 for a text
    /// holding quotes, angle brackets, '&' or spaces.
    int SetRecordingMetadataNamespace(const char* namespaceURI);
    /// line -1 chooses; empty callId takes the oldest call still ringing (never
    /// one that is gone or refused). 1 when the 200 was sent.
    int AcceptCall(int line, const char* callId, int inputDevice, int outputDevice);
    /// Empty callId: the oldest call still ringing.
    int RejectCall(const char* callId);
    /// Ends the call on line in any state; the line is free at once. The peer
    /// is always told: CANCEL while it rings (sent once a provisional answer
    /// has come), BYE when established, BYE after the ACK when our answer is
    /// still unacknowledged, ACK and BYE for an answer that crosses the
    /// CANCEL. Nothing about that call is reported afterwards.
    int DisconnectCall(int line);
    /// Puts the call on line on hold (re-INVITE with sendonly); OnSuccessToHold
    /// or OnFailToHold follow. Fails with 61 while another INVITE transaction
    /// of the call runs. A refused re-INVITE leaves the call as it was; 481,
    /// 408 or no answer end the call (OnHungupCall). A 491 is retried.
    int HoldLine(int line);
    /// Resumes a held call; OnSuccessToUnHold or OnFailToUnHold follow (as HoldLine).
    int UnHoldLine(int line);
    /// Sends a refresh re-INVITE (as HoldLine).
    int RefreshLine(int line);
    /// REFER to toURI.
    int TransferCallBlind(int line, const char* toURI);
    /// Transfers the call on line to the party of the call on otherLine.
    int TransferCallConsult(int line, int otherLine);
    /// What the engine does when the party of an established call transfers
    /// it here (REFER, RFC 3515): 1 (the default) carries it out, 0 declines
    /// it (603). Carrying it out: the REFER is accepted (202) and
    /// OnTransferRequested fires; a new call to the target is placed on the
    /// lowest free line, reported by the usual dial events on that line
    /// (OnDialCallStarted, OnDialingCall, OnConnectedCall or OnDialCallFailed),
    /// with Replaces and Referred-By passed on; the progress goes back to the
    /// transferor in NOTIFYs. Once the new call is answered the original call
    /// ends (OnHungupCall on its line); when it fails the original call stays
    /// as it was and the failed call frees its line by itself. A REFER is
    /// refused (no event) when it has not exactly one Refer-To (400), names
    /// no SIP URI (400, 416), names this phone (403), arrives while another
    /// transfer of the call runs (491) or finds no free line (503); a REFER
    /// outside a call gets 403. Fails with 33 for other values; works before
    /// Initialize.
    int SetTransferPolicy(int policy);
    /// Session timers (RFC 4028) for new calls: the session interval asked
    /// for, in seconds, 90..86400 (default 1800), or 0 for none. The side the
    /// peer and we agree on refreshes the session at half the interval
    /// (UPDATE when the peer allows it, else a re-INVITE, raising no
    /// events); when the peer should refresh and does not, the call ends
    /// with a BYE shortly before the interval is over (OnHungupCall). A peer
    /// asking for less than 90 s gets 422; with 0, a peer that requires
    /// timers gets 420. Fails with 33 for other values; works before Initialize.
    int SetSessionTimer(int seconds);
    /// Overload control of new calls: an INVITE outside any dialog is
    /// answered 503 with Retry-After: retryAfter (seconds, 0..3600) instead
    /// of being taken on when it waited more than `milliseconds` in the UDP
    /// socket before the engine read it, or when the application thread,
    /// while pumping events, has not yet handled an event that old, or when
    /// the UDP socket's receive queue is half full (beyond it the kernel
    /// drops datagrams, answered calls' ACKs and BYEs too). Requests
    /// inside dialogs, answers and everything else are never refused. 50..60000
    /// ms (default 2000, Retry-After 5), or 0 to take every call however late.
    /// Fails with 33 for other values; works before Initialize.
    int SetOverloadLimit(int milliseconds, int retryAfter);
    /// Non-zero: incoming INVITEs are answered 302 with toURI; zero: off. Always 1.
    int ForwardCall(int enable, const char* toURI);
    /// Non-zero: incoming INVITEs are answered 480. Always 1. (Forwarding and
    /// do-not-disturb apply to new calls, never to requests of a call in progress.)
    int DonotDisturb(int enable);
    /// An incoming call that is neither answered nor cancelled ends after this
    /// many seconds (1..3600, default 180) unless its INVITE's Expires says
    /// otherwise: 487 to the caller, OnIncomingCallEnded with reason 3. At most
    /// 256 incoming calls wait at once; more are answered 486. Works before Initialize.
    int SetIncomingCallTimeout(int seconds);
    /// TCP and TLS connections each account's listener accepts and keeps at
    /// once (1..65535, default 256); past the limit the connection quiet the
    /// longest is closed. Works before Initialize; applies to accounts at once.
    int SetMaxStreamConnections(int count);
    /// The DNS servers names are looked up with: "host:port" items separated
    /// by commas ("[v6]:port" for IPv6), or empty (the default) for the
    /// system's (resolv.conf). Lookups in flight fail; cached answers go.
    /// A text that is not a server list fails with 33. Works before Initialize.
    int SetDnsServers(const char* servers);
    /// type 2: the user agent's list (line ignored); other types: the line's list of that type.
    int AddCustomHeader(int line, int type, const char* name, const char* value);
    /// Removes one custom header by name from a list (type as for AddCustomHeader).
    int RemoveCustomHeader(int line, int type, const char* name);
    /// Empties a custom header list.
    int RemoveCustomHeaderAll(int line, int type);
    /// Custom headers carried in the Refer-To URI of transfers.
    int AddCustomHeaderReferToURI(const char* name, const char* value);
    int RemoveCustomHeaderReferToURI(const char* name);
    int RemoveCustomHeaderAllReferToURI();
    /// Offer SRTP (SDES) / plain RTP for new calls. Always 1; applied asynchronously.
    int CryptoMediaSDP(int strict);
    int CryptoMediaNONE(int strict);

    // ---- DTMF, tones and audio control --------------------------------------

    /// digit "0"-"9", "*", "#", "A"-"D", "R" or "FLASH"; type -1/0 automatic,
    /// 1 RFC 2833, 2 SIP INFO, 3 in-band.
    int DigitDTMF(int line, const char* digit, int type);
    /// -100..100, local feedback only.
    int SetVolumeDTMF(int volume);
    /// -1 on failure.
    int GetVolumeDTMF();
    /// Plays waveFile (looped) into the speaker while an outgoing call rings.
    int DialRingEnable(const char* waveFile);
    /// No dial ring.
    int DialRingDisable();
    /// Plays waveFile (looped) when an outgoing call gets a busy answer.
    int BusyRingEnable(const char* waveFile);
    /// No busy ring.
    int BusyRingDisable();
    /// Non-zero mutes the microphone for every line.
    int MuteMic(int mute);
    /// Non-zero mutes the speaker.
    int MuteSpk(int mute);
    /// Non-zero stops sending the microphone on line.
    int MuteLineMic(int line, int mute);
    /// Non-zero keeps line out of the speaker mix.
    int MuteLineSpk(int line, int mute);
    /// -100..100.
    int SetVolumeMic(int volume);
    int SetVolumeSpk(int volume);
    /// -1 on failure.
    int GetVolumeMic();
    int GetVolumeSpk();
    /// 0..100: 100 unchanged, each step below half a decibel quieter, 0 silent.
    int SetLineVolumeSpk(int line, int volume);
    /// -1 on failure.
    int GetLineVolumeSpk(int line);
    /// 0 left, 1 right, 2 both.
    int LineVoiceChannelSpk(int line, int channel);
    /// Conference: whether line hears the other lines (listen) and is heard by them (speak).
    int ConfAllowLine(int line, int speak, int listen);
    /// Non-zero: acoustic echo cancellation on the microphone (WebRTC's
    /// audio processing), with what the speaker plays as the echo to
    /// remove, so the far end does not hear itself on a speakerphone or a
    /// laptop. Off by default; it works on sound devices, not on lines
    /// without them. Never fails once initialized.
    int EchoCancellation(int enable);
    /// Non-zero: adaptive gain on the microphone, bringing quiet and loud
    /// talkers to one level before they are sent. Off by default.
    int AutoGainMic(int enable);
    /// Non-zero: adaptive gain on the speaker mix (before SetVolumeSpk), so a
    /// quiet far end is heard at a usable level. Off by default.
    int AutoGainSpk(int enable);
    /// Non-zero: noise suppression on the microphone (steady background
    /// noise such as fans and traffic). Off by default.
    int NoiseSuppression(int enable);
    /// Level-meter events for the selected devices.
    int AudioDeviceVU(int enable, int mic, int spk);
    /// Stop sending silent frames on the line.
    int AudioVAD(int line, int enable);
    /// Watch period for OnAudioSessionLost (0 or less: 10 s).
    int AudioSessionLost(int seconds);
    /// -1 off, 0..20 pitch modes.
    int VoiceChanger(int mode);
    int DetectAMD(int line, int enable, int analysisLength, int minSilence, int silenceCount);
    /// Lost-packet counter (reset by reading); 0 is reported as a failure.
    int GetCountPacketLost(int line);
    /// Queued packets; 0 is reported as a failure.
    int GetSizeJitterBuffer(int line);

    // ---- Codecs -------------------------------------------------------------

    /// 0 PCMU, 1 PCMA, 2 GSM, 3 iLBC, 4 G.729, 6 G.722 (payload 9,
    /// "G722/8000"), 7 Opus (payload 111, "opus/48000/2", mono, 20 ms, in-band
    /// FEC and DTX when the peer's fmtp asks for them); select fails with 23
    /// for others (5 is WAV49, for wave files only). All but 5 are selected by
    /// default, G.722 and Opus after the narrowband ones; a selected codec
    /// moves to the end of the list, which is the order of offers and of the
    /// choice among what a peer offers. A call on G.722 or Opus runs its own
    /// audio at 16 kHz (wave files played into it, the codecs, its recording
    /// files; our Opus fmtp says maxplaybackrate=16000); what reaches the
    /// sound devices and the conference mix is 8 kHz.
    int SelectAudioCodec(int codec);
    /// Removes a codec from the offer and answer list.
    int DeselectAudioCodec(int codec);
    /// Never reported.
    void SelectAllAudioCodec();
    void DeselectAllAudioCodec();
    /// 0 = VP8 (RFC 7741, payload 96, "VP8/90000"), the only video codec;
    /// other numbers fail with 23. Selected by default.
    int SelectVideoCodec(int codec);
    /// Removes a video codec.
    int DeselectVideoCodec(int codec);
    /// Never reported.
    void SelectAllVideoCodec();
    void DeselectAllVideoCodec();
    /// Target bit rate of our Opus encoder in bit/s (6000..128000, default
    /// 32000) for calls that start after it; a peer's maxaveragebitrate
    /// lowers it. Fails with 23 for codecs other than 7 (Opus), 33 for other
    /// rates; works before Initialize.
    int AudioCodecBitRate(int codec, int bitRate);
    /// Codec number, -1 on failure.
    int GetInboundCodec(int line);
    /// The codec number sent on line, -1 on failure.
    int GetOutboundCodec(int line);
    /// Target bit rate of a video codec by level: 0 5000, 2 20000, 3 30000,
    /// 4 35000, any other 15000 kbit/s (the default). The encoder restarts
    /// with it at the next picture.
    int VideoCodecBitRate(int codec, int level);

    // ---- Recording and playback ---------------------------------------------

    /// Empty file name: the audio goes to OnAudioRecordedPCM (always 8 kHz).
    /// A file is 16-bit mono WAVE at the call's rate when the recording
    /// starts: 16 kHz on G.722 and Opus, 8 kHz otherwise (see SetRecordingRate).
    int StartRecording(int line, const char* fileName, int mode, int format);
    /// The rate of call recordings to files started from now on: 0 (the
    /// default) the call's rate, 8000 always 8 kHz. Fails with 33 for other
    /// values; works before Initialize.
    int SetRecordingRate(int rate);
    /// Stops and closes the line's recording.
    int StopRecording(int line);
    /// Restarts the line's recording from empty.
    int ResetRecording(int line);
    /// Opens a WAVE file (any format libsndfile reads) to play into line.
    int PlayWaveOpen(int line, const char* fileName);
    /// Closes the line's WAVE file.
    int PlayWaveClose(int line);
    /// Pauses playback on line.
    int PlayWavePause(int line);
    /// Stops playback and rewinds.
    int PlayWaveStop(int line);
    /// listen: also play to the local speaker.
    int PlayWaveStart(int line, int listen);
    /// Moves the playback position of line.
    int PlayWaveSkipTo(int line, int milliseconds);
    /// Milliseconds, -1 on failure.
    int PlayWavePosition(int line);
    /// Milliseconds, never reported.
    int PlayWaveTotalTime(int line);
    /// 16-bit mono 8,000 Hz PCM appended to the line's queue.
    int PlayAddPCM(int line, char* data, int size);
    /// Drops the PCM queued by PlayAddPCM.
    int PlayResetPCM(int line);

    // ---- Devices and video --------------------------------------------------

    /// Count, -1 on failure.
    int GetAudioInDevTotal();
    /// Count, -1 on failure.
    int GetAudioOutDevTotal();
    /// The display name of input device index (empty outside the list).
    const char* GetAudioInDevName(int index);
    /// The display name of output device index (empty outside the list).
    const char* GetAudioOutDevName(int index);
    /// Moves the line's audio to other sound devices.
    int ChangeMEDIA(int line, int inputDevice, int outputDevice);
    /// Secondary output stream.
    int OpenMediaSecondry(int ignored, int outputDevice);
    /// Closes the secondary output.
    int CloseMediaSecondry();
    /// The rate sound devices are opened at: 16000 (the default: G.722 and
    /// Opus calls are heard whole; narrowband calls are converted) or 8000
    /// (no conversion on narrowband calls, wideband ones heard narrowband).
    /// Devices already open keep their rate until they are opened again; an
    /// open secondary output is reopened at once. Fails with 33 for other
    /// values; works before Initialize.
    int SetAudioDeviceRate(int rate);
    /// Count of cameras (V4L2 capture devices) plus the test-pattern camera,
    /// which is always the last; never reported.
    int GetVideoDevTotal();
    /// The name of video device index; the last is "Test pattern camera"
    /// (moving bars with the picture's number drawn in, for tests and for
    /// machines without a camera).
    const char* GetVideoDevName(int index);
    /// Opens a camera. mode 2: 640x480, 3: 800x600, 4: 1920x1080 or smaller,
    /// others: 352x288 or larger (-1 is taken as 1); the first size the camera
    /// takes. Pictures go to every line with video running (at most 14 a
    /// second; none in the first second) and to OnVideoDeviceFrameRGB. Fails
    /// with 44.
    int OpenVideoDev(int device, int mode);
    /// Never reported.
    void CloseVideoDev();
    /// videoOn puts video into the line's SDP and accepts video offers on it
    /// (a re-INVITE when in a call; offers are answered with the video line
    /// refused while it is off); sendVideo lets captured pictures be sent.
    /// Kept for the line's later calls.
    int EnableVideo(int line, int sendVideo, int videoOn);

    // ---- Chat and presence --------------------------------------------------

    /// A presence and chat contact; flag non-zero subscribes to its presence while registered.
    /// A contact is named by a user name (at the account's domain), by "user@host" (that user at
    /// that host) or by a SIP URI ("sip:user@host:port"), and is reported by that name.
    int ChatAddContact(const char* account, const char* contact, int flag);
    /// 1 when present.
    int ChatFindContact(const char* account, const char* contact);
    /// Unsubscribes and removes a contact; fails with 40 when it does not exist.
    int ChatRemoveContact(const char* account, const char* contact);
    /// Subscribes to every contact again.
    int ChatSubscribeContactAll(const char* account);
    /// Our own status for our subscribers: 0 online, 1 offline, 2 away, 3 on the phone, 4 busy.
    int ChatSetMyStatus(const char* account, int status);
    /// enable non-zero: our status is also published to the account's presence server
    /// (PUBLISH, RFC 3903) while registered, so watchers subscribed through the server see
    /// it; refreshed before it expires and removed when unregistering or turned off.
    /// Off by default. A refused or unanswered publication is reported as error 64.
    int ChatPublishPresence(const char* account, int enable);
    /// html non-zero: "text/html", else "text/plain".
    int ChatSendMessageText(const char* account, const char* contact, const char* text, int html,
                            uint64 userData);
    /// Sends an isComposing "active" notice.
    int ChatSendMessageTyping(const char* account, const char* contact, uint64 userData);
    /// enable non-zero: texts are sent in CPIM (RFC 3862) asking for delivery notifications
    /// (IMDN, RFC 5438); each notification that comes back raises OnChatDeliveryReport. Off by
    /// default. Received texts that ask for one are answered with a delivery notification
    /// whatever this setting.
    int ChatRequestDeliveryReports(const char* account, int enable);

    // ---- Busy lamp field ----------------------------------------------------

    /// A busy-lamp contact (dialog events), subscribed to while registered; named as chat contacts are.
    int BusyLampAddContact(const char* account, const char* contact);
    /// 1 when present.
    int BusyLampFindContact(const char* account, const char* contact);
    /// Unsubscribes and removes a busy-lamp contact; fails with 47 when it does not exist.
    int BusyLampRemoveContact(const char* account, const char* contact);
    /// The contact's current status number; -1 on failure.
    int BusyLampGetContactStatus(const char* account, const char* contact);
    /// Subscribes to every busy-lamp contact again.
    int BusyLampSubscribeContactAll(const char* account);

    // ---- Callbacks, in this order; all run on the constructing thread ------

    /// Initialize succeeded.
    virtual void OnInitialized() {}
    /// The engine was stopped.
    virtual void OnUnInitialized() {}
    /// A new registration's REGISTER was sent.
    virtual void OnConnectingToRegister(const char* /*account*/) {}
    /// The first provisional answer to it.
    virtual void OnTryingToRegister(const char* /*account*/) {}
    /// Registration failed: the SIP status and reason phrase.
    virtual void OnFailToRegister(const char* /*account*/, int /*statusCode*/, const char* /*reason*/) {}
    /// The registrar accepted the binding (2xx); presence and busy-lamp contacts are subscribed now.
    virtual void OnSuccessToRegister(const char* /*account*/) {}
    /// A refresh REGISTER was sent.
    virtual void OnConnectingToReRegister(const char* /*account*/) {}
    /// The first provisional answer to the refresh.
    virtual void OnTryingToReRegister(const char* /*account*/) {}
    /// A refresh failed: status and reason.
    virtual void OnFailToReRegister(const char* /*account*/, int /*statusCode*/, const char* /*reason*/) {}
    /// A refresh was accepted.
    virtual void OnSuccessToReRegister(const char* /*account*/) {}
    /// The first provisional answer to an unregistration.
    virtual void OnTryingToUnRegister(const char* /*account*/) {}
    /// The unregistration failed.
    virtual void OnFailToUnRegister(const char* /*account*/) {}
    /// The binding was removed.
    virtual void OnSuccessToUnRegister(const char* /*account*/) {}
    /// An outgoing INVITE was sent; the texts as given to DialCall.
    virtual void OnDialCallStarted(const char* /*account*/, int /*line*/, const char* /*callerName*/,
                                   const char* /*callerId*/, const char* /*dialNumber*/) {}
    /// A provisional answer (100..199) to an outgoing call.
    virtual void OnDialingCall(const char* /*account*/, int /*line*/, int /*statusCode*/, const char* /*reason*/) {}
    /// contact: the redirect target of a 3xx, else empty; a timeout gives 408 "Request Timeout".
    virtual void OnDialCallFailed(const char* /*account*/, int /*line*/, int /*statusCode*/, const char* /*reason*/,
                                  const char* /*contact*/) {}
    /// The call on line is established; the peer's RTP address and port.
    virtual void OnConnectedCall(const char* /*account*/, int /*line*/, const char* /*remoteMediaAddress*/,
                                 int /*remoteMediaPort*/) {}
    /// The call on line ended.
    virtual void OnHungupCall(const char* /*account*/, int /*line*/) {}
    /// A new incoming call rings (answered 100 and 180); accept it with AcceptCall or refuse it with RejectCall.
    virtual void OnIncomingCallStarted(const char* /*account*/, const char* /*callId*/, const char* /*fromDisplayName*/,
                                       const char* /*fromUser*/, const char* /*toUser*/, const char* /*fromURI*/,
                                       const char* /*toURI*/) {}
    /// reason: 0 accepted, 1 rejected, 2 cancelled by the caller, 3 expired unanswered.
    virtual void OnIncomingCallEnded(const char* /*account*/, const char* /*callId*/, int /*reason*/) {}
    /// A transfer's progress reported a final failure (300..699).
    virtual void OnTransferCallFailed(const char* /*account*/, int /*line*/, int /*statusCode*/, const char* /*reason*/) {}
    /// The REFER was accepted.
    virtual void OnTransferCallAccepted(const char* /*account*/, int /*line*/) {}
    /// The party of the call on line transferred it here and the engine
    /// carries the transfer out (SetTransferPolicy): target is the SIP URI
    /// the new call goes to, referredBy the transferor's Referred-By (may be
    /// empty).
    virtual void OnTransferRequested(const char* /*account*/, int /*line*/, const char* /*target*/,
                                     const char* /*referredBy*/) {}
    /// An INVITE with Replaces (RFC 3891) took the place of the call on line
    /// (an attended transfer done elsewhere, a call picked up): it was
    /// answered at once, the old call ended without OnHungupCall, and
    /// OnConnectedCall follows for line. callId is the new call's, remoteURI
    /// its party's.
    virtual void OnCallReplaced(const char* /*account*/, int /*line*/, const char* /*callId*/,
                                const char* /*remoteURI*/) {}
    /// The figures of the call on line (CallStatisticsInterval), as GetCallStatistics gives them.
    virtual void OnCallStatistics(const char* /*account*/, int /*line*/, const char* /*statistics*/) {}
    /// The WAVE file playing into line reached its end.
    virtual void OnPlayWaveDone(const char* /*account*/, int /*line*/) {}
    /// A digit received on line (RFC 2833 or SIP INFO).
    virtual void OnDigitDTMF(const char* /*account*/, int /*line*/, const char* /*digit*/) {}
    /// An unclaimed NOTIFY; the whole message text.
    virtual void OnMsgNOTIFY(const char* /*account*/, const char* /*message*/) {}
    /// A message-waiting summary: waiting flag, new/old/urgent new/urgent old counts, the voice-mail account.
    virtual void OnVoiceMailMsg(const char* /*account*/, int /*waiting*/, int /*newCount*/, int /*oldCount*/, int /*urgentNew*/,
                                int /*urgentOld*/, const char* /*messageAccount*/) {}
    /// Right after OnIncomingCallStarted: time to ring.
    virtual void OnRingToneStarted(const char* /*account*/, const char* /*callId*/) {}
    /// Right before OnIncomingCallEnded: stop ringing.
    virtual void OnRingToneEnded(const char* /*account*/, const char* /*callId*/) {}
    /// A received SIP message (when enabled by DiagnosticLogSIP) and where it came from.
    virtual void OnIncomingDiagnostic(const char* /*account*/, const char* /*message*/, const char* /*address*/, int /*port*/) {}
    /// A sent SIP message (when enabled by DiagnosticLogSIP) and where it went.
    virtual void OnOutgoingDiagnostic(const char* /*account*/, const char* /*message*/, const char* /*address*/, int /*port*/) {}
    /// No RTP arrived on line for the AudioSessionLost period.
    virtual void OnAudioSessionLost(const char* /*account*/, int /*line*/) {}
    /// The hold re-INVITE got 2xx.
    virtual void OnSuccessToHold(const char* /*account*/, int /*line*/) {}
    /// The hold re-INVITE was sent.
    virtual void OnTryingToHold(const char* /*account*/, int /*line*/) {}
    /// The hold re-INVITE failed.
    virtual void OnFailToHold(const char* /*account*/, int /*line*/) {}
    /// The resume re-INVITE got 2xx.
    virtual void OnSuccessToUnHold(const char* /*account*/, int /*line*/) {}
    /// The resume re-INVITE was sent.
    virtual void OnTryingToUnHold(const char* /*account*/, int /*line*/) {}
    /// The resume re-INVITE failed.
    virtual void OnFailToUnHold(const char* /*account*/, int /*line*/) {}
    /// A refresh re-INVITE (RefreshLine) was sent.
    virtual void OnTryingToRefresh(const char* /*account*/, int /*line*/) {}
    /// The refresh re-INVITE failed.
    virtual void OnFailToRefresh(const char* /*account*/, int /*line*/) {}
    /// The refresh re-INVITE was accepted.
    virtual void OnSuccessToRefresh(const char* /*account*/, int /*line*/) {}
    /// Our presence subscription to contact was accepted.
    virtual void OnChatSubscribeSuccess(const char* /*account*/, const char* /*contact*/) {}
    /// Our presence subscription to contact failed: status and reason. Status 0: the server ended
    /// the subscription for good; reason is its Subscription-State reason ("rejected", "noresource",
    /// "invariant"). Subscriptions it ends for other reasons are renewed when it allows.
    virtual void OnChatSubscribeFailed(const char* /*account*/, const char* /*contact*/, int /*statusCode*/,
                                       const char* /*reason*/) {}
    /// contact's presence: 0 online, 1 offline, 2 away, 3 on the phone, 4 busy, 5 not subscribed.
    virtual void OnChatContactStatus(const char* /*account*/, const char* /*contact*/, int /*status*/) {}
    /// A message was delivered (2xx); text and userData as given to ChatSendMessageText.
    virtual void OnChatSendMsgTextSuccess(const char* /*account*/, const char* /*contact*/, const char* /*text*/,
                                          uint64 /*userData*/) {}
    /// A message failed: status and reason (-1 "Fail to send msg (timeout)" when unanswered).
    virtual void OnChatSendMsgTextFailed(const char* /*account*/, const char* /*contact*/, int /*statusCode*/,
                                         const char* /*reason*/, const char* /*text*/, uint64 /*userData*/) {}
    /// A typing notice was delivered.
    virtual void OnChatSendMsgTypingSuccess(const char* /*account*/, const char* /*contact*/, uint64 /*userData*/) {}
    /// A typing notice failed: status and reason.
    virtual void OnChatSendMsgTypingFailed(const char* /*account*/, const char* /*contact*/, int /*statusCode*/,
                                           const char* /*reason*/, uint64 /*userData*/) {}
    /// A message arrived; value is 1 when the sender is one of the account's chat contacts. contact is
    /// that contact's name, else the sender's user name, as "user@host" when it comes from another
    /// domain (a host name other than the account's), so a reply reaches it.
    virtual void OnChatRecvMsgText(const char* /*account*/, const char* /*contact*/, const char* /*text*/, int /*value*/) {}
    /// A delivery notification for a text sent with reports on: userData as given to
    /// ChatSendMessageText; status 1 delivered, 2 displayed, 0 failed (refused or in error).
    virtual void OnChatDeliveryReport(const char* /*account*/, const char* /*contact*/, uint64 /*userData*/,
                                      int /*status*/) {}
    /// contact started typing.
    virtual void OnChatRecvMsgTypingStart(const char* /*account*/, const char* /*contact*/) {}
    /// contact stopped typing.
    virtual void OnChatRecvMsgTypingStop(const char* /*account*/, const char* /*contact*/) {}
    /// data is valid only during the call.
    virtual void OnAudioRecordedPCM(const char* /*account*/, int /*line*/, char* /*data*/, int /*size*/, int /*type*/) {}
    /// Answering-machine detection on line finished: 1 a machine, 0 a person.
    virtual void OnDetectedAMD(const char* /*account*/, int /*line*/, int /*result*/) {}
    /// The remote side put the call on hold / resumed it.
    virtual void OnHoldCall(const char* /*account*/, int /*line*/) {}
    virtual void OnUnHoldCall(const char* /*account*/, int /*line*/) {}
    /// The line's video stream started (negotiated in a call's SDP).
    virtual void OnVideoRemoteStarted(const char* /*account*/, int /*line*/) {}
    /// Remote video stopped.
    virtual void OnVideoRemoteEnded(const char* /*account*/, int /*line*/) {}
    /// A camera picture as BGRA; data is valid only during the call. Pictures
    /// the application has not taken yet are dropped beyond 8.
    virtual void OnVideoDeviceFrameRGB(int /*device*/, unsigned char* /*data*/, int /*size*/, int /*width*/, int /*height*/) {}
    /// A decoded picture of the line's peer as BGRA (width x height x 4 bytes),
    /// valid only during the call; dropped like camera pictures beyond 8.
    virtual void OnVideoRemoteFrameRGB(const char* /*account*/, int /*line*/, unsigned char* /*data*/, int /*size*/, int /*width*/,
                                       int /*height*/) {}
    /// status 0 outgoing, 1 incoming answered, 2 incoming not answered, 3 rejected;
    /// times in seconds since 1970, startDay = startTime / 86,400.
    virtual void OnAddCallHistory(const char* /*account*/, int /*outgoing*/, const char* /*name*/, const char* /*id*/,
                                  const char* /*number*/, uint64 /*startTime*/, uint64 /*endTime*/, uint64 /*duration*/,
                                  uint64 /*startDay*/, int /*status*/) {}
    /// Network availability changed (while NetworkReachability watches).
    virtual void OnNetworkReachability(int /*available*/) {}
    /// Microphone level 0..100 (with AudioDeviceVU), reported when it changes.
    virtual void OnAudioDeviceMicVU(int /*level*/) {}
    /// Speaker level 0..100 (with AudioDeviceVU), reported when it changes.
    virtual void OnAudioDeviceSpkVU(int /*level*/) {}
    /// The dialog-event subscription to contact was accepted.
    virtual void OnBusyLampSubscribeSuccess(const char* /*account*/, const char* /*contact*/) {}
    /// The dialog-event subscription to contact failed: status and reason (status 0: ended by the
    /// server for good, as for OnChatSubscribeFailed).
    virtual void OnBusyLampSubscribeFailed(const char* /*account*/, const char* /*contact*/, int /*statusCode*/,
                                           const char* /*reason*/) {}
    /// contact's lamp: 0 idle, 1 offline, 2 in a call, 3 unknown, 4 ringing. With several dialogs
    /// (RFC 4235 full and partial state) a ringing one comes first, then a call; none is idle.
    virtual void OnBusyLampContactStatus(const char* /*account*/, const char* /*contact*/, int /*status*/) {}
    /// A public call failed (methodName) or the engine reported a failure (methodName empty).
    virtual void OnKivErrorMsg(const char* /*methodName*/, const char* /*message*/, int /*code*/) {}

private:
    CKivUserAgentSIP* m_impl;
};
