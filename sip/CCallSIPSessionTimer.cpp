// Session timers of a call (RFC 4028): the checks of the peer's session
// refresh requests, our refreshes by UPDATE or re-INVITE, 422 retries, and
// the BYE when a session is not refreshed in time. Reliable provisional
// answers (RFC 3262) live here too: both are extensions a call negotiates
// through Supported and Require.

#include <cstdio>
#include <cstdlib>
#include <random>

#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivEventCodes.h"
#include "runtime/KivThreadRandom.h"

namespace {
constexpr int kTooSmallRetries = 3;

// An Allow text ("Allow: INVITE, UPDATE") naming the method as a whole word.
bool AllowsMethod(const CKivString& allow, const char* method) {
    CKivString m(method);
    for (int at = allow.FindNoCase(m); at >= 0; at = allow.FindNoCase(m, at + 1)) {
        char before = at > 0 ? allow[at - 1] : ' ';
        char after = allow[at + m.GetLength()];
        if ((before == ' ' || before == ',') && (after == '\0' || after == ',' || after == ' ')) return true;
    }
    return false;
}

unsigned long FirstRSeq() {
    std::mt19937& random = kivsys::ThreadRandom();
    return std::uniform_int_distribution<unsigned long>(1, 0x7FFFFFFF)(random);  // RFC 3262 3
}
}  // namespace

CKivString CCallSIP::SupportedOptions() const {
    return m_session.Enabled() ? CKivString("100rel, timer, replaces") : CKivString("100rel, replaces");
}

void CCallSIP::LearnPeerMethods(const CSIPMessage& m) {
    if (!m.allow.IsEmpty()) m_peerUpdate = AllowsMethod(m.allow, "UPDATE");
}

CCallSIP::Refusal CCallSIP::CheckSessionRequest(const CSIPPacket& request) const {
    Refusal refusal;
    if (request.Requires("timer") && !m_session.Enabled()) {
        refusal = {420, "Bad Extension", "Unsupported", "timer"};
    } else if (int code = m_session.Check(request)) {
        if (code == 422) refusal = {422, "Session Interval Too Small", "Min-SE", "90"};
        else refusal = {400, "Invalid Session-Expires or Min-SE"};
    }
    return refusal;
}

void CCallSIP::SessionTick() {
    switch (m_session.Tick()) {
    case CSessionTimer::Action::kNone:
        return;
    case CSessionTimer::Action::kRefresh:
        SendSessionRefresh();
        return;
    case CSessionTimer::Action::kExpire:
        // Not refreshed in time: the session is over for both sides (RFC 4028 10).
        if (m_state == kConnected || m_state == kAnswered) EndDialog(true);
        return;
    }
}

void CCallSIP::SendSessionRefresh() {
    if (m_state != kConnected || InviteInProgress() || m_retryPending) return m_session.RefreshPostponed();
    if (m_peerUpdate) {
        // An UPDATE without a body refreshes without touching the media (RFC 4028 10, RFC 3311).
        CSIPPacket update;
        if (BuildRequest("UPDATE", update)) {
            m_updateAuth.Reset();
            m_slots.StoreKeyed(update.CSeqNumber() + "UPDATE", CCallTick::kUpdate, update);
            Send(update);
            return;
        }
    }
    m_reInviteRetries = 0;
    if (SendReInvite(RefreshDirection(), kSessionRefresh) != 0) m_session.RefreshFailed();
}

