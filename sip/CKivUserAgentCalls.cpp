// The core's side of calls: the line operations and queries, and the
// routing of call messages to the call they belong to.

#include <algorithm>

#include "runtime/KivErrorCodes.h"
#include "net/CKivSocketNET.h"
#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"
#include "media/KivStatisticsText.h"
#include "sip/KivSipTokens.h"
#include "video/CVideoMain.h"

// ---- lines -------------------------------------------------------------------------

bool CKivUserAgentMain::OpenLine(int line, const char* listenIP, int audioPort, int videoPort) {
    // The checks run before any socket is touched, so a refused call leaves the line as it was.
    // Each refusal stores its code with SetLastError and returns false through the comma operator.
    if (!IsAlive()) return SetLastError(kiverr::kNetworkUnavailable), false;
    if (!listenIP || !*listenIP) return SetLastError(kiverr::kInvalidParameter), false;
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    CLinePoolSIP::Record& record = m_lines.Get(line);
    // Opening sockets under a call in use would cut its media, so the line must be free first.
    if (record.call->InUse()) return SetLastError(kiverr::kLineBusy), false;
    if (!m_media.Main().OpenLineSocket(line, listenIP, listenIP, audioPort))
        return SetLastError(m_media.Main().GetMediaError()), false;
    // A video port of the application's choosing is bound now; otherwise video binds when it is first needed.
    m_video.CloseLine(line);
    if (videoPort > 0) {
        // A failing video port also closes the audio socket just opened, so the application gets
        // both ports or neither.
        if (int error = m_video.OpenLine(line, listenIP, videoPort)) {
            m_media.Main().CloseLineMedia(line);
            return SetLastError(error), false;
        }
    }
    // Marks the sockets as the application's own: OpenCallMedia then keeps them for the next call
    // instead of opening fresh ones.
    record.openedAutomatically = false;
    return true;
}

// Opens the audio socket of the recording line paired with a user line. The range check is on the
// user line, because RecordingLine derives the other number from it.
bool CKivUserAgentMain::OpenLineREC(int line, const char* listenIP, int audioPort) {
    if (!IsAlive()) return SetLastError(kiverr::kNetworkUnavailable), false;
    if (!listenIP || !*listenIP) return SetLastError(kiverr::kInvalidParameter), false;
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    int recording = CLinePoolSIP::RecordingLine(line);
    if (!m_media.Main().OpenLineSocket(recording, listenIP, listenIP, audioPort))
        return SetLastError(m_media.Main().GetMediaError()), false;
    return true;
}

// Works on media alone, for the user line and its recording line together; ending the call is the
// job of DisconnectCall. Audio is detached before the sockets close.
bool CKivUserAgentMain::CloseLine(int line) {
    if (!IsAlive()) return SetLastError(kiverr::kNetworkUnavailable), false;
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    for (int media : {line, CLinePoolSIP::RecordingLine(line)}) {
        m_media.Main().DetachLineAudio(media);
        m_media.Main().CloseLineMedia(media);
        m_media.Main().ReleaseLinePorts(media);  // the application asked for its ports back
    }
    m_video.CloseLine(line);
    return true;
}

// Gives a call its audio socket and returns 0 or the media error. Sockets from OpenLine are kept.
// One opened here for an earlier call is closed and opened again, because the next call may use
// another account with another local address.
int CKivUserAgentMain::OpenCallMedia(int line, CAccountSIP& account) {
    CLinePoolSIP::Record& record = m_lines.Get(line);
    CLine* media = m_media.Main().Line(line);
    if (media && media->IsMediaOpen() && !record.openedAutomatically) return 0;
    m_media.Main().CloseLineMedia(line);
    if (!m_media.Main().OpenLineSocket(line, "", account.LocalAddress(), -1)) return m_media.Main().GetMediaError();
    record.openedAutomatically = true;
    return 0;
}

// Line -1 asks about all lines at once. ForEachCall has no early exit, so the answer is gathered
// with "or" over every call.
bool CKivUserAgentMain::IsLineBusy(int line) {
    if (line == -1) {
        bool busy = false;
        m_lines.ForEachCall([&](CCallSIP& call) { busy = busy || call.InUse(); });
        return busy;
    }
    // The range check must stay on the left: it keeps a bad line number from reaching
    // m_lines.Call.
    return CLinePoolSIP::InRange(line) && m_lines.Call(line).InUse();
}

