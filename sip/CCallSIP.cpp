// A call's own machinery: its events, how its requests and answers are built
// and sent, its dialog, the core tick and the end of a call.

#include "sip/CCallSIP.h"

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CLinePoolSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// How long a call the application let go may wait for the last answers it is owed (64*T1).
constexpr int kLingerTicks = 32;

// A route that cannot be parsed counts as strict, the same as one without the lr parameter.
bool HasLooseRoute(const CKivString& route) {
    CSIPUri uri;
    if (!kivsip::ParseUri(route, uri)) return false;
    for (const CKivString& name : uri.paramNames)
        if (name.IsEqualNoCase("lr")) return true;
    return false;
}
}  // namespace

CCallSIP::CCallSIP(CCallContext& context, const char* account, int line, const char* callId)
    : m_ctx(context), m_account(account), m_line(line), m_callId(callId), m_crypto(context.crypto) {
    m_crypto.remoteSrtp = -1;
    m_crypto.remoteKey = "";
    m_session.SetPreferred(context.settings.sessionInterval);
}

CCallSIP::~CCallSIP() = default;

// The account is looked up by name at each use, because a pointer kept across
// CAccountPoolSIP::Remove would dangle. Callers have to handle null.
CAccountSIP* CCallSIP::FindAccount() const { return m_ctx.accounts.Find(m_account); }

// Killing the timer first makes it fire once; killing it after the retry would also stop a timer
// the retry had set under the same id.
void CCallSIP::RetryTimer::OnTimerTick(int id) {
    KillTimer(id);
    m_call.RetryReInvite();
}

// Tells whether the call still owes or awaits messages: something in a slot, a BYE held back for
// an ACK, or a cancelled INVITE without its final answer. The linger limit overrides all three,
// but its counter moves only while m_mute is set, so a call the application still holds is not cut
// off by it.
bool CCallSIP::HasProtocolWork() const {
    if (m_lingerTicks >= kLingerTicks) return false;
    return !m_slots.Empty() || m_byeAfterAck || (m_outgoing && m_inviteOpen && (m_cancelWanted || m_cancelled));
}

// ---- events ----------------------------------------------------------------------

void CCallSIP::RaiseLine(int code, int value, const char* t1, const char* t2, const char* t3, int value1) {
    // Disconnect sets m_mute at its end, so protocol results that arrive after the application
    // hung up raise no line event.
    if (m_mute) return;
    auto record = std::make_unique<CKivEventRecord>(code);
    record->text[0] = m_account;
    record->line = CLinePoolSIP::UserLine(m_line);  // a recording leg reports for its user line
    record->value[0] = value;
    record->value[1] = value1;
    if (t1) record->text[1] = t1;
    if (t2) record->text[2] = t2;
    if (t3) record->text[3] = t3;
    m_ctx.events.Raise(std::move(record));
}

// Does not look at m_mute, and identifies the call by its Call-ID where RaiseLine uses the line
// number.
void CCallSIP::RaiseIncomingEnded(int reason) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kIncomingCallEnded);
    record->text[0] = m_account;
    record->text[1] = m_callId;
    record->value[0] = reason;
    m_ctx.events.Raise(std::move(record));
}

// Asynchronous: the method name stays empty.
void CCallSIP::RaiseError(int code, const char* message) {
    // Stored ahead of the mute check, so the last error is kept even when no event is raised.
    m_error = code;
    if (m_mute) return;
    auto record = std::make_unique<CKivEventRecord>(kivevt::kError);
    record->value[0] = code;
    if (message) record->text[2] = message;
    m_ctx.events.Raise(std::move(record));
}

// Takes the result of CCallHistory::Finish directly. That yields a record once, so the several
// ways a call can end may all call this; the later ones pass an empty value and raise nothing.
void CCallSIP::ReportHistory(std::optional<CCallHistoryEntry> entry) {
    if (!entry) return;
    auto record = std::make_unique<CKivEventRecord>(kivevt::kAddCallHistory);
    record->text[0] = m_account;
    record->flag = entry->outgoing ? 1 : 0;
    record->text[1] = entry->text1;
    record->text[2] = entry->text2;
    record->text[3] = entry->text3;
    record->big[0] = static_cast<int64_t>(entry->start);
    record->big[1] = static_cast<int64_t>(entry->end);
    record->big[2] = static_cast<int64_t>(entry->duration);
    record->value[0] = entry->status;
    m_ctx.events.Raise(std::move(record));
}

