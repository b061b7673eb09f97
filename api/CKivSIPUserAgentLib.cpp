// The exported methods: each packs its arguments and runs its command under
// the failure rule of its kind (see CKivUserAgentSIP).

#include "kivsip/KivSIPUserAgentLib.h"

#include <string>

#include "api/CKivUserAgentSIP.h"
#include "api/KivCommandCodes.h"
#include "api/KivErrorText.h"
#include "net/CSocketAddr.h"
#include "sip/KivProcessSettings.h"

namespace cmd = kivcmd;
using Args = CKivArgs;

namespace {
constexpr const char* kVersionFile = "8.2.8.0";
constexpr const char* kVersionSDK = "8.2";
}  // namespace

// The engine receives this object because its callbacks are made on it. The constructing thread
// matters: the event object binds to it, and the On... callbacks run there.
CKivSIPUserAgentLib::CKivSIPUserAgentLib() : m_impl(new CKivUserAgentSIP(*this)) {}

// The engine is owned through this raw pointer and freed here. The other methods use m_impl
// without testing it, so no call may overlap or follow destruction.
CKivSIPUserAgentLib::~CKivSIPUserAgentLib() { delete m_impl; }

// ---- Event pump --------------------------------------------------------------

int CKivSIPUserAgentLib::GetEventFd() { return m_impl->Link().Event().GetFd(); }

// The event object is bound to the thread that constructed the engine, so this has to be called
// from that same thread.
int CKivSIPUserAgentLib::ProcessEvents(int timeoutMs) { return m_impl->Link().Event().Process(timeoutMs); }

// ---- Construction and lifecycle ----------------------------------------------

int CKivSIPUserAgentLib::Initialize() {
    // The link has to come up first, because the command below needs a running user-agent thread
    // to carry it out. On failure the method stops here with 0 and sends nothing.
    if (!m_impl->Link().Initialize()) {
        m_impl->Report("Initialize");
        return 0;
    }
    // Sets the default name through the same command as SetUserAgentSIP, so an application that
    // wants its own name has to set it after Initialize. The result is not looked at:
    // initialization counts as done once the link is up.
    m_impl->Flag("SetUserAgentSIP", cmd::kSetUserAgentSIP, Args().T(kivsettings::kDefaultUserAgent));
    return 1;
}

void CKivSIPUserAgentLib::UnInitialize() { m_impl->Link().UnInitialize(); }
// Result is a static helper and the text is a constant, so both version getters run no command and
// do not depend on Initialize.
const char* CKivSIPUserAgentLib::GetVersionFile() { return CKivUserAgentSIP::Result(kVersionFile); }
const char* CKivSIPUserAgentLib::GetVersionSDK() { return CKivUserAgentSIP::Result(kVersionSDK); }
// Reads the code held by the link without running a command, so asking for the error does not
// itself go through the user-agent thread.
int CKivSIPUserAgentLib::GetKivErrorCode() { return m_impl->Link().LastErrorCode(); }

const char* CKivSIPUserAgentLib::GetKivErrorMsg() {
    // The message is looked up from the code held at this moment and is not stored beside it. Code
    // and message therefore belong together as long as no other command changes the code between
    // the two getter calls.
    return CKivUserAgentSIP::Result(ErrorText(m_impl->Link().LastErrorCode()));
}

