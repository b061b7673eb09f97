#pragma once
// One INVITE dialog on one phone line: an outgoing call started by DialCall or
// an incoming call created by the dispatcher and placed on a line when it is
// accepted. It builds and retransmits its requests, answers the peer, drives
// the line's media and raises the call events.
//
//   outgoing: idle(0) --INVITE--> calling(1) --100--> proceeding(4) --180--> ringing(3) --2xx--> connected(7)
//             calling --401/407--> challenged(2); any --3xx-6xx--> failed(5)
//   incoming: idle(0) --INVITE--> ringing(6) --AcceptCall--> answered(8) --ACK--> connected(7)
//             ringing --RejectCall/CANCEL/expiry--> final answer sent, waiting for its ACK(9)
//   connected --BYE either way / DisconnectCall / 481, 408 or timeout of a request--> idle
//
// Once the application has hung up (Disconnect) the call is mute: no event
// reaches the application any more, but the call may still owe the peer
// messages (RFC 3261 9.1, 13.3.1.4, 15): the CANCEL held back until a
// provisional answer arrives, the ACK and BYE of a 2xx that crosses our
// CANCEL, the BYE of an answered call whose ACK has not come, the
// retransmissions of its BYE. HasProtocolWork() says so; the core keeps such a
// call until it is done, while its line is free again.
//
// Client transactions are matched by CSeq number and Via branch, never by
// method alone; at most one INVITE transaction runs in either direction.

#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "media/CKivCryptoMedia.h"
#include "runtime/CKivTimerTickLib.h"
#include "sip/CCallHistory.h"
#include "sip/CCallTick.h"
#include "sip/CCustomHeaders.h"
#include "sip/CDigestAuth.h"
#include "sip/CKivEventRecord.h"
#include "sip/CPacketBuildSDP.h"
#include "sip/CRecordingMetadata.h"
#include "sip/CSIPPacket.h"
#include "sip/CSessionTimer.h"

class CAccountPoolSIP;
class CAccountSIP;
class CKivDnsResolver;
class CKivMainRTP;
class CCallSIP;
class CLine;
class CVideoLine;
class CVideoMain;

// Calls find one another by Call-ID through the core: a call placed for a
// transfer reports its progress to the call that was transferred.
class CCallDirectory {
public:
    virtual CCallSIP* FindCallById(const char* callId) = 0;

protected:
    ~CCallDirectory() = default;
};

// Settings of the core that calls read.
struct CCallSettings {
    // An incoming call neither answered nor cancelled ends after this time
    // unless its INVITE's Expires says otherwise.
    int incomingTimeoutSeconds = 180;
    // Namespace of the extension data in recording metadata; empty: the built-in one.
    CKivString recordingNamespace;
    // Session interval (RFC 4028) we ask for and refresh; 0: no session timers.
    uint32_t sessionInterval = 1800;
    // Our Opus encoder's target bit rate (a peer's maxaveragebitrate may lower it).
    int opusBitRate = 32000;
};

// What calls use of the core; one per engine.
struct CCallContext {
    CKivEventSink& events;
    CAccountPoolSIP& accounts;
    CKivMainRTP& media;
    CKivCryptoMedia& crypto;            // the engine's SRTP template
    const std::vector<int>& audioCodecs;  // the selected codecs, in offer order
    const CCallSettings& settings;
    CKivDnsResolver& dns;  // media addresses given as names
    CVideoMain& video;     // the lines' video streams and the video codec list
    CCallDirectory& calls;
};

struct CDialRequest {
    CKivString callerName, callerId, number;
    int inputDevice = -2, outputDevice = -2;
};

// What an accepted REFER asks of us: a call to target (RFC 3515 2.4.3).
struct CTransferOrder {
    CKivString target;      // a SIP URI without headers
    CKivString replaces;    // the Replaces header the new INVITE carries (RFC 3891)
    CKivString referredBy;  // passed on as it came (RFC 3892)
    CKivString referCSeq;   // names the REFER's subscription in its NOTIFYs
};

// A call to a session recording server about the call on the user line.
struct CRecordingDial {
    CKivString recorder;      // the server's URI
    CRecordingParty caller;   // the calling party of the recorded call
    CRecordingParty callee;
    bool callerIsLocal = true;  // we placed the recorded call
};