// A recording leg never rings: the tones belong to the user's call.
void CCallSIP::DialRing(bool on) {
    // Muting blocks only the start of a tone. Stopping still works, so a tone begun earlier can be
    // silenced after the application let go.
    if ((on && m_mute) || m_recording) return;
    if (on) m_ctx.media.DialRing().Start();
    else m_ctx.media.DialRing().Stop();
}

void CCallSIP::BusyRing(bool on) {
    if ((on && m_mute) || m_recording) return;
    if (on) m_ctx.media.BusyRing().Start();
    else m_ctx.media.BusyRing().Stop();
}

// ---- building and sending ------------------------------------------------------------

bool CCallSIP::Send(CSIPPacket& packet) {
    CAccountSIP* account = FindAccount();
    if (!account) return false;
    // The account's Send takes a non-const reference, so it gets a copy, and the packet held in a
    // member or a slot stays as it was built.
    CSIPPacket copy = packet;
    return account->Send(copy);
}

// The target changes only once the Contact has parsed and has a host; a bad one leaves the earlier
// target in force. m_targetKnown then lets BuildRequest address the peer directly when there is no
// route set.
bool CCallSIP::TakeTarget(const CKivString& contact) {
    CKivString target = kivsip::NormalizeUri(contact);
    CSIPUri uri;
    if (target.IsEmpty() || !kivsip::ParseUri(target, uri) || uri.host.IsEmpty()) return false;
    m_remoteTarget = target;
    m_targetKnown = true;
    return true;
}

// Builds a request from the dialog state: target, routes, identities, Call-ID and next CSeq. Any
// successful call uses up a number, so SendAck has to put the counter back.
bool CCallSIP::BuildRequest(const char* method, CSIPPacket& out) {
    out = CSIPPacket();
    CKivString requestUri = m_remoteTarget;
    std::vector<CKivString> routes = m_routes;
    if (!routes.empty()) {
        if (!HasLooseRoute(routes.front())) {
            // Strict routing: the first route is the request URI, the target goes last.
            requestUri = kivsip::NormalizeUri(routes.front());
            // With routes R1, R2 and target T, the request URI becomes R1 and the Route list R2,
            // T.
            routes.erase(routes.begin());
            routes.push_back(kivsip::ToNameAddr(m_remoteTarget));
        }
        // Read from m_routes and not from the edited copy: in the strict case R1 is gone from the
        // copy but is still the next hop.
        out.SetDestination(kivsip::NormalizeUri(m_routes.front()));
        out.SetRoutes(routes);
    } else if (m_targetKnown) {
        // No route set: straight to the peer's Contact (RFC 3261 12.2.1.1).
        out.SetDestination(m_remoteTarget);
    }
    // Checked before m_cseq moves, so a request that cannot be built leaves no gap in the
    // numbering.
    if (requestUri.IsEmpty()) return false;
    out.SetRequest(method, requestUri);
    out.SetFrom(m_localIdentity);
    out.SetTo(m_remoteIdentity);
    out.SetCallId(m_callId);
    out.SetCSeq(m_cseq++, method);
    out.SetBranch("");
    out.SetContactParts(m_contactUser, m_contactParams);
    out.SetMaxForwards("70");
    if (out.IsMethod("INVITE") || out.IsMethod("UPDATE")) {
        // Every session refresh request says what we support and keeps the session timer (RFC 4028 7.4).
        out.SetSupported(SupportedOptions());
        m_session.AddToRequest(out);
    }
    // Answering the remembered challenge up front can spare a further 401 or 407 round. The digest
    // covers requestUri as it stands on the request line, which under strict routing is the first
    // route and not the target.
    if (m_digest.HasChallenge()) {
        CDigestAnswer answer;
        if (m_digest.AnswerStored(method, requestUri, answer))
            out.SetAuthorization(answer.authorization, answer.proxyAuthorization);
    }
    return true;
}