int CKivSIPUserAgentLib::SetUserAgentSIP(const char* userAgent) {
    // The pattern of most methods here: the first argument is the name a failure is reported
    // under, the second selects the command, and the third carries the arguments. The name and the
    // command code have to be changed together when a method is copied.
    return m_impl->Flag("SetUserAgentSIP", cmd::kSetUserAgentSIP, Args().T(userAgent));
}
const char* CKivSIPUserAgentLib::GetUserAgentSIP() {
    return m_impl->Text("GetUserAgentSIP", cmd::kGetUserAgentSIP, Args());
}
int CKivSIPUserAgentLib::SetSubjectSDP(const char* subject) {
    return m_impl->Flag("SetSubjectSDP", cmd::kSetSubjectSDP, Args().T(subject));
}
const char* CKivSIPUserAgentLib::GetSubjectSDP() { return m_impl->Text("GetSubjectSDP", cmd::kGetSubjectSDP, Args()); }
int CKivSIPUserAgentLib::SetNetworkPrioritySIP(int priority) {
    return m_impl->Flag("SetNetworkPrioritySIP", cmd::kSetNetworkPrioritySIP, Args().I(priority));
}
// The quiet helpers take no method name, so there is nothing to report a failure under. That suits
// a question to which 0 is an ordinary answer.
int CKivSIPUserAgentLib::IsNetworkAvailable() { return m_impl->FlagQuiet(cmd::kIsNetworkAvailable); }
int CKivSIPUserAgentLib::NetworkReachability(int enable) {
    return m_impl->Flag("NetworkReachability", cmd::kNetworkReachability, Args().I(enable));
}
int CKivSIPUserAgentLib::DiagnosticLogSIP(const char* account, int incoming, int outgoing) {
    return m_impl->Flag("DiagnosticLogSIP", cmd::kDiagnosticLogSIP, Args().T(account).I(incoming).I(outgoing));
}
int CKivSIPUserAgentLib::SetTlsCertificate(const char* pemTextOrPath) {
    // The string goes over unchanged. Whether it holds PEM text or a path is not decided here but
    // left to the command.
    return m_impl->Flag("SetTlsCertificate", cmd::kSetTlsCertificate, Args().T(pemTextOrPath));
}
int CKivSIPUserAgentLib::SetTlsTrustedCA(const char* caFileOrDir) {
    return m_impl->Flag("SetTlsTrustedCA", cmd::kSetTlsTrustedCA, Args().T(caFileOrDir));
}
int CKivSIPUserAgentLib::ActivateQosSIP(int) { return 0; }
int CKivSIPUserAgentLib::ActivateQosRTP(int, int) { return 0; }
void CKivSIPUserAgentLib::DeactivateQosSIP() {}
void CKivSIPUserAgentLib::DeactivateQosRTP(int) {}

// ---- Accounts and registration -----------------------------------------------

int CKivSIPUserAgentLib::AddAccountSIP(const char* account, int transport, const char* listenIP,
                                       unsigned listenPort, const char* displayName, const char* userName,
                                       const char* login, const char* password, const char* domain,
                                       const char* proxy, unsigned proxyPort) {
    CKivString loginText(login), proxyText(proxy), name(account);
    // An account without a name could never be found again.
    if (loginText.IsEmpty() || proxyText.IsEmpty() || name.IsEmpty()) {
        m_impl->Link().RejectArguments();
        m_impl->Report("AddAccountSIP");
        return 0;
    }
    CKivString display(displayName), user(userName), domainText(domain);
    if (display.IsEmpty()) display = loginText;
    if (user.IsEmpty()) user = loginText;
    if (domainText.IsEmpty()) domainText = proxyText;
    return m_impl->Flag("AddAccountSIP", cmd::kAddAccountSIP,
                        Args()
                            .T(account).I(transport).T(listenIP).I(static_cast<int32_t>(listenPort))
                            .T(display).T(user).T(loginText).T(password).T(domainText).T(proxyText)
                            .I(static_cast<int32_t>(proxyPort)));
}
void CKivSIPUserAgentLib::RemoveAccountSIP(const char* account) {
    m_impl->FlagQuiet(cmd::kRemoveAccountSIP, Args().T(account));
}
int CKivSIPUserAgentLib::RegisterAccountSIP(const char* account, int expires) {
    return m_impl->Flag("RegisterAccountSIP", cmd::kRegisterAccountSIP, Args().T(account).I(expires));
}
int CKivSIPUserAgentLib::UnRegisterAccountSIP(const char* account) {
    return m_impl->Flag("UnRegisterAccountSIP", cmd::kUnRegisterAccountSIP, Args().T(account));
}
int CKivSIPUserAgentLib::AutoRegistration(const char* account, int enable, int retryLimit, int retryInterval) {
    return m_impl->Flag("AutoRegistration", cmd::kAutoRegistration,
                        Args().T(account).I(enable).I(retryLimit).I(retryInterval));
}
int CKivSIPUserAgentLib::EnableKeepAlive(const char* account, int interval) {
    return m_impl->Flag("EnableKeepAlive", cmd::kEnableKeepAlive, Args().T(account).I(interval));
}
void CKivSIPUserAgentLib::DisableKeepAlive(const char* account) {
    m_impl->FlagQuiet(cmd::kDisableKeepAlive, Args().T(account));
}
int CKivSIPUserAgentLib::SetContactRewrite(const char* account, int enable) {
    return m_impl->Flag("SetContactRewrite", cmd::kSetContactRewrite, Args().T(account).I(enable));
}
namespace {
// A server's address looked up on the caller's thread: the engine's thread never waits on DNS.
std::string LookUpServer(const char* server, int& port) {
    std::string host;
    port = kivnet::kStunPort;
    if (!server || !*server || !kivnet::SplitHostPort(server, host, port)) return "";
    CSocketAddr address;
    return kivnet::ResolveHost(host.c_str(), address, port) ? address.ToText().GetBuffer() : "";
}
}  // namespace