// What an offer/answer exchange settled for the line's audio.
struct CCallMedia {
    std::vector<std::pair<int, int>> codecs;  // (codec, the peer's payload number), first one sent
    int telephoneEvent = -1;                  // the peer's payload number for RFC 2833 events
    int comfortNoise = -1;                    // the peer's CN payload number (RFC 3389)
    CKivString opusFmtp;                      // the peer's fmtp parameters for Opus
    // The peer's RTCP: its a=rtcp port and address, rtcp-mux, VoIP metrics wanted.
    struct Rtcp {
        int port = 0;
        CKivString address;
        bool mux = false, xr = false;
    } rtcp;
    CKivString address;
    int port = 0;
    bool send = true;     // we send RTP to the peer
    bool receive = true;  // the peer sends RTP to us
    bool remoteHold = false;  // the peer's description puts us on hold
    CKivString remoteKey;     // SDES key of the peer, empty: plain RTP
    bool remoteSrtp = false;
    std::vector<std::string> ice;  // the peer's ICE attributes of the audio ("name:value")
    // The video stream (RFC 3264: the offer's video m= line and its answer).
    struct Video {
        bool active = false;
        int payload = 96;
        CKivString address;
        int port = 0;
        bool send = true, receive = true;
        CKivString remoteKey;
        int rtcpPort = 0;
        CKivString rtcpAddress;
        bool rtcpMux = false;
    } video;
};

class CCallSIP {
public:
    enum State {
        kIdle = 0, kCalling = 1, kChallenged = 2, kRinging = 3, kProceeding = 4, kFailed = 5,
        kIncoming = 6, kConnected = 7, kAnswered = 8, kRejected = 9,
    };
    // Reasons of OnIncomingCallEnded.
    enum EndReason { kEndAccepted = 0, kEndRejected = 1, kEndCancelled = 2, kEndExpired = 3 };

    CCallSIP(CCallContext& context, const char* account, int line, const char* callId);
    ~CCallSIP();
    CCallSIP(const CCallSIP&) = delete;
    CCallSIP& operator=(const CCallSIP&) = delete;

    const CKivString& Account() const { return m_account; }
    const CKivString& CallId() const { return m_callId; }
    int Line() const { return m_line; }
    void SetLine(int line) { m_line = line; }
    int State() const { return m_state; }
    bool InUse() const { return m_state != kIdle; }
    bool IsConnected() const { return m_connected; }
    bool IsOutgoing() const { return m_outgoing; }
    int LastError() const { return m_error; }
    // An incoming call still waiting for AcceptCall or RejectCall.
    bool IsRingingIncoming() const { return m_state == kIncoming && !m_finished; }
    // A pending incoming call that is over and may be destroyed.
    bool IsFinished() const { return m_finished; }
    // Messages the peer is still owed after the application let the call go.
    bool HasProtocolWork() const;

    // ---- operations; 0 or an error code ----
    // The line's media is open; the INVITE goes out.
    int Dial(const CDialRequest& request);
    bool MappingPending() const { return m_mappingPending; }
    // A recording-server call on a recording line (media open): two sendonly
    // streams and the recording metadata; events go to the user line.
    int DialRecording(const CRecordingDial& request);
    bool IsRecording() const { return m_recording; }
    // The calling and called party of this call, for a recording of it.
    void RecordingParties(CRecordingParty& caller, CRecordingParty& callee) const;
    // The application hung up (or the core did for it): no more events.
    bool IsLetGo() const { return m_mute; }
    // Answers the pending INVITE on the call's line (media open).
    int Accept(int inputDevice, int outputDevice);
    void Reject();
    // The application hangs up; the call goes mute. 0, 28 or 38.
    int Disconnect();
    // Before the call object is destroyed: CANCEL, BYE or an answer to a
    // ringing INVITE, unretransmitted.
    void CleanUp();

