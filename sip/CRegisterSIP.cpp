#include "sip/CRegisterSIP.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/KivErrorCodes.h"
#include "sip/CAccountSIP.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// Taken from the array, so the bounds in OnTimerTick follow a change to the schedule; now 10.
constexpr size_t kSteps = sizeof(CRegisterSIP::kSchedule) / sizeof(CRegisterSIP::kSchedule[0]);
// Timers count milliseconds in 32 bits: longer delays are cut to about 24 days.
constexpr int kMaxDelaySeconds = 2000000;

// The cap comes before the multiplication: 2000000 s gives 2000000000 ms, which fits, while
// 5000000 s would wrap around. Zero and negative input become one second, so no timer spins.
uint32_t Milliseconds(int seconds) {
    if (seconds > kMaxDelaySeconds) seconds = kMaxDelaySeconds;
    return static_cast<uint32_t>(seconds < 1 ? 1 : seconds) * 1000u;
}
}  // namespace

CRegisterSIP::CRegisterSIP(CAccountSIP& account, const CRegisterIdentity& identity)
    : m_account(account), m_identity(identity) {}

// Timers stop while the members that OnTimerTick uses still exist.
CRegisterSIP::~CRegisterSIP() { StopAll(); }

// Build copies the headers into each new request, so one already in flight is resent with its old
// ones.
void CRegisterSIP::SetCustomHeaders(std::vector<CKivString> names, std::vector<CKivString> values) {
    m_customNames = std::move(names);
    m_customValues = std::move(values);
}

bool CRegisterSIP::Build(int expiry, bool refresh, const CDigestAnswer* authorization, CSIPPacket& out) {
    CSIPUri aor;
    if (!kivsip::ParseUri(m_identity.aor, aor)) return false;
    out = CSIPPacket();
    CKivString requestUri = "sip:" + aor.host;
    out.SetRequest("REGISTER", requestUri);
    out.SetFrom(m_identity.aor);
    out.SetFromTag(m_fromTag);
    out.SetTo(m_identity.aor);
    out.SetContactParts(aor.user, "");
    if (authorization) out.SetAuthorization(authorization->authorization, authorization->proxyAuthorization);
    if (!authorization && expiry != 0 && !refresh) m_callId = kivsip::NewCallId();
    if (!authorization) m_auth.Reset();
    out.SetCallId(m_callId);
    out.SetExpires(expiry);
    if (expiry != 0) out.Msg().staleContacts = m_staleContacts;
    out.SetCSeq(static_cast<int>(m_cseq), "REGISTER");
    m_lastCSeq = out.Msg().cseq;
    ++m_cseq;
    out.SetBranch("");
    out.SetMaxForwards("70");
    for (size_t i = 0; i < m_customNames.size() && i < m_customValues.size(); ++i)
        out.AddCustomHeader(m_customNames[i], m_customValues[i]);
    m_transactionKey = m_lastCSeq + "-" + m_callId;
    return true;
}

void CRegisterSIP::SendCurrent() {
    CSIPPacket copy = m_inFlight;  // the send fills in Contact and Via; keep the original for resends
    m_account.Send(copy);
}

// Leaves the keep-alive and retry timers running: Fail arms the retry before it calls this.
void CRegisterSIP::KillTransactionTimers() {
    KillTimer(kResendTimer);
    KillTimer(kRefreshTimer);
    KillTimer(kUnregisterTimer);
}

// Call it after m_registered has its new value, which is all it passes on.
void CRegisterSIP::ReportState() {
    m_account.Chat().SetRegistered(m_registered);
    m_account.BusyLamp().SetRegistered(m_registered);
}

void CRegisterSIP::Start(int expiry) {
    m_expiry = expiry;
    m_intervalRetries = 0;
    m_unregistering = false;
    KillTransactionTimers();
    ArmKeepAlive();
    if (!Build(expiry, false, nullptr, m_inFlight)) return;
    m_resendStep = 0;
    SetTimer(kResendTimer, kSchedule[0]);
    SendCurrent();
    m_registering = true;
    m_tryingReported = false;
    m_initial = true;
    m_registered = false;
    m_account.Events().OnConnectingToRegister(m_account.Name());
    ReportState();
}

