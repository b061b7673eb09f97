#pragma once
// One account's registration: registers its address of record, refreshes the
// binding before it expires, unregisters, retries when asked to, sends
// keep-alives and answers REGISTER, OPTIONS and message-summary NOTIFYs.
//
//   not registered --Register--> registering --2xx--> registered --timer 2002--> refreshing --2xx--> registered
//   registering/refreshing --423--> the same, again with the registrar's Min-Expires
//   registering/refreshing --3xx-6xx or 23.6 s timeout--> not registered (or waiting to retry: timer 2006)
//   any --UnRegister--> unregistering (when a binding may exist) --any final answer or timeout--> not registered
//   registering/unregistering --server connection failed or closed--> as for a 503
//   registering --408, 503 or failed connection, another server address left--> registering there
//
// A provisional answer is reported once and changes nothing else: the
// REGISTER is resent and times out as before (RFC 3261 17.1.2.2). Over TCP and
// TLS it is sent once and only the time-out runs (RFC 3261 17.1.2.2 resends
// over unreliable transports alone). The refresh
// goes out well before the binding the registrar granted to our own Contact
// expires (RFC 3261 10.2.4).
//
// Behind a NAT (the 2xx's top Via says the registrar saw another address or
// port than ours, RFC 3581) the Contact is rewritten to that public address
// and registered again at once, the old binding removed in the same REGISTER;
// success is reported for the rewritten binding. Keep-alives then run unless
// the application set or disabled them: a double CRLF every 25 s on UDP,
// every 110 s on TCP/TLS, where a server that has answered a ping with a pong
// must answer each one within 10 s or the connection counts as failed: a new
// one is made and the binding refreshed over it (RFC 5626 4.4.1).
//
// Timers: 2001 REGISTER resend schedule, 2002 refresh, 2003 keep-alive,
// 2004 unregistration resend schedule, 2006 retry, 2007 pong wait.

#include <vector>

#include "runtime/CKivTimerTickLib.h"
#include "sip/CDigestAuth.h"
#include "sip/CSIPPacket.h"

class CAccountSIP;

struct CRegisterIdentity {
    CKivString aor;  // "display" <sip:user@domain>
    CKivString user, displayName, login, password, domain, proxy;
    unsigned proxyPort = 5060;
};

class CRegisterSIP final : public CKivTimerTickLib {
public:
    static constexpr int kResendTimer = 2001;
    static constexpr int kRefreshTimer = 2002;
    static constexpr int kKeepAliveTimer = 2003;
    static constexpr int kUnregisterTimer = 2004;
    static constexpr int kRetryTimer = 2006;
    static constexpr int kPongTimer = 2007;
    static constexpr int kNatKeepAliveUdp = 25, kNatKeepAliveStream = 110;  // seconds
    static constexpr int kPongWaitMs = 10000;
    // Contact rewrites in a row before the public address is taken as it stands.
    static constexpr int kMaxRewrites = 2;
    static constexpr int kDefaultExpiry = 3600;
    // 423 answers followed in a row (RFC 3261 10.3) before the registration counts as failed.
    static constexpr int kMaxIntervalRetries = 2;
    // Milliseconds between successive sends of one REGISTER; the last one ends in a timeout.
    static constexpr int kSchedule[] = {600, 1000, 2000, 2000, 2000, 2000, 3000, 3000, 4000, 4000};

    CRegisterSIP(CAccountSIP& account, const CRegisterIdentity& identity);
    ~CRegisterSIP() override;

