// Messages that no part of an account claimed: stateless answers, requests
// for dialogs we do not have, and the hand-over of new calls.

#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"

// Requests and responses part here. Both end in the same recording check, whichever branch handled
// the message.
void CKivUserAgentMain::OnUnclaimed(CAccountSIP& account, CSIPPacket& packet) {
    if (packet.IsRequest()) DispatchRequest(account, packet);
    else OnCallResponse(packet);
    CheckRecordings();  // the message may have ended a recorded call or its recording leg
}

// Requests reach here checked (KivRequestCheck): a known method, a SIP URI,
// a sound CSeq. Do-not-disturb and forwarding apply to new calls only.
void CKivUserAgentMain::DispatchRequest(CAccountSIP& account, CSIPPacket& request) {
    // The lookup is by Call-ID alone and covers calls on lines, pending and ending ones. Null is a
    // normal result and decides most of what follows.
    CCallSIP* call = FindCall(request.Msg().callId);
    // Tested first, so that an ACK for an unknown call cannot fall through to one of the error
    // replies below.
    if (request.IsMethod("ACK")) {
        if (call) call->OnAck(request);  // an ACK is never answered
        return;
    }
    // Answered before the call is considered, so the reply is the same inside and outside a call.
    if (request.IsMethod("OPTIONS")) {
        account.Reply(request, 200, "OK");
        return;
    }
    // Every NOTIFY is reported to the application, and one that belongs to a call is then handed
    // to that call as well. This block therefore does not return.
    if (request.IsMethod("NOTIFY")) {
        CKivString text;
        auto record = std::make_unique<CKivEventRecord>(kivevt::kMsgNotify);
        record->text[0] = account.Name();
        // If the message cannot be written out as text, the event is still raised, with text[1]
        // left empty.
        if (request.Serialize(text)) record->text[1] = text;
        m_events.Raise(std::move(record));
    }
    if (call) {
        // An INVITE for a known call is not a new call, hence the false. REFER goes to the agent's
        // own OnRefer, with the call passed along, and a method not listed is refused with 405
        // through the call.
        if (request.IsMethod("INVITE")) call->OnInvite(request, false);
        else if (request.IsMethod("CANCEL")) call->OnCancel(request);
        else if (request.IsMethod("BYE")) call->OnBye(request);
        else if (request.IsMethod("NOTIFY")) call->OnNotify(request);
        else if (request.IsMethod("INFO")) call->OnInfo(request);
        else if (request.IsMethod("UPDATE")) call->OnUpdate(request);
        else if (request.IsMethod("PRACK")) call->OnPrack(request);
        else if (request.IsMethod("REFER")) OnRefer(*call, request);
        else call->AnswerInDialog(request, 405, "Method Not Allowed");
        return;
    }
    // Must stand before the INVITE branch: a re-INVITE for a call we no longer have carries a To
    // tag and would otherwise ring as a new call.
    if (request.HasToTag()) {
        // A request inside a dialog we do not have (RFC 3261 12.2.2).
        account.Reply(request, 481, "Call/Transaction Does Not Exist");
        return;
    }
    if (request.IsMethod("INVITE")) {
        // Reached only by an INVITE with no known call and no To tag, which is what makes it a new
        // call.
        OnNewInvite(account, request);
    } else if (request.IsMethod("CANCEL") || request.IsMethod("BYE")) {
        account.Reply(request, 481, "Call/Transaction Does Not Exist");  // RFC 3261 9.2, 15.1.2
    } else if (request.IsMethod("NOTIFY")) {
        // An unsolicited NOTIFY outside any dialog: reported, not answered.
    } else if (request.IsMethod("REFER")) {
        // A REFER for a known call has already gone to OnRefer above.
        account.Reply(request, 403, "Only The Party Of A Call May Transfer It");  // we take REFERs inside calls only
    } else {
        account.Reply(request, 405, "Method Not Allowed");
    }
}