int CRegisterSIP::Register(int expiry) {
    m_digest = CDigestAuth();
    // -1 reuses the last interval given. Any other value is stored, because a retry starts from
    // m_defaultExpiry and not from an interval raised by a 423.
    if (expiry == -1) expiry = m_defaultExpiry;
    else m_defaultExpiry = expiry;
    // One From tag lasts until the next Register, through refreshes, retries and the
    // unregistration.
    m_fromTag = kivsip::NewTag();
    m_retryCount = 0;
    KillTimer(kRetryTimer);
    m_autoArmed = false;
    CSIPUri aor;
    // Start returns nothing and just stops when Build can't read the address, so it is checked
    // here, where an error code can be given.
    if (!kivsip::ParseUri(m_identity.aor, aor)) return kiverr::kRegisterCreate;
    Start(expiry);
    return 0;
}

// Unlike Start, this leaves m_registered as it is: the present binding still counts while its
// renewal is under way. With m_initial false, the events are the re-register ones.
void CRegisterSIP::Refresh() {
    KillTransactionTimers();
    if (!Build(m_expiry, true, nullptr, m_inFlight)) return;
    SendCurrent();
    m_resendStep = 0;
    SetTimer(kResendTimer, kSchedule[0]);
    m_registering = true;
    m_tryingReported = false;
    m_initial = false;
    m_account.Events().OnConnectingToReRegister(m_account.Name());
    ReportState();
}

// An unregistration is a REGISTER with expiry 0 under the same Call-ID. m_registered keeps its
// value until the final answer or the failure.
int CRegisterSIP::UnRegister() {
    // Nothing in flight or scheduled survives an unregistration.
    bool bindingMayExist = m_registered || m_registering;
    m_autoArmed = false;
    m_retryCount = 0;
    KillTimer(kRetryTimer);
    if (!bindingMayExist) {
        KillTransactionTimers();
        m_transactionKey = "";
        return 0;
    }
    m_account.Chat().OnUnregistering();
    m_account.BusyLamp().OnUnregistering();
    m_autoArmed = false;
    m_retryCount = 0;
    KillTimer(kRetryTimer);
    CSIPPacket request;
    // Built into a separate packet, so a failure leaves the request in flight and its timers as
    // they were.
    if (!Build(0, true, nullptr, request)) return kiverr::kUnRegisterCreate;
    KillTransactionTimers();
    m_inFlight = request;
    m_unregisterStep = 0;
    SetTimer(kUnregisterTimer, kSchedule[0]);
    // OnChallenge rebuilds the request from m_expiry; without the 0 here, the answer to a
    // challenge would register again.
    m_expiry = 0;
    m_registering = false;
    m_unregistering = true;
    m_unregisterTryingReported = false;
    SendCurrent();
    ReportState();
    return 0;
}

// -1 leaves a setting unchanged. The limit starts out as -1, which Fail reads as no limit.
void CRegisterSIP::SetAutoRegistration(bool enable, int retryLimit, int retryInterval) {
    m_autoEnabled = enable;
    if (retryLimit != -1) m_retryLimit = retryLimit;
    if (retryInterval != -1) m_retryInterval = retryInterval;
    m_retryCount = 0;
}

bool CRegisterSIP::EnableKeepAlive(int intervalSeconds) {
    if (intervalSeconds <= 0) return false;
    m_keepAliveInterval = intervalSeconds;
    m_keepAliveMode = KeepAlive::kOn;
    return SetTimer(kKeepAliveTimer, Milliseconds(intervalSeconds));
}

void CRegisterSIP::DisableKeepAlive() {
    m_keepAliveInterval = 0;
    m_keepAliveMode = KeepAlive::kOff;
    KillTimer(kKeepAliveTimer);
    KillTimer(kPongTimer);
}