bool CCallSIP::RebuildWithCredentials(const CSIPPacket& original, const CSIPPacket& challenge, const char* method,
                                      CSIPPacket& out) {
    CDigestAnswer answer;
    CDigestRequest request{method, m_login, m_password, original.Msg().requestUri, original.Msg().body};
    if (!m_digest.AnswerAndRemember(challenge, request, answer)) return false;
    out = CSIPPacket();
    out.Msg() = original.Msg();
    out.Route() = original.Route();
    // A request repeated with credentials is a new transaction and needs a higher number: if
    // INVITE 1 is challenged and nothing was sent since, the repeat is INVITE 2.
    out.SetCSeq(m_cseq++, method);
    out.SetBranch("");
    out.SetAuthorization(answer.authorization, answer.proxyAuthorization);
    out.Msg().contact = "";  // filled in again at send time
    return true;
}

// True means the challenge is dealt with and the request is on its way again; false leaves the
// response to the caller as a failure. Codes other than 401 and 407 do not reach the budget, which
// bounds how often credentials are tried.
bool CCallSIP::AnswerChallenge(CSIPPacket& request, const CSIPPacket& challenge, CAuthBudget& budget, int slot) {
    int code = challenge.Msg().statusCode;
    if ((code != 401 && code != 407) || !budget.Allow(challenge.Msg().challengeStale)) return false;
    CSIPPacket fresh;
    if (!RebuildWithCredentials(request, challenge, request.Msg().method, fresh)) return false;
    // The caller's packet is replaced as well as the slot, so a further challenge is answered from
    // the request last sent.
    request = fresh;
    m_slots.Store(slot, fresh);
    Send(fresh);
    return true;
}

bool CCallSIP::Answer(const CSIPPacket& request, int code, const char* reason, const CKivString& sdp,
                      const char* extraName, const char* extraValue) {
    CAccountSIP* account = FindAccount();
    if (!account) return false;
    CSIPPacket reply = kivsip::BuildReplyHead(request, code, reason);
    if (code != 100) {
        // A tagged To is echoed. Otherwise the call's own identity or m_localTag supplies the tag,
        // so that a 180 and the 200 after it name the same dialog.
        if (!request.Msg().toTag.IsEmpty()) reply.SetTo(request.Msg().to);
        else reply.SetTo(m_localIdentity.IsEmpty() ? kivsip::AddTag(request.Msg().to, m_localTag) : m_localIdentity);
    }
    reply.SetContactParts(m_contactUser, m_contactParams);
    // Answers that make the dialog carry its Record-Route back, so the caller learns the route set.
    if (request.IsMethod("INVITE") && code > 100 && code < 300) reply.SetRecordRoutes(request.Msg().recordRoutes);
    if (!sdp.IsEmpty()) reply.SetBody("application/sdp", sdp);
    if (extraName) reply.AddCustomHeader(extraName, extraValue);
    bool invite = request.IsMethod("INVITE");
    if ((invite || request.IsMethod("UPDATE")) && code / 100 == 2) {
        reply.SetSupported(SupportedOptions());
        m_session.Answer(request, reply);
    }
    // Covers 101 to 199 only: a 100 is never sent reliably (RFC 3262).
    if (invite && m_reliable && code > 100 && code < 200) MakeReliable(reply);
    if (invite && code >= 200) m_slots.ClearKeyed(kReliableKey);  // a final answer ends the provisional ones
    if (invite) {
        // Final answers to an INVITE are kept in slots so that Tick can repeat them until the ACK
        // comes or OnTimeout gives up.
        if (code >= 300) m_slots.Store(CCallTick::kErrorAnswer, reply);
        if (code / 100 == 2) m_slots.Store(CCallTick::kOkAnswer, reply);
        if (IsRetransmission(request)) m_lastInviteAnswer = reply;  // what a repeat of it gets
    }
    CSIPPacket copy = reply;
    return account->Send(copy);
}

void CCallSIP::AnswerInDialog(const CSIPPacket& request, int code, const char* reason) {
    Answer(request, code, reason);
}