bool CCallSIP::RebuildTooSmall(const CSIPPacket& request, const CSIPPacket& answer, CSIPPacket& out) {
    if (m_tooSmallRetries >= kTooSmallRetries || !m_session.OnTooSmall(request, answer)) return false;
    ++m_tooSmallRetries;
    // A new transaction of the same dialog (RFC 4028 7.3): next CSeq, new branch.
    const CKivString& method = request.Msg().method;
    out = CSIPPacket();
    out.Msg() = request.Msg();
    out.Route() = request.Route();
    out.SetCSeq(m_cseq++, method);
    out.SetBranch("");
    out.Msg().contact = "";  // filled in again at send time
    if (m_digest.HasChallenge()) {
        CDigestAnswer credentials;
        if (m_digest.AnswerStored(method, out.Msg().requestUri, credentials))
            out.SetAuthorization(credentials.authorization, credentials.proxyAuthorization);
    }
    m_session.AddToRequest(out);
    return true;
}

void CCallSIP::OnUpdateResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    CKivString key = response.CSeqNumber() + "UPDATE";
    const CSIPPacket* sent = m_slots.MessageKeyed(key);
    if (!sent || r.statusCode < 200) return;
    CSIPPacket update = *sent;
    m_slots.ClearKeyed(key);
    int code = r.statusCode;
    if (code / 100 == 2) {
        if (!r.contact.IsEmpty()) TakeTarget(r.contact);  // a target refresh (RFC 3311 5.1)
        m_tooSmallRetries = 0;
        m_session.OnAnswer(update, response);
        return;
    }
    CSIPPacket fresh;
    if ((code == 401 || code == 407) && m_updateAuth.Allow(r.challengeStale) &&
        RebuildWithCredentials(update, response, "UPDATE", fresh)) {
        m_session.AddToRequest(fresh);
    } else if (code == 422 && RebuildTooSmall(update, response, fresh)) {
    } else {
        if (code == 481) return EndDialog(false);
        if (code == 408) return EndDialog(true);  // RFC 4028 10
        if (code == 405 || code == 501) {
            m_peerUpdate = false;  // it does not take UPDATE after all: a re-INVITE next second
            m_session.RefreshPostponed();
        } else {
            m_session.RefreshFailed();
        }
        return;
    }
    m_slots.StoreKeyed(fresh.CSeqNumber() + "UPDATE", CCallTick::kUpdate, fresh);
    Send(fresh);
}

// ---- reliable provisional answers (RFC 3262) -----------------------------------------

void CCallSIP::MakeReliable(CSIPPacket& provisional) {
    if (m_rseq == 0) m_rseq = FirstRSeq();
    else ++m_rseq;
    CKivString rseq;
    rseq.Format("%lu", m_rseq);
    provisional.Msg().rseq = rseq;
    provisional.SetRequire("100rel");
    m_slots.StoreKeyed(kReliableKey, CCallTick::kReliable, provisional);
}

void CCallSIP::OnPrack(CSIPPacket& prack) {
    // RAck: response number, CSeq number and method of the answer it acknowledges.
    const CKivString& rack = prack.Msg().rack;
    char method[32] = "";
    unsigned long rseq = 0, cseq = 0;
    bool parsed = sscanf(rack.GetBuffer(), "%lu %lu %31s", &rseq, &cseq, method) == 3;
    bool matches = parsed && rseq == m_rseq && m_rseq != 0 &&
                   cseq == strtoul(m_inviteReceived.CSeqNumber(), nullptr, 10) && CKivString(method).IsEqualNoCase("INVITE");
    bool repeated = prack.CSeqNumber().IsEqual(m_prackCSeq);
    if (matches && (m_slots.MessageKeyed(kReliableKey) || repeated)) {
        m_slots.ClearKeyed(kReliableKey);
        m_prackCSeq = prack.CSeqNumber();
        Answer(prack, 200, "OK");
        return;
    }
    Answer(prack, 481, "Call/Transaction Does Not Exist");
}

void CCallSIP::ReliableTimedOut() {
    // No PRACK came: the INVITE is refused (RFC 3262 3).
    if (m_state != kIncoming || m_finished) return;
    m_state = kRejected;
    Answer(m_inviteReceived, 500, "Server Internal Error");
    RaiseIncomingEnded(kEndExpired);
    ReportHistory(m_history.Finish());
}