// Clearing the key makes answers still on their way count as strangers.
void CRegisterSIP::Stop() {
    StopAll();
    m_registered = false;
    m_registering = false;
    m_unregistering = false;
    m_retryCount = 0;
    m_transactionKey = "";
}

void CRegisterSIP::OnTimerTick(int id) {
    switch (id) {
    case kResendTimer:
        if (++m_resendStep >= kSteps) {
            KillTimer(kResendTimer);
            Fail(408, "Request Timeout");
            return;
        }
        SetTimer(kResendTimer, kSchedule[m_resendStep]);
        if (m_account.GetTransport() == 0) SendCurrent();
        return;
    case kUnregisterTimer:
        if (++m_unregisterStep >= kSteps) {
            KillTransactionTimers();
            FailUnregister();
            return;
        }
        SetTimer(kUnregisterTimer, kSchedule[m_unregisterStep]);
        if (m_account.GetTransport() == 0) SendCurrent();
        return;
    case kRefreshTimer: Refresh(); return;
    case kKeepAliveTimer: SendKeepAlive(); return;
    case kPongTimer: OnPongMissing(); return;
    case kRetryTimer:
        KillTimer(kRetryTimer);
        Start(m_defaultExpiry);
        return;
    default: return;
    }
}

// False leaves the packet to other handlers. A response to a REGISTER is claimed even when
// OnResponse then drops it for a wrong key.
bool CRegisterSIP::OnPacket(CSIPPacket& packet) {
    if (packet.IsRequest()) {
        if (packet.IsMethod("REGISTER") || packet.IsMethod("OPTIONS")) {
            m_account.Reply(packet, 200, "OK");
            return true;
        }
        if (packet.IsMethod("NOTIFY") && packet.IsEventMessageSummary()) {
            m_account.Reply(packet, 200, "OK");
            const CSIPMessage& m = packet.Msg();
            CVoiceMailSummary summary;
            summary.waiting = m.messagesWaiting;
            summary.newCount = m.voiceNew;
            summary.oldCount = m.voiceOld;
            summary.urgentNew = m.voiceUrgentNew;
            summary.urgentOld = m.voiceUrgentOld;
            summary.messageAccount = m.messageAccount;
            m_account.Events().OnVoiceMail(m_account.Name(), summary);
            return true;
        }
        return false;
    }
    if (!packet.IsResponseTo("REGISTER")) return false;
    OnResponse(packet);
    return true;
}

void CRegisterSIP::OnConnectionFailed(const char* reason) {
    if (m_registering) {
        // Status 503 lets Fail try the next server address before it reports anything.
        Fail(503, reason && *reason ? reason : "Service Unavailable");
    } else if (m_unregistering) {
        KillTransactionTimers();
        FailUnregister();
    }
}

void CRegisterSIP::OnConnectionClosed(bool bindingNamesConnection) {
    if (m_registering || m_unregistering) {
        OnConnectionFailed("Connection closed by the server");
    } else if (m_registered && bindingNamesConnection) {
        Refresh();
    }
}