// Sends the ACK in one of two forms. For an error answer it is copied from the INVITE, with the
// same branch; for a 2xx it is a request of its own inside the dialog, built from the route set
// and target.
void CCallSIP::SendAck(const CSIPPacket& response, bool sameBranch) {
    CSIPPacket ack;
    // BuildRequest moves the counter on. After INVITE 5 the counter is 6; building the ACK would
    // leave 7, so it is set back to 6 and the ACK's number is overwritten with the 5 from the
    // response.
    int saved = m_cseq;
    if (sameBranch) {
        // The ACK of an error answer belongs to the INVITE transaction (RFC 3261 17.1.1.3).
        const CSIPMessage& invite = m_invite.Msg();
        ack.SetRequest("ACK", invite.requestUri);
        ack.SetFrom(invite.from);
        ack.SetFromTag(invite.fromTag);
        ack.SetCallId(m_callId);
        ack.SetContactParts(m_contactUser, m_contactParams);
        ack.SetMaxForwards("70");
        ack.SetRoutes(invite.routes);
        ack.Route().destination = m_invite.Route().destination;
        ack.SetBranch(m_inviteBranch);
        ack.SetAuthorization(invite.authorization, invite.proxyAuthorization);
    } else if (!BuildRequest("ACK", ack)) {
        return;
    }
    m_cseq = saved;  // an ACK takes no number of its own
    CKivString number = response.CSeqNumber();
    if (number.GetLength() > 512) return;
    ack.SetCSeqText(number, "ACK");
    // The To comes from the response because it carries the peer's tag, which the first INVITE
    // could not have.
    ack.SetTo(response.Msg().to);
    if (!sameBranch) m_lastAck = ack;
    Send(ack);
}

void CCallSIP::SendPrack(const CSIPPacket& response) {
    CSIPPacket prack;
    if (!BuildRequest("PRACK", prack)) return;
    const CSIPMessage& r = response.Msg();
    // Provisional answers may come from several forks, so the tag is taken from the very response
    // being acknowledged.
    prack.SetTo(r.to);
    CKivString rack;
    // RSeq, then the whole CSeq: RSeq 1 and CSeq "314 INVITE" give "1 314 INVITE".
    rack.Format("%s %s", r.rseq.GetBuffer(), r.cseq.GetBuffer());
    prack.SetRAck(rack);
    m_prackAuth.Reset();
    m_slots.Store(CCallTick::kPrack, prack);
    Send(prack);
}

// Request URI, To, CSeq number, branch and routes are those of the INVITE, because the next hop
// finds the transaction to cancel by them. INVITE 3 is cancelled by "3 CANCEL", and m_cseq does
// not move.
void CCallSIP::SendCancel(bool retransmit) {
    const CSIPMessage& invite = m_invite.Msg();
    // No method means no INVITE was ever built, so there is nothing to cancel.
    if (invite.method.IsEmpty()) return;
    CSIPPacket cancel;
    cancel.SetRequest("CANCEL", invite.requestUri);
    cancel.SetFrom(invite.from);
    cancel.SetFromTag(invite.fromTag);
    cancel.SetTo(invite.to);
    cancel.SetCallId(m_callId);
    cancel.SetCSeqText(m_invite.CSeqNumber(), "CANCEL");
    cancel.SetBranch(m_inviteBranch);
    cancel.SetRoutes(invite.routes);
    cancel.Route().destination = m_invite.Route().destination;
    cancel.SetContactParts(m_contactUser, m_contactParams);
    cancel.SetMaxForwards("70");
    cancel.SetAuthorization(invite.authorization, invite.proxyAuthorization);
    // While the INVITE is open, this keeps HasProtocolWork true, so the call stays to receive the
    // final answer.
    m_cancelled = true;
    if (retransmit) m_slots.Store(CCallTick::kCancel, cancel);
    Send(cancel);
}

// False when no request could be built, in which case nothing is sent. Without retransmit the BYE
// goes out once and is not stored in a slot.
bool CCallSIP::SendBye(bool retransmit) {
    CSIPPacket bye;
    if (!BuildRequest("BYE", bye)) return false;
    m_bye = bye;
    m_byeAuth.Reset();
    if (retransmit) m_slots.Store(CCallTick::kBye, bye);
    Send(bye);
    return true;
}

