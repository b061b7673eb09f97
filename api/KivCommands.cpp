// The user-agent thread's command table: which commands run before
// Initialize, and what each command does on the core.

#include <unordered_map>

#include "api/CKivCommandRecord.h"
#include "api/CKivUserAgentThread.h"
#include "api/KivCommandCodes.h"
#include "net/CSocketAddr.h"
#include "net/KivTlsSettings.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CKivUserAgentMain.h"
#include "sip/KivProcessSettings.h"

namespace {
// Loads (flag f0 set, file in t1) or drops a ring player's content.
bool EnableRing(CKivUserAgentMain& core, CPlayTone& ring, CKivCommandRecord& r) {
    // Enable returns 0 on success and an error code otherwise, and the handler turns that code
    // into a last error plus a false result. If it returned 33, the last error would become 33 and
    // the record's success 0. On success the last error is not touched, so an older code stays
    // readable. The switch is read from a flag slot, so the public method must fill it with F(),
    // not I().
    int error = ring.Enable(r.f[0] != 0, r.t[1].GetBuffer());
    if (error) core.SetLastError(error);
    return error == 0;
}

using Core = CKivUserAgentMain;
using Record = CKivCommandRecord;

// Runs an operation on the line's wave player; false for no line.
template <typename Op>
bool OnWave(Core& core, Record& r, Op op) {
    // MediaLine gives null when there is no usable line for i0; op is then skipped and the command
    // fails. Whatever op does is not reported back: a true result only says that a line was found.
    // Operations whose own outcome matters, such as opening a file or skipping, therefore look up
    // the line themselves instead of using this helper.
    CLine* line = core.MediaLine(r.i[0]);
    if (line) op(line->Wave());
    return line != nullptr;
}

// Commands that work while the core is not initialized; all others fail with 10.
bool RunsBeforeInitialize(int code) {
    using namespace kivcmd;
    // A code left out of this list falls to the default and is refused until the core is
    // initialized, so a new command that must work earlier has to be added here as well as to the
    // table. kInitialize must stay listed, because the gate is tested before its handler can call
    // Start. kGetLastError must stay too, or a caller could not read why an early command was
    // refused.
    switch (code) {
    case kGetLastError: case kGetAudioInDevTotal: case kGetAudioOutDevTotal: case kGetAudioInDevName:
    case kGetAudioOutDevName: case kGetVideoDevTotal: case kGetVideoDevName: case kAudioDeviceVU:
    case kDeselectAllAudioCodec: case kSelectAllAudioCodec: case kSelectAudioCodec: case kDeselectAudioCodec:
    case kDeselectVideoCodec: case kSelectVideoCodec: case kSelectAllVideoCodec: case kDeselectAllVideoCodec:
    case kDonotDisturbOn: case kDonotDisturbOff: case kForwardCall: case kSetUserAgentSIP:
    case kGetUserAgentSIP: case kSetSubjectSDP: case kGetSubjectSDP: case kCloseVideoDev:
    case kIsNetworkAvailable: case kNetworkReachability: case kCryptoMediaNONE: case kCryptoMediaSDP:
    case kAddAccountSIP: case kRemoveAccountSIP: case kRejectCall: case kSetTlsCertificate: case kSetTlsTrustedCA:
    case kSetIncomingCallTimeout: case kSetMaxStreamConnections: case kSetDnsServers:
    case kSetRecordingMetadataNamespace: case kSetTransferPolicy: case kSetSessionTimer: case kSetOverloadLimit:
    case kAudioCodecBitRate: case kSetRecordingRate: case kSetAudioDeviceRate:
    case kInitialize: case kUnInitialize:
        return true;
    default:
        return false;
    }
}

// Changes one switch of the device path's voice processing.
template <typename Change>
bool Process(Core& core, Change change) {
    // Read, change one field, write back: Configure takes a whole Settings value, so starting from
    // Current keeps the other switches as they were. With echo and noise both on,
    // kEchoCancellationOff clears echo and leaves noise on. No lock is taken around the two steps;
    // they rely on commands running one at a time on the user-agent thread.
    CAudioProcessing& processing = core.Media().Main().Processing();
    CAudioProcessing::Settings settings = processing.Current();
    change(settings);
    processing.Configure(settings);
    return true;
}

using Handler = bool (*)(Core&, Record&);

// Maps each command code to its handler. A handler is a plain function pointer, so its lambda
// cannot capture anything: arguments come in through the record, results go out through r0 or
// text, and the returned bool becomes the record's success flag.
const std::unordered_map<int, Handler>& Handlers() {
    // Built once, on the first call, and constant afterwards, so later commands only pay for a
    // lookup. Give each code one entry: for equal keys in an initializer list the standard does
    // not say which one is kept, and nothing would warn about the other being dropped.
    static const std::unordered_map<int, Handler> table = {
        {kivcmd::kInitialize, [](Core& c, Record&) { return c.Start(); }},
        {kivcmd::kUnInitialize, [](Core& c, Record&) { c.Stop(); return true; }},
        {kivcmd::kGetLastError, [](Core& c, Record& r) { r.r0 = c.GetLastError(); return true; }},
        {kivcmd::kSetUserAgentSIP, [](Core&, Record& r) { kivsettings::SetUserAgent(r.t[0]); return true; }},
        {kivcmd::kGetUserAgentSIP, [](Core&, Record& r) { r.text = kivsettings::GetUserAgent(); return true; }},
        {kivcmd::kSetSubjectSDP, [](Core&, Record& r) { kivsettings::SetSubjectSDP(r.t[0]); return true; }},
        {kivcmd::kGetSubjectSDP, [](Core&, Record& r) { r.text = kivsettings::GetSubjectSDP(); return true; }},
        {kivcmd::kIsNetworkAvailable, [](Core& c, Record&) { return c.IsNetworkAvailable(); }},
        {kivcmd::kNetworkReachability, [](Core& c, Record& r) { return c.SetNetworkWatch(r.i[0] != 0); }},
        {kivcmd::kAddAccountSIP, [](Core& c, Record& r) {
             // Slots are matched by position, not by name: the public method's T() and I() calls
             // must come in the order read here. Swapping two texts, for example domain (t6) and
             // proxy (t7), still compiles and sends the wrong value to AddAccount.
             CAccountConfig config;
             config.name = r.t[0];
             config.transport = r.i[0];
             config.listenIP = r.t[1];
             // The record holds signed 32-bit integers while the config takes unsigned ports, and
             // no range is checked here. A value of -1 would reach AddAccount as 4294967295, not
             // as a negative number. The proxy port below is converted in the same way.
             config.listenPort = static_cast<unsigned>(r.i[1]);
             config.displayName = r.t[2];
             config.userName = r.t[3];
             config.login = r.t[4];
             config.password = r.t[5];
             config.domain = r.t[6];
             config.proxy = r.t[7];
             config.proxyPort = static_cast<unsigned>(r.i[2]);
             return c.AddAccount(config);
         }},
        {kivcmd::kRemoveAccountSIP, [](Core& c, Record& r) { c.RemoveAccount(r.t[0]); return true; }},
        {kivcmd::kRegisterAccountSIP, [](Core& c, Record& r) { return c.RegisterAccount(r.t[0], r.i[0]); }},
        {kivcmd::kUnRegisterAccountSIP, [](Core& c, Record& r) { return c.UnRegisterAccount(r.t[0]); }},
        {kivcmd::kAutoRegistration,
         [](Core& c, Record& r) { return c.AutoRegistration(r.t[0], r.i[0], r.i[1], r.i[2]); }},
        {kivcmd::kEnableKeepAlive, [](Core& c, Record& r) { return c.EnableKeepAlive(r.t[0], r.i[0]); }},
        {kivcmd::kDisableKeepAlive, [](Core& c, Record& r) { c.DisableKeepAlive(r.t[0]); return true; }},
        {kivcmd::kSetContactRewrite, [](Core& c, Record& r) { return c.SetContactRewrite(r.t[0], r.i[0]); }},
        {kivcmd::kSetStunServer,
         [](Core& c, Record& r) { return c.SetStunServer(r.t[0], r.t[1], r.t[2], r.i[0]); }},
        {kivcmd::kSetIce, [](Core& c, Record& r) { return c.SetIce(r.t[0], r.i[0]); }},
        {kivcmd::kSetTurnServer,
         [](Core& c, Record& r) { return c.SetTurnServer(r.t[0], r.t[1], r.t[2], r.i[0], r.t[3], r.t[4]); }},
        {kivcmd::kDiagnosticLogSIP, [](Core& c, Record& r) { return c.DiagnosticLog(r.t[0], r.i[0], r.i[1]); }},
        {kivcmd::kDonotDisturbOn, [](Core& c, Record&) { c.SetDoNotDisturb(true); return true; }},
        {kivcmd::kDonotDisturbOff, [](Core& c, Record&) { c.SetDoNotDisturb(false); return true; }},
        {kivcmd::kForwardCall, [](Core& c, Record& r) { c.SetForward((r.i[0] & 0xff) != 0, r.t[0]); return true; }},
        {kivcmd::kSetIncomingCallTimeout, [](Core& c, Record& r) { return c.SetIncomingCallTimeout(r.i[0]); }},
        {kivcmd::kSetMaxStreamConnections, [](Core& c, Record& r) { return c.SetMaxStreamConnections(r.i[0]); }},
        {kivcmd::kSetDnsServers, [](Core& c, Record& r) { return c.SetDnsServers(r.t[0]); }},
        {kivcmd::kSetTransferPolicy, [](Core& c, Record& r) { return c.SetTransferPolicy(r.i[0]); }},
        {kivcmd::kSetSessionTimer, [](Core& c, Record& r) { return c.SetSessionTimer(r.i[0]); }},
        {kivcmd::kSetOverloadLimit, [](Core& c, Record& r) { return c.SetOverloadLimit(r.i[0], r.i[1]); }},
        {kivcmd::kUnRegisterAllAtStop, [](Core& c, Record&) { return c.UnRegisterAll() > 0; }},
        {kivcmd::kAnyUnregistering, [](Core& c, Record&) { return c.AnyUnregistering(); }},
        // Sound devices.
        {kivcmd::kGetAudioInDevTotal, [](Core& c, Record& r) { r.r0 = c.Media().Main().DeviceCount(true); return true; }},
        {kivcmd::kGetAudioOutDevTotal, [](Core& c, Record& r) { r.r0 = c.Media().Main().DeviceCount(false); return true; }},
        {kivcmd::kGetAudioInDevName, [](Core& c, Record& r) { r.text = c.Media().Main().DeviceName(true, r.i[0]); return true; }},
        {kivcmd::kGetAudioOutDevName, [](Core& c, Record& r) { r.text = c.Media().Main().DeviceName(false, r.i[0]); return true; }},
        // Video.
        {kivcmd::kSelectVideoCodec, [](Core& c, Record& r) {
             // SelectCodec only answers yes or no, so the handler chooses the error code for a
             // refusal. The last error is written on that path alone; a successful selection
             // leaves an earlier code in place.
             if (c.Video().SelectCodec(r.i[0])) return true;
             c.SetLastError(kiverr::kCodecUnsupported);
             return false;
         }},
        {kivcmd::kDeselectVideoCodec, [](Core& c, Record& r) { c.Video().DeselectCodec(r.i[0]); return true; }},
        {kivcmd::kSelectAllVideoCodec, [](Core& c, Record&) { c.Video().SelectAllCodecs(); return true; }},
        {kivcmd::kDeselectAllVideoCodec, [](Core& c, Record&) { c.Video().DeselectAllCodecs(); return true; }},
        {kivcmd::kVideoCodecBitRate, [](Core& c, Record& r) { c.Video().SetBitRate(r.i[0], r.i[1]); return true; }},
        {kivcmd::kGetVideoDevTotal, [](Core& c, Record& r) { r.r0 = c.Video().Device().Total(); return true; }},
        {kivcmd::kGetVideoDevName, [](Core& c, Record& r) { r.text = c.Video().Device().Name(r.i[0]); return true; }},
        {kivcmd::kOpenVideoDev, [](Core& c, Record& r) {
             // Like codec selection, Open reports a bare bool and the handler adds the reason.
             // Both integers go to the device unchecked.
             if (c.Video().Device().Open(r.i[0], r.i[1])) return true;
             c.SetLastError(kiverr::kVideoCapture);
             return false;
         }},
        {kivcmd::kCloseVideoDev, [](Core& c, Record&) { c.Video().Device().Close(); return true; }},
        {kivcmd::kEnableVideo, [](Core& c, Record& r) { return c.EnableVideo(r.i[0], r.i[1], r.i[2]); }},
        {kivcmd::kOpenMediaSecondry, [](Core& c, Record& r) { return c.Media().Main().OpenSecondary(r.i[1]); }},
        {kivcmd::kSetAudioDeviceRate, [](Core& c, Record& r) {
             // The comma expression stores the error first and then yields false as the handler's
             // result. Other handlers below use the same short form to fail with a code in one
             // statement.
             if (!c.Media().Main().SetDeviceRate(r.i[0])) return c.SetLastError(kiverr::kInvalidParameter), false;
             return true;
         }},
        {kivcmd::kCloseMediaSecondry, [](Core& c, Record&) { c.Media().Main().CloseSecondary(); return true; }},
        // Device-wide audio controls.
        {kivcmd::kMuteMic, [](Core& c, Record& r) { c.Media().Main().MuteMic(r.i[0] != 0); return true; }},
        {kivcmd::kMuteSpk, [](Core& c, Record& r) { c.Media().Main().MuteSpk(r.i[0] != 0); return true; }},
        {kivcmd::kSetVolumeMic, [](Core& c, Record& r) { c.Media().Main().SetVolumeMic(r.i[0]); return true; }},
        {kivcmd::kSetVolumeSpk, [](Core& c, Record& r) { c.Media().Main().SetVolumeSpk(r.i[0]); return true; }},
        {kivcmd::kGetVolumeMic, [](Core& c, Record& r) { r.r0 = c.Media().Main().GetVolumeMic(); return true; }},
        {kivcmd::kGetVolumeSpk, [](Core& c, Record& r) { r.r0 = c.Media().Main().GetVolumeSpk(); return true; }},
        {kivcmd::kDialRing, [](Core& c, Record& r) { return EnableRing(c, c.Media().Main().DialRing(), r); }},
        {kivcmd::kBusyRing, [](Core& c, Record& r) { return EnableRing(c, c.Media().Main().BusyRing(), r); }},
        {kivcmd::kSetVolumeDTMF, [](Core& c, Record& r) { c.SoundDTMF().SetVolume(r.i[0]); return true; }},
        {kivcmd::kGetVolumeDTMF, [](Core& c, Record& r) { r.r0 = c.SoundDTMF().Volume(); return true; }},
        {kivcmd::kAudioDeviceVU, [](Core& c, Record& r) {
             // Three independent on/off switches, where any non-zero integer counts as on. This
             // code is on the list of commands allowed before Initialize, so it must not depend on
             // a started core.
             c.Media().Main().AudioDeviceVU(r.i[0] != 0, r.i[1] != 0, r.i[2] != 0);
             return true;
         }},
        {kivcmd::kAudioSessionLost, [](Core& c, Record& r) { c.Media().Main().AudioSessionLost(r.i[0]); return true; }},
        // Accepted; they change nothing in the audio path.
        {kivcmd::kEchoCancellationOn, [](Core& c, Record&) { return Process(c, [](auto& s) { s.echo = true; }); }},
        {kivcmd::kEchoCancellationOff, [](Core& c, Record&) { return Process(c, [](auto& s) { s.echo = false; }); }},
        {kivcmd::kAutoGainMic, [](Core& c, Record& r) { return Process(c, [&](auto& s) { s.gainMic = r.i[0] != 0; }); }},
        {kivcmd::kAutoGainSpk,
         [](Core& c, Record& r) { return Process(c, [&](auto& s) { s.gainSpeaker = r.i[0] != 0; }); }},
        {kivcmd::kNoiseSuppression,
         [](Core& c, Record& r) { return Process(c, [&](auto& s) { s.noise = r.i[0] != 0; }); }},
        // Per-line audio controls.
        {kivcmd::kMuteLineMic, [](Core& c, Record& r) {
             // The usual shape of a per-line command: look up the line from i0, act only if it
             // exists, and return whether it did. The null test must come before the use, because
             // a failed lookup is an expected case and has to end as success 0.
             CLine* line = c.MediaLine(r.i[0]);
             if (line) line->SetMicMuted(r.i[1] != 0);
             return line != nullptr;
         }},
        {kivcmd::kAudioVAD, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (line) line->VoiceActivity().Enable(r.i[1] != 0);
             return line != nullptr;
         }},
        {kivcmd::kDetectAMD, [](Core& c, Record& r) {
             // Only i1 is reduced to on/off; i2 to i4 are handed to the line exactly as the caller
             // gave them, with no range check at this level.
             CLine* line = c.MediaLine(r.i[0]);
             if (line) line->DetectAMD(r.i[1] != 0, r.i[2], r.i[3], r.i[4]);
             return line != nullptr;
         }},
        {kivcmd::kVoiceChanger, [](Core& c, Record& r) { c.Media().Main().VoiceChanger(r.i[0]); return true; }},
        // Lines and calls.
        {kivcmd::kOpenLine, [](Core& c, Record& r) { return c.OpenLine(r.i[0], r.t[0].GetBuffer(), r.i[1], r.i[2]); }},
        {kivcmd::kOpenLineREC, [](Core& c, Record& r) { return c.OpenLineREC(r.i[0], r.t[0].GetBuffer(), r.i[1]); }},
        {kivcmd::kDialCallToREC, [](Core& c, Record& r) {
             return c.DialCallToREC(r.t[0].GetBuffer(), r.i[0], r.t[1].GetBuffer());
         }},
        {kivcmd::kSetRecordingMetadataNamespace,
         [](Core& c, Record& r) { return c.SetRecordingNamespace(r.t[0].GetBuffer()); }},
        {kivcmd::kCloseLine, [](Core& c, Record& r) { return c.CloseLine(r.i[0]); }},
        {kivcmd::kIsLineOpen, [](Core& c, Record& r) {
             // This query does not use MediaLine. InRange is tested first so that Line is only
             // called with a valid index, and an index outside the range simply gives false. A
             // false result covers three cases: index out of range, no line object, and a line
             // whose media is not open. The handler itself sets no error for any of them.
             CLine* line = CLinePoolSIP::InRange(r.i[0]) ? c.Media().Main().Line(r.i[0]) : nullptr;
             return line && line->IsMediaOpen();
         }},
        {kivcmd::kIsLineHold, [](Core& c, Record& r) { return c.IsLineHold(r.i[0]); }},
        {kivcmd::kIsLineBusy, [](Core& c, Record& r) { return c.IsLineBusy(r.i[0]); }},
        {kivcmd::kIsLineConnected, [](Core& c, Record& r) { return c.IsLineConnected(r.i[0]); }},
        {kivcmd::kGetCallId, [](Core& c, Record& r) { r.text = c.GetCallId(r.i[0]); return true; }},
        {kivcmd::kGetCallStatistics, [](Core& c, Record& r) { return c.GetCallStatistics(r.i[0], r.text); }},
        {kivcmd::kCallStatisticsInterval, [](Core& c, Record& r) { return c.CallStatisticsInterval(r.i[0]); }},
        {kivcmd::kDialCall, [](Core& c, Record& r) {
             // The request is filled by position from t1 to t3, then i1 and i2, so reordering the
             // fields of CDialRequest would silently change what is sent. The two remaining
             // arguments, t0 and i0, are passed to DialCall separately.
             CDialRequest request{r.t[1], r.t[2], r.t[3], r.i[1], r.i[2]};
             return c.DialCall(r.t[0].GetBuffer(), r.i[0], request);
         }},
        {kivcmd::kAcceptCall, [](Core& c, Record& r) { return c.AcceptCall(r.i[0], r.t[0].GetBuffer(), r.i[1], r.i[2]); }},
        {kivcmd::kRejectCall, [](Core& c, Record& r) { return c.RejectCall(r.t[0].GetBuffer()); }},
        {kivcmd::kDisconnectCall, [](Core& c, Record& r) { return c.DisconnectCall(r.i[0]); }},
        // Mid-call features.
        {kivcmd::kHoldLine, [](Core& c, Record& r) { return c.HoldLine(r.i[0]); }},
        {kivcmd::kUnHoldLine, [](Core& c, Record& r) { return c.UnHoldLine(r.i[0]); }},
        {kivcmd::kRefreshLine, [](Core& c, Record& r) { return c.RefreshLine(r.i[0]); }},

        {kivcmd::kTransferCallBlind, [](Core& c, Record& r) { return c.TransferCallBlind(r.i[0], r.t[0].GetBuffer()); }},
        {kivcmd::kTransferCallConsult, [](Core& c, Record& r) { return c.TransferCallConsult(r.i[0], r.i[1]); }},
        {kivcmd::kDigitDTMF, [](Core& c, Record& r) { return c.DigitDTMF(r.i[0], r.t[0].GetBuffer(), r.i[1]); }},
        {kivcmd::kChangeMEDIA, [](Core& c, Record& r) { return c.ChangeMedia(r.i[0], r.i[1], r.i[2]); }},
        {kivcmd::kAddCustomHeader, [](Core& c, Record& r) {
             return c.AddCustomHeader(r.i[0], r.i[1], r.t[0].GetBuffer(), r.t[1].GetBuffer());
         }},
        {kivcmd::kRemoveCustomHeader, [](Core& c, Record& r) {
             // One core method serves both removal commands. The final false makes this a removal
             // by the name in t0, while the "all" command below passes true and takes no name from
             // the record.
             return c.RemoveCustomHeader(r.i[0], r.i[1], r.t[0].GetBuffer(), false);
         }},
        {kivcmd::kRemoveCustomHeaderAll, [](Core& c, Record& r) { return c.RemoveCustomHeader(r.i[0], r.i[1], "", true); }},
        {kivcmd::kAddCustomHeaderReferToURI, [](Core& c, Record& r) {
             // These headers are held by the core and not by a line: no line index is read, so one
             // list serves every caller. The three commands that change it return true without
             // looking at an outcome, so a removal that matches nothing also reports success.
             c.ReferToUriHeaders().Add(r.t[0].GetBuffer(), r.t[1].GetBuffer());
             return true;
         }},
        {kivcmd::kRemoveCustomHeaderReferToURI, [](Core& c, Record& r) {
             c.ReferToUriHeaders().Remove(r.t[0].GetBuffer());
             return true;
         }},
        {kivcmd::kRemoveCustomHeaderAllReferToURI, [](Core& c, Record&) { c.ReferToUriHeaders().Clear(); return true; }},
        // Chat.
        {kivcmd::kChatAddContact, [](Core& c, Record& r) {
             // t0 selects the chat object and t1 the contact, an order the other contact commands
             // share. False here means only that no chat object was found; the result of
             // AddContact itself is not passed on.
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             if (chat) chat->AddContact(r.t[1].GetBuffer(), r.i[0] != 0);
             return chat != nullptr;
         }},
        {kivcmd::kChatFindContact, [](Core& c, Record& r) {
             // False has two meanings: there is no chat object for t0, or there is one but it does
             // not know the contact. The caller cannot tell them apart from the success flag.
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             return chat && chat->FindContact(r.t[1].GetBuffer());
         }},
        {kivcmd::kChatRemoveContact, [](Core& c, Record& r) {
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             if (chat) chat->RemoveContact(r.t[1].GetBuffer());
             return chat != nullptr;
         }},
        {kivcmd::kChatSendMessageText, [](Core& c, Record& r) {
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             if (!chat) return false;
             // Any non-zero i0 selects HTML, so 1 and 2 behave alike, and 0 selects plain text.
             int type = r.i[0] ? CChatSIP::kHtml : CChatSIP::kText;
             // Send returns 0 or an error code, which becomes the last error below. The 64-bit
             // value from the record goes through unchanged; it has its own field because the
             // integer slots hold only 32 bits.
             int error = chat->Send(r.t[1].GetBuffer(), type, r.t[2].GetBuffer(), r.u64);
             if (error) c.SetLastError(error);
             return error == 0;
         }},
        {kivcmd::kChatSendMessageTyping, [](Core& c, Record& r) {
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             if (!chat) return false;
             // A typing notice uses the same Send path as a text message, with its own type and no
             // body. Changes to how Send reports errors therefore affect both commands.
             int error = chat->Send(r.t[1].GetBuffer(), CChatSIP::kTypingStart, "", r.u64);
             if (error) c.SetLastError(error);
             return error == 0;
         }},
        {kivcmd::kChatSetMyStatus, [](Core& c, Record& r) {
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             if (chat) chat->SetMyStatus(r.i[0]);
             return chat != nullptr;
         }},
        {kivcmd::kChatPublishPresence, [](Core& c, Record& r) {
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             if (chat) chat->EnablePublish(r.i[0] != 0);
             return chat != nullptr;
         }},
        {kivcmd::kChatRequestDeliveryReports, [](Core& c, Record& r) {
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             if (chat) chat->RequestDeliveryReports(r.i[0] != 0);
             return chat != nullptr;
         }},
        {kivcmd::kChatSubscribeContactAll, [](Core& c, Record& r) {
             CChatSIP* chat = c.Chat(r.t[0].GetBuffer());
             if (chat) chat->SubscribeAll();
             return chat != nullptr;
         }},
        // Busy lamp field.
        {kivcmd::kBusyLampAddContact, [](Core& c, Record& r) {
             // Unlike the chat commands, the busy-lamp commands look up the account directly, and
             // the handler itself records the missing-account error. Keep that store next to the
             // null test in each of them, since it is what gives the caller a reason for the
             // failure.
             CAccountSIP* account = c.Accounts().Find(r.t[0].GetBuffer());
             if (!account) return c.SetLastError(kiverr::kAccountMissing), false;
             account->BusyLamp().AddContact(r.t[1].GetBuffer());
             return true;
         }},
        {kivcmd::kBusyLampFindContact, [](Core& c, Record& r) {
             CAccountSIP* account = c.Accounts().Find(r.t[0].GetBuffer());
             if (!account) return c.SetLastError(kiverr::kAccountMissing), false;
             // An unknown contact returns false without setting an error here, while an unknown
             // account has already left with kAccountMissing. Code that reads the last error after
             // a plain "not found" may therefore see the code of an earlier call.
             return account->BusyLamp().FindContact(r.t[1].GetBuffer());
         }},
        {kivcmd::kBusyLampRemoveContact, [](Core& c, Record& r) {
             CAccountSIP* account = c.Accounts().Find(r.t[0].GetBuffer());
             if (!account) return c.SetLastError(kiverr::kAccountMissing), false;
             account->BusyLamp().RemoveContact(r.t[1].GetBuffer());
             return true;
         }},
        {kivcmd::kBusyLampGetContactStatus, [](Core& c, Record& r) {
             CAccountSIP* account = c.Accounts().Find(r.t[0].GetBuffer());
             if (!account) return c.SetLastError(kiverr::kAccountMissing), false;
             // r0 is stored before it is tested, so the caller receives the -1 as well as the
             // failure flag. Any other status, 0 included, counts as success. With a missing
             // account this line is not reached, and r0 keeps whatever the record started with.
             r.r0 = account->BusyLamp().ContactStatus(r.t[1].GetBuffer());
             if (r.r0 == -1) c.SetLastError(kiverr::kBlfContactMissing);
             return r.r0 != -1;
         }},
        {kivcmd::kBusyLampSubscribeContactAll, [](Core& c, Record& r) {
             CAccountSIP* account = c.Accounts().Find(r.t[0].GetBuffer());
             if (!account) return c.SetLastError(kiverr::kAccountMissing), false;
             account->BusyLamp().SubscribeAll();
             return true;
         }},
        // Recording a call.
        {kivcmd::kStartRecording, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (!line) return false;
             // StartRecording returns 0 or an error code, so a refusal by the recorder gets a
             // specific last error. For a missing line the handler returns earlier and adds no
             // code of its own.
             int error = line->StartRecording(r.t[0].GetBuffer(), r.i[1], r.i[2]);
             if (error) c.SetLastError(error);
             return error == 0;
         }},
        {kivcmd::kSetRecordingRate, [](Core& c, Record& r) {
             // Exactly two values are accepted, 0 and 8000. A request for 16000 sets
             // kInvalidParameter and returns before SetRecordingRate, so the rate in force stays
             // unchanged. The setting belongs to the whole device path, not to one line.
             if (r.i[0] != 0 && r.i[0] != 8000) return c.SetLastError(kiverr::kInvalidParameter), false;
             c.Media().Main().SetRecordingRate(r.i[0]);
             return true;
         }},
        {kivcmd::kStopRecording, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             // Stopping is reported as successful whenever the line exists, even if nothing was
             // being recorded, because the outcome of Stop is not examined.
             if (line) line->Recorder().Stop();
             return line != nullptr;
         }},
        {kivcmd::kResetRecording, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (line) line->Recorder().Reset();
             return line != nullptr;
         }},
        {kivcmd::kIsLineRecording, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             return line && line->Recorder().IsActive();
         }},
        // Playing into a call.
        {kivcmd::kPlayWaveOpen, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (!line) return false;
             // The line is looked up directly instead of through OnWave, because the error code
             // from Open has to reach the last error and that helper drops the operation's result.
             int error = line->Wave().Open(r.t[0].GetBuffer());
             if (error) c.SetLastError(error);
             return error == 0;
         }},
        {kivcmd::kPlayWaveClose, [](Core& c, Record& r) { return OnWave(c, r, [](CPlayWave& w) { w.Close(); }); }},
        {kivcmd::kPlayWaveStart, [](Core& c, Record& r) {
             // Capturing the record by reference works because OnWave runs the operation before it
             // returns; the lambda is not stored anywhere.
             return OnWave(c, r, [&](CPlayWave& w) { w.Start(r.i[1] != 0); });
         }},
        {kivcmd::kPlayWavePause, [](Core& c, Record& r) { return OnWave(c, r, [](CPlayWave& w) { w.Pause(); }); }},
        {kivcmd::kPlayWaveStop, [](Core& c, Record& r) { return OnWave(c, r, [](CPlayWave& w) { w.Stop(); }); }},
        {kivcmd::kPlayWaveSkipTo, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             // The && keeps SkipTo from being called without a line and lets its own verdict
             // become the result, so false means either no line or a refused position.
             return line && line->Wave().SkipTo(r.i[1]);
         }},
        {kivcmd::kPlayWavePosition, [](Core& c, Record& r) {
             // r0 is written only inside the operation. When there is no line it keeps the
             // record's initial value, so the success flag must be checked to tell a real position
             // from no answer.
             return OnWave(c, r, [&](CPlayWave& w) { r.r0 = w.PositionMs(); });
         }},
        {kivcmd::kPlayWaveTotalTime, [](Core& c, Record& r) {
             return OnWave(c, r, [&](CPlayWave& w) { r.r0 = w.TotalMs(); });
         }},
        {kivcmd::kIsLinePlaying, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             return line && line->Wave().IsPlaying();
         }},
        {kivcmd::kPlayAddPCM, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (!line) return false;
             // This test has to stay ahead of the cast below. A negative size turned into size_t
             // becomes enormous: -1 would be 18446744073709551615 on a 64-bit build, and Add would
             // be told to read far past the buffer. A null pointer and a size of 0 are refused
             // with the same error.
             if (!r.data || r.size <= 0) {
                 c.SetLastError(kiverr::kInvalidParameter);
                 return false;
             }
             line->Pcm().Add(r.data, static_cast<size_t>(r.size));
             return true;
         }},
        {kivcmd::kPlayResetPCM, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (line) line->Pcm().Reset();
             return line != nullptr;
         }},
        {kivcmd::kMuteLineSpk, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (line) line->SetSpkMuted(r.i[1] != 0);
             return line != nullptr;
         }},
        {kivcmd::kSetLineVolumeSpk, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (line) line->SetSpeakerVolume(r.i[1]);
             return line != nullptr;
         }},
        {kivcmd::kGetLineVolumeSpk, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (line) r.r0 = line->SpeakerVolume();
             return line != nullptr;
         }},
        {kivcmd::kLineVoiceChannelSpk, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             // Two failures are kept apart: a refused channel sets kInvalidParameter, while a
             // missing line falls through to the final return with no code added here. A negative
             // i1 arrives in SetChannel as a very large unsigned number.
             if (line && !line->SetChannel(static_cast<unsigned>(r.i[1]))) {
                 c.SetLastError(kiverr::kInvalidParameter);
                 return false;
             }
             return line != nullptr;
         }},
        {kivcmd::kConfAllowLine, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             if (line) line->SetConference(r.i[1] != 0, r.i[2] != 0);
             return line != nullptr;
         }},
        {kivcmd::kGetCountPacketLost, [](Core& c, Record& r) {
             // An index of -1 is answered without asking MediaLine. That case and a missing line
             // both give a count of 0 with success, unlike the other per-line getters, so a caller
             // cannot tell "no line" from "nothing lost".
             CLine* line = r.i[0] == -1 ? nullptr : c.MediaLine(r.i[0]);
             r.r0 = line ? line->TakeLostPackets() : 0;
             return true;
         }},
        {kivcmd::kGetSizeJitterBuffer, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             // Without a line r0 is set to 0 and the command fails, so only the success flag
             // separates this from an empty buffer. The two codec getters below use -1 for the
             // same case.
             r.r0 = line ? line->JitterQueued() : 0;
             return line != nullptr;
         }},
        {kivcmd::kGetInboundCodec, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             r.r0 = line ? line->InboundCodec() : -1;
             return line != nullptr;
         }},
        {kivcmd::kGetOutboundCodec, [](Core& c, Record& r) {
             CLine* line = c.MediaLine(r.i[0]);
             r.r0 = line ? line->OutboundCodec() : -1;
             return line != nullptr;
         }},
        // SRTP template for new calls (queued without waiting).
        {kivcmd::kCryptoMediaSDP, [](Core& c, Record& r) {
             // Only the template on the core changes, and a line is not involved. When the command
             // is posted without a record, i0 comes from the job value. Commands run in arrival
             // order, so a dial queued after this one finds the new settings although nobody
             // waited for them.
             c.CryptoTemplate().localSrtp = 1;
             c.CryptoTemplate().strict = r.i[0];
             return true;
         }},
        {kivcmd::kCryptoMediaNONE, [](Core& c, Record& r) {
             // Also clears localKey, which the command above leaves alone, so no key stays in the
             // template once SRTP has been switched off.
             c.CryptoTemplate().localSrtp = 0;
             c.CryptoTemplate().strict = r.i[0];
             c.CryptoTemplate().localKey = "";
             return true;
         }},
        {kivcmd::kSelectAudioCodec, [](Core& c, Record& r) { return c.SelectAudioCodec(r.i[0]); }},
        {kivcmd::kAudioCodecBitRate, [](Core& c, Record& r) { return c.AudioCodecBitRate(r.i[0], r.i[1]); }},
        {kivcmd::kDeselectAudioCodec, [](Core& c, Record& r) { c.DeselectAudioCodec(r.i[0]); return true; }},
        {kivcmd::kSelectAllAudioCodec, [](Core& c, Record&) { c.SelectAllAudioCodecs(); return true; }},
        {kivcmd::kDeselectAllAudioCodec, [](Core& c, Record&) { c.DeselectAllAudioCodecs(); return true; }},
        {kivcmd::kSetNetworkPrioritySIP, [](Core&, Record& r) { kivnet::SetNetworkPriority(r.i[0]); return true; }},
        {kivcmd::kSetTlsCertificate, [](Core&, Record& r) { kivtls::SetDefaultCertificate(r.t[0]); return true; }},
        {kivcmd::kSetTlsTrustedCA, [](Core&, Record& r) { kivtls::SetTrustedCA(r.t[0]); return true; }},
    };
    return table;
}
}  // namespace

