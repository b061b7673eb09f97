// What a call does with the peer's requests: INVITEs (new, repeated, mid-call
// and crossing ones), ACK, CANCEL and BYE; answering and rejecting.

#include <cstdlib>

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// Caps the ring time whether it comes from the peer's Expires or from the settings: a request for
// 7200 seconds is cut to 3600.
constexpr int kLongestRingSeconds = 3600;

// CSeq numbers are compared as numbers because as text "9" would sort after "10".
unsigned long CSeqValue(const CSIPPacket& p) { return strtoul(p.CSeqNumber(), nullptr, 10); }

// A display name or user as a person reads it: no surrounding quotes, no
// quoted-pair escapes (RFC 3261 25.1).
CKivString Readable(CKivString text) {
    // Trimming comes first, since a space outside the quotes would hide them from the next test.
    text.Trim(" ");
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (text.GetLength() >= 2 && text[0] == '"' && text[text.GetLength() - 1] == '"')
        text = text.Mid(1, text.GetLength() - 2);
    if (text.Find('\\') < 0) return text;
    std::string out;
    for (const char* p = text.GetBuffer(); *p; ++p) {
        // The character after a backslash is taken as it stands, so J\"R becomes J"R. A backslash
        // at the very end escapes nothing and is kept.
        if (*p == '\\' && p[1]) ++p;
        out += *p;
    }
    return CKivString(out.c_str(), static_cast<int>(out.size()));
}

bool IsSdp(const CSIPPacket& p) {
    const CKivString& type = p.Msg().contentType;
    // A body without a content type is taken as SDP. The match must start at position 0, which
    // still lets parameters follow the type.
    return type.IsEmpty() || type.FindNoCase("application/sdp") == 0;
}
}  // namespace

bool CCallSIP::IsRetransmission(const CSIPPacket& invite) const {
    // Without a stored INVITE there is nothing that could be repeated.
    if (m_inviteReceived.Msg().method.IsEmpty()) return false;
    if (!invite.CSeqNumber().IsEqual(m_inviteReceived.CSeqNumber())) return false;
    CKivString branch = invite.TopViaBranch();
    // One side having a branch is enough to decide here, so a branch present on just one side is a
    // mismatch. The From tags are compared only when both sides lack one.
    if (!branch.IsEmpty() || !m_inviteServerBranch.IsEmpty()) return branch.IsEqual(m_inviteServerBranch);
    return invite.Msg().fromTag.IsEqual(m_inviteReceived.Msg().fromTag);  // RFC 2543 peers: no branch
}

void CCallSIP::OnInvite(CSIPPacket& invite, bool isNew) {
    NoteSignalling(invite);
    if (isNew) return OnNewInvite(invite);
    if (IsRetransmission(invite)) {
        // The same transaction again: the answer we gave it last, nothing new (RFC 3261 17.2.1).
        if (m_lastInviteAnswer.IsResponse()) {
            CSIPPacket again = m_lastInviteAnswer;
            again.SetRoute(invite.Route().peer);
            Send(again);
        }
        return;
    }
    if (!invite.HasToTag()) {
        // Our Call-ID without a dialog: a copy of a request we are answering that
        // took another path (RFC 3261 8.2.2.2).
        Answer(invite, 482, "Loop Detected");
        return;
    }
    switch (m_state) {
    case kConnected:
        if (CSeqValue(invite) <= strtoul(m_remoteCSeq, nullptr, 10)) {
            Answer(invite, 500, "Server Internal Error", CKivString(), "Retry-After", "1");  // RFC 3261 12.2.2
        } else if (m_inviteOpen) {
            Answer(invite, 491, "Request Pending");  // ours is in progress (RFC 3261 14.2)
        } else {
            OnRemoteReInvite(invite);
        }
        return;
    case kIncoming:
        Answer(invite, 500, "Server Internal Error", CKivString(), "Retry-After", "2");  // RFC 3261 14.2
        return;
    case kCalling:
    case kChallenged:
    case kRinging:
    case kProceeding:
    case kAnswered:
        Answer(invite, 491, "Request Pending");
        return;
    case kIdle:
    case kFailed:
    case kRejected:
        Answer(invite, 481, "Call/Transaction Does Not Exist");
        return;
    }
}