// Dialog state from a response to our INVITE (RFC 3261 12.1.2): a provisional
// answer with a tag makes an early dialog; the first 2xx makes the dialog, and
// its route set stays fixed from then on.
void CCallSIP::UpdateDialog(const CSIPPacket& response, bool final) {
    if (m_dialogConfirmed) return;
    const CSIPMessage& r = response.Msg();
    if (!r.toTag.IsEmpty()) m_remoteIdentity = r.to;
    // The caller's route set is the Record-Route list reversed: proxies listed as P2, P1 give the
    // routes P1, P2.
    if (!r.toTag.IsEmpty() || final) m_routes.assign(r.recordRoutes.rbegin(), r.recordRoutes.rend());
    if (!r.contact.IsEmpty()) TakeTarget(r.contact);
    if (final) {
        m_dialogConfirmed = true;
        // The tag of the first 2xx; one with another tag comes from a different fork.
        m_confirmedTag = r.toTag;
    }
}

// ---- the core tick -------------------------------------------------------------------

void CCallSIP::Tick() {
    if (m_mute) ++m_lingerTicks;
    // The ring counter moves only while the call is incoming and unfinished; with m_expiryTicks at
    // 60 the sixtieth such tick expires it.
    if (m_state == kIncoming && !m_finished && ++m_ringTicks >= m_expiryTicks) ExpireIncoming();
    m_slots.Tick([this](CSIPPacket& message) { Send(message); },
                 [this](int kind, const CKivString& key) { OnTimeout(kind, key); });
    SessionTick();
}

// A request that got no final answer counts as a 408 (RFC 3261 8.1.3.1), and
// a dialog whose request timed out is over (RFC 3261 12.2.1.2).
void CCallSIP::OnTimeout(int kind, const CKivString& key) {
    switch (kind) {
    case CCallTick::kInvite:
        // This was a re-INVITE inside a running call, so its timeout goes to ReInviteFailed and
        // not through the failed-dial steps below.
        if (m_dialogConfirmed && m_state == kConnected) {
            m_inviteOpen = false;
            ReInviteFailed(408, "Request Timeout");
            return;
        }
        m_inviteOpen = false;
        // The application has already let go of the call, or wants it cancelled, so the timeout
        // closes the INVITE without an event.
        if (m_mute || m_cancelWanted) {
            m_cancelWanted = false;
            return;
        }
        // Has to come before SendCancel, which stores the CANCEL in a slot; clearing afterwards
        // would end its retransmission.
        m_slots.ClearAll();
        m_state = kIdle;
        SendCancel(true);
        RaiseLine(kivevt::kDialCallFailed, 408, "Request Timeout", "");
        m_connected = false;
        ReportHistory(m_history.Finish());
        DialRing(false);
        ReportToReferrer(408, "Request Timeout");
        return;
    case CCallTick::kCancel:
        m_inviteOpen = false;  // no final answer will come now
        return;
    case CCallTick::kBye:
    case CCallTick::kForkBye:
    case CCallTick::kPrack:
        return;
    case CCallTick::kErrorAnswer:
        // The rejection was never acknowledged, but no more can be done for it, so the call may
        // go.
        if (m_state == kRejected) m_finished = true;
        return;
    case CCallTick::kOkAnswer:
        // The 2xx was never acknowledged: the session ends with a BYE (RFC 3261 13.3.1.4).
        m_awaitingAck = false;
        // A hang-up was waiting for this ACK; the BYE it held back goes out now.
        if (m_byeAfterAck) {
            m_byeAfterAck = false;
            SendBye(true);
            return;
        }
        if (m_state == kAnswered || m_state == kConnected) EndDialog(true);
        return;
    case CCallTick::kRefer:
        if (m_state != kConnected) return;
        // Raised ahead of EndDialog, so the application learns of the failed transfer before the
        // hang-up event.
        RaiseLine(kivevt::kTransferCallFailed, 408, "Request Timeout");
        EndDialog(true);
        return;
    case CCallTick::kInfo:
        (void)key;
        if (m_state != kConnected) return;
        RaiseError(kiverr::kRequestRefused, "The remote party did not answer the DTMF INFO request (408)");
        EndDialog(true);
        return;
    case CCallTick::kUpdate:
        // An unanswered session refresh ends the session (RFC 4028 10).
        if (m_state == kConnected) EndDialog(true);
        return;
    case CCallTick::kNotify:
        NotifyTimedOut();
        return;
    case CCallTick::kReliable:
        ReliableTimedOut();
        return;
    }
}

