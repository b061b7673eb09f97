#include "api/CKivUserAgentEvent.h"

#include "api/KivErrorText.h"
#include "kivsip/KivSIPUserAgentLib.h"
#include "sip/KivEventCodes.h"

namespace ev = kivevt;

void CKivUserAgentEvent::Raise(std::unique_ptr<CKivEventRecord> record) {
    if (!record) return;
    if (m_spentWaiting.load(std::memory_order_acquire)) FreeSpent();
    int code = record->code;
    if (Post(code, record.get(), 0, false)) record.release();
}

void CKivUserAgentEvent::RaiseSync(std::unique_ptr<CKivEventRecord> record) {
    if (!record) return;
    if (m_spentWaiting.load(std::memory_order_acquire)) FreeSpent();
    int code = record->code;
    if (Post(code, record.get(), 0, true)) record.release();
}

void CKivUserAgentEvent::OnRunnableEvent(int, void* pointer, int64_t) {
    std::unique_ptr<CKivEventRecord> record(static_cast<CKivEventRecord*>(pointer));
    Dispatch(*record);
    m_handled.push_back(std::move(record));
}

void CKivUserAgentEvent::OnBatchDelivered() {
    if (m_handled.empty()) return;
    std::lock_guard<std::mutex> guard(m_spentLock);
    if (m_spent.empty()) {
        m_spent.swap(m_handled);
    } else {
        for (auto& record : m_handled) m_spent.push_back(std::move(record));
        m_handled.clear();
    }
    m_spentWaiting.store(true, std::memory_order_release);
}

void CKivUserAgentEvent::FreeSpent() {
    std::vector<std::unique_ptr<CKivEventRecord>> spent;
    {
        std::lock_guard<std::mutex> guard(m_spentLock);
        spent.swap(m_spent);
        m_spentWaiting.store(false, std::memory_order_relaxed);
    }
}

