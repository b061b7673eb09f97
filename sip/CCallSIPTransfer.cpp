// Transfers by REFER with their progress NOTIFYs, and DTMF by RFC 2833,
// SIP INFO or in-band tone.

#include <cstdio>
#include <cstdlib>

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivDtmfBody.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

// ---- transfers ------------------------------------------------------------------------

int CCallSIP::SendRefer(const CKivString& referTo, const CKivString& replaces) {
    // Both transfer kinds end here. The REFER is kept in m_refer so that OnReferResponse can
    // answer a challenge to it, and m_referAuth starts afresh because the challenges of an earlier
    // REFER do not count for this one. Setting m_referFailureOwed allows one failure event for
    // this transfer.
    CSIPPacket refer;
    if (!BuildRequest("REFER", refer)) return kiverr::kInviteCreate;
    refer.SetReferTo(referTo);
    CKivString referredBy = m_localIdentity;
    // Referred-By names who we are, not the dialog, so everything from ";tag=" on is cut off. An
    // identity without a tag stays whole.
    int tag = referredBy.FindNoCase(";tag=");
    if (tag >= 0) referredBy = referredBy.Left(tag);
    referredBy.MakeLower();
    refer.SetReferredBy(referredBy);
    m_referHeaders.ApplyTo(refer);
    m_refer = refer;
    m_referTo = referTo;
    m_replaces = replaces;
    m_referAuth.Reset();
    m_referFailureOwed = true;
    m_slots.Store(CCallTick::kRefer, refer);  // resent like any request over UDP
    Send(refer);
    return 0;
}

int CCallSIP::TransferBlind(const char* target, const CCustomHeaders& headers, const CCustomHeaders& uriHeaders) {
    if (!InUse()) return kiverr::kNotInVoiceSession;
    CAccountSIP* account = FindAccount();
    if (!account) return kiverr::kAccountMissing;
    // Has to be set before SendRefer, which applies m_referHeaders to the request. The uriHeaders
    // go into the Refer-To URI instead.
    m_referHeaders = headers;
    CKivString referTo;
    if (CKivString(target).ContainsNoCase("sip:")) {
        CSIPUri uri;
        if (!kivsip::ParseUri(target, uri)) return kiverr::kInvalidUri;
        // The default port 5060 is passed as 0, the value the plain-number branch below also uses;
        // another port such as 5080 is passed on as it is.
        referTo = kivsip::BuildUri(uri.host, uri.port == 5060 ? 0 : uri.port, uri.user, uri.displayName, uri.paramNames,
                                   uri.paramValues, uriHeaders.Names(), uriHeaders.Values());
    } else {
        // A bare number or name has no host, so it is taken as a user of our own domain and serves
        // as display name too.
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
    CKivString remoteTag = consultation.RemoteTag();
    CKivString replaces;
    // The tags are written as the consulted party sees them: its own tag is the to-tag and ours
    // the from-tag. With Call-ID c1, our tag a and its tag b this gives "c1;to-tag=b;from-tag=a".
    // Swapped tags would match no dialog there.
    replaces.Format("%s;to-tag=%s;from-tag=%s", consultation.m_callId.GetBuffer(), remoteTag.GetBuffer(),
                    consultation.m_localTag.GetBuffer());
    // Names and values are parallel lists, so both start with Replaces and then take the caller's
    // headers in the same order.
    std::vector<CKivString> names{"Replaces"}, values{replaces};
    for (auto& n : uriHeaders.Names()) names.push_back(n);
    for (auto& v : uriHeaders.Values()) values.push_back(v);
    CKivString referTo = kivsip::BuildUri(remote.host, remote.port == 5060 ? 0 : remote.port, remote.user,
                                          remote.displayName, {}, {}, names, values);
    return SendRefer(referTo, replaces);
}

// A refused REFER fails the transfer, not the call (RFC 5057: its effect is the
// transaction's); 481 and 408 end the dialog.
void CCallSIP::OnReferResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    // A provisional answer leaves the slot filled, so resends and the timeout go on.
    if (code < 200) return;
    m_slots.Clear(CCallTick::kRefer);
    // A 2xx only says that the peer will try. The outcome comes later through OnNotify, so the
    // failure stays owed.
    if (code / 100 == 2) {
        RaiseLine(kivevt::kTransferCallAccepted);
        return;
    }
    if (AnswerChallenge(m_refer, response, m_referAuth, CCallTick::kRefer)) return;
    // The failure is reported here, so a failing NOTIFY that still arrives for this REFER must not
    // report it again.
    m_referFailureOwed = false;
    RaiseLine(kivevt::kTransferCallFailed, code, r.reasonPhrase);
    if (code == 481) EndDialog(false);
    else if (code == 408) EndDialog(true);
}

void CCallSIP::OnNotify(CSIPPacket& notify) {
    if (!InUse()) {
        Answer(notify, 481, "Call/Transaction Does Not Exist");  // the dialog is over
        return;
    }
    // Answered before the body is looked at, so a NOTIFY for another event or with an unreadable
    // body is still acknowledged and not resent.
    Answer(notify, 200, "OK");
    if (!notify.IsEventRefer()) return;
    CKivString body = notify.Msg().body;
    if (body.ContainsNoCase("200 OK")) {
        EndDialog(true);  // the transfer succeeded: our leg ends here
        return;
    }
    // Takes the status line apart at its first two spaces. In "SIP/2.0 486 Busy Here" they are at
    // 7 and 11, so the code is the three characters from 8 and the reason starts at 12. A body
    // with fewer than two spaces is ignored.
    int first = body.Find(' ');
    if (first < 0) return;
    int second = body.Find(' ', first + 1);
    if (second < 0) return;
    int code = std::atoi(body.Mid(first + 1, second - first - 1));
    CKivString reason = body.Mid(second + 1, body.GetLength() - second - 1);
    reason.Remove('\r');
    reason.Remove('\n');
    // One failure per REFER: a storm of failing NOTIFYs reports it once.
    if (code >= 300 && code <= 699 && m_referFailureOwed) {
        m_referFailureOwed = false;
        RaiseLine(kivevt::kTransferCallFailed, code, reason);
    }
}