int CKivSIPUserAgentLib::SetStunServer(const char* account, const char* server) {
    int port = 0;
    std::string literal = LookUpServer(server, port);
    return m_impl->Flag("SetStunServer", cmd::kSetStunServer,
                        Args().T(account).T(server).T(literal.c_str()).I(port));
}
int CKivSIPUserAgentLib::SetIce(const char* account, int enable) {
    return m_impl->Flag("SetIce", cmd::kSetIce, Args().T(account).I(enable));
}
int CKivSIPUserAgentLib::SetTurnServer(const char* account, const char* server, const char* user,
                                       const char* password) {
    int port = 0;
    std::string literal = LookUpServer(server, port);
    return m_impl->Flag("SetTurnServer", cmd::kSetTurnServer,
                        Args().T(account).T(server).T(literal.c_str()).I(port).T(user).T(password));
}

// ---- Lines and calls ---------------------------------------------------------

int CKivSIPUserAgentLib::OpenLine(int line, const char* listenIP, int audioPort, int videoPort) {
    return m_impl->Flag("OpenLine", cmd::kOpenLine, Args().I(line).T(listenIP).I(audioPort).I(videoPort));
}
int CKivSIPUserAgentLib::OpenLineREC(int line, const char* listenIP, int audioPort) {
    return m_impl->Flag("OpenLineREC", cmd::kOpenLineREC, Args().I(line).T(listenIP).I(audioPort));
}
int CKivSIPUserAgentLib::CloseLine(int line) { return m_impl->Flag("CloseLine", cmd::kCloseLine, Args().I(line)); }
int CKivSIPUserAgentLib::IsLineOpen(int line) { return m_impl->FlagQuiet(cmd::kIsLineOpen, Args().I(line)); }
int CKivSIPUserAgentLib::IsLineHold(int line) { return m_impl->FlagQuiet(cmd::kIsLineHold, Args().I(line)); }
int CKivSIPUserAgentLib::IsLineRecording(int line) {
    return m_impl->FlagQuiet(cmd::kIsLineRecording, Args().I(line));
}
int CKivSIPUserAgentLib::IsLinePlaying(int line) { return m_impl->FlagQuiet(cmd::kIsLinePlaying, Args().I(line)); }
int CKivSIPUserAgentLib::IsLineBusy(int line) { return m_impl->FlagQuiet(cmd::kIsLineBusy, Args().I(line)); }
int CKivSIPUserAgentLib::IsLineConnected(int line) {
    return m_impl->FlagQuiet(cmd::kIsLineConnected, Args().I(line));
}
const char* CKivSIPUserAgentLib::GetCallId(int line) { return m_impl->Text("GetCallId", cmd::kGetCallId, Args().I(line)); }
const char* CKivSIPUserAgentLib::GetCallStatistics(int line) {
    return m_impl->Text("GetCallStatistics", cmd::kGetCallStatistics, Args().I(line));
}
int CKivSIPUserAgentLib::CallStatisticsInterval(int seconds) {
    return m_impl->Flag("CallStatisticsInterval", cmd::kCallStatisticsInterval, Args().I(seconds));
}
int CKivSIPUserAgentLib::DialCall(const char* account, int line, const char* callerName, const char* callerId,
                                  const char* dialNumber, int inputDevice, int outputDevice) {
    return m_impl->Flag("DialCall", cmd::kDialCall,
                        Args().T(account).I(line).T(callerName).T(callerId).T(dialNumber).I(inputDevice).I(outputDevice));
}
int CKivSIPUserAgentLib::DialCallToREC(const char* account, int line, const char* recorderURI) {
    return m_impl->Flag("DialCallToREC", cmd::kDialCallToREC, Args().T(account).I(line).T(recorderURI));
}

