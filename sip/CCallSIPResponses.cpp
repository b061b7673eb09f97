// What a call does with the answers to its requests. Each answer is matched
// to the request it answers by CSeq number and Via branch (RFC 3261 17.1.3).

#include <cstdlib>

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipUri.h"

namespace {
bool IsReliable(const CSIPMessage& r) {
    if (r.rseq.IsEmpty()) return false;
    for (const CKivString& option : r.requireOptions)
        if (option.IsEqualNoCase("100rel")) return true;
    return false;
}

// A 2xx from another fork than the one that made the dialog.
bool IsOtherFork(const CSIPMessage& r, const CKivString& confirmedTag) {
    return !confirmedTag.IsEmpty() && !r.toTag.IsEqual(confirmedTag);
}
}  // namespace

void CCallSIP::OnResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    CKivString number = response.CSeqNumber(), branch = response.TopViaBranch();
    auto answers = [&](const CSIPPacket& request) {
        return !request.Msg().method.IsEmpty() && number.IsEqual(request.CSeqNumber()) &&
               branch.IsEqual(request.Msg().branch);
    };
    if (response.IsResponseTo("INVITE")) {
        if (answers(m_invite)) NoteSignalling(response);
        if (answers(m_invite)) return OnInviteResponse(response);
        // An answer to an INVITE we no longer wait for: a late 2xx is
        // acknowledged again and changes nothing else (RFC 3261 13.2.2.4).
        if (r.statusCode / 100 != 2) return;
        if (m_dialogConfirmed && IsOtherFork(r, m_confirmedTag)) return AckAndByeFork(response);
        if (number.IsEqual(m_lastAck.CSeqNumber())) {
            CSIPPacket again = m_lastAck;
            Send(again);
        } else {
            SendAck(response, false);
        }
        return;
    }
    if (response.IsResponseTo("BYE")) {
        if (answers(m_bye)) OnByeResponse(response);
        else if (number.IsEqual(m_forkByeCSeq) && r.statusCode >= 200) m_slots.Clear(CCallTick::kForkBye);
        return;
    }
    if (response.IsResponseTo("CANCEL")) {
        // Whatever the CANCEL got, the INVITE's own final answer decides (RFC 3261 9.1).
        if (r.statusCode >= 200 && branch.IsEqual(m_inviteBranch)) m_slots.Clear(CCallTick::kCancel);
        return;
    }
    if (response.IsResponseTo("PRACK")) {
        const CSIPPacket* prack = m_slots.Message(CCallTick::kPrack);
        if (prack && answers(*prack)) OnPrackResponse(response);
        return;
    }
    if (response.IsResponseTo("REFER")) {
        if (answers(m_refer)) OnReferResponse(response);
        return;
    }
    if (response.IsResponseTo("INFO")) return OnInfoResponse(response);
    if (response.IsResponseTo("UPDATE")) return OnUpdateResponse(response);
    if (response.IsResponseTo("NOTIFY")) return OnNotifyResponse(response);
}

void CCallSIP::OnInviteResponse(CSIPPacket& response) {
    if (m_purpose != kNoPurpose) return OnReInviteResponse(response);
    int code = response.Msg().statusCode;
    if (code < 200) return OnInviteProvisional(response);
    if (code < 300) return OnInviteSuccess(response);
    OnInviteFailure(response);
}

void CCallSIP::OnInviteProvisional(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    if (!m_inviteOpen) return;
    m_slots.Clear(CCallTick::kInvite);  // a provisional answer ends the INVITE's resends
    if (code > 100 && !r.toTag.IsEmpty()) UpdateDialog(response, false);
    if (code > 100 && IsReliable(r)) {
        // Each reliable answer once, in order (RFC 3262 4).
        unsigned long rseq = strtoul(r.rseq, nullptr, 10);
        if (rseq > m_lastRSeq) {
            m_lastRSeq = rseq;
            SendPrack(response);
        }
    }
    if (m_cancelWanted) {
        // Hung up before: the CANCEL could not go out until now (RFC 3261 9.1).
        m_cancelWanted = false;
        SendCancel(true);
        return;
    }
    if (m_mute || m_cancelled) return;
    auto earlyMedia = [&] {
        if (m_recording) return;
        CCallMedia media;
        if (!r.body.IsEmpty() && ReadAnswer(r.body, "sendrecv", media)) {
            m_media = media;
            StartMedia();
        }
    };
    if (code > 100) ReportToReferrer(code, r.reasonPhrase);
    if (code == 100) {
        if (m_state == kCalling || m_state == kChallenged) m_state = kProceeding;
        if (!m_connected) RaiseLine(kivevt::kDialingCall, code, r.reasonPhrase);
    } else if (code == 180) {
        if (m_state != kCalling && m_state != kChallenged && m_state != kProceeding) return;
        m_state = kRinging;
        earlyMedia();
        if (!m_connected) {
            RaiseLine(kivevt::kDialingCall, code, r.reasonPhrase);
            DialRing(true);
        }
    } else if (code == 183) {
        earlyMedia();
        RaiseLine(kivevt::kDialingCall, code, r.reasonPhrase);
        DialRing(false);
    } else {
        RaiseLine(kivevt::kDialingCall, code, r.reasonPhrase);
    }
}

