// Mid-call features of a connected call: hold, unhold and refresh
// re-INVITEs, the remote side's re-INVITEs, transfers by REFER with their
// progress NOTIFYs, and DTMF by RFC 2833, SIP INFO or in-band tone.

#include <cstdio>
#include <cstdlib>

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipUri.h"

CLine* CCallSIP::MediaLine() const { return m_line >= 0 ? m_ctx.media.Line(m_line) : nullptr; }

// ---- our re-INVITEs ------------------------------------------------------------------

int CCallSIP::SendReInvite(const char* direction, int purpose) {
    CKivString sdp;
    if (!BuildOfferSdp(direction, sdp)) return kiverr::kSdpCreate;
    CSIPPacket invite;
    if (!BuildRequest("INVITE", invite)) return kiverr::kInviteCreate;
    invite.SetBody("application/sdp", sdp);
    m_invite = invite;
    m_inviteBranch = invite.Msg().branch;
    m_purpose = purpose;
    m_reInviteChallenged = false;
    m_slots.Store(CCallTick::kInvite, m_invite);
    Send(m_invite);
    return 0;
}

int CCallSIP::Hold() {
    if (m_state != kConnected) return kiverr::kNotInVoiceSession;
    if (m_holdState == kHeldHere) return kiverr::kLineBusy;
    if (int error = SendReInvite("sendonly", kHold)) return error;
    m_holdState = kHeldHere;
    RaiseLine(kivevt::kTryingToHold);
    return 0;
}

int CCallSIP::UnHold() {
    if (m_state != kConnected) return kiverr::kNotInVoiceSession;
    if (int error = SendReInvite("sendrecv", kUnHold)) return error;
    if (CLine* line = MediaLine()) line->UnHoldLineMedia();
    RaiseLine(kivevt::kTryingToUnHold);
    return 0;
}

int CCallSIP::Refresh() {
    if (!InUse()) return kiverr::kNotInVoiceSession;
    m_codecs.clear();
    for (int codec : m_ctx.audioCodecs) m_codecs.emplace_back(codec, kivaudio::PayloadType(codec));
    const char* direction = m_holdState == kHeldHere ? "sendonly" : m_holdState == kHeldRemote ? "recvonly" : "sendrecv";
    if (int error = SendReInvite(direction, kRefresh)) return error;
    RaiseLine(kivevt::kTryingToRefresh);
    StartMedia();
    return 0;
}

void CCallSIP::OnReInviteResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    if (code < 200) return;
    if (code / 100 == 2) {
        SendAck(response, false);
        int purpose = m_purpose;
        m_purpose = kNoPurpose;
        if (purpose == kHold) {
            m_holdState = kHeldHere;
            if (CLine* line = MediaLine()) line->HoldLineMedia();
            RaiseLine(kivevt::kSuccessToHold);
        } else if (purpose == kUnHold) {
            if (ApplyRemoteSdp(r.body)) StartMedia();
            m_holdState = kNotHeld;
            if (CLine* line = MediaLine()) line->UnHoldLineMedia();
            RaiseLine(kivevt::kSuccessToUnHold);
        } else if (purpose == kRefresh) {
            if (ApplyRemoteSdp(r.body)) StartMedia();
            RaiseLine(kivevt::kSuccessToRefresh);
        }
        return;
    }
    SendAck(response, true);
    if ((code == 401 || code == 407) && !m_reInviteChallenged) {
        CDigestAnswer answer;
        CDigestRequest request{"INVITE", m_login, m_password, m_invite.Msg().requestUri};
        if (m_digest.AnswerAndRemember(response, request, answer)) {
            CSIPPacket fresh;
            fresh.Msg() = m_invite.Msg();
            fresh.Route() = m_invite.Route();
            fresh.SetCSeq(m_cseq++, "INVITE");
            fresh.SetBranch("");
            fresh.SetAuthorization(answer.authorization, answer.proxyAuthorization);
            fresh.Msg().contact = "";
            m_invite = fresh;
            m_inviteBranch = fresh.Msg().branch;
            m_reInviteChallenged = true;
            m_slots.Store(CCallTick::kInvite, m_invite);
            Send(m_invite);
            return;
        }
    }
    m_purpose = kNoPurpose;
    Fail(code, r.reasonPhrase, "");
}