int CKivSIPUserAgentLib::SetRecordingMetadataNamespace(const char* namespaceURI) {
    return m_impl->Flag("SetRecordingMetadataNamespace", cmd::kSetRecordingMetadataNamespace, Args().T(namespaceURI));
}
int CKivSIPUserAgentLib::AcceptCall(int line, const char* callId, int inputDevice, int outputDevice) {
    return m_impl->Flag("AcceptCall", cmd::kAcceptCall, Args().I(line).T(callId).I(inputDevice).I(outputDevice));
}
int CKivSIPUserAgentLib::RejectCall(const char* callId) {
    return m_impl->Flag("RejectCall", cmd::kRejectCall, Args().T(callId));
}
int CKivSIPUserAgentLib::DisconnectCall(int line) {
    return m_impl->Flag("DisconnectCall", cmd::kDisconnectCall, Args().I(line));
}
int CKivSIPUserAgentLib::HoldLine(int line) { return m_impl->Flag("HoldLine", cmd::kHoldLine, Args().I(line)); }
int CKivSIPUserAgentLib::UnHoldLine(int line) { return m_impl->Flag("UnHoldLine", cmd::kUnHoldLine, Args().I(line)); }
int CKivSIPUserAgentLib::RefreshLine(int line) {
    return m_impl->Flag("RefreshLine", cmd::kRefreshLine, Args().I(line));
}
int CKivSIPUserAgentLib::TransferCallBlind(int line, const char* toURI) {
    return m_impl->Flag("TransferCallBlind", cmd::kTransferCallBlind, Args().I(line).T(toURI));
}
int CKivSIPUserAgentLib::TransferCallConsult(int line, int otherLine) {
    return m_impl->Flag("TransferCallConsult", cmd::kTransferCallConsult, Args().I(line).I(otherLine));
}
int CKivSIPUserAgentLib::ForwardCall(int enable, const char* toURI) {
    return m_impl->Flag("ForwardCall", cmd::kForwardCall, Args().I(enable).T(toURI));
}
int CKivSIPUserAgentLib::DonotDisturb(int enable) {
    return m_impl->Flag("DonotDisturb", enable ? cmd::kDonotDisturbOn : cmd::kDonotDisturbOff);
}
int CKivSIPUserAgentLib::SetIncomingCallTimeout(int seconds) {
    return m_impl->Flag("SetIncomingCallTimeout", cmd::kSetIncomingCallTimeout, Args().I(seconds));
}
int CKivSIPUserAgentLib::SetTransferPolicy(int policy) {
    return m_impl->Flag("SetTransferPolicy", cmd::kSetTransferPolicy, Args().I(policy));
}
int CKivSIPUserAgentLib::SetOverloadLimit(int milliseconds, int retryAfter) {
    return m_impl->Flag("SetOverloadLimit", cmd::kSetOverloadLimit, Args().I(milliseconds).I(retryAfter));
}

int CKivSIPUserAgentLib::SetSessionTimer(int seconds) {
    return m_impl->Flag("SetSessionTimer", cmd::kSetSessionTimer, Args().I(seconds));
}
int CKivSIPUserAgentLib::SetMaxStreamConnections(int count) {
    return m_impl->Flag("SetMaxStreamConnections", cmd::kSetMaxStreamConnections, Args().I(count));
}
int CKivSIPUserAgentLib::SetDnsServers(const char* servers) {
    return m_impl->Flag("SetDnsServers", cmd::kSetDnsServers, Args().T(servers));
}
int CKivSIPUserAgentLib::AddCustomHeader(int line, int type, const char* name, const char* value) {
    return m_impl->Flag("AddCustomHeader", cmd::kAddCustomHeader, Args().I(line).I(type).T(name).T(value));
}
int CKivSIPUserAgentLib::RemoveCustomHeader(int line, int type, const char* name) {
    return m_impl->Flag("RemoveCustomHeader", cmd::kRemoveCustomHeader, Args().I(line).I(type).T(name));
}
int CKivSIPUserAgentLib::RemoveCustomHeaderAll(int line, int type) {
    return m_impl->Flag("RemoveCustomHeaderAll", cmd::kRemoveCustomHeaderAll, Args().I(line).I(type));
}
int CKivSIPUserAgentLib::AddCustomHeaderReferToURI(const char* name, const char* value) {
    return m_impl->Flag("AddCustomHeaderReferToURI", cmd::kAddCustomHeaderReferToURI, Args().T(name).T(value));
}
int CKivSIPUserAgentLib::RemoveCustomHeaderReferToURI(const char* name) {
    return m_impl->Flag("RemoveCustomHeaderReferToURI", cmd::kRemoveCustomHeaderReferToURI, Args().T(name));
}
int CKivSIPUserAgentLib::RemoveCustomHeaderAllReferToURI() {
    return m_impl->Flag("RemoveCustomHeaderAllReferToURI", cmd::kRemoveCustomHeaderAllReferToURI);
}

// Queued without waiting: effective for calls set up after it ran.
int CKivSIPUserAgentLib::CryptoMediaSDP(int strict) {
    // Post takes a bare integer because a command record lives on the caller's stack and would be
    // gone by the time a queued command ran. A result of 1 therefore means that the command was
    // queued, not that it has been carried out.
    if (m_impl->Link().Post(cmd::kCryptoMediaSDP, strict)) return 1;
    m_impl->Report("CryptoMediaSDP");
    return 0;
}
int CKivSIPUserAgentLib::CryptoMediaNONE(int strict) {
    // Same rule as CryptoMediaSDP: a failure to queue is reported here by hand, since Post is
    // given no method name.
    if (m_impl->Link().Post(cmd::kCryptoMediaNONE, strict)) return 1;
    m_impl->Report("CryptoMediaNONE");
    return 0;
}