void CCallSIP::OnInviteSuccess(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    if (m_dialogConfirmed) {
        if (IsOtherFork(r, m_confirmedTag)) return AckAndByeFork(response);  // RFC 3261 13.2.2.4
        CSIPPacket again = m_lastAck;  // a repeated 2xx gets the same ACK
        if (again.IsRequest() && !again.Msg().method.IsEmpty()) Send(again);
        return;
    }
    m_inviteOpen = false;
    m_slots.Clear(CCallTick::kInvite);
    m_slots.Clear(CCallTick::kCancel);
    UpdateDialog(response, true);
    SendAck(response, false);
    LearnPeerMethods(r);
    if (!m_recording) m_session.OnAnswer(m_invite, response);
    if (m_mute || m_cancelled || m_state == kFailed || m_state == kIdle) {
        // We gave the call up meanwhile; the answer still makes a session, which the BYE ends.
        m_cancelWanted = false;
        SendBye(true);
        return;
    }
    if (m_recording && !StartRecordingStreams(r.body)) {
        // The server accepted no stream we can send: its session ends at once.
        m_state = kIdle;
        SendBye(true);
        RaiseLine(kivevt::kDialCallFailed, 488, "Not Acceptable Here", "");
        return;
    }
    m_state = kConnected;
    if (!m_recording) {
        CCallMedia media;
        if (ReadAnswer(r.body, "sendrecv", media)) m_media = media;
        StartMedia();
    }
    m_connected = true;
    RaiseLine(kivevt::kConnectedCall, 0, m_media.address, nullptr, nullptr, m_media.port);
    DialRing(false);
    m_history.Connect();
    ReportToReferrer(r.statusCode, r.reasonPhrase);
}

void CCallSIP::OnInviteFailure(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    if (!m_inviteOpen) {
        SendAck(response, true);  // a repeated final answer is acknowledged again (RFC 3261 17.1.1.2)
        return;
    }
    m_inviteOpen = false;
    m_slots.Clear(CCallTick::kInvite);
    m_slots.Clear(CCallTick::kCancel);
    SendAck(response, true);
    if (m_mute || m_cancelled) {
        m_cancelWanted = false;
        return;
    }
    if (AnswerChallenge(m_invite, response, m_inviteAuth, CCallTick::kInvite)) {
        m_inviteBranch = m_invite.Msg().branch;
        m_inviteOpen = true;
        m_state = kChallenged;
        return;
    }
    CSIPPacket larger;
    if (code == 422 && RebuildTooSmall(m_invite, response, larger)) {
        m_invite = larger;
        m_inviteBranch = larger.Msg().branch;
        m_inviteOpen = true;
        m_slots.Store(CCallTick::kInvite, larger);
        Send(larger);
        return;
    }
    Fail(code, r.reasonPhrase, code / 100 == 3 ? r.contact.GetBuffer() : "");
}

// A second fork answered too: that session is acknowledged and ended at once,
// without touching our dialog.
void CCallSIP::AckAndByeFork(const CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    CKivString identity = m_remoteIdentity, target = m_remoteTarget;
    std::vector<CKivString> routes = m_routes;
    bool targetKnown = m_targetKnown;
    CSIPPacket lastAck = m_lastAck;
    m_remoteIdentity = r.to;
    m_routes.assign(r.recordRoutes.rbegin(), r.recordRoutes.rend());
    if (!TakeTarget(r.contact)) m_targetKnown = false;
    SendAck(response, false);
    CSIPPacket bye;
    if (BuildRequest("BYE", bye)) {
        m_forkByeCSeq = bye.CSeqNumber();
        m_slots.Store(CCallTick::kForkBye, bye);
        Send(bye);
    }
    m_remoteIdentity = identity;
    m_remoteTarget = target;
    m_routes = routes;
    m_targetKnown = targetKnown;
    m_lastAck = lastAck;
}

void CCallSIP::OnByeResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    if (r.statusCode < 200) return;
    if (AnswerChallenge(m_bye, response, m_byeAuth, CCallTick::kBye)) return;
    // Whatever the answer (481 to a crossing BYE included), the dialog is over.
    m_slots.Clear(CCallTick::kBye);
}

void CCallSIP::OnPrackResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    if (r.statusCode < 200) return;
    CSIPPacket prack = *m_slots.Message(CCallTick::kPrack);
    if (AnswerChallenge(prack, response, m_prackAuth, CCallTick::kPrack)) return;
    // A refused PRACK leaves the INVITE to its own final answer (RFC 3262 4).
    m_slots.Clear(CCallTick::kPrack);
}

void CCallSIP::Fail(int code, const char* reason, const char* contact) {
    if (m_state == kIdle && !m_outgoing) return;
    m_slots.ClearAll();
    m_state = kFailed;
    RaiseLine(kivevt::kDialCallFailed, code, reason, contact);
    DialRing(false);
    if ((code == 486 || code == 480) && !m_busyPlayed) {
        m_busyPlayed = true;
        BusyRing(true);
    }
    m_connected = false;
    ReportHistory(m_history.Finish());
    if (!m_referrerCallId.IsEmpty()) {
        // Placed for a transfer, not by the application: the line is free again at once.
        ReportToReferrer(code, reason);
        m_referrerCallId = "";
        CloseMedia();
        m_state = kIdle;
    }
}