    // ---- mid-call; 0 or an error code ----
    // kSessionRefresh: a session-timer refresh (RFC 4028), raising no events.
    enum Purpose { kNoPurpose = 0, kHold = 1, kUnHold = 2, kRefresh = 3, kSessionRefresh = 4 };
    enum HoldState { kNotHeld = 0, kHeldHere = 1, kHeldRemote = 2 };
    int Hold();
    int UnHold();
    int Refresh();
    int HoldStateNow() const { return m_holdState; }
    bool IsRemoteHeld() const { return m_remoteHold && m_state == kConnected; }
    // ---- being transferred (RFC 3515, 5589) ----
    // A REFER from the peer, answered here. refusal: 0 to accept, else the
    // status the core refuses it with (policy, no free line). The order to
    // carry out when it was accepted (202, the first NOTIFY sent).
    std::optional<CTransferOrder> OnRefer(CSIPPacket& refer, int refusal, const char* refusalReason);
    // Progress of the call placed for our accepted REFER: a NOTIFY with its
    // status line; after a 2xx this call ends once the NOTIFY is answered.
    void ReportTransfer(const CKivString& referCSeq, int code, const char* reason);
    // This call is placed for a REFER received by the call with that Call-ID;
    // its INVITE carries the order's Referred-By and Replaces. Before Dial.
    void SetReferrer(const CKivString& callId, const CTransferOrder& order);
    int InputDevice() const { return m_inputDevice; }
    int OutputDevice() const { return m_outputDevice; }

    // ---- replaced by another dialog (RFC 3891) ----
    CKivString RemoteTag() const;
    // The INVITE that creates this call replaces a call of ours: no ringing
    // and no incoming-call events; it is answered at once by the core.
    void SetReplacing() { m_replacing = true; }
    // The offer of the pending INVITE fits our SRTP settings.
    bool OfferCryptoMatches();
    // The pending INVITE answered with a final error, without events.
    void RefuseInvite(int code, const char* reason);
    // The call's dialog is taken over by another: it ends (BYE, or CANCEL
    // while early) without OnHungupCall.
    void Replaced();

    // REFERs: headers = the line's set 1, uriHeaders = the Refer-To URI headers.
    int TransferBlind(const char* target, const CCustomHeaders& headers, const CCustomHeaders& uriHeaders);
    int TransferConsult(const CCallSIP& consultation, const CCustomHeaders& headers, const CCustomHeaders& uriHeaders);
    // A DTMF event by method (0/-1 automatic, 1 RFC 2833, 2 INFO, 3 in-band); false when
    // the method has no way to send it.
    bool SendDigit(int event, int method);
    // The line's video switches: video in our descriptions / our pictures sent.
    void SetVideo(bool send, bool on) {
        m_videoSend = send;
        m_videoOn = on;
    }
    // Custom headers of the line's set 0, carried by the INVITE.
    void SetInviteHeaders(const CCustomHeaders& headers) { m_inviteHeaders = headers; }
    const CKivString& LocalTag() const { return m_localTag; }
    const CKivString& RemoteIdentity() const { return m_remoteIdentity; }

    // ---- from the dispatcher ----
    // Notes the hosts an INVITE or an answer to ours came from or names.
    void NoteSignalling(const CSIPPacket& packet);
    void OnInvite(CSIPPacket& invite, bool isNew);
    void OnAck(CSIPPacket& ack);
    void OnCancel(CSIPPacket& cancel);
    void OnBye(CSIPPacket& bye);
    void OnResponse(CSIPPacket& response);
    void OnNotify(CSIPPacket& notify);
    void OnInfo(CSIPPacket& info);
    void OnUpdate(CSIPPacket& update);
    void OnPrack(CSIPPacket& prack);
    // Any other request inside the dialog: answered with the code and reason.
    void AnswerInDialog(const CSIPPacket& request, int code, const char* reason);
    // One core tick.
    void Tick();

private:
    // ---- placing a call (CCallSIP.cpp) ----
    // Our tag and the identities of a dialog we start (RFC 3261 12.1.2).
    void BeginDialog(const CKivString& from, const CKivString& to);
    // The first INVITE, sent and kept for its retransmissions; false when it cannot be built.
    bool SendFirstInvite(const char* contentType, const CKivString& body, const char* require = nullptr);
    // Dial's offer in the first INVITE; 0 or an error code.
    int SendDialOffer();
    // Accept's answer (or offer, when the INVITE had none) and the 200 that carries it.
    int PrepareAnswer(CKivString& sdp, CCallMedia& media);
    int SendAcceptance(const CKivString& sdp, const CCallMedia& media);
    // With ICE on the account (and, answering, an offer that has it) the
    // line gathers its candidates; else with a STUN server the line asks it
    // for its public address. Either way `then` runs once that is done (or
    // given up): true. With neither: false, nothing waits.
    bool AwaitMapping(const CAccountSIP& account, bool offering, std::function<void()> then);