void CCallSIP::OnReInviteTimeout() {
    int purpose = m_purpose;
    m_purpose = kNoPurpose;
    if (purpose == kHold) {
        m_holdState = kNotHeld;
        if (CLine* line = MediaLine()) line->UnHoldLineMedia();
        RaiseLine(kivevt::kFailToHold);
    } else if (purpose == kUnHold) {
        RaiseLine(kivevt::kFailToUnHold);
    } else if (purpose == kRefresh) {
        RaiseLine(kivevt::kFailToRefresh);
    }
}

// ---- the remote side's re-INVITEs ---------------------------------------------------------

void CCallSIP::OnRemoteReInvite(CSIPPacket& invite) {
    const CSIPMessage& m = invite.Msg();
    bool sendOnly = false;
    if (!m.body.IsEmpty() && m_sdp.ParseSDP(m.body)) {
        CKivString address;
        m_sdp.GetConnectionAddress(address);
        if (address.IsEqual("0.0.0.0") && !m_remoteHold) {
            m_remoteHold = true;
            m_holdState = kHeldRemote;
            RaiseLine(kivevt::kHoldCall);
        } else if (!address.IsEqual("0.0.0.0") && !address.IsEmpty() && m_remoteHold) {
            m_remoteHold = false;
            m_holdState = kNotHeld;
            RaiseLine(kivevt::kUnHoldCall);
        }
        sendOnly = m_sdp.IsRemoteSendOnly();
    }
    CKivString sdp;
    if (!BuildOfferSdp(sendOnly ? "recvonly" : "sendrecv", sdp)) return;
    m_awaitingReInviteAck = true;
    Answer(invite, 200, "OK", sdp);
}

// ---- transfers ------------------------------------------------------------------------

int CCallSIP::SendRefer(const CKivString& referTo, const CKivString& replaces) {
    CSIPPacket refer;
    if (!BuildRequest("REFER", refer)) return kiverr::kInviteCreate;
    refer.SetReferTo(referTo);
    CKivString referredBy = m_localIdentity;
    int tag = referredBy.FindNoCase(";tag=");
    if (tag >= 0) referredBy = referredBy.Left(tag);
    referredBy.MakeLower();
    refer.SetReferredBy(referredBy);
    m_referHeaders.ApplyTo(refer);
    m_refer = refer;
    m_referTo = referTo;
    m_replaces = replaces;
    m_referChallenged = false;
    Send(refer);
    return 0;
}

int CCallSIP::TransferBlind(const char* target, const CCustomHeaders& headers, const CCustomHeaders& uriHeaders) {
    if (!InUse()) return kiverr::kNotInVoiceSession;
    CAccountSIP* account = FindAccount();
    if (!account) return kiverr::kAccountMissing;
    m_referHeaders = headers;
    CKivString referTo;
    if (CKivString(target).ContainsNoCase("sip:")) {
        CSIPUri uri;
        if (!kivsip::ParseUri(target, uri)) return kiverr::kInvalidUri;
        referTo = kivsip::BuildUri(uri.host, uri.port == 5060 ? 0 : uri.port, uri.user, uri.displayName, uri.paramNames,
                                   uri.paramValues, uriHeaders.Names(), uriHeaders.Values());
    } else {
        referTo = kivsip::BuildUri(account->Registration().Identity().domain, 0, target, target, {}, {},
                                   uriHeaders.Names(), uriHeaders.Values());
    }
    return SendRefer(referTo, "");
}

int CCallSIP::TransferConsult(const CCallSIP& consultation, const CCustomHeaders& headers,
                              const CCustomHeaders& uriHeaders) {
    if (!InUse() || !consultation.InUse()) return kiverr::kNotInVoiceSession;
    m_referHeaders = headers;
    CSIPUri remote;
    if (!kivsip::ParseUri(consultation.m_remoteIdentity, remote)) return kiverr::kInvalidUri;
    CKivString remoteTag;
    int at = consultation.m_remoteIdentity.FindNoCase(";tag=");
    if (at >= 0) {
        remoteTag = consultation.m_remoteIdentity.Mid(at + 5, consultation.m_remoteIdentity.GetLength() - at - 5);
        int end = remoteTag.Find(';');
        if (end >= 0) remoteTag = remoteTag.Left(end);
    }
    CKivString replaces;
    replaces.Format("%s;to-tag=%s;from-tag=%s", consultation.m_callId.GetBuffer(), remoteTag.GetBuffer(),
                    consultation.m_localTag.GetBuffer());
    std::vector<CKivString> names{"Replaces"}, values{replaces};
    for (auto& n : uriHeaders.Names()) names.push_back(n);
    for (auto& v : uriHeaders.Values()) values.push_back(v);
    CKivString referTo = kivsip::BuildUri(remote.host, remote.port == 5060 ? 0 : remote.port, remote.user,
                                          remote.displayName, {}, {}, names, values);
    return SendRefer(referTo, replaces);
}