bool CKivUserAgentMain::IsLineConnected(int line) {
    if (line == -1) {
        bool connected = false;
        m_lines.ForEachCall([&](CCallSIP& call) { connected = connected || call.IsConnected(); });
        return connected;
    }
    return CLinePoolSIP::InRange(line) && m_lines.Call(line).IsConnected();
}

// True when either side holds: our media is held, or the other party has put us on hold. Line -1
// has no special meaning here, unlike in the two queries above.
bool CKivUserAgentMain::IsLineHold(int line) {
    if (!CLinePoolSIP::InRange(line)) return false;
    CLine* media = m_media.Main().Line(line);
    return (media && media->IsHeld()) || m_lines.Call(line).IsRemoteHeld();
}

// Builds one text from the audio figures, with the video figures added while the video line's RTCP
// runs. A valid line without media succeeds with whatever text that leaves, possibly none.
bool CKivUserAgentMain::GetCallStatistics(int line, CKivString& out) {
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    CLine* media = m_media.Main().Line(line);
    std::string text = media ? kivmedia::StatisticsText(media->GetStatistics()) : std::string();
    if (CVideoLine* video = m_video.Line(line); video && video->Rtcp().Running())
        text += kivmedia::VideoStatisticsText(video->Rtcp().Figures(), video->PictureLossSent(), video->KeyframesAsked());
    out.Assign(text.data(), static_cast<int>(text.size()));
    return true;
}

// The interval is counted in ticks by OnTick, and 0 turns the periodic events off. With 5, events
// are raised at ticks 5, 10, 15 and so on.
bool CKivUserAgentMain::CallStatisticsInterval(int seconds) {
    if (seconds < 0 || seconds > 3600) return SetLastError(kiverr::kInvalidParameter), false;
    m_statisticsInterval = seconds;
    return true;
}

void CKivUserAgentMain::RaiseStatistics() {
    m_lines.ForEachCall([&](CCallSIP& call) {
        // Recording legs are left out, so the application sees figures for its own calls only. A
        // call that is let go or has no line (-1) has no line media to report on.
        if (!call.IsConnected() || call.IsRecording() || call.IsLetGo() || call.Line() < 0) return;
        CKivString text;
        if (!GetCallStatistics(call.Line(), text)) return;
        auto record = std::make_unique<CKivEventRecord>(kivevt::kCallStatistics);
        record->text[0] = call.Account();
        record->line = call.Line();
        record->text[1] = text;
        m_events.Raise(std::move(record));
    });
}

CKivString CKivUserAgentMain::GetCallId(int line) {
    return CLinePoolSIP::InRange(line) ? m_lines.Call(line).CallId() : CKivString();
}

// ---- calls ---------------------------------------------------------------------------

bool CKivUserAgentMain::DialCall(const char* accountName, int line, const CDialRequest& request) {
    if (!IsAlive()) return SetLastError(kiverr::kNetworkUnavailable), false;
    // The line chosen by FreeLine passes through the same range check as one given by the
    // application, so no unusable number gets further.
    if (line == -1) line = m_lines.FreeLine();
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    if (m_lines.Call(line).InUse()) return SetLastError(kiverr::kLineBusy), false;
    CAccountSIP* account = FindAccount(accountName);
    // FindAccount has already stored the error code.
    if (!account) return false;
    // Media comes before the call object: if the socket cannot be opened, nothing has been placed
    // on the line yet.
    if (int error = OpenCallMedia(line, *account)) return SetLastError(error), false;
    auto call = std::make_unique<CCallSIP>(m_callContext, account->Name(), line, kivsip::NewCallId());
    // Place takes ownership, so a plain pointer is kept for the steps that follow.
    CCallSIP* placed = call.get();
    m_lines.Place(line, std::move(call));
    // The headers and video choices stored for the line must be handed over before Dial, which
    // starts the call.
    placed->SetInviteHeaders(m_lines.Get(line).headers[0]);
    placed->SetVideo(m_lines.Get(line).videoSend, m_lines.Get(line).videoOn);
    if (int error = placed->Dial(request)) return SetLastError(error), false;
    return true;
}