    // ---- sending (CCallSIP.cpp) ----
    CAccountSIP* FindAccount() const;
    bool Send(CSIPPacket& packet);
    // A request of the dialog: to the remote target through the route set.
    bool BuildRequest(const char* method, CSIPPacket& out);
    // The request resent after a challenge: a new transaction (new branch,
    // next CSeq, RFC 3261 8.1.3.5) with the answer to the challenge.
    bool RebuildWithCredentials(const CSIPPacket& original, const CSIPPacket& challenge, const char* method,
                                CSIPPacket& out);
    // A 401/407 within the request's budget: the request (replaced by the
    // rebuilt one) is sent again and kept in the slot. False when it is not.
    bool AnswerChallenge(CSIPPacket& request, const CSIPPacket& challenge, CAuthBudget& budget, int slot);
    bool Answer(const CSIPPacket& request, int code, const char* reason, const CKivString& sdp = CKivString(),
                const char* extraName = nullptr, const char* extraValue = nullptr);
    // The option tags we support (Supported of our INVITEs, UPDATEs and their 2xx).
    CKivString SupportedOptions() const;
    void SendAck(const CSIPPacket& response, bool sameBranch);
    void SendPrack(const CSIPPacket& response);
    void SendCancel(bool retransmit);
    bool SendBye(bool retransmit);
    void UpdateDialog(const CSIPPacket& response, bool final);
    // The remote target from a Contact; false when it holds no usable URI.
    bool TakeTarget(const CKivString& contact);

    // ---- media (CCallSIPMedia.cpp) ----
    bool BuildOfferSdp(const char* direction, CKivString& out);
    // The address our descriptions name: the line's own, else the account's.
    static CKivString SdpAddressOf(const CAccountSIP& account, const CLine* line);
    static int EventPayloadFor(int codec, int narrowEvent, int wideEvent);
    // The peer's fmtp for the Opus payload among the settled codecs, empty without Opus.
    CKivString OpusFmtpOf(int media, const std::vector<std::pair<int, int>>& codecs) const;
    // Reads an answer to our offer; false (error 58 raised) on an SRTP
    // mismatch, or when it holds no usable audio.
    bool ReadAnswer(const CKivString& body, const char* ourDirection, CCallMedia& out);
    // The answer's first video line: active only when it accepts VP8 we can send and key.
    void ReadVideoAnswer(const std::vector<CSdpMedia>& lines, const char* ourDirection, CCallMedia::Video& out);
    // An offered video line answered: accepted when video is on and VP8 is offered.
    bool AnswerVideo(const CSdpMedia& m, const CKivString& want, bool build, CKivCryptoMedia& crypto,
                     CSdpAnswerStream& stream, CCallMedia::Video& out);
    // Answers an offer (RFC 3264 6): 0 and the answer text, or the SIP status
    // to refuse it with (488). Without sdp only decides (no line yet).
    int AnswerOffer(const CKivString& body, const char* wantDirection, CKivString* sdp, CCallMedia& out);
    void StartMedia();
    void StartMediaAt(const char* address);  // a literal address
    // A recording server's answer: each of its accepted streams starts; false
    // when it accepted none we can send.
    bool StartRecordingStreams(const CKivString& body);
    void StopMedia();
    void CloseMedia();
    // The line's video socket, opened when video first needs it; null when it cannot be.
    CVideoLine* VideoLine();
    void StartVideo(const char* audioAddress);
    CLine* MediaLine() const;
    const char* WantDirection() const;

    // ---- the peer's requests (CCallSIPIncoming.cpp) ----
    bool IsRetransmission(const CSIPPacket& invite) const;
    void OnNewInvite(CSIPPacket& invite);
    void OnRemoteReInvite(CSIPPacket& invite);
    // OnHoldCall / OnUnHoldCall when a remote offer puts us on hold or takes us off it.
    void FollowRemoteHold(const CCallMedia& media);
    void ExpireIncoming();

    // ---- responses (CCallSIPResponses.cpp) ----
    void OnInviteResponse(CSIPPacket& response);
    void OnInviteProvisional(CSIPPacket& response);
    void OnInviteSuccess(CSIPPacket& response);
    void OnInviteFailure(CSIPPacket& response);
    void OnByeResponse(CSIPPacket& response);
    void OnPrackResponse(CSIPPacket& response);
    void AckAndByeFork(const CSIPPacket& response);
    void Fail(int code, const char* reason, const char* contact);