// ---- DTMF, tones and audio control ---------------------------------------------

int CKivSIPUserAgentLib::DigitDTMF(int line, const char* digit, int type) {
    return m_impl->Flag("DigitDTMF", cmd::kDigitDTMF, Args().I(line).T(digit).I(type));
}
int CKivSIPUserAgentLib::SetVolumeDTMF(int volume) {
    return m_impl->Flag("SetVolumeDTMF", cmd::kSetVolumeDTMF, Args().I(volume));
}
int CKivSIPUserAgentLib::GetVolumeDTMF() { return m_impl->Count("GetVolumeDTMF", cmd::kGetVolumeDTMF, Args()); }
// Ring-back and busy sounds share one command each: f0 = enable, t1 = wave file.
int CKivSIPUserAgentLib::DialRingEnable(const char* waveFile) {
    return m_impl->Flag("DialRingEnable", cmd::kDialRing, Args().F(true).T("").T(waveFile));
}
int CKivSIPUserAgentLib::DialRingDisable() { return m_impl->Flag("DialRingDisable", cmd::kDialRing, Args().F(false)); }
int CKivSIPUserAgentLib::BusyRingEnable(const char* waveFile) {
    return m_impl->Flag("BusyRingEnable", cmd::kBusyRing, Args().F(true).T("").T(waveFile));
}
int CKivSIPUserAgentLib::BusyRingDisable() { return m_impl->Flag("BusyRingDisable", cmd::kBusyRing, Args().F(false)); }
int CKivSIPUserAgentLib::MuteMic(int mute) { return m_impl->Flag("MuteMic", cmd::kMuteMic, Args().I(mute)); }
int CKivSIPUserAgentLib::MuteSpk(int mute) { return m_impl->Flag("MuteSpk", cmd::kMuteSpk, Args().I(mute)); }
int CKivSIPUserAgentLib::MuteLineMic(int line, int mute) {
    return m_impl->Flag("MuteLineMic", cmd::kMuteLineMic, Args().I(line).I(mute));
}
int CKivSIPUserAgentLib::MuteLineSpk(int line, int mute) {
    return m_impl->Flag("MuteLineSpk", cmd::kMuteLineSpk, Args().I(line).I(mute));
}
int CKivSIPUserAgentLib::SetVolumeMic(int volume) {
    return m_impl->Flag("SetVolumeMic", cmd::kSetVolumeMic, Args().I(volume));
}
int CKivSIPUserAgentLib::SetVolumeSpk(int volume) {
    return m_impl->Flag("SetVolumeSpk", cmd::kSetVolumeSpk, Args().I(volume));
}
int CKivSIPUserAgentLib::GetVolumeMic() { return m_impl->Count("GetVolumeMic", cmd::kGetVolumeMic, Args()); }
int CKivSIPUserAgentLib::GetVolumeSpk() { return m_impl->Count("GetVolumeSpk", cmd::kGetVolumeSpk, Args()); }
int CKivSIPUserAgentLib::SetLineVolumeSpk(int line, int volume) {
    return m_impl->Flag("SetLineVolumeSpk", cmd::kSetLineVolumeSpk, Args().I(line).I(volume));
}
int CKivSIPUserAgentLib::GetLineVolumeSpk(int line) {
    return m_impl->Count("GetLineVolumeSpk", cmd::kGetLineVolumeSpk, Args().I(line));
}
int CKivSIPUserAgentLib::LineVoiceChannelSpk(int line, int channel) {
    return m_impl->Flag("LineVoiceChannelSpk", cmd::kLineVoiceChannelSpk, Args().I(line).I(channel));
}
int CKivSIPUserAgentLib::ConfAllowLine(int line, int speak, int listen) {
    return m_impl->Flag("ConfAllowLine", cmd::kConfAllowLine, Args().I(line).I(speak).I(listen));
}
int CKivSIPUserAgentLib::EchoCancellation(int enable) {
    return m_impl->Flag("EchoCancellation", enable ? cmd::kEchoCancellationOn : cmd::kEchoCancellationOff);
}
int CKivSIPUserAgentLib::AutoGainMic(int enable) {
    return m_impl->Flag("AutoGainMic", cmd::kAutoGainMic, Args().I(enable));
}
int CKivSIPUserAgentLib::AutoGainSpk(int enable) {
    return m_impl->Flag("AutoGainSpk", cmd::kAutoGainSpk, Args().I(enable));
}
int CKivSIPUserAgentLib::NoiseSuppression(int enable) {
    return m_impl->Flag("NoiseSuppression", cmd::kNoiseSuppression, Args().I(enable));
}
int CKivSIPUserAgentLib::AudioDeviceVU(int enable, int mic, int spk) {
    return m_impl->Flag("AudioDeviceVU", cmd::kAudioDeviceVU, Args().I(enable).I(mic).I(spk));
}
int CKivSIPUserAgentLib::AudioVAD(int line, int enable) {
    return m_impl->Flag("AudioVAD", cmd::kAudioVAD, Args().I(line).I(enable));
}
int CKivSIPUserAgentLib::AudioSessionLost(int seconds) {
    return m_impl->Flag("AudioSessionLost", cmd::kAudioSessionLost, Args().I(seconds));
}
int CKivSIPUserAgentLib::VoiceChanger(int mode) {
    return m_impl->Flag("VoiceChanger", cmd::kVoiceChanger, Args().I(mode));
}
int CKivSIPUserAgentLib::DetectAMD(int line, int enable, int analysisLength, int minSilence, int silenceCount) {
    return m_impl->Flag("DetectAMD", cmd::kDetectAMD,
                        Args().I(line).I(enable).I(analysisLength).I(minSilence).I(silenceCount));
}
int CKivSIPUserAgentLib::GetCountPacketLost(int line) {
    return m_impl->ZeroReported("GetCountPacketLost", cmd::kGetCountPacketLost, Args().I(line));
}
int CKivSIPUserAgentLib::GetSizeJitterBuffer(int line) {
    return m_impl->ZeroReported("GetSizeJitterBuffer", cmd::kGetSizeJitterBuffer, Args().I(line));
}