void CKivUserAgentEvent::Dispatch(CKivEventRecord& r) {
    const CKivString* t = r.text;
    const int32_t* v = r.value;
    auto u = [&r](int i) { return static_cast<uint64_t>(r.big[i]); };
    auto& a = m_app;
    switch (r.code) {
    case ev::kMsgNotify: a.OnMsgNOTIFY(t[0], t[1]); break;
    case ev::kDigitDtmf: a.OnDigitDTMF(t[0], r.line, t[1]); break;
    case ev::kPlayWaveDone: a.OnPlayWaveDone(t[0], r.line); break;
    case ev::kTryingToUnRegister: a.OnTryingToUnRegister(t[0]); break;
    case ev::kFailToUnRegister: a.OnFailToUnRegister(t[0]); break;
    case ev::kSuccessToUnRegister: a.OnSuccessToUnRegister(t[0]); break;
    case ev::kConnectingToRegister: a.OnConnectingToRegister(t[0]); break;
    case ev::kTryingToRegister: a.OnTryingToRegister(t[0]); break;
    case ev::kFailToRegister: a.OnFailToRegister(t[0], v[0], t[1]); break;
    case ev::kSuccessToRegister: a.OnSuccessToRegister(t[0]); break;
    case ev::kConnectingToReRegister: a.OnConnectingToReRegister(t[0]); break;
    case ev::kTryingToReRegister: a.OnTryingToReRegister(t[0]); break;
    case ev::kFailToReRegister: a.OnFailToReRegister(t[0], v[0], t[1]); break;
    case ev::kSuccessToReRegister: a.OnSuccessToReRegister(t[0]); break;
    case ev::kSuccessToHold: a.OnSuccessToHold(t[0], r.line); break;
    case ev::kTryingToHold: a.OnTryingToHold(t[0], r.line); break;
    case ev::kFailToHold: a.OnFailToHold(t[0], r.line); break;
    case ev::kSuccessToUnHold: a.OnSuccessToUnHold(t[0], r.line); break;
    case ev::kTryingToUnHold: a.OnTryingToUnHold(t[0], r.line); break;
    case ev::kFailToUnHold: a.OnFailToUnHold(t[0], r.line); break;
    case ev::kDialCallStarted: a.OnDialCallStarted(t[0], r.line, t[1], t[2], t[3]); break;
    case ev::kDialingCall: a.OnDialingCall(t[0], r.line, v[0], t[1]); break;
    case ev::kDialCallFailed: a.OnDialCallFailed(t[0], r.line, v[0], t[1], t[2]); break;
    case ev::kDialCallTimeout: a.OnDialCallFailed(t[0], r.line, 408, "Request Timeout", ""); break;
    case ev::kConnectedCall: a.OnConnectedCall(t[0], r.line, t[1], v[1]); break;
    case ev::kHungupCall: a.OnHungupCall(t[0], r.line); break;
    case ev::kIncomingCallStarted:
        a.OnIncomingCallStarted(t[0], t[1], t[2], t[3], t[4], t[5], t[6]);
        a.OnRingToneStarted(t[0], t[1]);
        break;
    case ev::kIncomingCallEnded:
        a.OnRingToneEnded(t[0], t[1]);
        a.OnIncomingCallEnded(t[0], t[1], v[0]);
        break;
    case ev::kIncomingDiagnostic: a.OnIncomingDiagnostic(t[0], t[1], t[2], v[0]); break;
    case ev::kOutgoingDiagnostic: a.OnOutgoingDiagnostic(t[0], t[1], t[2], v[0]); break;
    case ev::kTransferCallAccepted: a.OnTransferCallAccepted(t[0], r.line); break;
    case ev::kTransferCallFailed: a.OnTransferCallFailed(t[0], r.line, v[0], t[1]); break;
    case ev::kTransferRequested: a.OnTransferRequested(t[0], r.line, t[1], t[2]); break;
    case ev::kCallReplaced: a.OnCallReplaced(t[0], r.line, t[1], t[2]); break;
    case ev::kCallStatistics: a.OnCallStatistics(t[0], r.line, t[1]); break;
    case ev::kError:
        if (r.text[2].IsEmpty()) r.text[2] = ErrorText(v[0]);
        a.OnKivErrorMsg(t[1], t[2], v[0]);
        break;
    case ev::kAudioSessionLost: a.OnAudioSessionLost(t[0], r.line); break;
    case ev::kChatContactStatus: a.OnChatContactStatus(t[0], t[1], v[0]); break;
    case ev::kChatSendMsgTextSuccess: a.OnChatSendMsgTextSuccess(t[0], t[1], t[2], u(0)); break;
    case ev::kChatSendMsgTextFailed: a.OnChatSendMsgTextFailed(t[0], t[1], v[0], t[2], t[3], u(0)); break;
    case ev::kChatSendMsgTypingSuccess: a.OnChatSendMsgTypingSuccess(t[0], t[1], u(0)); break;
    case ev::kChatSendMsgTypingFailed: a.OnChatSendMsgTypingFailed(t[0], t[1], v[0], t[2], u(0)); break;
    case ev::kChatRecvMsgText: a.OnChatRecvMsgText(t[0], t[1], t[2], v[0] & 0xff); break;
    case ev::kChatRecvMsgTypingStart: a.OnChatRecvMsgTypingStart(t[0], t[1]); break;
    case ev::kChatRecvMsgTypingStop: a.OnChatRecvMsgTypingStop(t[0], t[1]); break;
    case ev::kChatDeliveryReport: a.OnChatDeliveryReport(t[0], t[1], u(0), v[0]); break;
    case ev::kDetectedAmd: a.OnDetectedAMD(t[0], r.line, v[0] & 0xff); break;
    case ev::kHoldCall: a.OnHoldCall(t[0], r.line); break;
    case ev::kUnHoldCall: a.OnUnHoldCall(t[0], r.line); break;
    case ev::kVideoDeviceFrame:
        if (IsSuppressed()) break;
        if (auto* frame = dynamic_cast<CKivVideoFrameObject*>(r.object.get()))
            a.OnVideoDeviceFrameRGB(frame->device, frame->data.get(), frame->size, frame->width, frame->height);
        break;
    case ev::kVideoRemoteFrame:
        if (IsSuppressed()) break;
        a.OnVideoRemoteFrameRGB(t[0], r.line, reinterpret_cast<unsigned char*>(r.buffer.get()), v[0], v[1], v[2]);
        break;
    case ev::kVideoRemoteStarted: a.OnVideoRemoteStarted(t[0], r.line); break;
    case ev::kVideoRemoteEnded: a.OnVideoRemoteEnded(t[0], r.line); break;
    case ev::kAddCallHistory:
        a.OnAddCallHistory(t[0], r.flag, t[1], t[2], t[3], u(0), u(1), u(2), u(0) / 86400, v[0]);
        break;
    case ev::kNetworkReachability: a.OnNetworkReachability(r.flag); break;
    case ev::kAudioDeviceSpkVU:
        if (!IsSuppressed()) a.OnAudioDeviceSpkVU(v[0]);
        break;
    case ev::kAudioDeviceMicVU:
        if (!IsSuppressed()) a.OnAudioDeviceMicVU(v[0]);
        break;
    case ev::kVoiceMailMsg: a.OnVoiceMailMsg(t[0], v[0] & 0xff, v[1], v[2], v[3], v[4], t[1]); break;
    case ev::kInitialized: a.OnInitialized(); break;
    case ev::kUnInitialized: a.OnUnInitialized(); break;
    case ev::kBusyLampSubscribeSuccess: a.OnBusyLampSubscribeSuccess(t[0], t[1]); break;
    case ev::kBusyLampSubscribeFailed: a.OnBusyLampSubscribeFailed(t[0], t[1], v[0], t[2]); break;
    case ev::kBusyLampContactStatus: a.OnBusyLampContactStatus(t[0], t[1], v[0]); break;
    case ev::kAudioRecordedPcm:
        if (!IsSuppressed()) a.OnAudioRecordedPCM(t[0], r.line, r.buffer.get(), v[1], v[2]);
        break;
    case ev::kChatSubscribeSuccess: a.OnChatSubscribeSuccess(t[0], t[1]); break;
    case ev::kChatSubscribeFailed: a.OnChatSubscribeFailed(t[0], t[1], v[0], t[2]); break;
    case ev::kTryingToRefresh: a.OnTryingToRefresh(t[0], r.line); break;
    case ev::kFailToRefresh: a.OnFailToRefresh(t[0], r.line); break;
    case ev::kSuccessToRefresh: a.OnSuccessToRefresh(t[0], r.line); break;
    default: break;  // unknown codes are dropped
    }
}