// ---- account events ------------------------------------------------------------

void CKivUserAgentMain::RaiseAccountEvent(int code, const char* account, int status, const char* reason) {
    // Common layout of the account events: text[0] is the account, value[0] the status and text[1]
    // the reason. Handlers that pass only a code and an account leave the other two to the
    // declaration's defaults.
    auto record = std::make_unique<CKivEventRecord>(code);
    record->text[0] = account;
    record->value[0] = status;
    record->text[1] = reason;
    m_events.Raise(std::move(record));
}

// These handlers differ only in the event code, which is how the application tells a first
// registration from a renewal. A new one needs its own code, or it cannot be told apart.
void CKivUserAgentMain::OnConnectingToRegister(const char* a) { RaiseAccountEvent(kivevt::kConnectingToRegister, a); }
void CKivUserAgentMain::OnConnectingToReRegister(const char* a) { RaiseAccountEvent(kivevt::kConnectingToReRegister, a); }
void CKivUserAgentMain::OnSuccessToRegister(const char* a) { RaiseAccountEvent(kivevt::kSuccessToRegister, a); }
void CKivUserAgentMain::OnSuccessToReRegister(const char* a) { RaiseAccountEvent(kivevt::kSuccessToReRegister, a); }
void CKivUserAgentMain::OnFailToRegister(const char* a, int status, const char* reason) {
    RaiseAccountEvent(kivevt::kFailToRegister, a, status, reason);
}
void CKivUserAgentMain::OnFailToReRegister(const char* a, int status, const char* reason) {
    RaiseAccountEvent(kivevt::kFailToReRegister, a, status, reason);
}
void CKivUserAgentMain::OnTryingToRegister(const char* a) { RaiseAccountEvent(kivevt::kTryingToRegister, a); }
void CKivUserAgentMain::OnTryingToReRegister(const char* a) { RaiseAccountEvent(kivevt::kTryingToReRegister, a); }
void CKivUserAgentMain::OnTryingToUnRegister(const char* a) { RaiseAccountEvent(kivevt::kTryingToUnRegister, a); }
void CKivUserAgentMain::OnSuccessToUnRegister(const char* a) { RaiseAccountEvent(kivevt::kSuccessToUnRegister, a); }
// Unlike the other two failures, this one carries no status or reason.
void CKivUserAgentMain::OnFailToUnRegister(const char* a) { RaiseAccountEvent(kivevt::kFailToUnRegister, a); }

// The application reads the figures by position, so their order is fixed: waiting as 1 or 0, new,
// old, urgent new, urgent old. With two new and five old messages waiting, none urgent, value
// holds 1, 2, 5, 0, 0.
void CKivUserAgentMain::OnVoiceMail(const char* account, const CVoiceMailSummary& s) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kVoiceMailMsg);
    record->text[0] = account;
    record->value[0] = s.waiting ? 1 : 0;
    record->value[1] = s.newCount;
    record->value[2] = s.oldCount;
    record->value[3] = s.urgentNew;
    record->value[4] = s.urgentOld;
    record->text[1] = s.messageAccount;
    m_events.Raise(std::move(record));
}

// Shares its layout with the outgoing event below: the message in text[1], the address in text[2]
// and the port in value[0]. A change to one should be made to both, as the code alone gives the
// direction.
void CKivUserAgentMain::OnIncomingDiagnostic(const char* account, const char* message, const char* address, int port) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kIncomingDiagnostic);
    record->text[0] = account;
    record->text[1] = message;
    record->text[2] = address;
    record->value[0] = port;
    m_events.Raise(std::move(record));
}

void CKivUserAgentMain::OnOutgoingDiagnostic(const char* account, const char* message, const char* address, int port) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kOutgoingDiagnostic);
    record->text[0] = account;
    record->text[1] = message;
    record->text[2] = address;
    record->value[0] = port;
    m_events.Raise(std::move(record));
}