// Ends the dialog from the protocol side, while Disconnect is the application's way. The state and
// the line are noted first, since the reset would hide whether a hang-up event is due.
void CCallSIP::EndDialog(bool sendBye) {
    bool onLine = m_line >= 0;
    bool wasInUse = m_state != kIdle;
    m_state = kIdle;
    // The slots are emptied before SendBye further down, so the BYE stored there outlives this
    // method and is still repeated.
    m_slots.ClearAll();
    m_inviteOpen = false;
    m_awaitingAck = false;
    m_purpose = kNoPurpose;
    m_retryPending = false;
    m_retryTimer.StopAll();
    m_session.Stop();
    m_transferee.active = false;
    ReportToReferrer(487, "Request Terminated");  // a transfer call that never connected
    if (onLine) StopMedia();
    if (sendBye) SendBye(true);
    if (wasInUse) RaiseLine(kivevt::kHungupCall);
    if (onLine) CloseMedia();
    m_connected = false;
    m_holdState = kNotHeld;
    m_remoteHold = false;
    ReportHistory(m_history.Finish());
    DialRing(false);
    BusyRing(false);
    // A call that never had a line has no user to release it, so it is finished at once.
    if (!onLine) m_finished = true;
}

// ---- dialling and hanging up --------------------------------------------------------

void CCallSIP::BeginDialog(const CKivString& from, const CKivString& to) {
    // A fresh local tag marks the new dialog on our side. The remote identity is the plain To
    // until UpdateDialog replaces it with the tagged one, and the target is the dialled address
    // until a Contact is taken.
    m_localTag = kivsip::NewTag();
    m_localIdentity = kivsip::AddTag(from, m_localTag);
    m_remoteIdentity = to;
    m_remoteTarget = kivsip::NormalizeUri(to);
    m_routes.clear();
}

// Needs BeginDialog first, as the request is built from the identities and target it sets. False
// means nothing was sent and the state has not changed.
bool CCallSIP::SendFirstInvite(const char* contentType, const CKivString& body, const char* require) {
    // The first INVITE goes to the account's server; the dialog's own requests follow its route set.
    if (!BuildRequest("INVITE", m_invite)) return false;
    m_invite.SetBody(contentType, body);
    if (require) m_invite.SetRequire(require);
    m_invite.SetReferredBy(m_dialReferredBy);
    m_invite.SetReplaces(m_dialReplaces);
    m_inviteHeaders.ApplyTo(m_invite);
    // Kept because a CANCEL and the ACK of an error answer must both carry the INVITE's branch.
    m_inviteBranch = m_invite.Msg().branch;
    m_inviteOpen = true;
    m_inviteAuth.Reset();
    m_state = kCalling;
    Send(m_invite);
    m_slots.Store(CCallTick::kInvite, m_invite);
    return true;
}

