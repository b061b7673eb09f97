// What a call does with the requests and responses the dispatcher hands it.

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// Blanks and tabs go first, so quotes are found even with padding around them. One pair is removed
// and blanks inside it stay. The length test keeps a lone quote mark, which would otherwise count
// as both the opening and the closing one.
CKivString Unquoted(CKivString text) {
    text.Trim(" \t");
    if (text.GetLength() >= 2 && text[0] == '"' && text[text.GetLength() - 1] == '"')
        text = text.Mid(1, text.GetLength() - 2);
    return text;
}

// Cuts at the first blank, so "7 INVITE" gives "7"; a value without a blank comes back whole.
// OnAck needs the bare number because an ACK repeats the INVITE's number under another method.
CKivString CSeqNumber(const CSIPPacket& p) {
    CKivString number = p.Msg().cseq;
    int space = number.Find(' ');
    return space >= 0 ? number.Left(space) : number;
}

// A route that cannot be parsed counts as not loose. The parameter name is compared without regard
// to case.
bool HasLooseRoute(const CKivString& route) {
    CSIPUri uri;
    if (!kivsip::ParseUri(route, uri)) return false;
    for (const CKivString& name : uri.paramNames)
        if (name.IsEqualNoCase("lr")) return true;
    return false;
}

// A negative index is turned away before the audio code is asked about it.
bool IsSupportedCodec(int codec) { return codec >= 0 && kivaudio::IsImplemented(codec); }
}  // namespace

// ---- requests ----------------------------------------------------------------------

void CCallSIP::OnInvite(CSIPPacket& invite, bool isNew) {
    const CSIPMessage& m = invite.Msg();
    // Only a new INVITE replaces the stored branch, and only if its top Via can be read.
    if (isNew && !m.vias.empty()) {
        CSIPVia via;
        if (kivsip::ParseVia(m.vias.front(), via)) m_inviteBranch = via.branch;
    }
    // A new call refused here is over at once.
    if (CKivString refusal = invite.CheckAccept(); !refusal.IsEmpty()) {
        Answer(invite, 406, refusal);
        // For a re-INVITE the state is not kIdle, so this stays false and the refusal does not end
        // the running call.
        m_finished = m_state == kIdle;
        return;
    }
    // An INVITE may come without an offer. The codec check is then skipped, and OnAck takes the
    // session description from the ACK's body.
    if (!m.body.IsEmpty()) {
        bool readable = m_sdp.ParseSDP(m.body);
        // A local variable on purpose: m_telephoneEvent is set further down, once the call is
        // accepted as new.
        int telephoneEvent = -1;
        bool supported = false;
        // One codec we implement is enough to go on, even if the others in the offer are unknown.
        if (readable)
            for (const CSdpCodec& c : m_sdp.GetAudioCodecs(0, &telephoneEvent)) supported = supported || IsSupportedCodec(c.index);
        if (!readable || !supported) {
            Answer(invite, 488, "Not Acceptable Here");
            m_finished = m_state == kIdle;
            return;
        }
    }
    CSIPUri to;
    if (kivsip::ParseUri(m.to, to)) m_contactUser = to.user;
    if (m.toTag.IsEmpty()) {
        // Made once and then kept, so a retransmitted INVITE that still lacks a To tag is answered
        // with the same tag.
        if (m_localTag.IsEmpty()) m_localTag = kivsip::NewTag();
        m_localIdentity = kivsip::AddTag(m.to, m_localTag);
    } else {
        m_localTag = m.toTag;
        m_localIdentity = m.to;
    }
    // The peer sent this request, so its From is our remote identity and its To is our local one.
    m_remoteIdentity = m.from;
    m_remoteCSeq = CSeqNumber(invite);
    m_routes = m.recordRoutes;
    // The Contact becomes the target if there is no route set or if the first route carries "lr".
    // Otherwise the earlier target is left alone.
    if (!m.contact.IsEmpty() && (m_routes.empty() || HasLooseRoute(m_routes.front())))
        m_remoteTarget = kivsip::NormalizeUri(m.contact);
    // Kept for later: OnAck reads its body when the ACK has none, and OnCancel answers it with
    // 487.
    m_inviteReceived = invite;

    // A connected call leaves here, before the ringing answers and the incoming call event, but
    // with tag, routes and target already refreshed.
    if (m_state == kConnected) return OnRemoteReInvite(invite);
    Answer(invite, 100, "Trying");
    Answer(invite, 180, "Ringing");
    if (m_state != kIdle) return;  // a retransmission: answered again, nothing new
    m_state = kIncoming;
    CSIPUri from;
    kivsip::ParseUri(m.from, from);
    CKivString display = Unquoted(from.displayName), user = Unquoted(from.user);
    CKivString remoteKey = m_sdp.GetAudioCrypto(0);
    // Without a body m_sdp holds nothing from this INVITE, so the media fields are not filled from
    // it.
    if (!m.body.IsEmpty()) {
        m_sdp.GetAudioCodecs(0, &m_telephoneEvent);
        // The presence of a key decides it: SRTP is flagged 1 with a key and 0 without.
        m_crypto.remoteSrtp = remoteKey.IsEmpty() ? 0 : 1;
        m_crypto.remoteKey = remoteKey;
        CKivString address;
        if (m_sdp.GetConnectionAddress(address)) m_remoteAddress = address;
        int port = m_sdp.GetAudioPort(0);
        // Port 0, which SDP uses for a refused stream, and values above 65535 leave m_remotePort
        // as it was.
        if (port > 0 && port <= 65535) m_remotePort = port;
    }
    m_history.StartIncoming(display, user, to.user);
    // The text slots go by position: 2 to 4 hold the separate name and user parts, 5 and 6 the
    // whole normalized addresses. Changing the order changes what a reader of the event sees.
    auto record = std::make_unique<CKivEventRecord>(kivevt::kIncomingCallStarted);
    record->text[0] = m_account;
    record->text[1] = m_callId;
    record->text[2] = display;
    record->text[3] = user;
    record->text[4] = to.user;
    record->text[5] = kivsip::NormalizeUri(m.from);
    record->text[6] = kivsip::NormalizeUri(m.to);
    // Ownership passes on here; the record must not be used after this line.
    m_ctx.events.Raise(std::move(record));
}