    // ---- session timers and reliable answers (CCallSIPSessionTimer.cpp) ----
    struct Refusal {
        int code = 0;  // 0: the request may go on
        const char* reason = nullptr;
        const char* header = nullptr;
        const char* value = nullptr;
    };
    // What a session refresh request of the peer is refused with before
    // anything else: 420 for Require: timer while we take no part, 400, 422.
    Refusal CheckSessionRequest(const CSIPPacket& request) const;
    void SessionTick();
    void SendSessionRefresh();
    void OnUpdateResponse(CSIPPacket& response);
    // Our INVITE, re-INVITE or UPDATE answered 422: the same request as a new
    // transaction with the larger Min-SE; false when that cannot help.
    bool RebuildTooSmall(const CSIPPacket& request, const CSIPPacket& answer, CSIPPacket& out);
    void LearnPeerMethods(const CSIPMessage& m);
    // A provisional answer made reliable (Require: 100rel, RSeq) and kept until its PRACK.
    void MakeReliable(CSIPPacket& provisional);
    void ReliableTimedOut();
    static constexpr const char* kReliableKey = "RSeq";
    // The direction of an offer that changes nothing but the session's age.
    const char* RefreshDirection() const;

    // ---- our re-INVITEs (CCallSIPMidCall.cpp) ----
    bool InviteInProgress() const;
    int CheckReInvite() const;
    int SendReInvite(const char* direction, int purpose);
    void OnReInviteResponse(CSIPPacket& response);
    void ReInviteFailed(int code, const char* reason);
    void RetryReInvite();

    // ---- transfers and INFO (CCallSIPTransfer.cpp) ----
    int SendRefer(const CKivString& referTo, const CKivString& replaces);
    void OnReferResponse(CSIPPacket& response);
    void OnInfoResponse(CSIPPacket& response);
    bool SendInfo(int event);

    // ---- being transferred (CCallSIPTransferee.cpp) ----
    // The NOTIFY of our REFER subscription with a status line (RFC 3515 2.4.5).
    void SendReferNotify(int code, const char* reason);
    void OnNotifyResponse(CSIPPacket& response);
    void NotifyTimedOut();
    // The subscription is over; a transfer that worked ends this call now.
    void EndReferSubscription();
    // Reports this call's progress to the call that was referred, once per
    // status and only until a final one.
    void ReportToReferrer(int code, const char* reason);

    // ---- ending (CCallSIP.cpp) ----
    void OnTimeout(int kind, const CKivString& key);
    // The dialog is over for the application: BYE when the peer may still
    // have it (RFC 3261 12.2.1.2), media closed, OnHungupCall, history.
    void EndDialog(bool sendBye);
    void ReportHistory(std::optional<CCallHistoryEntry> entry);

    // ---- events; none once the application has hung up ----
    void RaiseLine(int code, int value = 0, const char* t1 = nullptr, const char* t2 = nullptr,
                   const char* t3 = nullptr, int value1 = 0);
    void RaiseIncomingEnded(int reason);
    void RaiseError(int code, const char* message = nullptr);
    void DialRing(bool on);
    void BusyRing(bool on);

    // One-shot timer for a re-INVITE answered 491 (RFC 3261 14.1).
    class RetryTimer final : public CKivTimerTickLib {
    public:
        static constexpr int kTimerId = 2101;
        explicit RetryTimer(CCallSIP& call) : m_call(call) {}

    protected:
        void OnTimerTick(int id) override;

    private:
        CCallSIP& m_call;
    };