// ---- DTMF ------------------------------------------------------------------------------

bool CCallSIP::SendInfo(int event) {
    if (m_state != kConnected) return false;
    CSIPPacket info;
    if (!BuildRequest("INFO", info)) return false;
    // An event without a DTMF character gives 0, and nothing is sent.
    char signal = kivdtmf::SignalOf(event);
    if (!signal) return false;
    // The digit as itself ("Signal=*"): phones and PBXs read "Signal=10" as "1".
    CKivString body;
    body.Format("Signal=%c\r\nDuration=%d\r\n", signal, 200);
    info.SetBody("application/dtmf-relay", body);
    // Keyed by CSeq, such as "7INFO", because several digits may await their answers at once; a
    // slot addressed by kind would keep only the last one.
    m_slots.StoreKeyed(info.CSeqNumber() + "INFO", CCallTick::kInfo, info);
    Send(info);
    return true;
}

// A refused INFO is reported and leaves the call up (RFC 6086 4.2.2); 481 and
// 408 end the dialog.
void CCallSIP::OnInfoResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    CKivString number = response.CSeqNumber();
    CKivString key = number + "INFO";
    const CSIPPacket* info = m_slots.MessageKeyed(key);
    // No stored message means the request was already settled, so a repeated final answer does
    // nothing.
    if (!info || r.statusCode < 200) return;
    if (r.statusCode / 100 == 2) {
        m_slots.ClearKeyed(key);
        return;
    }
    // m_infoResent holds the CSeq numbers of requests that already carry credentials. If INFO 7 is
    // challenged and goes out again as 8, a 401 to 8 is treated as a refusal, which prevents an
    // endless exchange.
    if ((r.statusCode == 401 || r.statusCode == 407) && !m_infoResent.count(number)) {
        CSIPPacket fresh;
        // info points into the slot, so the new request must be built before ClearKeyed frees it.
        if (RebuildWithCredentials(*info, response, "INFO", fresh)) {
            m_slots.ClearKeyed(key);
            CKivString freshNumber = fresh.CSeqNumber();
            m_infoResent.insert(freshNumber);
            m_slots.StoreKeyed(freshNumber + "INFO", CCallTick::kInfo, fresh);
            Send(fresh);
            return;
        }
    }
    m_slots.ClearKeyed(key);
    CKivString message;
    message.Format("The remote party refused the DTMF INFO request: %d %s", r.statusCode, r.reasonPhrase.GetBuffer());
    RaiseError(kiverr::kRequestRefused, message);
    if (r.statusCode == 481) EndDialog(false);
    else if (r.statusCode == 408) EndDialog(true);
}

bool CCallSIP::SendDigit(int event, int method) {
    // A digit on a call not in use is dropped and still returns true, as does an unknown method
    // below.
    if (!InUse()) return true;
    auto rfc2833 = [&] {
        return m_media.telephoneEvent >= 0 && m_ctx.media.SendDigitRFC2833(m_line, m_media.telephoneEvent, event);
    };
    auto inband = [&] { return m_ctx.media.SendDigitInBand(m_line, event); };
    switch (method) {
    case 1: return rfc2833();
    case 2: return SendInfo(event);
    case 3: return inband();
    case 0:
    case -1: {
        // Automatic choice: telephone events if negotiated, else a tone if the first codec is PCMU
        // or PCMA, else INFO. Low-bitrate speech codecs distort tones too much for reliable
        // detection. An empty codec list gives -1 and so ends at INFO.
        if (m_media.telephoneEvent >= 0) return rfc2833();
        int codec = m_media.codecs.empty() ? -1 : m_media.codecs.front().first;
        if (codec == kivaudio::kPcmu || codec == kivaudio::kPcma) return inband();
        return SendInfo(event);
    }
    default: return true;
    }
}

// A digit by INFO (RFC 6086 with the dtmf-relay or dtmf body): 200 and the
// digit reported once; a retransmission (same CSeq) is answered again only.
void CCallSIP::OnInfo(CSIPPacket& info) {
    const CSIPMessage& m = info.Msg();
    if (m.body.IsEmpty()) {
        Answer(info, 200, "OK");  // no package, nothing to report
        return;
    }
    char digit = 0;
    int status = kivdtmf::ParseInfoBody(m.contentType, m.body, digit);
    if (status == 415) {
        Answer(info, 415, "Unsupported Media Type", CKivString(), "Accept", "application/dtmf-relay, application/dtmf");
        return;
    }
    if (status != 0) {
        Answer(info, 400, "Bad Request");
        return;
    }
    CKivString number = info.CSeqNumber();
    Answer(info, 200, "OK");
    // The comparison comes after the answer: a retransmission means our 200 may have been lost, so
    // it needs another one but no second digit event.
    if (number.IsEqual(m_lastInfoCSeq)) return;
    m_lastInfoCSeq = number;
    char text[2] = {digit, '\0'};
    RaiseLine(kivevt::kDigitDtmf, 0, text);
}