// The state tells what is being acknowledged: a rejection ends the call, a re-INVITE's answer
// applies the new session, and the first 200 connects the call.
void CCallSIP::OnAck(CSIPPacket& ack) {
    if (m_state == kRejected) {
        m_slots.Clear(CCallTick::kErrorAnswer);
        m_finished = true;
        return;
    }
    m_slots.Clear(CCallTick::kErrorAnswer);
    if (m_state == kConnected && m_awaitingReInviteAck) {
        // The remote re-INVITE's offer takes effect now.
        m_awaitingReInviteAck = false;
        m_slots.Clear(CCallTick::kOkAnswer);
        // SDP in the ACK wins; without it the offer of the stored INVITE counts.
        const CKivString& offer = ack.Msg().body.IsEmpty() ? m_inviteReceived.Msg().body : ack.Msg().body;
        if (!ApplyRemoteSdp(offer)) return;
        CLine* line = MediaLine();
        // A peer can put us on hold in two ways, with an all-zero connection address or with a
        // send-only stream.
        if (m_remoteAddress.IsEqual("0.0.0.0") || m_remoteSendOnly) {
            if (line && !line->IsHeld()) line->HoldLineMedia();
        } else {
            // When this side holds the call, the peer's resume does not lift the hold on the line.
            if (line && line->IsHeld() && m_holdState != kHeldHere) line->UnHoldLineMedia();
            StartMedia();
        }
        return;
    }
    // An INVITE with number 7 needs an ACK with number 7. A repeated ACK finds the state already
    // kConnected and stops here, so the connected event is not raised twice.
    if (m_state != kAnswered || !CSeqNumber(ack).IsEqual(m_remoteCSeq)) return;
    m_slots.Clear(CCallTick::kOkAnswer);
    m_state = kConnected;
    const CKivString& body = ack.Msg().body.IsEmpty() ? m_inviteReceived.Msg().body : ack.Msg().body;
    if (!ApplyRemoteSdp(body)) return;
    StartMedia();
    m_connected = true;
    RaiseLine(kivevt::kConnectedCall, 0, m_remoteAddress, nullptr, nullptr, m_remotePort);
    m_history.Connect();
}