// Calls a recorder on the recording line paired with `line`, on behalf of a call that is already
// connected. The new leg is an ordinary CCallSIP placed on its own line, and CheckRecordings ends
// it when either of the two calls is over.
bool CKivUserAgentMain::DialCallToREC(const char* accountName, int line, const char* recorder) {
    if (!IsAlive()) return SetLastError(kiverr::kNetworkUnavailable), false;
    CCallSIP* user = ConnectedCall(line, true);
    if (!user) return false;
    int recordingLine = CLinePoolSIP::RecordingLine(line);
    if (m_lines.Call(recordingLine).InUse()) return SetLastError(kiverr::kLineBusy), false;
    CAccountSIP* account = FindAccount(accountName);
    if (!account) return false;
    CRecordingDial request;
    request.recorder = recorder ? recorder : "";
    // The parties are taken from the user's call; its direction tells which of them is the local
    // one. For an outgoing call the caller is local.
    user->RecordingParties(request.caller, request.callee);
    request.callerIsLocal = user->IsOutgoing();
    if (int error = OpenCallMedia(recordingLine, *account)) return SetLastError(error), false;
    auto call = std::make_unique<CCallSIP>(m_callContext, account->Name(), recordingLine, kivsip::NewCallId());
    CCallSIP* placed = call.get();
    m_lines.Place(recordingLine, std::move(call));
    // The headers come from the user's line, not from the recording line the leg is placed on.
    placed->SetInviteHeaders(m_lines.Get(line).headers[0]);
    // Set before dialling, so CheckRecordings also looks at a leg whose dial fails. It clears the
    // flag itself once no leg remains.
    m_recordingLegs = true;
    if (int error = placed->DialRecording(request)) return SetLastError(error), false;
    return true;
}

// Null is taken as empty text. The new value is stored only after every forbidden character has
// been ruled out, so a refused one leaves the old setting in place.
bool CKivUserAgentMain::SetRecordingNamespace(const char* uri) {
    CKivString text(uri ? uri : "");
    // It becomes an XML attribute value: a URI has no quotes, brackets or spaces.
    for (const char* bad : {"\"", "'", "<", ">", "&", " "})
        if (text.Find(bad) >= 0) return SetLastError(kiverr::kInvalidParameter), false;
    m_callSettings.recordingNamespace = text;
    return true;
}

// Ends each recording leg whose own state or whose user's call is no longer active. It runs after
// every unclaimed message, on each tick and after DisconnectCall, so it must be cheap and harmless
// to repeat.
void CKivUserAgentMain::CheckRecordings() {
    auto active = [](const CCallSIP& call) {
        int state = call.State();
        return state != CCallSIP::kIdle && state != CCallSIP::kFailed && state != CCallSIP::kIncoming &&
               state != CCallSIP::kRejected;
    };
    if (!m_recordingLegs) return;  // the common case costs nothing per message
    bool remaining = false;
    m_lines.ForEachCall([&](CCallSIP& leg) {
        // A leg already let go is skipped, so it is not disconnected a second time.
        if (!leg.IsRecording() || leg.IsLetGo() || leg.Line() < CLinePoolSIP::kRecordingOffset) return;
        int userLine = CLinePoolSIP::UserLine(leg.Line());
        // Both ends must be active. If the user hangs up, the leg is ended; if the recorder drops
        // out, the leg alone is ended and the user's call goes on.
        if (active(leg) && active(m_lines.Call(userLine))) {
            remaining = true;
            return;
        }
        // The relay on the user's line is switched off before the leg's media closes, so no audio
        // is passed on to a closed line.
        m_media.Main().SetLineRelay(userLine, false);
        int recordingLine = leg.Line();
        // This is the call's own Disconnect, not DisconnectCall, which would run this check again
        // from within its own loop.
        leg.Disconnect();
        m_media.Main().CloseLineMedia(recordingLine);
    });
    // Once no leg is left the flag falls, and later runs return at once until DialCallToREC sets
    // it again.
    m_recordingLegs = remaining;
}