// Returns 0 once the call is under way, which may be before any INVITE has left, when the media's
// public address is still being asked for. Failures before that come back as a return value, later
// ones as events.
int CCallSIP::Dial(const CDialRequest& request) {
    CAccountSIP* account = FindAccount();
    if (!account) return kiverr::kAccountMissing;
    const CRegisterIdentity& id = account->Registration().Identity();
    m_outgoing = true;
    m_login = id.login;
    m_password = id.password;
    m_contactUser = id.user;
    m_inputDevice = request.inputDevice;
    m_outputDevice = request.outputDevice;
    if (int error = m_ctx.media.AttachLineAudio(m_line, m_inputDevice, m_outputDevice)) return error;
    m_offerCodecs = m_ctx.audioCodecs;

    // From here the line's audio is attached, so each early return has to close the media and put
    // the state back.
    auto fail = [&](int error) {
        CloseMedia();
        m_state = kIdle;
        m_error = error;
        return error;
    };
    // A caller name or id given for this call replaces the account's address of record but stays
    // in its domain: id 200 becomes user 200 there.
    CKivString from = request.callerName.IsEmpty() && request.callerId.IsEmpty()
                          ? id.aor
                          : kivsip::BuildUri(id.domain, 0, request.callerId, request.callerName);
    // A number that contains "sip:" in any letter case is taken as a full address; a plain 200
    // becomes user 200 in the account's domain.
    CKivString to = request.number.ContainsNoCase("sip:") ? kivsip::ToNameAddr(request.number)
                                                          : kivsip::BuildUri(id.domain, 0, request.number, "");
    BeginDialog(from, to);
    if (m_remoteTarget.IsEmpty()) return fail(kiverr::kInviteCreate);
    // Without a local address the offer could not say where our media is received.
    if (account->LocalAddress().IsEmpty()) return fail(kiverr::kRtpPort);
    // Behind a NAT the offer names the media's public address, once the STUN server said it.
    bool deferred = AwaitMapping(*account, true, [this] {
        // By the time this runs, Dial may have returned 0, so an error has to be raised as an
        // event and the history closed here; a return value would reach nobody.
        if (int error = SendDialOffer()) {
            CloseMedia();
            m_state = kIdle;
            m_error = error;
            RaiseLine(kivevt::kDialCallFailed, 500, "Server Internal Error", "");
            ReportHistory(m_history.Finish());
        }
    });
    if (deferred) {
        // Nothing has been sent yet, but the call must count as dialling so that Disconnect finds
        // it; m_mappingPending tells the two cases apart.
        m_state = kCalling;
    } else if (int error = SendDialOffer()) {
        return fail(error);
    }
    RaiseLine(kivevt::kDialCallStarted, 0, request.callerName, request.callerId, request.number);
    BusyRing(false);
    // Started only after the offer went out or was deferred, so a Dial that returns an error
    // leaves no history record.
    m_history.StartOutgoing(request.callerName, request.callerId, request.number);
    return 0;
}

int CCallSIP::SendDialOffer() {
    CKivString sdp;
    if (!BuildOfferSdp("sendrecv", sdp)) return kiverr::kSdpCreate;
    if (!SendFirstInvite("application/sdp", sdp)) return kiverr::kInviteCreate;
    return 0;
}

// True means that the continuation is left to the callback, and the caller must not go on by
// itself. False means no waiting is needed or possible, and the caller continues at once. The
// callbacks hold this, so the call has to outlive them.
bool CCallSIP::AwaitMapping(const CAccountSIP& account, bool offering, std::function<void()> then) {
    CLine* line = MediaLine();
    m_mappingPending = false;  // a probe of an earlier call ended with its line
    if (!line) return false;
    auto done = [this, then = std::move(then)] {
        // The flag lets the continuation run once only. Disconnect clears it, so an answer that
        // arrives after a hang-up does nothing.
        if (!m_mappingPending) return;
        m_mappingPending = false;
        then();
    };
    // When answering, ICE is used only if the peer offered it. The first audio section decides;
    // later ones are not looked at.
    bool peerIce = false;
    if (!offering)
        for (const CSdpMedia& m : m_sdp.GetMedia())
            if (m.type.IsEqualNoCase("audio")) {
                for (const CKivString& a : m.ice) peerIce = peerIce || a.ContainsNoCase("ice-ufrag:");
                break;
            }
    if (account.IceEnabled() && (offering || peerIce)) {
        // The offerer controls (RFC 8445 6.1.1); a line whose agent cannot start goes on without ICE.
        CIceServers servers = account.IceServers();
        // Runs after the STUN probe, when the call may have ended or lost its line, so both are
        // checked again. If ICE cannot start, done carries the call on without it.
        auto gather = [this, offering, servers, done] {
            if (!m_mappingPending) return;
            CLine* media = MediaLine();
            if (!media || !media->StartIce(offering, servers, done)) done();
        };
        m_mappingPending = true;
        // The STUN server's answer, asked first on the line's own socket, becomes the server-reflexive candidate.
        if (account.HasStunServer()) {
            line->ProbeMapping(account.StunServer(), [gather](bool) { gather(); });
            return true;
        }
        if (line->StartIce(offering, servers, done)) return true;
        // Reached only without a STUN server, so the next check returns false and the caller
        // proceeds with the local address.
        m_mappingPending = false;
    }
    if (!account.HasStunServer()) return false;
    // Set before the probe starts, since done ignores any callback that finds the flag down.
    m_mappingPending = true;
    // Without an answer the local address is offered: the peer's symmetric RTP may still find us.
    line->ProbeMapping(account.StunServer(), [done](bool) { done(); });
    return true;
}