// Only a call still in kIncoming can be cancelled; in other states the CANCEL gets its 200 and
// changes nothing.
void CCallSIP::OnCancel(CSIPPacket& cancel) {
    if (m_state != kIncoming) {
        Answer(cancel, 200, "OK");
        return;
    }
    m_state = kIdle;
    // Two transactions are open, so two answers go out: 487 closes the INVITE and 200 the CANCEL
    // itself.
    Answer(m_inviteReceived, 487, "Request Terminated");
    Answer(cancel, 200, "OK");
    RaiseIncomingEnded(2);
    ReportHistory(m_history.Finish());
    DialRing(false);
    m_finished = true;
}

void CCallSIP::OnBye(CSIPPacket& bye) {
    Answer(bye, 200, "OK");
    // The 200 has already gone out, so a repeated BYE is answered but raises no second hangup
    // event.
    if (m_state == kIdle) return;
    // Read once, so stopping the media before the event and closing it afterwards depend on the
    // same answer.
    bool onLine = m_line >= 0;
    m_state = kIdle;
    m_slots.ClearAll();
    if (onLine) StopMedia();
    RaiseLine(kivevt::kHungupCall);
    if (onLine) CloseMedia();
    m_connected = false;
    ReportHistory(m_history.Finish());
    DialRing(false);
    m_finished = true;
}

// ---- responses ----------------------------------------------------------------------

void CCallSIP::UpdateDialog(const CSIPPacket& response, bool final) {
    const CSIPMessage& r = response.Msg();
    if (!r.toTag.IsEmpty()) m_remoteIdentity = r.to;
    if (!r.recordRoutes.empty() || final) {
        // The caller uses Record-Route in reverse: A, B in the answer becomes B, A here. A final
        // answer replaces the set even with an empty list, while a provisional one without the
        // header keeps it.
        m_routes.assign(r.recordRoutes.rbegin(), r.recordRoutes.rend());
    }
    if (!r.contact.IsEmpty() && (final || !m_routes.empty())) m_remoteTarget = kivsip::NormalizeUri(r.contact);
}

void CCallSIP::OnResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    if (response.IsResponseTo("INVITE")) return OnInviteResponse(response);
    if (response.IsResponseTo("BYE")) {
        // A provisional answer settles nothing, so the stored BYE stays in its slot.
        if (code < 200) return;
        m_slots.Clear(CCallTick::kBye);
        if (code / 100 == 2) {
            m_slots.ClearAll();
            m_state = kIdle;
        } else if (code == 401 || code == 407) {
            CDigestAnswer answer;
            CDigestRequest request{"BYE", m_login, m_password, m_remoteTarget};
            if (!m_digest.AnswerAndRemember(response, request, answer)) return;
            // A challenged BYE is built anew and takes the place of the one just cleared from the
            // slot.
            CSIPPacket bye;
            if (!BuildRequest("BYE", bye)) return;
            m_slots.Store(CCallTick::kBye, bye);
            Send(bye);
        } else {
            Fail(code, r.reasonPhrase, "");
        }
        return;
    }
    if (response.IsResponseTo("CANCEL")) {
        if (code < 200) return;
        m_slots.Clear(CCallTick::kCancel);
        if (code / 100 != 2) Fail(code, r.reasonPhrase, "");
        return;
    }
    if (response.IsResponseTo("REFER")) return OnReferResponse(response);
    if (response.IsResponseTo("INFO")) return OnInfoResponse(response);
    if (response.IsResponseTo("PRACK")) {
        if (code < 200) return;
        m_slots.Clear(CCallTick::kPrack);
        if (code == 401 || code == 407) {
            CDigestAnswer answer;
            CDigestRequest request{"PRACK", m_login, m_password, m_remoteTarget};
            if (!m_digest.AnswerAndRemember(response, request, answer)) return;
            CSIPPacket prack;
            if (!BuildRequest("PRACK", prack)) return;
            prack.SetTo(response.Msg().to);
            prack.SetRAck(m_slots.Message(CCallTick::kPrack) ? m_slots.Message(CCallTick::kPrack)->Msg().rack : "");
            m_slots.Store(CCallTick::kPrack, prack);
            Send(prack);
        } else if (code / 100 != 2) {
            Fail(code, r.reasonPhrase, "");
        }
    }
}