void ExecuteCommand(CKivUserAgentMain& core, int code, CKivCommandRecord* record, int64_t extra) {
    // The gate comes before the table lookup, so before Initialize even an unknown code ends with
    // kNotOnline instead of kNotAvailable. The early return leaves the record as it was: its
    // defaults are what the waiting caller sees.
    if (!RunsBeforeInitialize(code) && !core.IsInitialized()) {
        core.SetLastError(kiverr::kNotOnline);
        return;
    }
    // find and end come from two separate calls, which can be compared only because Handlers
    // returns the same static table each time.
    auto it = Handlers().find(code);
    if (it == Handlers().end()) {
        // A public function whose feature is not built fails with its own code,
        // never with whatever an earlier call left.
        if (code >= kivcmd::kFirstCode && code <= kivcmd::kLastCode) {
            core.SetLastError(kiverr::kNotAvailable);
            // The record is null for posted commands, so only the last error can show that the
            // feature is absent. Where there is a record, success is cleared explicitly instead of
            // relying on its initial value.
            if (record) record->success = 0;
        }
        return;
    }
    // Asynchronous commands carry their one argument in the job value.
    CKivCommandRecord local;
    // A posted command gets a record on the stack so that handlers can use their reference without
    // a null test. Only i0 is filled in; a command that needs texts, data or a second integer must
    // be sent with a real record.
    if (!record) {
        // The job value is 64 bits wide but the slot holds 32, so a posted argument must fit in an
        // int32_t. For example, 4294967297 would arrive as 1.
        local.i[0] = static_cast<int32_t>(extra);
        record = &local;
    }
    // One flag carries both "failed" and a plain "no": kIsLineBusy on an idle line gives 0 just as
    // a failed dial does. The public layer therefore has to choose per method whether a 0 is
    // reported. For a posted command the flag lands in the local record and is lost, so the last
    // error is the only trace of a failure.
    record->success = it->second(core, *record) ? 1 : 0;
}
