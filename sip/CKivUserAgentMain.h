#pragma once
// The user agent core: all SIP state of one engine instance. Lives on, and is
// only touched by, the user-agent thread.
//
//   stopped --Start--> initialized --Stop--> stopped
//
// Start always runs the stop sequence first, so every start is clean.

#include <cstdint>
#include <vector>

#include "runtime/CKivString.h"
#include "runtime/CAddressWatch.h"
#include "runtime/CNetworkReachability.h"
#include "sip/CAccountEvents.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CKivEventRecord.h"
#include "sip/CKivUserAgentTick.h"
#include "sip/CLinePoolSIP.h"
#include "sip/CMediaRTP.h"
#include "sip/CSipLocator.h"
#include "media/CSysSoundDTMF.h"
#include "net/CKivDnsResolver.h"
#include "net/CKivSocketTCP.h"

class CKivUserAgentMain final : public CNetworkReachabilityLib, private CAccountEvents, private CCallDirectory {
public:
    explicit CKivUserAgentMain(CKivEventSink& events);
    ~CKivUserAgentMain() override;

    bool Start();
    void Stop();
    bool IsInitialized() const { return m_initialized; }

    int GetLastError() const { return m_lastError; }
    void SetLastError(int code) { m_lastError = code; }

    bool SetNetworkWatch(bool enable);
    bool IsNetworkAvailable() const { return IsAlive(); }

    // Per-second work driven by the core tick.
    void OnTick();
    uint64_t TickCount() const { return m_ticks; }

    CKivEventSink& Events() { return m_events; }
    CAccountPoolSIP& Accounts() { return m_accounts; }

    // ---- accounts and registration (false: the last error says why) ----
    bool AddAccount(const CAccountConfig& config);
    void RemoveAccount(const char* name);
    bool RegisterAccount(const char* name, int expiry);
    bool UnRegisterAccount(const char* name);
    // Unregisters every account that is or may be registered; how many.
    int UnRegisterAll();
    bool AnyUnregistering() const;
    bool AutoRegistration(const char* name, int enable, int retryLimit, int retryInterval);
    bool EnableKeepAlive(const char* name, int interval);
    void DisableKeepAlive(const char* name);
    bool SetContactRewrite(const char* name, int enable);
    // `given` as the application wrote it (empty: off), `literal` its address
    // looked up on the caller's thread (empty: it did not resolve).
    bool SetStunServer(const char* name, const char* given, const char* literal, int port);
    bool SetIce(const char* name, int enable);
    bool SetTurnServer(const char* name, const char* given, const char* literal, int port, const char* user,
                       const char* password);
    bool DiagnosticLog(const char* name, int incoming, int outgoing);

    // ---- media ----
    CMediaRTP& Media() { return m_media; }
    CKivCryptoMedia& CryptoTemplate() { return m_crypto; }
    CSysSoundDTMF& SoundDTMF() { return m_soundDTMF; }
    // The line's media object for a control; null (last error 29) for line -1.
    CLine* MediaLine(int line);

    CVideoMain& Video() { return m_video; }

    // ---- chat (false: the last error says why) ----
    // The chat part of the named account; null with error 48.
    CChatSIP* Chat(const char* account);

    // ---- audio codec preference (offer order) ----
    bool SelectAudioCodec(int codec);
    bool AudioCodecBitRate(int codec, int bitRate);
    void DeselectAudioCodec(int codec);
    void SelectAllAudioCodecs();
    void DeselectAllAudioCodecs();
    const std::vector<int>& AudioCodecs() const { return m_audioCodecs; }

