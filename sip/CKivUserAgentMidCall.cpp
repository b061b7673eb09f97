// The core's side of mid-call features: the checks of each operation, the
// custom header lists, DTMF digit mapping.

#include "runtime/KivErrorCodes.h"
#include "sip/CKivUserAgentMain.h"

namespace {
// "*" 10, "#" 11, "A".."D" 12..15, "R"/"FLASH" 16, else the decimal value of the text.
int DigitEvent(const char* digit) {
    // Null counts as empty text, and upper-casing first lets "a" or "flash" match. So "5" gives 5
    // and "d" gives 15, while text that doesn't start with a number gives 0, the same as "0".
    CKivString d(digit ? digit : "");
    d.MakeUpper();
    if (d.IsEqual("*")) return 10;
    if (d.IsEqual("#")) return 11;
    if (d.IsEqual("A")) return 12;
    if (d.IsEqual("B")) return 13;
    if (d.IsEqual("C")) return 14;
    if (d.IsEqual("D")) return 15;
    if (d.IsEqual("R") || d.IsEqual("FLASH")) return 16;
    return std::atoi(d);
}
}  // namespace

// The pool still owns the returned call, so use the pointer only while the call stays on its line.
// Asking about an untouched line creates an idle call there, which then fails the state test with
// kNotInVoiceSession.
CCallSIP* CKivUserAgentMain::ConnectedCall(int line, bool inUseIsEnough) {
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), nullptr;
    CCallSIP& call = m_lines.Call(line);
    bool ok = inUseIsEnough ? call.InUse() : call.State() == CCallSIP::kConnected;
    if (!ok) return SetLastError(kiverr::kNotInVoiceSession), nullptr;
    return &call;
}

// Holding needs the strict kConnected state, whereas refresh and the transfers accept a call that
// is merely in use. A nonzero result from the call is an error code and becomes the last error.
bool CKivUserAgentMain::HoldLine(int line) {
    CCallSIP* call = ConnectedCall(line);
    if (!call) return false;
    if (int error = call->Hold()) return SetLastError(error), false;
    return true;
}

bool CKivUserAgentMain::UnHoldLine(int line) {
    CCallSIP* call = ConnectedCall(line);
    if (!call) return false;
    if (int error = call->UnHold()) return SetLastError(error), false;
    return true;
}

bool CKivUserAgentMain::RefreshLine(int line) {
    CCallSIP* call = ConnectedCall(line, true);
    if (!call) return false;
    CAccountSIP* account = FindAccount(call->Account());
    if (!account) return false;
    if (int error = call->Refresh()) return SetLastError(error), false;
    return true;
}

bool CKivUserAgentMain::EnableVideo(int line, int send, int on) {
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    CLinePoolSIP::Record& record = m_lines.Get(line);
    // Kept so that a failed refresh can put back the record, the video engine and the call
    // together; restoring only some would leave the three disagreeing.
    bool oldSend = record.videoSend, oldOn = record.videoOn;
    record.videoSend = send != 0;
    record.videoOn = on != 0;
    m_video.SetLineVideo(line, record.videoSend, true);
    record.call->SetVideo(record.videoSend, record.videoOn);
    // With no call in use there is nothing to renegotiate: the flags stay stored on the line and
    // this counts as success.
    if (!record.call->InUse()) return true;
    if (int error = record.call->Refresh()) {
        record.videoSend = oldSend;
        record.videoOn = oldOn;
        m_video.SetLineVideo(line, oldSend, true);
        record.call->SetVideo(oldSend, oldOn);
        return SetLastError(error), false;
    }
    return true;
}

bool CKivUserAgentMain::TransferCallBlind(int line, const char* target) {
    CCallSIP* call = ConnectedCall(line, true);
    if (!call) return false;
    if (!FindAccount(call->Account())) return false;
    // Header set 1 belongs to this line, while the Refer-To URI headers are one list shared by all
    // lines.
    if (int error = call->TransferBlind(target, m_lines.Get(line).headers[1], m_referToUriHeaders))
        return SetLastError(error), false;
    return true;
}

bool CKivUserAgentMain::TransferCallConsult(int line, int consultationLine) {
    CCallSIP* call = ConnectedCall(line, true);
    // The second lookup is skipped when the first fails, so the last error describes the line
    // being transferred.
    CCallSIP* consultation = call ? ConnectedCall(consultationLine, true) : nullptr;
    if (!call || !consultation) return false;
    if (int error = call->TransferConsult(*consultation, m_lines.Get(line).headers[1], m_referToUriHeaders))
        return SetLastError(error), false;
    return true;
}

bool CKivUserAgentMain::DigitDTMF(int line, const char* digit, int method) {
    int event = DigitEvent(digit);
    // The local tone comes before the line check, so line -1 just plays the digit and returns true
    // without sending anything.
    m_soundDTMF.PlayDigitLocal(event);
    if (!CLinePoolSIP::InRange(line)) return true;
    return m_lines.Call(line).SendDigit(event, method);
}

bool CKivUserAgentMain::ChangeMedia(int line, int inputDevice, int outputDevice) {
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    // On an idle line the devices are neither applied nor remembered, yet the result is true.
    if (!m_lines.Call(line).InUse()) return true;
    if (int error = m_media.Main().AttachLineAudio(line, inputDevice, outputDevice)) return SetLastError(error), false;
    return true;
}

bool CKivUserAgentMain::AddCustomHeader(int line, int type, const char* name, const char* value) {
    // The REGISTER list belongs to no line, so the line number is ignored here: line -1 with type
    // 2 succeeds.
    if (type == 2) {
        m_registerHeaders.Add(name, value);
        return true;
    }
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    // Indexing creates the set on first use. Type 1 fills the headers that both transfer methods
    // pass along.
    m_lines.Get(line).headers[type].Add(name, value);
    return true;
}

bool CKivUserAgentMain::RemoveCustomHeader(int line, int type, const char* name, bool all) {
    CCustomHeaders* list = nullptr;
    if (type == 2) list = &m_registerHeaders;
    else if (CLinePoolSIP::InRange(line)) list = &m_lines.Get(line).headers[type];
    else return SetLastError(kiverr::kLineInvalid), false;
    // Clearing ignores the name, and affects only the chosen list.
    if (all) list->Clear();
    else list->Remove(name);
    return true;
}
