#pragma once
// Error codes reported to the application (their texts live with the public layer).

namespace kiverr {
constexpr int kNone = 0;
constexpr int kNotOnline = 10;
constexpr int kPortBusy = 11;
constexpr int kTaskManager = 13;
constexpr int kSoundInput = 14;
constexpr int kSoundOutput = 15;
constexpr int kWaveFileAccess = 21;
constexpr int kInvalidUri = 22;
constexpr int kCodecUnsupported = 23;
constexpr int kSdpCreate = 24;
constexpr int kInviteCreate = 25;
constexpr int kRegisterCreate = 26;
constexpr int kUnRegisterCreate = 27;
constexpr int kByeCreate = 28;
constexpr int kLineInvalid = 29;
constexpr int kLineBusy = 30;
constexpr int kLineNotReady = 31;
constexpr int kInvalidCallId = 32;
constexpr int kInvalidParameter = 33;
constexpr int kNotInVoiceSession = 34;
constexpr int kSoundFileRead = 35;
constexpr int kSoundFileWrite = 36;
constexpr int kSoundFileFormat = 37;
constexpr int kCancelCreate = 38;
constexpr int kChatContactMissing = 40;
constexpr int kChatSubscriptionMissing = 41;
constexpr int kPresenceNotifyCreate = 42;
constexpr int kPresenceCreate = 43;
constexpr int kVideoCapture = 44;
constexpr int kNetworkUnavailable = 46;
constexpr int kBlfContactMissing = 47;
constexpr int kAccountMissing = 48;
constexpr int kAccountInit = 49;
constexpr int kSocketDispatcherCreate = 50;
constexpr int kSocketDispatcherPost = 51;
constexpr int kSocketDispatcherFailed = 52;
constexpr int kSocketBind = 53;
constexpr int kSocketPortInUse = 54;
constexpr int kSocketGeneral = 55;
constexpr int kSocketTimeout = 56;
constexpr int kRtpPort = 57;
constexpr int kCryptoMismatch = 58;
constexpr int kConnectFailed = 59;
constexpr int kDestinationInvalid = 60;
// Ours, after the last one of the original table.
constexpr int kReInviteInProgress = 61;
constexpr int kRequestRefused = 62;
constexpr int kNotAvailable = 63;  // a public function whose feature is not built
constexpr int kPublishFailed = 64;  // the presence server refused or never answered our status
}  // namespace kiverr