void CRegisterSIP::OnResponse(CSIPPacket& response) {
    const CSIPMessage& m = response.Msg();
    if (m_transactionKey.IsEmpty() || !m_transactionKey.IsEqual(m.cseq + "-" + m.callId)) return;
    int status = m.statusCode;
    if (status < 200) {
        // Reported once; the REGISTER goes on being resent and can still time out.
        if (m_registering && !m_tryingReported) {
            m_tryingReported = true;
            if (m_initial) m_account.Events().OnTryingToRegister(m_account.Name());
            else m_account.Events().OnTryingToReRegister(m_account.Name());
        } else if (m_unregistering && !m_unregisterTryingReported) {
            m_unregisterTryingReported = true;
            m_account.Events().OnTryingToUnRegister(m_account.Name());
        }
        return;
    }
    KillTransactionTimers();
    if (status >= 200 && status < 300) {
        m_digest = CDigestAuth();
        m_transactionKey = "";
        if (m_registering && FollowPublicAddress(response)) return;
        if (m_registering) {
            m_autoArmed = true;
            m_registered = true;
            m_retryCount = 0;
            m_intervalRetries = 0;
            KillTimer(kRetryTimer);
            if (m_initial) m_account.Events().OnSuccessToRegister(m_account.Name());
            else m_account.Events().OnSuccessToReRegister(m_account.Name());
            ReportState();
            m_account.Chat().OnRegistered();
            m_account.BusyLamp().OnRegistered();
            ArmRefresh(response);
            ArmKeepAlive();
        } else {
            m_registered = false;
            m_unregistering = false;
            m_account.Events().OnSuccessToUnRegister(m_account.Name());
        }
        return;
    }
    if (status == 401 || status == 407) {
        OnChallenge(response);
        return;
    }
    if (status == 423 && m_registering) {
        OnIntervalTooBrief(response);
        return;
    }
    if (m_registering) Fail(status, m.reasonPhrase);
    else FailUnregister();
}

// Serves both kinds of request: the same REGISTER is built again with credentials, and the resend
// schedule of the kind under way starts over.
void CRegisterSIP::OnChallenge(CSIPPacket& response) {
    // One answer per challenge, one more for a stale nonce: a wrong password ends here.
    if (!m_auth.Allow(response.Msg().challengeStale)) {
        if (m_registering) Fail(response.Msg().statusCode, response.Msg().reasonPhrase);
        else FailUnregister();
        return;
    }
    CSIPUri aor;
    if (!kivsip::ParseUri(m_identity.aor, aor)) return;
    // The digest covers method and URI, so the URI is put together as in Build; change both or
    // neither.
    CDigestRequest request{"REGISTER", m_identity.login, m_identity.password, "sip:" + aor.host, CKivString()};
    CDigestAnswer answer;
    if (!m_digest.AnswerChallenge(response, request, answer)) {
        if (m_registering) Fail(response.Msg().statusCode, response.Msg().reasonPhrase);
        else FailUnregister();
        return;
    }
    CAuthBudget budget = m_auth;  // Build with credentials keeps the count
    if (!Build(m_expiry, true, &answer, m_inFlight)) return;
    m_auth = budget;
    SendCurrent();
    if (m_registering) {
        m_resendStep = 0;
        SetTimer(kResendTimer, kSchedule[0]);
    } else {
        m_unregisterStep = 0;
        SetTimer(kUnregisterTimer, kSchedule[0]);
    }
}

// 423: the registrar wants a longer interval; ask again with its Min-Expires (RFC 3261 10.3).
void CRegisterSIP::OnIntervalTooBrief(const CSIPPacket& response) {
    const CSIPMessage& m = response.Msg();
    // strtol saturates on huge numbers, and the upper bound below catches them; unreadable text
    // gives 0 and fails the first test.
    long minimum = m.minExpires.IsEmpty() ? 0 : strtol(m.minExpires, nullptr, 10);
    // After asking for 60, a Min-Expires of 300 is followed; 60 or less would repeat a refused
    // request. The counter comes last, so it rises only for usable answers, and the third in a row
    // fails.
    if (minimum <= m_expiry || minimum > kMaxDelaySeconds || ++m_intervalRetries > kMaxIntervalRetries) {
        Fail(m.statusCode, m.reasonPhrase);
        return;
    }
    m_expiry = static_cast<int>(minimum);
    if (!Build(m_expiry, true, nullptr, m_inFlight)) return;
    SendCurrent();
    m_resendStep = 0;
    SetTimer(kResendTimer, kSchedule[0]);
}

