// Re-INVITEs of a connected call: our hold, unhold and refresh with their
// answers, glare (491) and retries, and the peer's re-INVITEs.

#include <random>

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipUri.h"
#include "runtime/KivThreadRandom.h"

namespace {
constexpr int kReInviteRetries = 3;
// A re-INVITE answered only provisionally gives up after this many ticks.
constexpr int kProvisionalTimeoutTicks = 180;

// RFC 3261 14.1: 2.1 to 4 s for the owner of the Call-ID, 0 to 2 s for the other side.
uint32_t GlareDelayMs(bool ownCallId) {
    std::mt19937& random = kivsys::ThreadRandom();
    std::uniform_int_distribution<uint32_t> range = ownCallId ? std::uniform_int_distribution<uint32_t>(2100, 4000)
                                                              : std::uniform_int_distribution<uint32_t>(0, 2000);
    uint32_t delay = range(random);
    return delay == 0 ? 1 : delay;
}
}  // namespace

// ---- our re-INVITEs ------------------------------------------------------------------

bool CCallSIP::InviteInProgress() const { return m_inviteOpen || m_awaitingAck; }

int CCallSIP::CheckReInvite() const {
    switch (m_state) {
    case kConnected:
        // Never two INVITE transactions of ours on one dialog (RFC 3261 14.1);
        // the peer's, once answered, is over even while its ACK is on the way.
        return m_inviteOpen || m_retryPending ? kiverr::kReInviteInProgress : 0;
    case kCalling:
    case kChallenged:
    case kRinging:
    case kProceeding:
    case kAnswered:
        return kiverr::kReInviteInProgress;
    case kIdle:
    case kFailed:
    case kIncoming:
    case kRejected:
        return kiverr::kNotInVoiceSession;
    }
    return kiverr::kNotInVoiceSession;
}

int CCallSIP::SendReInvite(const char* direction, int purpose) {
    if (m_offerCodecs.empty() || purpose != kRefresh) {
        // Hold and resume offer what the call uses now.
        m_offerCodecs.clear();
        for (auto& [codec, payload] : m_media.codecs) m_offerCodecs.push_back(codec);
        if (m_offerCodecs.empty()) m_offerCodecs = m_ctx.audioCodecs;
    }
    CKivString sdp;
    if (!BuildOfferSdp(direction, sdp)) return kiverr::kSdpCreate;
    CSIPPacket invite;
    if (!BuildRequest("INVITE", invite)) return kiverr::kInviteCreate;
    invite.SetBody("application/sdp", sdp);
    m_invite = invite;
    m_inviteBranch = invite.Msg().branch;
    m_purpose = purpose;
    m_inviteOpen = true;
    m_reInviteAuth.Reset();
    m_slots.Store(CCallTick::kInvite, m_invite);
    Send(m_invite);
    return 0;
}

int CCallSIP::Hold() {
    if (m_state != kConnected) return kiverr::kNotInVoiceSession;
    if (m_holdState == kHeldHere) return kiverr::kLineBusy;
    if (int error = CheckReInvite()) return error;
    m_holdBefore = m_holdState;
    m_holdState = kHeldHere;
    m_reInviteRetries = 0;
    if (int error = SendReInvite("sendonly", kHold)) {
        m_holdState = m_holdBefore;
        return error;
    }
    RaiseLine(kivevt::kTryingToHold);
    return 0;
}

int CCallSIP::UnHold() {
    if (m_state != kConnected) return kiverr::kNotInVoiceSession;
    if (int error = CheckReInvite()) return error;
    m_holdBefore = m_holdState;
    m_reInviteRetries = 0;
    if (int error = SendReInvite("sendrecv", kUnHold)) return error;
    if (CLine* line = MediaLine()) line->UnHoldLineMedia();
    RaiseLine(kivevt::kTryingToUnHold);
    return 0;
}

const char* CCallSIP::RefreshDirection() const {
    return m_holdState == kHeldHere ? "sendonly" : m_holdState == kHeldRemote ? "recvonly" : "sendrecv";
}

int CCallSIP::Refresh() {
    if (int error = CheckReInvite()) return error;
    m_offerCodecs = m_ctx.audioCodecs;
    m_reInviteRetries = 0;
    if (int error = SendReInvite(RefreshDirection(), kRefresh)) return error;
    RaiseLine(kivevt::kTryingToRefresh);
    return 0;
}

