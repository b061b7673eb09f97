// Transfers asked of us: a REFER on a call places the referred call on a free
// line (RFC 3515, RFC 5589), and an INVITE with Replaces takes the place of
// the call it names (RFC 3891).

#include "runtime/KivErrorCodes.h"
#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"
#include "sip/KivTransferHeaders.h"

bool CKivUserAgentMain::SetTransferPolicy(int policy) {
    if (policy != kRefuseTransfers && policy != kAcceptTransfers) return SetLastError(kiverr::kInvalidParameter), false;
    m_transferPolicy = policy;
    return true;
}

bool CKivUserAgentMain::SetSessionTimer(int seconds) {
    // RFC 4028 5: nobody may ask for less than 90 s; a day bounds what we ask for.
    if (seconds != 0 && (seconds < 90 || seconds > 86400)) return SetLastError(kiverr::kInvalidParameter), false;
    m_callSettings.sessionInterval = static_cast<uint32_t>(seconds);
    return true;
}

void CKivUserAgentMain::OnRefer(CCallSIP& call, CSIPPacket& refer) {
    int line = m_lines.FreeLine();
    int refusal = 0;
    const char* reason = "";
    if (m_transferPolicy == kRefuseTransfers) {
        refusal = 603;
        reason = "Declined";
    } else if (!CLinePoolSIP::InRange(line)) {
        refusal = 503;
        reason = "No Free Line";
    }
    std::optional<CTransferOrder> order = call.OnRefer(refer, refusal, reason);
    if (!order) return;
    auto failed = [&](int code, const char* text) { call.ReportTransfer(order->referCSeq, code, text); };
    CAccountSIP* account = m_accounts.Find(call.Account());
    if (!account) return failed(500, "Server Internal Error");
    if (OpenCallMedia(line, *account) != 0) return failed(503, "Service Unavailable");
    auto placed = std::make_unique<CCallSIP>(m_callContext, account->Name(), line, kivsip::NewCallId());
    CCallSIP* fresh = placed.get();
    m_lines.Place(line, std::move(placed));
    fresh->SetInviteHeaders(m_lines.Get(line).headers[0]);
    fresh->SetVideo(m_lines.Get(line).videoSend, m_lines.Get(line).videoOn);
    fresh->SetReferrer(call.CallId(), *order);
    CDialRequest request{"", "", order->target, call.InputDevice(), call.OutputDevice()};
    if (int error = fresh->Dial(request)) {
        SetLastError(error);
        failed(500, "Server Internal Error");
    }
}

void CKivUserAgentMain::OnReplacingInvite(CAccountSIP& account, CSIPPacket& invite) {
    const CSIPMessage& m = invite.Msg();
    auto refuse = [&](int code, const char* reason) { account.Reply(invite, code, reason); };
    kivsip::CReplaces replaces;
    if (m.replacesCount > 1 || !kivsip::ParseReplaces(m.replaces, replaces)) return refuse(400, "Bad Replaces");
    // The request names the tags from our side: to-tag is ours, from-tag the peer's (RFC 3891 3).
    CCallSIP* old = m_lines.FindCall(replaces.callId);
    if (!old || old->IsRecording() || old->Line() < 0 || !old->LocalTag().IsEqual(replaces.toTag) ||
        !old->RemoteTag().IsEqual(replaces.fromTag))
        return refuse(481, "Call/Transaction Does Not Exist");
    int state = old->State();
    bool early = state == CCallSIP::kCalling || state == CCallSIP::kChallenged || state == CCallSIP::kRinging ||
                 state == CCallSIP::kProceeding;
    if (state == CCallSIP::kIdle || state == CCallSIP::kFailed || old->IsLetGo())
        return refuse(603, "Declined");  // that call has just ended
    if (state == CCallSIP::kIncoming || state == CCallSIP::kRejected)
        return refuse(481, "Call/Transaction Does Not Exist");  // an early dialog we did not start
    if (!early && replaces.earlyOnly) return refuse(486, "Busy Here");

    // Checked as any new call is; a refusal leaves the old call as it was.
    auto placed = std::make_unique<CCallSIP>(m_callContext, account.Name(), -1, m.callId);
    CCallSIP* fresh = placed.get();
    fresh->SetReplacing();
    fresh->OnInvite(invite, true);
    if (fresh->State() == CCallSIP::kIncoming && !fresh->OfferCryptoMatches())
        fresh->RefuseInvite(488, "Not Acceptable Here");
    if (fresh->State() != CCallSIP::kIncoming) {
        m_pending.push_back(std::move(placed));  // until the ACK of its refusal
        return;
    }
    // The new dialog takes the line: the old one ends (BYE, or CANCEL while early).
    int line = old->Line();
    int input = old->InputDevice(), output = old->OutputDevice();
    m_media.Main().DetachLineAudio(line);
    m_media.Main().CloseLineMedia(line);
    m_video.CloseLine(line);
    old->Replaced();
    int error = OpenCallMedia(line, account);
    if (!error) {
        m_lines.Place(line, std::move(placed));
        fresh->SetVideo(m_lines.Get(line).videoSend, m_lines.Get(line).videoOn);
        error = fresh->Accept(input, output);
        if (error) {
            placed = m_lines.Release(line);
            fresh->SetLine(-1);
        }
    }
    if (error) {
        SetLastError(error);
        fresh->RefuseInvite(500, "Server Internal Error");
        m_pending.push_back(std::move(placed));
        return;
    }
    auto record = std::make_unique<CKivEventRecord>(kivevt::kCallReplaced);
    record->text[0] = account.Name();
    record->line = line;
    record->text[1] = m.callId;
    record->text[2] = kivsip::NormalizeUri(m.from);
    m_events.Raise(std::move(record));
}