// ---- Codecs ------------------------------------------------------------------

int CKivSIPUserAgentLib::SetRecordingRate(int rate) {
    return m_impl->Flag("SetRecordingRate", cmd::kSetRecordingRate, Args().I(rate));
}

int CKivSIPUserAgentLib::AudioCodecBitRate(int codec, int bitRate) {
    return m_impl->Flag("AudioCodecBitRate", cmd::kAudioCodecBitRate, Args().I(codec).I(bitRate));
}

int CKivSIPUserAgentLib::SelectAudioCodec(int codec) {
    return m_impl->Flag("SelectAudioCodec", cmd::kSelectAudioCodec, Args().I(codec));
}
int CKivSIPUserAgentLib::DeselectAudioCodec(int codec) {
    return m_impl->Flag("DeselectAudioCodec", cmd::kDeselectAudioCodec, Args().I(codec));
}
void CKivSIPUserAgentLib::SelectAllAudioCodec() { m_impl->FlagQuiet(cmd::kSelectAllAudioCodec); }
// Clearing the list first and then selecting codecs one by one leaves just the wanted ones.
// Neither of the two calls for the whole list returns a result.
void CKivSIPUserAgentLib::DeselectAllAudioCodec() { m_impl->FlagQuiet(cmd::kDeselectAllAudioCodec); }
int CKivSIPUserAgentLib::SelectVideoCodec(int codec) {
    return m_impl->Flag("SelectVideoCodec", cmd::kSelectVideoCodec, Args().I(codec));
}
int CKivSIPUserAgentLib::DeselectVideoCodec(int codec) {
    return m_impl->Flag("DeselectVideoCodec", cmd::kDeselectVideoCodec, Args().I(codec));
}
void CKivSIPUserAgentLib::SelectAllVideoCodec() { m_impl->FlagQuiet(cmd::kSelectAllVideoCodec); }
void CKivSIPUserAgentLib::DeselectAllVideoCodec() { m_impl->FlagQuiet(cmd::kDeselectAllVideoCodec); }
int CKivSIPUserAgentLib::GetInboundCodec(int line) {
    // Inbound and outbound codecs are asked for separately because the two directions of a call
    // may use different ones.
    return m_impl->Count("GetInboundCodec", cmd::kGetInboundCodec, Args().I(line));
}
int CKivSIPUserAgentLib::GetOutboundCodec(int line) {
    return m_impl->Count("GetOutboundCodec", cmd::kGetOutboundCodec, Args().I(line));
}
int CKivSIPUserAgentLib::VideoCodecBitRate(int codec, int level) {
    return m_impl->Flag("VideoCodecBitRate", cmd::kVideoCodecBitRate, Args().I(codec).I(level));
}

// ---- Recording and playback ----------------------------------------------------