// Hangs up for the application: media and tones stop at once, while the signalling still owed is
// left to the slots and to Tick. What has to be sent depends on the state before the call, as
// m_state is already idle by the time of the switch.
int CCallSIP::Disconnect() {
    int previous = m_state;
    if (previous == kIdle) {
        m_mute = true;
        return 0;
    }
    m_state = kIdle;
    StopMedia();
    BusyRing(false);
    DialRing(false);
    if (m_mappingPending) {
        // Nothing was sent yet: there is nothing to cancel or answer.
        m_mappingPending = false;
        // A dial still waiting for its mapping has no INVITE out. Treated as kCalling it would
        // wait to cancel one; as kFailed it only has its slots cleared.
        if (previous == kCalling) previous = kFailed;
    }
    m_retryPending = false;
    m_retryTimer.StopAll();
    m_session.Stop();
    ReportToReferrer(487, "Request Terminated");
    int result = 0;
    switch (previous) {
    case kConnected:
        // A re-INVITE of ours still running ends with the dialog.
        m_slots.ClearAll();
        m_inviteOpen = false;
        m_awaitingAck = false;
        // A BYE that cannot be built changes the return value only; the rest of the clean-up still
        // runs.
        if (!SendBye(true)) result = kiverr::kByeCreate;
        break;
    case kAnswered:
        // Our 200 keeps going out until its ACK; the BYE follows the ACK (RFC 3261 15).
        m_byeAfterAck = true;
        break;
    case kCalling:
    case kChallenged:
        // No provisional answer yet: the CANCEL waits for one (RFC 3261 9.1).
        m_cancelWanted = true;
        break;
    case kRinging:
    case kProceeding:
        // A provisional answer has arrived in these states, so the CANCEL may go at once.
        SendCancel(true);
        break;
    case kFailed:
    case kIncoming:
    case kRejected:
    case kIdle:
        m_slots.ClearAll();
        break;
    }
    m_connected = false;
    ReportHistory(m_history.Finish());
    // Set last: events and tones are blocked from here on, and Tick starts counting towards the
    // linger limit.
    m_mute = true;
    return result;
}

// Ends the call without waiting for anything. Each message goes out once, because the slots that
// would repeat it are cleared right after; this is the difference from Disconnect. An idle call
// with no history pending is left untouched.
void CCallSIP::CleanUp() {
    if (m_state == kIdle && !m_history.IsPending()) return;
    if (m_line >= 0) StopMedia();
    // Compares by position, so it depends on the order of the state values: each state from
    // kCalling to kProceeding must be one with an INVITE of ours unanswered.
    if (m_outgoing && m_state >= kCalling && m_state <= kProceeding) {
        SendCancel(false);
    } else if (m_state == kConnected || m_state == kAnswered) {
        SendBye(false);
    } else if (m_state == kIncoming && !m_finished) {
        Answer(m_inviteReceived, 480, "Temporarily Unavailable");
    }
    m_state = kIdle;
    m_slots.ClearAll();
    m_session.Stop();
    ReportHistory(m_history.Finish());
}

// Read from the remote identity each time, so it follows the tag when UpdateDialog takes a new
// one.
CKivString CCallSIP::RemoteTag() const { return kivsip::TagOf(m_remoteIdentity); }
