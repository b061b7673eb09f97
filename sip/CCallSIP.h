#pragma once
// One INVITE dialog on one phone line: an outgoing call started by DialCall or
// an incoming call created by the dispatcher and placed on a line when it is
// accepted. It builds and retransmits its requests, answers the peer, drives
// the line's media and raises the call events.
//
//   outgoing: idle(0) --INVITE--> calling(1) --100--> proceeding(4) --180--> ringing(3) --2xx--> connected(7)
//             calling --401/407--> challenged(2); any --3xx-6xx--> failed(5)
//   incoming: idle(0) --INVITE--> ringing(6) --AcceptCall--> answered(8) --ACK--> connected(7)
//             ringing --RejectCall--> rejected(9); ringing --CANCEL--> idle
//   connected --BYE either way / DisconnectCall--> idle

#include <optional>
#include <utility>
#include <vector>

#include "media/CKivCryptoMedia.h"
#include "sip/CCallHistory.h"
#include "sip/CCallTick.h"
#include "sip/CCustomHeaders.h"
#include "sip/CDigestAuth.h"
#include "sip/CKivEventRecord.h"
#include "sip/CPacketBuildSDP.h"
#include "sip/CSIPPacket.h"

class CAccountPoolSIP;
class CAccountSIP;
class CKivMainRTP;
class CLine;

// What calls use of the core; one per engine.
struct CCallContext {
    CKivEventSink& events;
    CAccountPoolSIP& accounts;
    CKivMainRTP& media;
    CKivCryptoMedia& crypto;            // the engine's SRTP template
    const std::vector<int>& audioCodecs;  // the selected codecs, in offer order
};

struct CDialRequest {
    CKivString callerName, callerId, number;
    int inputDevice = -2, outputDevice = -2;
};

class CCallSIP {
public:
    enum State {
        kIdle = 0, kCalling = 1, kChallenged = 2, kRinging = 3, kProceeding = 4, kFailed = 5,
        kIncoming = 6, kConnected = 7, kAnswered = 8, kRejected = 9,
    };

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
    // A pending incoming call that is over and may be destroyed.
    bool IsFinished() const { return m_finished; }

    // ---- operations; 0 or an error code ----
    // The line's media is open; the INVITE goes out.
    int Dial(const CDialRequest& request);
    // Answers the pending INVITE on the call's line (media open).
    int Accept(int inputDevice, int outputDevice);
    void Reject();
    // 0, 28 or 38.
    int Disconnect();
    // Before the call object is replaced or destroyed: CANCEL or BYE, unretransmitted.
    void CleanUp();

    // ---- mid-call; 0 or an error code ----
    enum Purpose { kNoPurpose = 0, kHold = 1, kUnHold = 2, kRefresh = 3 };
    enum HoldState { kNotHeld = 0, kHeldHere = 1, kHeldRemote = 2 };
    int Hold();
    int UnHold();
    int Refresh();
    int HoldStateNow() const { return m_holdState; }
    // REFERs: headers = the line's set 1, uriHeaders = the Refer-To URI headers.
    int TransferBlind(const char* target, const CCustomHeaders& headers, const CCustomHeaders& uriHeaders);
    int TransferConsult(const CCallSIP& consultation, const CCustomHeaders& headers, const CCustomHeaders& uriHeaders);
    // A DTMF event by method (0/-1 automatic, 1 RFC 2833, 2 INFO, 3 in-band); false when
    // the method has no way to send it.
    bool SendDigit(int event, int method);
    // Custom headers of the line's set 0, carried by the INVITE.
    void SetInviteHeaders(const CCustomHeaders& headers) { m_inviteHeaders = headers; }
    const CKivString& LocalTag() const { return m_localTag; }
    const CKivString& RemoteIdentity() const { return m_remoteIdentity; }

    // ---- from the dispatcher ----
    void OnInvite(CSIPPacket& invite, bool isNew);
    void OnAck(CSIPPacket& ack);
    void OnCancel(CSIPPacket& cancel);
    void OnBye(CSIPPacket& bye);
    void OnResponse(CSIPPacket& response);
    void OnNotify(CSIPPacket& notify);
    // One core tick.
    void Tick();

private:
    CAccountSIP* FindAccount() const;
    bool Send(CSIPPacket& packet);
    bool BuildRequest(const char* method, CSIPPacket& out);
    void SendAck(const CSIPPacket& response, bool sameBranch);
    void SendPrack(const CSIPPacket& response);
    void SendCancel(bool retransmit);
    bool Answer(const CSIPPacket& request, int code, const char* reason, const CKivString& sdp = CKivString());
    bool BuildOfferSdp(const char* direction, CKivString& out);
    void UpdateDialog(const CSIPPacket& response, bool final);
    // Applies a remote description; false (error 58 raised) on an SRTP mismatch.
    bool ApplyRemoteSdp(const CKivString& body);
    void StartMedia();
    void StopMedia();
    void CloseMedia();

    void OnInviteResponse(CSIPPacket& response);
    void OnReInviteResponse(CSIPPacket& response);
    void OnRemoteReInvite(CSIPPacket& invite);
    void OnReInviteTimeout();
    int SendReInvite(const char* direction, int purpose);
    int SendRefer(const CKivString& referTo, const CKivString& replaces);
    void OnReferResponse(CSIPPacket& response);
    void OnInfoResponse(CSIPPacket& response);
    bool SendInfo(int event);
    CLine* MediaLine() const;
    void OnChallenge(CSIPPacket& response);
    void Fail(int code, const char* reason, const char* contact);
    void OnTimeout(int kind);
    void ReportHistory(std::optional<CCallHistoryEntry> entry);

    void RaiseLine(int code, int value = 0, const char* t1 = nullptr, const char* t2 = nullptr,
                   const char* t3 = nullptr, int value1 = 0);
    void RaiseIncomingEnded(int reason);
    void RaiseError(int code);
    void DialRing(bool on);
    void BusyRing(bool on);

    CCallContext& m_ctx;
    CKivString m_account;
    int m_line;
    int m_state = kIdle;
    int m_error = 0;
    bool m_outgoing = false;
    bool m_connected = false;
    bool m_finished = false;
    bool m_busyPlayed = false;

    // The dialog.
    CKivString m_callId, m_localTag, m_localIdentity, m_remoteIdentity, m_remoteTarget, m_contactUser;
    std::vector<CKivString> m_routes;
    int m_cseq = 1;
    CKivString m_remoteCSeq;
    CKivString m_inviteBranch;
    CSIPPacket m_invite;          // the INVITE we sent last
    CSIPPacket m_inviteReceived;  // the INVITE we answer
    CKivString m_login, m_password;
    CDigestAuthINVITE m_digest;
    CCallTick m_slots;
    CCallHistory m_history;

    // Mid-call.
    int m_purpose = kNoPurpose;
    int m_holdState = kNotHeld;
    bool m_remoteHold = false;
    bool m_reInviteChallenged = false;
    bool m_awaitingReInviteAck = false;
    CSIPPacket m_refer;
    CKivString m_referTo, m_replaces;
    bool m_referChallenged = false;
    CCustomHeaders m_inviteHeaders, m_referHeaders;
    int m_telephoneEvent = -1;

    // Media.
    CKivCryptoMedia m_crypto;
    CPacketBuildSDP m_sdp;
    std::vector<std::pair<int, int>> m_codecs;  // (codec, payload type) negotiated or offered
    CKivString m_remoteAddress;
    int m_remotePort = 0;
    bool m_remoteSendOnly = false;
    int m_inputDevice = -2, m_outputDevice = -2;
};