int CKivSIPUserAgentLib::StartRecording(int line, const char* fileName, int mode, int format) {
    // Line, mode and format are i0, i1 and i2, with the file name in t0. Stopping and resetting
    // need just the line.
    return m_impl->Flag("StartRecording", cmd::kStartRecording, Args().I(line).T(fileName).I(mode).I(format));
}
int CKivSIPUserAgentLib::StopRecording(int line) {
    return m_impl->Flag("StopRecording", cmd::kStopRecording, Args().I(line));
}
int CKivSIPUserAgentLib::ResetRecording(int line) {
    return m_impl->Flag("ResetRecording", cmd::kResetRecording, Args().I(line));
}
int CKivSIPUserAgentLib::PlayWaveOpen(int line, const char* fileName) {
    // The file name is given once, here. The later playback calls carry just the line, so they act
    // on what was opened for it.
    return m_impl->Flag("PlayWaveOpen", cmd::kPlayWaveOpen, Args().I(line).T(fileName));
}
int CKivSIPUserAgentLib::PlayWaveClose(int line) {
    return m_impl->Flag("PlayWaveClose", cmd::kPlayWaveClose, Args().I(line));
}
int CKivSIPUserAgentLib::PlayWavePause(int line) {
    return m_impl->Flag("PlayWavePause", cmd::kPlayWavePause, Args().I(line));
}
int CKivSIPUserAgentLib::PlayWaveStop(int line) { return m_impl->Flag("PlayWaveStop", cmd::kPlayWaveStop, Args().I(line)); }
int CKivSIPUserAgentLib::PlayWaveStart(int line, int listen) {
    return m_impl->Flag("PlayWaveStart", cmd::kPlayWaveStart, Args().I(line).I(listen));
}
int CKivSIPUserAgentLib::PlayWaveSkipTo(int line, int milliseconds) {
    // The position is in milliseconds and is passed on without a range check here.
    return m_impl->Flag("PlayWaveSkipTo", cmd::kPlayWaveSkipTo, Args().I(line).I(milliseconds));
}
int CKivSIPUserAgentLib::PlayWavePosition(int line) {
    return m_impl->Count("PlayWavePosition", cmd::kPlayWavePosition, Args().I(line));
}
int CKivSIPUserAgentLib::PlayWaveTotalTime(int line) {
    // Uses the quiet form, so unlike PlayWavePosition it passes no method name for a report.
    return m_impl->IntQuiet(cmd::kPlayWaveTotalTime, Args().I(line));
}
int CKivSIPUserAgentLib::PlayAddPCM(int line, char* data, int size) {
    // The samples travel as a pointer and a size, so the buffer has to stay valid and unchanged
    // until the call returns.
    return m_impl->Flag("PlayAddPCM", cmd::kPlayAddPCM, Args().I(line).Data(data, size));
}
int CKivSIPUserAgentLib::PlayResetPCM(int line) {
    return m_impl->Flag("PlayResetPCM", cmd::kPlayResetPCM, Args().I(line));
}

// ---- Devices and video -------------------------------------------------------

int CKivSIPUserAgentLib::GetAudioInDevTotal() {
    return m_impl->Count("GetAudioInDevTotal", cmd::kGetAudioInDevTotal, Args());
}
int CKivSIPUserAgentLib::GetAudioOutDevTotal() {
    return m_impl->Count("GetAudioOutDevTotal", cmd::kGetAudioOutDevTotal, Args());
}
const char* CKivSIPUserAgentLib::GetAudioInDevName(int index) {
    return m_impl->Text("GetAudioInDevName", cmd::kGetAudioInDevName, Args().I(index));
}
const char* CKivSIPUserAgentLib::GetAudioOutDevName(int index) {
    return m_impl->Text("GetAudioOutDevName", cmd::kGetAudioOutDevName, Args().I(index));
}
int CKivSIPUserAgentLib::ChangeMEDIA(int line, int inputDevice, int outputDevice) {
    return m_impl->Flag("ChangeMEDIA", cmd::kChangeMEDIA, Args().I(line).I(inputDevice).I(outputDevice));
}
int CKivSIPUserAgentLib::SetAudioDeviceRate(int rate) {
    return m_impl->Flag("SetAudioDeviceRate", cmd::kSetAudioDeviceRate, Args().I(rate));
}

int CKivSIPUserAgentLib::OpenMediaSecondry(int ignored, int outputDevice) {
    return m_impl->Flag("OpenMediaSecondry", cmd::kOpenMediaSecondry, Args().I(ignored).I(outputDevice));
}
int CKivSIPUserAgentLib::CloseMediaSecondry() { return m_impl->Flag("CloseMediaSecondry", cmd::kCloseMediaSecondry); }
int CKivSIPUserAgentLib::GetVideoDevTotal() { return m_impl->IntQuiet(cmd::kGetVideoDevTotal, Args()); }
const char* CKivSIPUserAgentLib::GetVideoDevName(int index) {
    return m_impl->Text("GetVideoDevName", cmd::kGetVideoDevName, Args().I(index));
}
int CKivSIPUserAgentLib::OpenVideoDev(int device, int mode) {
    return m_impl->Flag("OpenVideoDev", cmd::kOpenVideoDev, Args().I(device).I(mode == -1 ? 1 : mode));
}
void CKivSIPUserAgentLib::CloseVideoDev() { m_impl->FlagQuiet(cmd::kCloseVideoDev); }
int CKivSIPUserAgentLib::EnableVideo(int line, int sendVideo, int videoOn) {
    return m_impl->Flag("EnableVideo", cmd::kEnableVideo, Args().I(line).I(sendVideo).I(videoOn));
}