    CCallContext& m_ctx;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);  // for lookups that outlive the call
    CKivString m_account;
    int m_line;
    int m_state = kIdle;
    int m_error = 0;
    bool m_outgoing = false;
    bool m_connected = false;
    bool m_finished = false;
    bool m_busyPlayed = false;
    bool m_mute = false;  // the application hung up: no more events
    int m_ringTicks = 0;
    int m_expiryTicks = 0;
    int m_lingerTicks = 0;

    // The dialog (RFC 3261 12).
    CKivString m_callId, m_localTag, m_localIdentity, m_remoteIdentity, m_remoteTarget, m_contactUser;
    std::vector<CKivString> m_routes;
    // Hosts the peer's INVITEs and answers were seen to come from (the
    // sender, Via received) and the hosts their Contacts named: where its
    // RTP may come from behind a NAT.
    std::vector<CKivString> m_signallingHosts, m_namedHosts;
    static constexpr size_t kMaxSignallingHosts = 8;
    bool m_targetKnown = false;     // the remote target came from a Contact: requests go there
    bool m_dialogConfirmed = false; // a 2xx made it: the route set is fixed
    CKivString m_confirmedTag;      // the remote tag of the 2xx that made it
    int m_cseq = 1;
    CKivString m_remoteCSeq;
    CKivString m_login, m_password;
    CDigestAuthINVITE m_digest;
    CCallTick m_slots;
    CCallHistory m_history;

    // Our INVITE transaction (the first INVITE, its challenged resends, re-INVITEs).
    CSIPPacket m_invite;
    CKivString m_inviteBranch;
    bool m_inviteOpen = false;      // no final answer yet
    bool m_cancelWanted = false;    // hung up before any provisional answer (RFC 3261 9.1)
    bool m_cancelled = false;       // CANCEL sent: a 2xx now gets ACK and BYE
    CAuthBudget m_inviteAuth;
    CSIPPacket m_lastAck;           // repeated for a retransmitted 2xx
    CSIPPacket m_bye;
    CAuthBudget m_byeAuth;
    CAuthBudget m_prackAuth;
    unsigned long m_lastRSeq = 0;
    CKivString m_forkByeCSeq;

    // The INVITE we answer, and the last answer we gave it.
    CSIPPacket m_inviteReceived;
    CSIPPacket m_lastInviteAnswer;
    CKivString m_inviteServerBranch;
    bool m_awaitingAck = false;     // a 2xx of ours waits for its ACK
    bool m_byeAfterAck = false;     // hung up while answered: BYE once the ACK comes (RFC 3261 15)

    // Mid-call.
    int m_purpose = kNoPurpose;
    int m_holdState = kNotHeld;
    int m_holdBefore = kNotHeld;    // restored when a hold or unhold fails
    bool m_remoteHold = false;
    CAuthBudget m_reInviteAuth;
    int m_reInviteRetries = 0;
    bool m_retryPending = false;
    RetryTimer m_retryTimer{*this};
    std::optional<CCallMedia> m_pendingMedia;  // a remote re-INVITE's offer, applied at its ACK
    // The line asks the account's STUN server for its public address before
    // the offer or answer goes out (see AwaitMapping).
    bool m_mappingPending = false;
    bool m_offerInAnswer = false;              // our 200 carried the offer: the ACK has the answer
    CSIPPacket m_refer;
    CKivString m_referTo, m_replaces;
    CAuthBudget m_referAuth;
    bool m_referFailureOwed = false;  // our REFER's failure has not been reported yet
    // A REFER we accepted: its subscription's NOTIFYs.
    struct Transferee {
        bool active = false;       // the referred call is still being placed
        bool notifying = false;    // the subscription lives: NOTIFYs go out
        bool endWhenAnswered = false;  // the transfer worked: we leave once the final NOTIFY is answered
        CKivString referCSeq, eventId;
        int refers = 0;            // REFERs accepted in this dialog (the second needs an id, RFC 3515 2.4.6)
    } m_transferee;
    // A call placed for a REFER: where its progress goes.
    CKivString m_referrerCallId, m_referrerCSeq;
    int m_lastReported = 0;
    CKivString m_dialReferredBy, m_dialReplaces;
    bool m_replacing = false;
    // Reliable provisional answers we send (RFC 3262).
    bool m_reliable = false;
    unsigned long m_rseq = 0;
    CKivString m_prackCSeq;  // the PRACK we accepted: its retransmissions get 200 again
    std::set<CKivString> m_infoResent;         // CSeq numbers of INFOs and NOTIFYs already resent with credentials
    CKivString m_lastInfoCSeq;                 // of the peer's last INFO digit: its retransmissions report nothing
    CCustomHeaders m_inviteHeaders, m_referHeaders;

    // Session timers (RFC 4028) and what the peer takes.
    CSessionTimer m_session;
    int m_tooSmallRetries = 0;
    bool m_peerUpdate = false;     // the peer's Allow lists UPDATE: refreshes go as UPDATE
    CAuthBudget m_updateAuth;

    // Media.
    CKivCryptoMedia m_crypto;
    CPacketBuildSDP m_sdp;
    std::vector<int> m_offerCodecs;  // what our last offer listed
    CCallMedia m_media;              // what is in effect
    bool m_videoSend = false, m_videoOn = false;
    bool m_recording = false;        // a recording-server call: sends only, on two streams
    CKivString m_contactParams;      // appended to our Contact
    int m_inputDevice = -2, m_outputDevice = -2;
};