// Reads our Contact from m_inFlight. Build sets only its user part; the rest shows up here because
// the copy passed to the send shares the message.
int CRegisterSIP::GrantedExpiry(const CSIPPacket& response) const {
    const CSIPMessage& m = response.Msg();
    // Our own binding among those the registrar lists (other devices may come first).
    CSIPUri ours;
    if (kivsip::ParseUri(m_inFlight.Msg().contact, ours)) {
        for (size_t i = 0; i < m.contacts.size() && i < m.contactExpiresList.size(); ++i) {
            CSIPUri listed;
            if (!kivsip::ParseUri(m.contacts[i], listed) || !listed.user.IsEqual(ours.user) ||
                !listed.host.IsEqualNoCase(ours.host) || listed.port != ours.port)
                continue;
            // The parameter of our own Contact wins over the Expires header: with expires=300
            // there and 3600 in the header, the result is 300. A match without a positive value
            // ends the search and leaves it to the header.
            long seconds = m.contactExpiresList[i].IsEmpty() ? 0 : strtol(m.contactExpiresList[i], nullptr, 10);
            if (seconds > 0) return seconds > kMaxDelaySeconds ? kMaxDelaySeconds : static_cast<int>(seconds);
            break;
        }
    }
    int header = response.GetExpires();
    return header > 0 ? (header > kMaxDelaySeconds ? kMaxDelaySeconds : header) : 0;
}

// Refreshed at half a short interval, and early enough before a long one ends
// that a refresh whose whole resend schedule fails still leaves time.
void CRegisterSIP::ArmRefresh(const CSIPPacket& response) {
    int granted = GrantedExpiry(response);
    // Without a usable grant, the interval asked for is taken as granted.
    if (granted <= 0) granted = m_expiry > 0 ? m_expiry : kDefaultExpiry;
    // 120 s gives 60, 300 s gives 240 and 3600 s gives 3240. Above 120 s the margin is at least 60
    // s, against the 23.6 s of a full schedule.
    int delay = granted <= 120 ? granted / 2 : granted - std::max(60, granted / 10);
    SetTimer(kRefreshTimer, Milliseconds(delay < 1 ? 1 : delay));
}

void CRegisterSIP::FailUnregister() {
    m_digest = CDigestAuth();
    m_registered = false;
    m_unregistering = false;
    m_transactionKey = "";
    m_account.Events().OnFailToUnRegister(m_account.Name());
    ReportState();
}

// RFC 3263 4.3: after a time-out, a 503 or a failed connection the same
// REGISTER (same Call-ID, next CSeq) goes to the server's next address.
bool CRegisterSIP::FailOver() {
    // When no address is left, nothing has been touched yet and Fail goes on as usual.
    if (!m_account.NextServer()) return false;
    KillTransactionTimers();
    // The next server issues its own challenge, so digest state from the last one is dropped.
    m_digest = CDigestAuth();
    if (!Build(m_expiry, true, nullptr, m_inFlight)) return false;
    m_resendStep = 0;
    SetTimer(kResendTimer, kSchedule[0]);
    SendCurrent();
    return true;
}

void CRegisterSIP::Fail(int status, const char* reason) {
    // A successful switch ends here: no event, no retry counted, and the registration stays in
    // progress.
    if (m_registering && (status == 408 || status == 503) && FailOver()) return;
    // Retried whenever the application asked for it, also before any success:
    // a registration never goes silent while it is wanted.
    if (m_autoEnabled) {
        if (m_retryLimit == -1) {
            SetTimer(kRetryTimer, Milliseconds(m_retryInterval));
        } else {
            ++m_retryCount;
            // The limit counts the first attempt too: with 3, the first and second failures arm a
            // retry and the third doesn't.
            if (m_retryCount < m_retryLimit) SetTimer(kRetryTimer, Milliseconds(m_retryInterval));
        }
    }
    m_registered = false;
    m_registering = false;
    KillTransactionTimers();
    m_digest = CDigestAuth();
    m_transactionKey = "";
    if (m_initial) m_account.Events().OnFailToRegister(m_account.Name(), status, reason);
    else m_account.Events().OnFailToReRegister(m_account.Name(), status, reason);
    ReportState();
}