void CCallSIP::OnNewInvite(CSIPPacket& invite) {
    const CSIPMessage& m = invite.Msg();
    m_inviteReceived = invite;
    m_inviteServerBranch = invite.TopViaBranch();
    m_remoteCSeq = invite.CSeqNumber();
    CSIPUri to;
    if (kivsip::ParseUri(m.to, to)) m_contactUser = to.user;
    m_localTag = kivsip::NewTag();
    m_localIdentity = kivsip::AddTag(m.to, m_localTag);
    m_remoteIdentity = m.from;
    m_routes = m.recordRoutes;  // fixed for the dialog's life (RFC 3261 12.1.1)
    m_dialogConfirmed = true;
    if (!m.contact.IsEmpty()) TakeTarget(m.contact);
    LearnPeerMethods(m);

    // Refused before anything is reported; the answer waits for its ACK.
    auto refuse = [&](int code, const char* reason, const char* name = nullptr, const char* value = nullptr) {
        m_state = kRejected;
        Answer(invite, code, reason, CKivString(), name, value);
    };
    if (CKivString refusal = invite.CheckAccept(); !refusal.IsEmpty()) return refuse(406, refusal);
    if (Refusal r = CheckSessionRequest(invite); r.code) return refuse(r.code, r.reason, r.header, r.value);
    if (!m.body.IsEmpty() && !IsSdp(invite)) return refuse(415, "Unsupported Media Type", "Accept", "application/sdp");
    if (!m.body.IsEmpty()) {
        CCallMedia media;
        if (AnswerOffer(m.body, "sendrecv", nullptr, media) != 0) return refuse(488, "Not Acceptable Here");
    }

    Answer(invite, 100, "Trying");
    // A call that takes an existing call's place is answered at once: nothing rings (RFC 3891 3).
    if (!m_replacing) {
        m_reliable = invite.Requires("100rel");  // our ringing then waits for its PRACK (RFC 3262 3)
        Answer(invite, 180, "Ringing");
    }
    m_state = kIncoming;
    int expires = invite.GetExpires();
    int seconds = expires > 0 ? expires : m_ctx.settings.incomingTimeoutSeconds;
    m_expiryTicks = seconds < 1 ? 1 : seconds > kLongestRingSeconds ? kLongestRingSeconds : seconds;
    m_ringTicks = 0;
    CSIPUri from;
    kivsip::ParseUri(m.from, from);
    CKivString display = Readable(from.displayName), user = Readable(from.user);
    m_history.StartIncoming(display, user, to.user);
    if (m_replacing) return;
    auto record = std::make_unique<CKivEventRecord>(kivevt::kIncomingCallStarted);
    record->text[0] = m_account;
    record->text[1] = m_callId;
    record->text[2] = display;
    record->text[3] = user;
    record->text[4] = to.user;
    record->text[5] = kivsip::NormalizeUri(m.from);
    record->text[6] = kivsip::NormalizeUri(m.to);
    m_ctx.events.Raise(std::move(record));
}

// The state changes before the 487 goes out, so the ACK that follows takes the rejected branch of
// OnAck, which finishes the call.
void CCallSIP::ExpireIncoming() {
    m_state = kRejected;
    Answer(m_inviteReceived, 487, "Request Terminated");  // RFC 3261 13.3.1
    RaiseIncomingEnded(kEndExpired);
    ReportHistory(m_history.Finish());
}

bool CCallSIP::OfferCryptoMatches() {
    const CKivString& offer = m_inviteReceived.Msg().body;
    if (offer.IsEmpty()) return true;
    CKivCryptoMedia crypto = m_crypto;
    crypto.remoteSrtp = m_sdp.ParseSDP(offer) && !m_sdp.GetAudioCrypto(0).IsEmpty() ? 1 : 0;
    return kivcrypto::MediaCryptoMatches(crypto);
}

int CCallSIP::Accept(int inputDevice, int outputDevice) {
    if (m_mappingPending && MediaLine() && (MediaLine()->ProbingMapping() || MediaLine()->IceGathering()))
        return kiverr::kInvalidCallId;  // accepted already
    m_inputDevice = inputDevice;
    m_outputDevice = outputDevice;
    auto fail = [&](int error) {
        CloseMedia();
        m_error = error;
        return error;
    };
    if (m_state != kIncoming || m_finished) return fail(kiverr::kInvalidCallId);
    if (int error = m_ctx.media.AttachLineAudio(m_line, inputDevice, outputDevice)) return fail(error);
    CKivString sdp;
    CCallMedia media;
    if (int error = PrepareAnswer(sdp, media)) return fail(error);
    // Behind a NAT the answer names the media's public address, once the STUN server said it.
    CAccountSIP* account = FindAccount();
    bool offering = m_inviteReceived.Msg().body.IsEmpty();  // our offer goes in the 200
    bool deferred = account && AwaitMapping(*account, offering, [this] {
        if (m_state != kIncoming || m_finished) return;  // the caller gave up meanwhile
        CKivString mapped;
        CCallMedia chosen;
        int error = PrepareAnswer(mapped, chosen);
        if (error == 0) error = SendAcceptance(mapped, chosen);
        if (error == 0) return;
        CloseMedia();
        m_error = error;
        RefuseInvite(500, "Server Internal Error");
    });
    if (deferred) return 0;
    if (int error = SendAcceptance(sdp, media)) return fail(error);
    return 0;
}

int CCallSIP::PrepareAnswer(CKivString& sdp, CCallMedia& media) {
    const CKivString& offer = m_inviteReceived.Msg().body;
    if (!offer.IsEmpty()) {
        if (!OfferCryptoMatches()) return kiverr::kCryptoMismatch;
        if (AnswerOffer(offer, "sendrecv", &sdp, media) != 0) return kiverr::kCodecUnsupported;
        return 0;
    }
    // No offer: ours goes in the 200, the answer comes in the ACK.
    m_offerCodecs = m_ctx.audioCodecs;
    if (m_offerCodecs.empty()) return kiverr::kCodecUnsupported;
    if (!BuildOfferSdp("sendrecv", sdp)) return kiverr::kSdpCreate;
    return 0;
}

