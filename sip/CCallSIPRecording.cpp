// A call to a session recording server (RFC 7866): the INVITE of the
// recording leg, and the parties of the recorded call it describes.

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/CCallSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// A party as the metadata names it: its display name and its address of
// record without angle brackets; a URI without a user part gets "admin".
CRecordingParty PartyOf(const CKivString& identity) {
    CRecordingParty party;
    CSIPUri uri;
    // An identity that cannot be parsed or has no host gives an empty party, so both fields can be
    // blank.
    if (!kivsip::ParseUri(identity, uri) || uri.host.IsEmpty()) return party;
    party.displayName = uri.displayName;
    // Port 0 is passed when the URI named none, so a port is handed on only if it was written out.
    CKivString nameAddr = kivsip::BuildUri(uri.host, uri.portGiven ? uri.port : 0,
                                           uri.user.IsEmpty() ? CKivString("admin") : uri.user, "");
    party.addressOfRecord = kivsip::NormalizeUri(nameAddr);
    return party;
}
}  // namespace

// The direction of the call decides the roles: we are the caller in an outgoing call and the
// callee in an incoming one.
void CCallSIP::RecordingParties(CRecordingParty& caller, CRecordingParty& callee) const {
    CRecordingParty local = PartyOf(m_localIdentity), remote = PartyOf(m_remoteIdentity);
    caller = m_outgoing ? local : remote;
    callee = m_outgoing ? remote : local;
}

int CCallSIP::DialRecording(const CRecordingDial& request) {
    CAccountSIP* account = FindAccount();
    CLine* line = MediaLine();
    if (!account) return kiverr::kAccountMissing;
    if (!line) return kiverr::kLineInvalid;
    const CRegisterIdentity& id = account->Registration().Identity();
    m_outgoing = true;
    m_recording = true;
    m_session.SetPreferred(0);  // the leg only sends; it is ended with the call it records
    m_login = id.login;
    m_password = id.password;
    m_contactUser = id.user;
    m_contactParams = "+sip.src";  // we are a session recording client (RFC 7866 6.1.1)
    m_offerCodecs = m_ctx.audioCodecs;
    m_ctx.media.SetLineRecorder(m_line, true);
    auto fail = [&](int error) {
        CloseMedia();
        m_state = kIdle;
        m_error = error;
        return error;
    };

    CKivString to = request.recorder.ContainsNoCase("sip:") ? kivsip::ToNameAddr(request.recorder)
                                                            : kivsip::BuildUri(id.domain, 0, request.recorder, "");
    CSIPUri uri;
    if (request.recorder.IsEmpty() || !kivsip::ParseUri(to, uri) || uri.host.IsEmpty())
        return fail(kiverr::kInvalidUri);
    BeginDialog(id.aor, to);
    if (m_remoteTarget.IsEmpty()) return fail(kiverr::kInvalidUri);
    if (account->LocalAddress().IsEmpty()) return fail(kiverr::kRtpPort);

    CRecordingRequest recording;
    recording.caller = request.caller;
    recording.callee = request.callee;
    recording.callerIsLocal = request.callerIsLocal;
    recording.sdp.originUser = id.login;
    recording.sdp.direction = "sendonly";
    recording.sdp.connectionAddress = SdpAddressOf(*account, line);
    recording.sdp.originAddress = recording.sdp.connectionAddress;
    recording.sdp.audioCodecs = m_offerCodecs;
    CKivString key = kivcrypto::LocalKeyText(m_crypto);
    recording.sdp.crypto.srtp = !key.IsEmpty();
    recording.sdp.crypto.key = key;
    recording.firstPort = line->LocalAudioPort();
    CRecordingMetadata metadata;
    metadata.SetExtensionNamespace(m_ctx.settings.recordingNamespace);
    CKivString body;
    if (!metadata.Build(m_sdp, recording, body)) return fail(kiverr::kSdpCreate);

    if (!SendFirstInvite(CRecordingMetadata::kContentType, body, "siprec")) return fail(kiverr::kInviteCreate);
    RaiseLine(kivevt::kDialCallStarted, 0, "", "", request.recorder);
    return 0;
}