    // ---- lines and calls (false: the last error says why) ----
    bool OpenLine(int line, const char* listenIP, int audioPort, int videoPort);
    // The media channel of the line's hidden recording line.
    bool OpenLineREC(int line, const char* listenIP, int audioPort);
    bool CloseLine(int line);
    bool DialCall(const char* account, int line, const CDialRequest& request);
    // A recording-server call about the call on the line, on its recording line.
    bool DialCallToREC(const char* account, int line, const char* recorder);
    // Namespace of the extension data in recording metadata; empty: the built-in one.
    bool SetRecordingNamespace(const char* uri);
    bool AcceptCall(int line, const char* callId, int inputDevice, int outputDevice);
    bool RejectCall(const char* callId);
    bool DisconnectCall(int line);
    bool HoldLine(int line);
    bool UnHoldLine(int line);
    bool RefreshLine(int line);
    bool EnableVideo(int line, int send, int on);
    bool TransferCallBlind(int line, const char* target);
    bool TransferCallConsult(int line, int consultationLine);
    bool DigitDTMF(int line, const char* digit, int method);
    bool ChangeMedia(int line, int inputDevice, int outputDevice);
    // Custom headers: type 2 is the REGISTER list, others the line's set of that number.
    bool AddCustomHeader(int line, int type, const char* name, const char* value);
    bool RemoveCustomHeader(int line, int type, const char* name, bool all);
    CCustomHeaders& ReferToUriHeaders() { return m_referToUriHeaders; }
    CCustomHeaders& RegisterHeaders() { return m_registerHeaders; }
    // Line queries: false for a line out of range.
    bool IsLineBusy(int line);
    bool IsLineConnected(int line);
    // On hold by this side (the line's media) or by the peer.
    bool IsLineHold(int line);
    CKivString GetCallId(int line);
    // The figures of the line's call (or its last call), as text; false (29) for no such line.
    bool GetCallStatistics(int line, CKivString& out);
    // OnCallStatistics for every connected call each `seconds` (0: never).
    bool CallStatisticsInterval(int seconds);
    CLinePoolSIP& Lines() { return m_lines; }
    size_t PendingCalls() const { return m_pending.size(); }
    // Calls the application let go that still owe the peer messages.
    size_t EndingCalls() const { return m_ending.size(); }
    // Incoming calls ring at most this long unless their INVITE says otherwise.
    bool SetIncomingCallTimeout(int seconds);
    // REFERs from the peer of a call (RFC 3515): carried out (the default) or declined.
    enum TransferPolicy { kRefuseTransfers = 0, kAcceptTransfers = 1 };
    bool SetTransferPolicy(int policy);
    // The session interval new calls ask for (RFC 4028): 0 (off) or 90..86400 seconds.
    bool SetSessionTimer(int seconds);
    bool SetMaxStreamConnections(int count);
    // "" for the system's resolvers, else "host:port" items separated by commas.
    bool SetDnsServers(const char* servers);
    CKivDnsResolver& Dns() { return m_dns; }
    // Incoming calls held at once, answered or not; more get 486.
    static constexpr size_t kMaxPendingCalls = 256;
    static constexpr int kOverloadQueuePercent = 50;  // of the SIP socket's receive queue

    // ---- incoming dispatch settings ----
    bool SetOverloadLimit(int milliseconds, int retryAfter);
    // Why a new call is refused now (0: it is not): how long it waited, in ms
    // (at least 1 when the receive queue is half full).
    int64_t OverloadDelay();
    void SetDoNotDisturb(bool on) { m_doNotDisturb = on; }
    void SetForward(bool on, const char* target);
    bool DoNotDisturb() const { return m_doNotDisturb; }
    bool Forwarding() const { return m_forward; }
    const CKivString& ForwardTarget() const { return m_forwardTarget; }

protected:
    void OnNetworkChanged(bool available) override;
    // This machine's addresses changed: new bindings and new offers from the new address.
    void OnAddressesChanged();

private:
    CAccountSIP* FindAccount(const char* name);
    // A server the application named (`given`) as looked up on its thread; error 60 when it did not resolve.
    bool ServerAddress(const char* given, const char* literal, int port, CSocketAddr& out);
    // Requests and responses none of an account's parts claimed.
    void OnUnclaimed(CAccountSIP& account, CSIPPacket& packet) override;
    void RaiseEvent(std::unique_ptr<CKivEventRecord> record) override { m_events.Raise(std::move(record)); }
    void DispatchRequest(CAccountSIP& account, CSIPPacket& request);
    // Requests and responses that belong to calls.
    void OnCallResponse(CSIPPacket& response);
    // An INVITE outside any dialog: do-not-disturb, forwarding, or a new pending call.
    void OnNewInvite(CAccountSIP& account, CSIPPacket& invite);
    // ---- transfers asked of us (CKivUserAgentTransfer.cpp) ----
    // A REFER on a call: accepted by the call, then the referred call placed on a free line.
    void OnRefer(CCallSIP& call, CSIPPacket& refer);
    // An INVITE with Replaces (RFC 3891): it takes the named call's place on its line.
    void OnReplacingInvite(CAccountSIP& account, CSIPPacket& invite);
    CCallSIP* FindCallById(const char* callId) override { return FindCall(callId); }
    // A connected call on the line, or null with the last error set (29 or 34).
    CCallSIP* ConnectedCall(int line, bool inUseIsEnough = false);
    // The call with the Call-ID: on a line, pending or ending.
    CCallSIP* FindCall(const char* callId);
    CCallSIP* FindPending(const char* callId);
    // Pending calls that are over, and ending calls with nothing left to
    // send, are destroyed on the core tick.
    void DestroyFinishedCalls();
    // Opens the line's media for a call from the account: 0 or the media error.
    int OpenCallMedia(int line, CAccountSIP& account);
    void EndAllCalls();
    void RaiseStatistics();
    // A recording leg lives only while both it and the call it records do:
    // otherwise the relay stops, the leg is hung up and its media closed.
    void CheckRecordings();