void CCallSIP::OnReInviteResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    if (code < 200) {
        m_slots.Quiet(CCallTick::kInvite, kProvisionalTimeoutTicks);
        return;
    }
    m_inviteOpen = false;
    m_slots.Clear(CCallTick::kInvite);
    if (code / 100 == 2) {
        SendAck(response, false);
        if (!r.contact.IsEmpty()) TakeTarget(r.contact);  // a target refresh (RFC 3261 12.2.1.2)
        LearnPeerMethods(r);
        m_tooSmallRetries = 0;
        m_session.OnAnswer(m_invite, response);  // every re-INVITE refreshes the session (RFC 4028 7.2)
        int purpose = m_purpose;
        m_purpose = kNoPurpose;
        m_reInviteRetries = 0;
        CCallMedia media;
        switch (purpose) {
        case kHold:
            m_holdState = kHeldHere;
            if (CLine* line = MediaLine()) line->HoldLineMedia();
            RaiseLine(kivevt::kSuccessToHold);
            break;
        case kUnHold:
            if (ReadAnswer(r.body, "sendrecv", media)) m_media = media;
            StartMedia();
            m_holdState = m_remoteHold ? kHeldRemote : kNotHeld;
            if (CLine* line = MediaLine()) line->UnHoldLineMedia();
            RaiseLine(kivevt::kSuccessToUnHold);
            break;
        case kRefresh:
        case kSessionRefresh:
            if (ReadAnswer(r.body, WantDirection(), media)) m_media = media;
            StartMedia();
            if (purpose == kRefresh) RaiseLine(kivevt::kSuccessToRefresh);
            break;
        case kNoPurpose:
            break;
        }
        return;
    }
    SendAck(response, true);
    CSIPPacket larger;
    if (code == 422 && RebuildTooSmall(m_invite, response, larger)) {
        m_invite = larger;
        m_inviteBranch = larger.Msg().branch;
        m_inviteOpen = true;
        m_slots.Store(CCallTick::kInvite, larger);
        Send(larger);
        return;
    }
    if (code == 491 && m_reInviteRetries < kReInviteRetries) {
        ++m_reInviteRetries;
        m_retryPending = true;
        m_retryTimer.SetTimer(RetryTimer::kTimerId, GlareDelayMs(m_outgoing));
        return;
    }
    if (AnswerChallenge(m_invite, response, m_reInviteAuth, CCallTick::kInvite)) {
        m_inviteBranch = m_invite.Msg().branch;
        m_inviteOpen = true;
        return;
    }
    ReInviteFailed(code, r.reasonPhrase);
}

// A re-INVITE that failed leaves the session as it was before it (RFC 3261
// 14.1); only 481 and 408 (or no answer) end the dialog (RFC 3261 12.2.1.2).
void CCallSIP::ReInviteFailed(int code, const char* reason) {
    (void)reason;
    int purpose = m_purpose;
    m_purpose = kNoPurpose;
    m_retryPending = false;
    CLine* line = MediaLine();
    switch (purpose) {
    case kHold:
        m_holdState = m_holdBefore;
        if (line && line->IsHeld()) line->UnHoldLineMedia();
        RaiseLine(kivevt::kFailToHold);
        break;
    case kUnHold:
        m_holdState = m_holdBefore;
        if (line && m_holdState == kHeldHere && !line->IsHeld()) line->HoldLineMedia();
        RaiseLine(kivevt::kFailToUnHold);
        break;
    case kRefresh:
        RaiseLine(kivevt::kFailToRefresh);
        break;
    case kSessionRefresh:
        m_session.RefreshFailed();
        break;
    case kNoPurpose:
        break;
    }
    if (code == 481) EndDialog(false);
    else if (code == 408) EndDialog(true);
}

void CCallSIP::RetryReInvite() {
    if (!m_retryPending) return;
    m_retryPending = false;
    if (m_state != kConnected) return;
    if (InviteInProgress()) {
        // The peer's own re-INVITE is still being settled: ours goes after it.
        m_retryPending = true;
        m_retryTimer.SetTimer(RetryTimer::kTimerId, 500);
        return;
    }
    int purpose = m_purpose;
    const char* direction = purpose == kHold ? "sendonly" : purpose == kUnHold ? "sendrecv" : RefreshDirection();
    if (SendReInvite(direction, purpose) != 0) ReInviteFailed(500, "Server Internal Error");
}

// ---- the peer's re-INVITEs -----------------------------------------------------------