// Moves a waiting call from m_pending to a line and answers it. Without a call ID the first caller
// still ringing is taken. All checks and the opening of media come before the move, so a failure
// up to there leaves the caller waiting.
bool CKivUserAgentMain::AcceptCall(int line, const char* callId, int inputDevice, int outputDevice) {
    if (line == -1) line = m_lines.FreeLine();
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    // Only a caller still waiting can be answered: never one who is gone or already refused.
    auto it = std::find_if(m_pending.begin(), m_pending.end(), [&](const auto& c) {
        return c->IsRingingIncoming() && (!callId || !*callId || c->CallId().IsEqualNoCase(callId));
    });
    if (it == m_pending.end()) return SetLastError(kiverr::kInvalidCallId), false;
    if (m_lines.Call(line).InUse()) return SetLastError(kiverr::kLineBusy), false;
    CAccountSIP* account = FindAccount((*it)->Account());
    if (!account) return false;
    if (int error = OpenCallMedia(line, *account)) return SetLastError(error), false;
    // The call is moved out before the erase; the other way round, erasing would destroy it.
    std::unique_ptr<CCallSIP> call = std::move(*it);
    m_pending.erase(it);
    CCallSIP* placed = call.get();
    m_lines.Place(line, std::move(call));
    placed->SetVideo(m_lines.Get(line).videoSend, m_lines.Get(line).videoOn);
    // Answering failed: the call goes back to the end of the pending list with line -1, the number
    // pending calls carry, so it can be tried again or rejected.
    if (int error = placed->Accept(inputDevice, outputDevice)) {
        m_pending.push_back(m_lines.Release(line));  // still pending; the line is free again
        m_pending.back()->SetLine(-1);
        return SetLastError(error), false;
    }
    return true;
}

// Without a call ID the first caller still ringing is refused. The call stays in m_pending after
// Reject, so the messages that finish it still find it; DestroyFinishedCalls removes it later.
bool CKivUserAgentMain::RejectCall(const char* callId) {
    CCallSIP* call = nullptr;
    if (callId && *callId) {
        call = FindPending(callId);
    } else {
        for (auto& pending : m_pending)
            if (!call && pending->IsRingingIncoming()) call = pending.get();
    }
    if (!call) return SetLastError(kiverr::kInvalidCallId), false;
    call->Reject();
    return true;
}

// Media stops before the call is told to end, so no sound goes on whatever Disconnect returns.
bool CKivUserAgentMain::DisconnectCall(int line) {
    if (!CLinePoolSIP::InRange(line)) return SetLastError(kiverr::kLineInvalid), false;
    CCallSIP& call = m_lines.Call(line);
    m_media.Main().DetachLineAudio(line);
    m_media.Main().CloseLineMedia(line);
    m_video.CloseLine(line);
    int error = call.Disconnect();
    // Comes before the error is returned, so the recording leg is checked even when Disconnect
    // fails.
    CheckRecordings();
    if (error) return SetLastError(error), false;
    return true;
}

// The retire callback set in the constructor pushes calls into m_ending, so that list is emptied
// last, after the lines.
void CKivUserAgentMain::EndAllCalls() {
    m_lines.Clear();
    for (auto& call : m_pending) call->CleanUp();
    m_pending.clear();
    m_ending.clear();
}

// ---- dispatch ------------------------------------------------------------------------

CCallSIP* CKivUserAgentMain::FindPending(const char* callId) {
    // The first match wins, compared without regard to case. The pointer stays owned by the list.
    for (auto& call : m_pending)
        if (call->CallId().IsEqualNoCase(callId)) return call.get();
    return nullptr;
}

// Looks in the lines, then among the pending calls, then among the ending ones. The last group
// matters for late traffic: the answer to a BYE arrives when the call has already left its line.
CCallSIP* CKivUserAgentMain::FindCall(const char* callId) {
    if (CCallSIP* call = m_lines.FindCall(callId)) return call;
    if (CCallSIP* call = FindPending(callId)) return call;
    for (auto& call : m_ending)
        if (call->CallId().IsEqualNoCase(callId)) return call.get();
    return nullptr;
}