void CCallSIP::OnInviteResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    m_slots.ClearAll();
    if (m_state == kConnected && m_purpose != kNoPurpose) return OnReInviteResponse(response);
    bool requires100rel = r.require.IsEqualNoCase("100rel");
    if (code == 100) {
        // Only moves forward: a late 100 cannot take a ringing call back to kProceeding.
        if (m_state == kCalling || m_state == kChallenged) m_state = kProceeding;
        if (!m_connected) RaiseLine(kivevt::kDialingCall, code, r.reasonPhrase);
    } else if (code == 180) {
        // A repeated 180 finds kRinging and stops here, so neither the PRACK nor the ring tone is
        // started again.
        if (m_state != kCalling && m_state != kChallenged && m_state != kProceeding) return;
        UpdateDialog(response, false);
        if (requires100rel) SendPrack(response);
        m_state = kRinging;
        if (!r.body.IsEmpty() && ApplyRemoteSdp(r.body)) StartMedia();
        if (!m_connected) {
            RaiseLine(kivevt::kDialingCall, code, r.reasonPhrase);
            DialRing(true);
        }
    } else if (code == 183) {
        UpdateDialog(response, false);
        if (requires100rel) SendPrack(response);
        if (!r.body.IsEmpty() && ApplyRemoteSdp(r.body)) StartMedia();
        RaiseLine(kivevt::kDialingCall, code, r.reasonPhrase);
        // Unlike 180, a 183 turns the local ring tone off.
        DialRing(false);
    } else if (code < 200) {
        RaiseLine(kivevt::kDialingCall, code, r.reasonPhrase);
    } else if (code / 100 == 2) {
        if (m_state == kConnected || m_state == kIdle || m_state == kFailed) {
            // A retransmitted 200 (or one for a call already over) still wants its ACK.
            if (m_state == kConnected) SendAck(response, false);
            return;
        }
        // Must precede the ACK, which belongs to the dialog that this answer's tag, routes and
        // Contact define.
        UpdateDialog(response, true);
        SendAck(response, false);
        m_state = kConnected;
        if (!ApplyRemoteSdp(r.body)) return;
        StartMedia();
        m_connected = true;
        RaiseLine(kivevt::kConnectedCall, 0, m_remoteAddress, nullptr, nullptr, m_remotePort);
        DialRing(false);
        m_history.Connect();
    } else if (code == 487) {
        m_state = kIdle;
        SendAck(response, true);
    } else if ((code == 401 || code == 407) && m_state != kChallenged && m_state != kConnected) {
        SendAck(response, true);
        OnChallenge(response);
    } else {
        SendAck(response, true);
        // Only a redirect hands on its Contact: a 302 passes it, a 404 passes an empty string.
        Fail(code, r.reasonPhrase, code / 100 == 3 ? r.contact.GetBuffer() : "");
    }
}

void CCallSIP::OnChallenge(CSIPPacket& response) {
    CDigestAnswer answer;
    CDigestRequest request{"INVITE", m_login, m_password, m_invite.Msg().requestUri};
    if (!m_digest.AnswerAndRemember(response, request, answer)) {
        Fail(response.Msg().statusCode, response.Msg().reasonPhrase, "");
        return;
    }
    CSIPPacket invite = m_invite;  // same From, To, body and branch; a new number
    CSIPPacket fresh;
    fresh.Msg() = invite.Msg();
    fresh.Route() = invite.Route();
    // The present number is used and the counter then moves on: with m_cseq at 5 the INVITE
    // carries 5 and the next request 6.
    fresh.SetCSeq(m_cseq++, "INVITE");
    fresh.SetAuthorization(answer.authorization, answer.proxyAuthorization);
    fresh.Msg().contact = "";
    m_invite = fresh;
    m_state = kChallenged;
    m_slots.Store(CCallTick::kInvite, m_invite);
    Send(m_invite);
}

void CCallSIP::Fail(int code, const char* reason, const char* contact) {
    // An idle incoming call has no dialling to report as failed; an outgoing one is reported even
    // from kIdle.
    if (m_state == kIdle && !m_outgoing) return;
    m_slots.ClearAll();
    m_state = kFailed;
    RaiseLine(kivevt::kDialCallFailed, code, reason, contact);
    DialRing(false);
    // 486 (busy) and 480 (unavailable) play the busy tone, at most once as long as m_busyPlayed
    // stays set.
    if ((code == 486 || code == 480) && !m_busyPlayed) {
        m_busyPlayed = true;
        BusyRing(true);
    }
    m_connected = false;
    ReportHistory(m_history.Finish());
}