    // 0 or the error code (26).
    int Register(int expiry);
    // 0 or the error code (27). Stops whatever is in flight or scheduled;
    // sends nothing when no binding can exist.
    int UnRegister();
    // An unregistration is in flight.
    bool IsUnregistering() const { return m_unregistering; }
    void SetAutoRegistration(bool enable, int retryLimit, int retryInterval);
    bool EnableKeepAlive(int intervalSeconds);
    void DisableKeepAlive();
    // Whether the Contact follows the public address the registrar reports (on by default).
    void SetContactRewrite(bool enable) { m_rewriteContact = enable; }
    bool ContactRewrite() const { return m_rewriteContact; }
    // The last 2xx showed a NAT between us and the registrar.
    bool BehindNat() const { return m_behindNat; }
    // The interval keep-alives go out at now, 0 when they do not.
    int KeepAliveInterval() const;
    void OnServerPong();
    // Our address changed: a binding that exists (or is being made) is
    // registered again at once, the one under the old Contact removed.
    void Rebind();
    // Stops everything without sending (account removed, engine stopped,
    // network lost); settings (keep-alive, custom headers) stay.
    void Stop();
    // Custom headers copied into every REGISTER from now on.
    void SetCustomHeaders(std::vector<CKivString> names, std::vector<CKivString> values);

    // Dispatch: true when the part claims the message.
    bool OnPacket(CSIPPacket& packet);
    // The connection to the server could not be made: what is in flight fails
    // at once, as if answered 503 (RFC 3261 8.1.3.1), with the reason given.
    void OnConnectionFailed(const char* reason);
    // The connection to the server closed. In flight: a failure as above. When
    // the binding names that connection (no listener of ours), register again.
    void OnConnectionClosed(bool bindingNamesConnection);

    bool IsRegistered() const { return m_registered; }
    bool IsRegistering() const { return m_registering; }
    bool IsAutoArmed() const { return m_autoArmed; }
    bool IsAutoEnabled() const { return m_autoEnabled; }
    int DefaultExpiry() const { return m_defaultExpiry; }
    const CRegisterIdentity& Identity() const { return m_identity; }
    const CKivString& CallId() const { return m_callId; }

protected:
    void OnTimerTick(int id) override;

private:
    bool Build(int expiry, bool refresh, const CDigestAnswer* authorization, CSIPPacket& out);
    void SendCurrent();
    void Start(int expiry);
    void Refresh();
    void OnResponse(CSIPPacket& response);
    void OnChallenge(CSIPPacket& response);
    bool FailOver();
    void Fail(int status, const char* reason);
    void FailUnregister();  // the unregistration ended without a success
    void ArmRefresh(const CSIPPacket& response);
    // Seconds the registrar granted to our Contact; 0 when it said nothing usable.
    int GrantedExpiry(const CSIPPacket& response) const;
    void OnIntervalTooBrief(const CSIPPacket& response);
    void KillTransactionTimers();
    void ReportState();
    // After a 2xx: the address the registrar saw; true when a REGISTER with a
    // rewritten Contact went out instead of the success.
    bool FollowPublicAddress(const CSIPPacket& response);
    void ArmKeepAlive();
    void SendKeepAlive();
    void OnPongMissing();

    CAccountSIP& m_account;
    CRegisterIdentity m_identity;
    CDigestAuth m_digest;
    CKivString m_fromTag;
    CKivString m_callId;
    unsigned m_cseq = 1;
    CKivString m_lastCSeq;
    CKivString m_transactionKey;
    CSIPPacket m_inFlight;
    int m_expiry = 0;
    int m_defaultExpiry = kDefaultExpiry;
    bool m_registering = false;
    bool m_unregistering = false;
    bool m_tryingReported = false;
    bool m_unregisterTryingReported = false;
    bool m_initial = true;
    bool m_registered = false;
    bool m_autoEnabled = false;
    bool m_autoArmed = false;
    int m_retryLimit = -1;
    int m_retryInterval = 30;
    int m_retryCount = 0;
    int m_keepAliveInterval = 0;
    enum class KeepAlive { kAuto, kOn, kOff } m_keepAliveMode = KeepAlive::kAuto;
    bool m_rewriteContact = true;
    bool m_behindNat = false;
    int m_rewrites = 0;
    std::vector<CKivString> m_staleContacts;  // bindings the next REGISTER removes
    bool m_serverPongs = false;               // the server has answered a ping
    CAuthBudget m_auth;
    int m_intervalRetries = 0;
    size_t m_resendStep = 0;
    size_t m_unregisterStep = 0;
    std::vector<CKivString> m_customNames, m_customValues;
};