// The two lists have different rules: a pending call goes once it is finished, an ending one as
// soon as it has no protocol work left. This runs from the tick and not while a message is
// handled, where a pointer from FindCall may still be in use.
void CKivUserAgentMain::DestroyFinishedCalls() {
    std::erase_if(m_pending, [](const std::unique_ptr<CCallSIP>& call) { return call->IsFinished(); });
    std::erase_if(m_ending, [](const std::unique_ptr<CCallSIP>& call) { return !call->HasProtocolWork(); });
}

// A response has no method of its own, so the CSeq method decides. Other methods are ignored here,
// as is a response whose call is no longer known.
void CKivUserAgentMain::OnCallResponse(CSIPPacket& response) {
    const CKivString& method = response.Msg().cseqMethod;
    for (const char* handled : {"INVITE", "INFO", "CANCEL", "BYE", "REFER", "PRACK", "UPDATE", "NOTIFY"}) {
        if (!method.IsEqualNoCase(handled)) continue;
        if (CCallSIP* call = FindCall(response.Msg().callId)) call->OnResponse(response);
        return;
    }
}

// A limit of 0 turns the check off; otherwise it must be 50 to 60000 ms, so 49 is refused. Both
// values are checked before either is stored.
bool CKivUserAgentMain::SetOverloadLimit(int milliseconds, int retryAfter) {
    if ((milliseconds != 0 && (milliseconds < 50 || milliseconds > 60000)) || retryAfter < 0 || retryAfter > 3600)
        return SetLastError(kiverr::kInvalidParameter), false;
    m_overloadLimitMs = milliseconds;
    m_overloadRetryAfter = retryAfter;
    return true;
}

// Returns 0 when there is no overload, otherwise a positive delay in ms. The worse of network age
// and application backlog counts: with a limit of 500, ages of 120 and 800 give 800. If neither
// exceeds the limit but the queue is too full, at least 1 is returned, so callers may simply test
// for more than 0. A limit of 0 skips the queue test too.
int64_t CKivUserAgentMain::OverloadDelay() {
    if (m_overloadLimitMs <= 0) return 0;
    int64_t waited = std::max<int64_t>(kivnet::ReceivedAgeMs(), static_cast<int64_t>(m_events.BacklogMs()));
    if (waited > m_overloadLimitMs) return waited;
    // A queue half full is overload too, however young its datagrams: past its
    // end the kernel drops what comes, the ACKs and BYEs of answered calls as
    // well, and every retransmission adds to the load.
    if (kivnet::ReceiveQueuePercent() >= kOverloadQueuePercent) return std::max<int64_t>(waited, 1);
    return 0;
}

// The order of the branches sets their priority: do-not-disturb wins over forwarding, and both win
// over the limits. Only the last branch creates a call; the refusals are answered through the
// account and add nothing to m_pending.
void CKivUserAgentMain::OnNewInvite(CAccountSIP& account, CSIPPacket& invite) {
    if (invite.Msg().replacesCount > 0) {
        // A call the user already has changes its party: neither do-not-disturb nor forwarding applies.
        OnReplacingInvite(account, invite);
    } else if (m_doNotDisturb) {
        account.Reply(invite, 480, "Temporarily Unavailable");
    } else if (m_forward) {
        account.Reply(invite, 302, "Moved Temporarily", m_forwardTarget);
    } else if (m_pending.size() >= kMaxPendingCalls) {
        account.Reply(invite, 486, "Busy Here");  // bounded: a flood of INVITEs costs bounded memory
    } else if (OverloadDelay() > 0) {
        // Refused at once rather than answered seconds late (RFC 3261 21.5.4).
        CKivString retry;
        retry.Format("%d", m_overloadRetryAfter);
        account.Reply(invite, 503, "Service Unavailable", "", "Retry-After", retry);
    } else {
        // The call has line -1 until AcceptCall gives it one. It is in the list before OnInvite
        // runs, so FindCall can already find it; `true` marks the first INVITE, where
        // DispatchRequest passes false.
        m_pending.push_back(std::make_unique<CCallSIP>(m_callContext, account.Name(), -1, invite.Msg().callId));
        m_pending.back()->OnInvite(invite, true);
    }
}