void CCallSIP::OnRemoteReInvite(CSIPPacket& invite) {
    const CSIPMessage& m = invite.Msg();
    m_inviteReceived = invite;
    m_inviteServerBranch = invite.TopViaBranch();
    m_remoteCSeq = invite.CSeqNumber();
    if (!m.contact.IsEmpty()) TakeTarget(m.contact);  // target refresh; the route set stays (RFC 3261 12.2.2)
    LearnPeerMethods(m);
    if (Refusal refusal = CheckSessionRequest(invite); refusal.code) {
        Answer(invite, refusal.code, refusal.reason, CKivString(), refusal.header, refusal.value);
        return;
    }
    if (m_recording) {
        // The recording leg keeps the streams it set up; a refused offer leaves
        // the session as it was (RFC 3261 14.2).
        Answer(invite, 488, "Not Acceptable Here");
        return;
    }
    CKivString sdp;
    if (m.body.IsEmpty()) {
        // An offer wanted of us: the answer comes in the ACK.
        m_offerCodecs.clear();
        for (auto& [codec, payload] : m_media.codecs) m_offerCodecs.push_back(codec);
        if (m_media.codecs.empty()) m_offerCodecs = m_ctx.audioCodecs;
        if (!BuildOfferSdp(WantDirection(), sdp)) {
            Answer(invite, 500, "Server Internal Error");
            return;
        }
        m_offerInAnswer = true;
        m_awaitingAck = true;
        Answer(invite, 200, "OK", sdp);
        return;
    }
    if (!m.contentType.IsEmpty() && m.contentType.FindNoCase("application/sdp") != 0) {
        Answer(invite, 415, "Unsupported Media Type", CKivString(), "Accept", "application/sdp");
        return;
    }
    CCallMedia media;
    if (int code = AnswerOffer(m.body, WantDirection(), &sdp, media)) {
        // A refused offer changes nothing (RFC 3261 14.2).
        Answer(invite, code, code == 488 ? "Not Acceptable Here" : "Server Internal Error");
        return;
    }
    FollowRemoteHold(media);
    m_pendingMedia = media;
    m_awaitingAck = true;
    Answer(invite, 200, "OK", sdp);
}

void CCallSIP::FollowRemoteHold(const CCallMedia& media) {
    if (media.remoteHold && !m_remoteHold) {
        m_remoteHold = true;
        if (m_holdState == kNotHeld) m_holdState = kHeldRemote;
        RaiseLine(kivevt::kHoldCall);
    } else if (!media.remoteHold && m_remoteHold) {
        m_remoteHold = false;
        if (m_holdState == kHeldRemote) m_holdState = kNotHeld;
        RaiseLine(kivevt::kUnHoldCall);
    }
}

// UPDATE (RFC 3311): without a body a session refresh; with an offer, answered
// at once and applied without waiting for anything (there is no ACK).
void CCallSIP::OnUpdate(CSIPPacket& update) {
    const CSIPMessage& m = update.Msg();
    if (!m.contact.IsEmpty() && m_state == kConnected) TakeTarget(m.contact);  // a target refresh
    if (Refusal refusal = CheckSessionRequest(update); refusal.code) {
        Answer(update, refusal.code, refusal.reason, CKivString(), refusal.header, refusal.value);
        return;
    }
    if (m.body.IsEmpty()) {
        Answer(update, 200, "OK");
        return;
    }
    if (m_state != kConnected) {
        Answer(update, 488, "Not Acceptable Here");  // early-dialog offers are not taken
        return;
    }
    if (m_purpose != kNoPurpose || m_pendingMedia || m_offerInAnswer) {
        // An offer of ours is outstanding (RFC 3311 5.2).
        Answer(update, 491, "Request Pending", CKivString(), "Retry-After", "1");
        return;
    }
    if (!m.contentType.IsEmpty() && m.contentType.FindNoCase("application/sdp") != 0) {
        Answer(update, 415, "Unsupported Media Type", CKivString(), "Accept", "application/sdp");
        return;
    }
    CKivString sdp;
    CCallMedia media;
    if (m_recording) {
        Answer(update, 488, "Not Acceptable Here");
        return;
    }
    if (int code = AnswerOffer(m.body, WantDirection(), &sdp, media)) {
        Answer(update, code, code == 488 ? "Not Acceptable Here" : "Server Internal Error");
        return;
    }
    FollowRemoteHold(media);
    Answer(update, 200, "OK", sdp);
    m_media = media;
    StartMedia();
}