// ---- Chat and presence -------------------------------------------------------

int CKivSIPUserAgentLib::ChatAddContact(const char* account, const char* contact, int flag) {
    return m_impl->Flag("ChatAddContact", cmd::kChatAddContact, Args().T(account).T(contact).I(flag));
}
int CKivSIPUserAgentLib::ChatFindContact(const char* account, const char* contact) {
    // A lookup, but run through Flag and not FlagQuiet, so a 0 here falls under the reporting rule
    // that the Is... queries avoid.
    return m_impl->Flag("ChatFindContact", cmd::kChatFindContact, Args().T(account).T(contact));
}
int CKivSIPUserAgentLib::ChatRemoveContact(const char* account, const char* contact) {
    return m_impl->Flag("ChatRemoveContact", cmd::kChatRemoveContact, Args().T(account).T(contact));
}
int CKivSIPUserAgentLib::ChatSubscribeContactAll(const char* account) {
    // The answers come one contact at a time, through OnChatSubscribeSuccess and
    // OnChatSubscribeFailed.
    return m_impl->Flag("ChatSubscribeContactAll", cmd::kChatSubscribeContactAll, Args().T(account));
}
int CKivSIPUserAgentLib::ChatSetMyStatus(const char* account, int status) {
    return m_impl->Flag("ChatSetMyStatus", cmd::kChatSetMyStatus, Args().T(account).I(status));
}
int CKivSIPUserAgentLib::ChatRequestDeliveryReports(const char* account, int enable) {
    return m_impl->Flag("ChatRequestDeliveryReports", cmd::kChatRequestDeliveryReports, Args().T(account).I(enable));
}
int CKivSIPUserAgentLib::ChatPublishPresence(const char* account, int enable) {
    return m_impl->Flag("ChatPublishPresence", cmd::kChatPublishPresence, Args().T(account).I(enable));
}
int CKivSIPUserAgentLib::ChatSendMessageText(const char* account, const char* contact, const char* text, int html,
                                             uint64 userData) {
    // The 64-bit user value travels in its own slot, u64, and the success and failure callbacks
    // for sent text end with such a value. An application can use it to match an outcome to its
    // message, so a distinct value per message is useful.
    return m_impl->Flag("ChatSendMessageText", cmd::kChatSendMessageText,
                        Args().T(account).T(contact).T(text).I(html).U(userData));
}
int CKivSIPUserAgentLib::ChatSendMessageTyping(const char* account, const char* contact, uint64 userData) {
    // The outcome callbacks for typing notices carry a user value too, separate from those for
    // text.
    return m_impl->Flag("ChatSendMessageTyping", cmd::kChatSendMessageTyping,
                        Args().T(account).T(contact).U(userData));
}

// ---- Busy lamp field -----------------------------------------------------------

int CKivSIPUserAgentLib::BusyLampAddContact(const char* account, const char* contact) {
    return m_impl->Flag("BusyLampAddContact", cmd::kBusyLampAddContact, Args().T(account).T(contact));
}
int CKivSIPUserAgentLib::BusyLampFindContact(const char* account, const char* contact) {
    return m_impl->Flag("BusyLampFindContact", cmd::kBusyLampFindContact, Args().T(account).T(contact));
}
int CKivSIPUserAgentLib::BusyLampRemoveContact(const char* account, const char* contact) {
    return m_impl->Flag("BusyLampRemoveContact", cmd::kBusyLampRemoveContact, Args().T(account).T(contact));
}
int CKivSIPUserAgentLib::BusyLampGetContactStatus(const char* account, const char* contact) {
    // Asks for the status at this moment; changes are announced through OnBusyLampContactStatus.
    return m_impl->Count("BusyLampGetContactStatus", cmd::kBusyLampGetContactStatus, Args().T(account).T(contact));
}
int CKivSIPUserAgentLib::BusyLampSubscribeContactAll(const char* account) {
    // The outcome per contact arrives as OnBusyLampSubscribeSuccess or OnBusyLampSubscribeFailed.
    return m_impl->Flag("BusyLampSubscribeContactAll", cmd::kBusyLampSubscribeContactAll, Args().T(account));
}
