// Being transferred (RFC 3515, RFC 5589): a REFER from the peer is checked
// and accepted here, its implicit subscription reports the progress of the
// call the core places for it in NOTIFYs with a status line, and a transfer
// that worked ends this call. A call placed for a REFER reports back here.

#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivTransferHeaders.h"

namespace {
// A refer target that is this phone itself: our user at our domain, or at our own address and port.
bool IsOwnAddress(const CSIPUri& target, CAccountSIP& account) {
    const CRegisterIdentity& id = account.Registration().Identity();
    if (!target.user.IsEqual(id.user)) return false;
    if (target.host.IsEqualNoCase(account.LocalAddress()))
        return !target.portGiven || target.port == account.LocalPort();
    return target.host.IsEqualNoCase(id.domain);
}

const char* ReferToRefusal(int code) {
    switch (code) {
    case 403: return "Only INVITE Can Be Referred";
    case 416: return "Unsupported URI Scheme";
    default: return "Bad Refer-To";
    }
}
}  // namespace

std::optional<CTransferOrder> CCallSIP::OnRefer(CSIPPacket& refer, int refusal, const char* refusalReason) {
    const CSIPMessage& m = refer.Msg();
    auto refuse = [&](int code, const char* reason) -> std::optional<CTransferOrder> {
        Answer(refer, code, reason);
        return std::nullopt;
    };
    if (!InUse()) return refuse(481, "Call/Transaction Does Not Exist");
    if (m_recording || m_state != kConnected) return refuse(403, "Not An Established Call");
    if (m.referToCount != 1) return refuse(400, "Exactly One Refer-To Expected");  // RFC 3515 2.4.2
    kivsip::CReferTarget target;
    if (int code = kivsip::ParseReferTo(m.referTo, target)) return refuse(code, ReferToRefusal(code));
    CAccountSIP* account = FindAccount();
    if (!account) return refuse(500, "Server Internal Error");
    if (IsOwnAddress(target.parts, *account)) return refuse(403, "Refer-To Names This Phone");
    if (m_transferee.active) return refuse(491, "Request Pending");  // one transfer at a time
    if (refusal) return refuse(refusal, refusalReason);

    Answer(refer, 202, "Accepted");
    Transferee& t = m_transferee;
    ++t.refers;
    t.active = true;
    t.notifying = true;
    t.endWhenAnswered = false;
    t.referCSeq = refer.CSeqNumber();
    // The first REFER's NOTIFYs may leave the id out; later ones must name their REFER (RFC 3515 2.4.6).
    t.eventId = t.refers > 1 ? t.referCSeq : CKivString();
    SendReferNotify(100, "Trying");
    RaiseLine(kivevt::kTransferRequested, 0, target.uri, m.referredBy);
    return CTransferOrder{target.uri, target.replaces, m.referredBy, t.referCSeq};
}

void CCallSIP::SendReferNotify(int code, const char* reason) {
    CSIPPacket notify;
    if (!BuildRequest("NOTIFY", notify)) return;
    CKivString event("refer");
    if (!m_transferee.eventId.IsEmpty()) event += CKivString(";id=") + m_transferee.eventId;
    notify.SetEvent(event);
    bool final = code >= 200;
    notify.SetSubscriptionState(final ? "terminated;reason=noresource" : "active;expires=60");
    CKivString body;
    body.Format("SIP/2.0 %d %s\r\n", code, reason && *reason ? reason : "Unknown");
    notify.SetBody("message/sipfrag;version=2.0", body);
    if (final) m_transferee.notifying = false;  // this NOTIFY ends the subscription
    m_slots.StoreKeyed(notify.CSeqNumber() + "NOTIFY", CCallTick::kNotify, notify);
    Send(notify);
}

void CCallSIP::ReportTransfer(const CKivString& referCSeq, int code, const char* reason) {
    Transferee& t = m_transferee;
    if (!t.active || !referCSeq.IsEqual(t.referCSeq)) return;
    if (code >= 200) {
        t.active = false;
        t.endWhenAnswered = code / 100 == 2 && m_state == kConnected;
    }
    if (!InUse()) return;
    if (t.notifying) SendReferNotify(code, reason);
    else if (t.endWhenAnswered) EndReferSubscription();
}

void CCallSIP::OnNotifyResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    CKivString number = response.CSeqNumber();
    CKivString key = number + "NOTIFY";
    const CSIPPacket* sent = m_slots.MessageKeyed(key);
    if (!sent || r.statusCode < 200) return;
    CSIPPacket notify = *sent;
    m_slots.ClearKeyed(key);
    if ((r.statusCode == 401 || r.statusCode == 407) && !m_infoResent.count(number)) {
        CSIPPacket fresh;
        if (RebuildWithCredentials(notify, response, "NOTIFY", fresh)) {
            m_infoResent.insert(fresh.CSeqNumber());
            m_slots.StoreKeyed(fresh.CSeqNumber() + "NOTIFY", CCallTick::kNotify, fresh);
            Send(fresh);
            return;
        }
    }
    // A refused NOTIFY ends the subscription, never the call (RFC 5057 5.2, RFC 6665 4.1.3).
    bool refused = r.statusCode / 100 != 2;
    if (refused) m_transferee.notifying = false;
    bool final = notify.Msg().subscriptionState.FindNoCase("terminated") == 0;
    if (m_transferee.endWhenAnswered && (final || refused)) EndReferSubscription();
}

void CCallSIP::NotifyTimedOut() {
    m_transferee.notifying = false;
    if (m_transferee.endWhenAnswered) EndReferSubscription();
}

void CCallSIP::EndReferSubscription() {
    m_transferee.endWhenAnswered = false;
    // The transfer target answered: our part of the call is done (RFC 5589 6).
    if (m_state == kConnected) EndDialog(true);
}

void CCallSIP::SetReferrer(const CKivString& callId, const CTransferOrder& order) {
    m_referrerCallId = callId;
    m_referrerCSeq = order.referCSeq;
    m_dialReferredBy = order.referredBy;
    m_dialReplaces = order.replaces;
    m_lastReported = 100;  // the REFER's own first NOTIFY said 100
}

void CCallSIP::ReportToReferrer(int code, const char* reason) {
    if (m_referrerCallId.IsEmpty() || code <= 100 || code == m_lastReported || m_lastReported >= 200) return;
    m_lastReported = code;
    if (CCallSIP* referred = m_ctx.calls.FindCallById(m_referrerCallId))
        if (referred != this) referred->ReportTransfer(m_referrerCSeq, code, reason);
}