int CCallSIP::SendAcceptance(const CKivString& sdp, const CCallMedia& media) {
    bool offered = !m_inviteReceived.Msg().body.IsEmpty();
    if (offered) m_media = media;
    m_offerInAnswer = !offered;
    m_state = kAnswered;
    m_awaitingAck = true;
    if (!Answer(m_inviteReceived, 200, "OK", sdp)) {
        m_state = kIncoming;
        m_awaitingAck = false;
        return kiverr::kInviteCreate;
    }
    BusyRing(false);
    StartMedia();
    m_history.Answer();
    if (!m_replacing) RaiseIncomingEnded(kEndAccepted);
    return 0;
}

void CCallSIP::RefuseInvite(int code, const char* reason) {
    if (m_state != kIncoming || m_finished) return;
    m_state = kRejected;
    Answer(m_inviteReceived, code, reason);
    ReportHistory(m_history.Reject());
}

void CCallSIP::Replaced() {
    m_mute = true;  // the line goes on with the call that replaces this one
    Disconnect();
}

void CCallSIP::Reject() {
    // A call that is already answered or ended must not get a second final answer.
    if (m_state == kIncoming && !m_finished) {
        m_state = kRejected;
        Answer(m_inviteReceived, 486, "Busy Here");
        ReportHistory(m_history.Reject());
    }
    RaiseIncomingEnded(kEndRejected);
}

void CCallSIP::OnAck(CSIPPacket& ack) {
    if (m_state == kRejected) {
        m_slots.Clear(CCallTick::kErrorAnswer);
        m_finished = true;
        return;
    }
    if (!m_awaitingAck || !ack.CSeqNumber().IsEqual(m_remoteCSeq)) {
        // The ACK of an error answer to a re-INVITE, or a repeated one.
        m_slots.Clear(CCallTick::kErrorAnswer);
        return;
    }
    m_awaitingAck = false;
    m_slots.Clear(CCallTick::kOkAnswer);
    if (m_byeAfterAck) {
        m_byeAfterAck = false;
        SendBye(true);
        return;
    }
    bool offerInAnswer = m_offerInAnswer;
    m_offerInAnswer = false;
    if (m_state == kAnswered) {
        m_state = kConnected;
        if (offerInAnswer) {
            CCallMedia media;
            if (ReadAnswer(ack.Msg().body, "sendrecv", media)) m_media = media;
        }
        StartMedia();
        m_connected = true;
        RaiseLine(kivevt::kConnectedCall, 0, m_media.address, nullptr, nullptr, m_media.port);
        m_history.Connect();
        return;
    }
    if (m_state != kConnected) return;
    // A re-INVITE of the peer takes effect now.
    if (offerInAnswer) {
        CCallMedia media;
        if (!ReadAnswer(ack.Msg().body, WantDirection(), media)) return;
        m_media = media;
    } else if (m_pendingMedia) {
        m_media = *m_pendingMedia;
        m_pendingMedia.reset();
    } else {
        return;
    }
    StartMedia();
}

void CCallSIP::OnCancel(CSIPPacket& cancel) {
    bool matches = IsRetransmission(cancel);  // same branch and CSeq number as the INVITE (RFC 3261 9.2)
    if (m_state != kIncoming || m_finished) {
        // Too late: the INVITE has its final answer (RFC 3261 9.2).
        if (matches) Answer(cancel, 200, "OK");
        else Answer(cancel, 481, "Call/Transaction Does Not Exist");
        return;
    }
    if (!matches) {
        Answer(cancel, 481, "Call/Transaction Does Not Exist");
        return;
    }
    // A matching CANCEL needs two answers: 487 closes the INVITE and 200 closes the CANCEL itself.
    // The ACK of the 487 then finishes the call in OnAck.
    m_state = kRejected;
    Answer(m_inviteReceived, 487, "Request Terminated");
    Answer(cancel, 200, "OK");
    RaiseIncomingEnded(kEndCancelled);
    ReportHistory(m_history.Finish());
    DialRing(false);
}

void CCallSIP::OnBye(CSIPPacket& bye) {
    // Answered before the state is looked at, so a repeated BYE gets its 200 too.
    Answer(bye, 200, "OK");
    switch (m_state) {
    case kIdle:
    case kRejected:
        return;  // a repeated or crossing BYE
    case kIncoming:
        // The caller gave up before the answer (RFC 3261 15).
        m_state = kRejected;
        // The BYE's own 200 does not close the INVITE, which still needs a final answer.
        Answer(m_inviteReceived, 487, "Request Terminated");
        RaiseIncomingEnded(kEndCancelled);
        ReportHistory(m_history.Finish());
        return;
    case kCalling:
    case kChallenged:
    case kRinging:
    case kProceeding:
    case kFailed:
    case kConnected:
    case kAnswered:
        // Cleared so that a late ACK does not make OnAck send a BYE of ours after the peer's.
        m_byeAfterAck = false;
        EndDialog(false);
        return;
    }
}
