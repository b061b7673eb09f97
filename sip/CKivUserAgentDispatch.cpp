// Messages that no part of an account claimed: stateless answers, do-not-
// disturb and forwarding, and the hand-over of new calls.

#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"

namespace {
constexpr const char* kAllowedMethods = "ACK, INFO, BYE, CANCEL, INVITE, NOTIFY, OPTIONS, REFER, REGISTER, MESSAGE, SUBSCRIBE";

bool IsAllowed(const CKivString& method) { return !method.IsEmpty() && CKivString(kAllowedMethods).ContainsNoCase(method); }
}  // namespace

void CKivUserAgentMain::OnUnclaimed(CAccountSIP& account, CSIPPacket& packet) {
    if (packet.IsRequest()) DispatchRequest(account, packet);
    else OnCallResponse(packet);
}

void CKivUserAgentMain::DispatchRequest(CAccountSIP& account, CSIPPacket& request) {
    CKivString verdict = request.CheckCallId();
    if (!verdict.IsEmpty()) {
        account.Reply(request, 400, verdict);
        return;
    }
    if (!IsAllowed(request.Msg().method)) {
        account.Reply(request, 405, "Method Not Allowed");
        return;
    }
    if (request.IsMethod("OPTIONS")) {
        account.Reply(request, 200, "OK");
    } else if (request.IsMethod("NOTIFY")) {
        CKivString text;
        auto record = std::make_unique<CKivEventRecord>(kivevt::kMsgNotify);
        record->text[0] = account.Name();
        if (request.Serialize(text)) record->text[1] = text;
        m_events.Raise(std::move(record));
        // A NOTIFY that belongs to no call gets no answer.
        if (CCallSIP* call = FindCall(request.Msg().callId, true)) call->OnNotify(request);
    } else if (request.IsMethod("INVITE")) {
        if (m_doNotDisturb) account.Reply(request, 480, "Temporarily Unavailable");
        else if (m_forward) account.Reply(request, 302, "Moved Temporarily", m_forwardTarget);
        else OnInvite(account, request);
    } else if (request.IsMethod("ACK") || request.IsMethod("CANCEL") || request.IsMethod("BYE")) {
        OnEndingRequest(account, request);
    } else {
        account.Reply(request, 405, "Method Not Allowed");
    }
}

// ---- account events ------------------------------------------------------------

void CKivUserAgentMain::RaiseAccountEvent(int code, const char* account, int status, const char* reason) {
    auto record = std::make_unique<CKivEventRecord>(code);
    record->text[0] = account;
    record->value[0] = status;
    record->text[1] = reason;
    m_events.Raise(std::move(record));
}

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
void CKivUserAgentMain::OnFailToUnRegister(const char* a) { RaiseAccountEvent(kivevt::kFailToUnRegister, a); }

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
