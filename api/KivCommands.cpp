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
using Core = CKivUserAgentMain;
using Record = CKivCommandRecord;

// Commands that work while the core is not initialized; all others fail with 10.
bool RunsBeforeInitialize(int code) {
    using namespace kivcmd;
    switch (code) {
    case kGetLastError: case kGetAudioInDevTotal: case kGetAudioOutDevTotal: case kGetAudioInDevName:
    case kGetAudioOutDevName: case kGetVideoDevTotal: case kGetVideoDevName: case kAudioDeviceVU:
    case kDeselectAllAudioCodec: case kSelectAllAudioCodec: case kSelectAudioCodec: case kDeselectAudioCodec:
    case kDeselectVideoCodec: case kSelectVideoCodec: case kSelectAllVideoCodec: case kDeselectAllVideoCodec:
    case kDonotDisturbOn: case kDonotDisturbOff: case kForwardCall: case kSetUserAgentSIP:
    case kGetUserAgentSIP: case kSetSubjectSDP: case kGetSubjectSDP: case kCloseVideoDev:
    case kIsNetworkAvailable: case kNetworkReachability: case kCryptoMediaNONE: case kCryptoMediaSDP:
    case kAddAccountSIP: case kRemoveAccountSIP: case kRejectCall: case kSetTlsCertificate: case kSetTlsTrustedCA:
    case kInitialize: case kUnInitialize:
        return true;
    default:
        return false;
    }
}

using Handler = bool (*)(Core&, Record&);

const std::unordered_map<int, Handler>& Handlers() {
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
        {kivcmd::kSetNetworkPrioritySIP, [](Core&, Record& r) { kivnet::SetNetworkPriority(r.i[0]); return true; }},
        {kivcmd::kSetTlsCertificate, [](Core&, Record& r) { kivtls::SetDefaultCertificate(r.t[0]); return true; }},
        {kivcmd::kSetTlsTrustedCA, [](Core&, Record& r) { kivtls::SetTrustedCA(r.t[0]); return true; }},
    };
    return table;
}
}  // namespace

void ExecuteCommand(CKivUserAgentMain& core, int code, CKivCommandRecord* record, int64_t extra) {
    if (!RunsBeforeInitialize(code) && !core.IsInitialized()) {
        core.SetLastError(kiverr::kNotOnline);
        return;
    }
    auto it = Handlers().find(code);
    if (it == Handlers().end()) return;
    // Asynchronous commands carry their one argument in the job value.
    CKivCommandRecord local;
    if (!record) {
        local.i[0] = static_cast<int32_t>(extra);
        record = &local;
    }
    record->success = it->second(core, *record) ? 1 : 0;
}