    // CAccountEvents: each raises its application event.
    void OnConnectingToRegister(const char* account) override;
    void OnConnectingToReRegister(const char* account) override;
    void OnSuccessToRegister(const char* account) override;
    void OnSuccessToReRegister(const char* account) override;
    void OnFailToRegister(const char* account, int status, const char* reason) override;
    void OnFailToReRegister(const char* account, int status, const char* reason) override;
    void OnTryingToRegister(const char* account) override;
    void OnTryingToReRegister(const char* account) override;
    void OnTryingToUnRegister(const char* account) override;
    void OnSuccessToUnRegister(const char* account) override;
    void OnFailToUnRegister(const char* account) override;
    void OnVoiceMail(const char* account, const CVoiceMailSummary& summary) override;
    void OnIncomingDiagnostic(const char* account, const char* message, const char* address, int port) override;
    void OnOutgoingDiagnostic(const char* account, const char* message, const char* address, int port) override;
    void RaiseAccountEvent(int code, const char* account, int status = 0, const char* reason = nullptr);

    CKivEventSink& m_events;
    CKivUserAgentTick m_tick;
    CAddressWatch m_addressWatch{[this] { OnAddressesChanged(); }};
    CKivDnsResolver m_dns;  // before the accounts that look names up through it
    CSipLocator m_locator{m_dns};
    CAccountPoolSIP m_accounts;
    CMediaRTP m_media{m_events};
    CVideoMain m_video{m_media, NewPlatformCaptureSystem()};
    CKivCryptoMedia m_crypto;
    CSysSoundDTMF m_soundDTMF;
    std::unique_ptr<CKivSoundOutput> m_dtmfOutput;
    bool m_initialized = false;
    int m_lastError = 0;
    uint64_t m_ticks = 0;
    std::vector<int> m_audioCodecs;
    CCallSettings m_callSettings;
    int m_maxStreamConnections = CKivSocketTCP::kDefaultMaxAccepted;
    int m_transferPolicy = kAcceptTransfers;
    CCallContext m_callContext{m_events,       m_accounts, m_media.Main(), m_crypto, m_audioCodecs,
                               m_callSettings, m_dns,      m_video,         *this};
    CLinePoolSIP m_lines{m_callContext};
    std::vector<std::unique_ptr<CCallSIP>> m_pending;  // incoming calls not on a line yet
    std::vector<std::unique_ptr<CCallSIP>> m_ending;   // let go, finishing their last exchanges
    CCustomHeaders m_referToUriHeaders, m_registerHeaders;
    bool m_doNotDisturb = false;
    int m_overloadLimitMs = 2000;
    int m_overloadRetryAfter = 5;
    bool m_forward = false;
    CKivString m_forwardTarget;
    bool m_recordingLegs = false;  // a recording leg may still need ending
    int m_statisticsInterval = 0;
};