void CCallSIP::OnReferResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    if (code < 200) return;
    m_slots.Clear(CCallTick::kRefer);
    if (code / 100 == 2) {
        RaiseLine(kivevt::kTransferCallAccepted);
    } else if ((code == 401 || code == 407) && !m_referChallenged) {
        CDigestAnswer answer;
        CDigestRequest request{"REFER", m_login, m_password, m_remoteTarget};
        if (!m_digest.AnswerAndRemember(response, request, answer)) return Fail(code, r.reasonPhrase, "");
        m_referChallenged = true;
        CSIPPacket refer;
        if (!BuildRequest("REFER", refer)) return;
        refer.SetReferTo(m_referTo);
        refer.SetReferredBy(m_refer.Msg().referredBy);
        m_referHeaders.ApplyTo(refer);
        m_refer = refer;
        m_slots.Store(CCallTick::kRefer, refer);
        Send(refer);
    } else {
        Fail(code, r.reasonPhrase, "");
    }
}

void CCallSIP::OnNotify(CSIPPacket& notify) {
    Answer(notify, 200, "OK");
    if (!notify.IsEventRefer()) return;
    CKivString body = notify.Msg().body;
    if (body.ContainsNoCase("200 OK")) {
        if (!InUse()) return;
        // The transfer succeeded: our leg ends here.
        StopMedia();
        RaiseLine(kivevt::kHungupCall);
        ReportHistory(m_history.Finish());
        CKivMainRTP& media = m_ctx.media;
        int line = m_line;
        Disconnect();
        media.CloseLineMedia(line);
        return;
    }
    int first = body.Find(' ');
    if (first < 0) return;
    int second = body.Find(' ', first + 1);
    if (second < 0) return;
    int code = std::atoi(body.Mid(first + 1, second - first - 1));
    CKivString reason = body.Mid(second + 1, body.GetLength() - second - 1);
    reason.Remove('\r');
    reason.Remove('\n');
    if (code >= 300 && code <= 699) RaiseLine(kivevt::kTransferCallFailed, code, reason);
}

// ---- DTMF ------------------------------------------------------------------------------

bool CCallSIP::SendInfo(int event) {
    if (m_state == kIdle) return false;
    CSIPPacket info;
    if (!BuildRequest("INFO", info)) return false;
    CKivString body;
    body.Format("Signal=%d\r\nDuration=%d\r\n", event, 200);
    info.SetBody("application/dtmf-relay", body);
    CKivString number = info.Msg().cseq;
    int space = number.Find(' ');
    if (space >= 0) number = number.Left(space);
    m_slots.StoreKeyed(number + "INFO", CCallTick::kInfo, info);
    Send(info);
    return true;
}

void CCallSIP::OnInfoResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    if (r.statusCode < 200) return;
    CKivString number = r.cseq;
    int space = number.Find(' ');
    if (space >= 0) number = number.Left(space);
    m_slots.ClearKeyed(number + "INFO");
    if (r.statusCode / 100 != 2) Fail(r.statusCode, r.reasonPhrase, "");
}

bool CCallSIP::SendDigit(int event, int method) {
    if (!InUse()) return true;
    auto rfc2833 = [&] { return m_telephoneEvent >= 0 && m_ctx.media.SendDigitRFC2833(m_line, m_telephoneEvent, event); };
    auto inband = [&] { return m_ctx.media.SendDigitInBand(m_line, event); };
    switch (method) {
    case 1: return rfc2833();
    case 2: return SendInfo(event);
    case 3: return inband();
    case 0:
    case -1: {
        if (m_telephoneEvent >= 0) return rfc2833();
        int codec = m_codecs.empty() ? -1 : m_codecs.front().first;
        if (codec == kivaudio::kPcmu || codec == kivaudio::kPcma) return inband();
        return SendInfo(event);
    }
    default: return true;
    }
}
