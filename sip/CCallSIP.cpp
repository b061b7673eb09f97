// A call's own operations: dialling, answering, rejecting, hanging up, its
// requests and media, and its events.

#include "sip/CCallSIP.h"

#include "media/CKivMainRTP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountPoolSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

CCallSIP::CCallSIP(CCallContext& context, const char* account, int line, const char* callId)
    : m_ctx(context), m_account(account), m_line(line), m_callId(callId), m_crypto(context.crypto) {
    m_crypto.remoteSrtp = -1;
    m_crypto.remoteKey = "";
}

CCallSIP::~CCallSIP() = default;

CAccountSIP* CCallSIP::FindAccount() const { return m_ctx.accounts.Find(m_account); }

// ---- events ----------------------------------------------------------------------

void CCallSIP::RaiseLine(int code, int value, const char* t1, const char* t2, const char* t3, int value1) {
    auto record = std::make_unique<CKivEventRecord>(code);
    record->text[0] = m_account;
    record->line = m_line;
    record->value[0] = value;
    record->value[1] = value1;
    if (t1) record->text[1] = t1;
    if (t2) record->text[2] = t2;
    if (t3) record->text[3] = t3;
    m_ctx.events.Raise(std::move(record));
}

void CCallSIP::RaiseIncomingEnded(int reason) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kIncomingCallEnded);
    record->text[0] = m_account;
    record->text[1] = m_callId;
    record->value[0] = reason;
    m_ctx.events.Raise(std::move(record));
}

void CCallSIP::RaiseError(int code) {
    m_error = code;
    auto record = std::make_unique<CKivEventRecord>(kivevt::kError);
    record->text[1] = m_account;
    record->value[0] = code;
    m_ctx.events.Raise(std::move(record));
}

void CCallSIP::ReportHistory(std::optional<CCallHistoryEntry> entry) {
    if (!entry) return;
    auto record = std::make_unique<CKivEventRecord>(kivevt::kAddCallHistory);
    record->text[0] = m_account;
    record->flag = entry->outgoing ? 1 : 0;
    record->text[1] = entry->text1;
    record->text[2] = entry->text2;
    record->text[3] = entry->text3;
    record->big[0] = static_cast<int64_t>(entry->start);
    record->big[1] = static_cast<int64_t>(entry->end);
    record->big[2] = static_cast<int64_t>(entry->duration);
    record->value[0] = entry->status;
    m_ctx.events.Raise(std::move(record));
}

void CCallSIP::DialRing(bool on) {
    if (on) m_ctx.media.DialRing().Start();
    else m_ctx.media.DialRing().Stop();
}

void CCallSIP::BusyRing(bool on) {
    if (on) m_ctx.media.BusyRing().Start();
    else m_ctx.media.BusyRing().Stop();
}

// ---- building and sending ------------------------------------------------------------

bool CCallSIP::Send(CSIPPacket& packet) {
    CAccountSIP* account = FindAccount();
    if (!account) return false;
    CSIPPacket copy = packet;
    return account->Send(copy);
}

bool CCallSIP::BuildRequest(const char* method, CSIPPacket& out) {
    out = CSIPPacket();
    CKivString requestUri = m_remoteTarget;
    std::vector<CKivString> routes = m_routes;
    if (!routes.empty()) {
        CSIPUri first;
        if (kivsip::ParseUri(routes.front(), first)) {
            bool loose = false;
            for (const CKivString& name : first.paramNames) loose = loose || name.IsEqualNoCase("lr");
            if (!loose) {  // strict routing: the first route is the request URI, the target goes last
                requestUri = kivsip::NormalizeUri(routes.front());
                routes.erase(routes.begin());
                routes.push_back(kivsip::ToNameAddr(m_remoteTarget));
            }
        }
        out.SetDestination(kivsip::NormalizeUri(m_routes.front()));
        out.SetRoutes(routes);
    }
    if (requestUri.IsEmpty()) return false;
    out.SetRequest(method, requestUri);
    out.SetFrom(m_localIdentity);
    out.SetTo(m_remoteIdentity);
    out.SetCallId(m_callId);
    out.SetCSeq(m_cseq++, method);
    out.SetBranch("");
    out.SetContactParts(m_contactUser, "");
    out.SetMaxForwards("70");
    if (m_digest.HasChallenge()) {
        CDigestAnswer answer;
        if (m_digest.AnswerStored(method, requestUri, answer))
            out.SetAuthorization(answer.authorization, answer.proxyAuthorization);
    }
    return true;
}

bool CCallSIP::Answer(const CSIPPacket& request, int code, const char* reason, const CKivString& sdp) {
    CAccountSIP* account = FindAccount();
    if (!account) return false;
    CSIPPacket reply = kivsip::BuildReply(request, code, reason, "");
    if (code != 100) reply.SetTo(m_localIdentity.IsEmpty() ? kivsip::AddTag(request.Msg().to, m_localTag)
                                                           : m_localIdentity);
    reply.SetContactParts(m_contactUser, "");
    // Answers that make the dialog carry its Record-Route back, so the caller learns the route set.
    if (request.IsMethod("INVITE") && code > 100 && code < 300) reply.SetRecordRoutes(request.Msg().recordRoutes);
    if (!sdp.IsEmpty()) reply.SetBody("application/sdp", sdp);
    if (code >= 300 && request.IsMethod("INVITE")) m_slots.Store(CCallTick::kErrorAnswer, reply);
    if (code / 100 == 2 && request.IsMethod("INVITE")) m_slots.Store(CCallTick::kOkAnswer, reply);
    CSIPPacket copy = reply;
    return account->Send(copy);
}

void CCallSIP::SendAck(const CSIPPacket& response, bool sameBranch) {
    CSIPPacket ack;
    int saved = m_cseq;
    if (sameBranch) {
        // The ACK of an error answer belongs to the INVITE transaction.
        const CSIPMessage& invite = m_invite.Msg();
        ack.SetRequest("ACK", invite.requestUri);
        ack.SetFrom(invite.from);
        ack.SetFromTag(invite.fromTag);
        ack.SetCallId(m_callId);
        ack.SetContactParts(m_contactUser, "");
        ack.SetMaxForwards("70");
        ack.SetRoutes(invite.routes);
        ack.Route().destination = m_invite.Route().destination;
        ack.SetBranch(m_inviteBranch);
        ack.SetAuthorization(invite.authorization, invite.proxyAuthorization);
    } else if (!BuildRequest("ACK", ack)) {
        return;
    }
    m_cseq = saved;  // an ACK takes no number of its own
    CKivString number = response.Msg().cseq;
    int space = number.Find(' ');
    if (space >= 0) number = number.Left(space);
    if (number.GetLength() > 512) return;
    ack.SetCSeqText(number, "ACK");
    ack.SetTo(response.Msg().to);
    Send(ack);
}

void CCallSIP::SendPrack(const CSIPPacket& response) {
    CSIPPacket prack;
    if (!BuildRequest("PRACK", prack)) return;
    const CSIPMessage& r = response.Msg();
    prack.SetTo(r.to);
    CKivString rack;
    rack.Format("%s %s", r.rseq.GetBuffer(), r.cseq.GetBuffer());
    prack.SetRAck(rack);
    m_slots.Store(CCallTick::kPrack, prack);
    Send(prack);
}

void CCallSIP::SendCancel(bool retransmit) {
    const CSIPMessage& invite = m_invite.Msg();
    if (invite.method.IsEmpty()) return;
    CSIPPacket cancel;
    cancel.SetRequest("CANCEL", invite.requestUri);
    cancel.SetFrom(invite.from);
    cancel.SetFromTag(invite.fromTag);
    cancel.SetTo(invite.to);
    cancel.SetCallId(m_callId);
    CKivString number = invite.cseq;
    int space = number.Find(' ');
    if (space >= 0) number = number.Left(space);
    cancel.SetCSeqText(number, "CANCEL");
    cancel.SetBranch(m_inviteBranch);
    cancel.SetRoutes(invite.routes);
    cancel.Route().destination = m_invite.Route().destination;
    cancel.SetContactParts(m_contactUser, "");
    cancel.SetMaxForwards("70");
    cancel.SetAuthorization(invite.authorization, invite.proxyAuthorization);
    if (retransmit) m_slots.Store(CCallTick::kCancel, cancel);
    Send(cancel);
}

bool CCallSIP::BuildOfferSdp(const char* direction, CKivString& out) {
    CAccountSIP* account = FindAccount();
    CLine* line = m_ctx.media.Line(m_line);
    if (!account || !line) return false;
    CSdpOffer offer;
    offer.originUser = account->Config().login;
    offer.direction = direction;
    offer.connectionAddress = account->LocalAddress();
    offer.originAddress = account->LocalAddress();
    offer.audioPort = line->LocalAudioPort();
    for (auto& [codec, payload] : m_codecs) offer.audioCodecs.push_back(codec);
    CKivString key = kivcrypto::LocalKeyText(m_crypto);
    offer.audioCrypto.srtp = !key.IsEmpty();
    offer.audioCrypto.key = key;
    return m_sdp.BuildOffer(offer, out);
}

// ---- media -------------------------------------------------------------------------

bool CCallSIP::ApplyRemoteSdp(const CKivString& body) {
    if (body.IsEmpty()) return true;
    if (!m_sdp.ParseSDP(body)) return true;  // unreadable: nothing applied
    CKivString remoteKey = m_sdp.GetAudioCrypto(0);
    m_crypto.remoteSrtp = remoteKey.IsEmpty() ? 0 : 1;
    m_crypto.remoteKey = remoteKey;
    if (!kivcrypto::MediaCryptoMatches(m_crypto)) {
        RaiseError(kiverr::kCryptoMismatch);
        return false;
    }
    int telephoneEvent = -1;
    std::vector<CSdpCodec> remote = m_sdp.GetAudioCodecs(0, &telephoneEvent);
    m_telephoneEvent = telephoneEvent;
    std::vector<std::pair<int, int>> kept;
    for (auto& [codec, payload] : m_codecs)
        for (const CSdpCodec& r : remote)
            if (r.index == codec) kept.emplace_back(codec, r.payload);
    if (!kept.empty()) m_codecs = kept;
    CKivString address;
    if (m_sdp.GetConnectionAddress(address)) m_remoteAddress = address;
    int port = m_sdp.GetAudioPort(0);
    if (port > 0 && port <= 65535) m_remotePort = port;
    m_remoteSendOnly = m_sdp.IsRemoteSendOnly();
    return true;
}

void CCallSIP::StartMedia() {
    CLine* line = m_ctx.media.Line(m_line);
    if (!line || m_codecs.empty() || m_remoteAddress.IsEmpty() || m_remotePort <= 0) return;
    CLineAudioStart start;
    start.codecs = m_codecs;
    start.remoteIP = m_remoteAddress;
    start.remotePort = m_remotePort;
    start.send = true;
    start.receive = true;
    if (m_crypto.localSrtp && m_crypto.remoteSrtp == 1) {
        start.localKey = m_crypto.localKey;
        start.remoteKey = m_crypto.remoteKey;
    }
    line->StartLineAudio(start);
}

void CCallSIP::StopMedia() {
    if (CLine* line = m_ctx.media.Line(m_line)) line->ResetLineAudio(true, true);
    m_ctx.media.DetachLineAudio(m_line);
}

void CCallSIP::CloseMedia() {
    StopMedia();
    m_ctx.media.CloseLineMedia(m_line);
}

// ---- operations ----------------------------------------------------------------------

int CCallSIP::Dial(const CDialRequest& request) {
    CAccountSIP* account = FindAccount();
    if (!account) return kiverr::kAccountMissing;
    const CRegisterIdentity& id = account->Registration().Identity();
    m_outgoing = true;
    m_login = id.login;
    m_password = id.password;
    m_contactUser = id.user;
    m_inputDevice = request.inputDevice;
    m_outputDevice = request.outputDevice;
    if (int error = m_ctx.media.AttachLineAudio(m_line, m_inputDevice, m_outputDevice)) return error;
    m_codecs.clear();
    for (int codec : m_ctx.audioCodecs) m_codecs.emplace_back(codec, kivaudio::PayloadType(codec));

    auto fail = [&](int error) {
        CloseMedia();
        m_state = kIdle;
        m_error = error;
        return error;
    };
    CKivString from = request.callerName.IsEmpty() && request.callerId.IsEmpty()
                          ? id.aor
                          : kivsip::BuildUri(id.domain, 0, request.callerId, request.callerName);
    CKivString to = request.number.ContainsNoCase("sip:") ? kivsip::ToNameAddr(request.number)
                                                          : kivsip::BuildUri(id.domain, 0, request.number, "");
    m_localTag = kivsip::NewTag();
    m_localIdentity = kivsip::AddTag(from, m_localTag);
    m_remoteIdentity = to;
    m_remoteTarget = kivsip::NormalizeUri(to);
    m_routes.clear();
    if (m_remoteTarget.IsEmpty()) return fail(kiverr::kInviteCreate);
    if (account->LocalAddress().IsEmpty()) return fail(kiverr::kRtpPort);
    CKivString sdp;
    if (!BuildOfferSdp("sendrecv", sdp)) return fail(kiverr::kSdpCreate);
    if (!BuildRequest("INVITE", m_invite)) return fail(kiverr::kInviteCreate);
    m_invite.SetBody("application/sdp", sdp);
    m_inviteHeaders.ApplyTo(m_invite);
    m_inviteBranch = m_invite.Msg().branch;
    m_state = kCalling;
    Send(m_invite);
    m_slots.Store(CCallTick::kInvite, m_invite);
    RaiseLine(kivevt::kDialCallStarted, 0, request.callerName, request.callerId, request.number);
    BusyRing(false);
    m_history.StartOutgoing(request.callerName, request.callerId, request.number);
    return 0;
}

int CCallSIP::Accept(int inputDevice, int outputDevice) {
    m_inputDevice = inputDevice;
    m_outputDevice = outputDevice;
    auto fail = [&](int error) {
        CloseMedia();
        m_error = error;
        return error;
    };
    if (int error = m_ctx.media.AttachLineAudio(m_line, inputDevice, outputDevice)) return fail(error);
    if (!kivcrypto::MediaCryptoMatches(m_crypto)) return fail(kiverr::kCryptoMismatch);
    if (m_state != kIncoming) return fail(kiverr::kInvalidCallId);
    // Our preference order, restricted to what the offer carries.
    int telephoneEvent = -1;
    std::vector<CSdpCodec> offered = m_sdp.GetAudioCodecs(0, &telephoneEvent);
    m_codecs.clear();
    for (int codec : m_ctx.audioCodecs)
        for (const CSdpCodec& o : offered)
            if (o.index == codec) m_codecs.emplace_back(codec, o.payload);
    if (m_codecs.empty() && !m_inviteReceived.Msg().body.IsEmpty()) return fail(kiverr::kCodecUnsupported);
    if (m_codecs.empty())  // no offer: ours, the answer comes in the ACK
        for (int codec : m_ctx.audioCodecs) m_codecs.emplace_back(codec, kivaudio::PayloadType(codec));
    CKivString sdp;
    if (!BuildOfferSdp("sendrecv", sdp)) return fail(kiverr::kSdpCreate);
    m_state = kAnswered;
    if (!Answer(m_inviteReceived, 200, "OK", sdp)) {
        m_state = kIncoming;
        return fail(kiverr::kInviteCreate);
    }
    BusyRing(false);
    StartMedia();
    RaiseIncomingEnded(0);
    return 0;
}

void CCallSIP::Reject() {
    if (m_state == kIncoming) {
        m_state = kRejected;
        Answer(m_inviteReceived, 486, "Busy Here");
        ReportHistory(m_history.Reject());
    }
    RaiseIncomingEnded(1);
}

int CCallSIP::Disconnect() {
    int previous = m_state;
    if (previous == kIdle) return 0;
    m_state = kIdle;
    m_slots.ClearAll();
    StopMedia();
    BusyRing(false);
    if (previous == kConnected) {
        CSIPPacket bye;
        if (!BuildRequest("BYE", bye)) return kiverr::kByeCreate;
        m_slots.Store(CCallTick::kBye, bye);
        Send(bye);
        m_connected = false;
        ReportHistory(m_history.Finish());
        DialRing(false);
    } else if (m_outgoing && previous >= kCalling && previous <= kProceeding) {
        SendCancel(true);
        ReportHistory(m_history.Finish());
        DialRing(false);
    }
    return 0;
}

void CCallSIP::CleanUp() {
    if (m_state == kIdle && !m_history.IsPending()) return;
    if (m_line >= 0) StopMedia();
    if (m_outgoing && m_state >= kCalling && m_state <= kProceeding) {
        SendCancel(false);
    } else if (m_state == kConnected) {
        CSIPPacket bye;
        if (BuildRequest("BYE", bye)) Send(bye);
        m_state = kIdle;
    }
    m_slots.ClearAll();
    ReportHistory(m_history.Finish());
}

// ---- the core tick -------------------------------------------------------------------

void CCallSIP::Tick() {
    m_slots.Tick([this](CSIPPacket& message) { Send(message); },
                 [this](int kind, const CKivString&) { OnTimeout(kind); });
}

void CCallSIP::OnTimeout(int kind) {
    switch (kind) {
    case CCallTick::kInvite:
        if (m_state == kConnected) return OnReInviteTimeout();
        m_slots.ClearAll();
        m_state = kIdle;
        SendCancel(true);
        RaiseLine(kivevt::kDialCallFailed, 408, "Request Timeout", "");
        m_connected = false;
        ReportHistory(m_history.Finish());
        DialRing(false);
        break;
    case CCallTick::kCancel:
    case CCallTick::kBye:
        m_slots.ClearAll();
        m_state = kIdle;
        break;
    case CCallTick::kErrorAnswer:
        if (m_state == kRejected) m_finished = true;
        break;
    case CCallTick::kOkAnswer:
        if (!m_connected) m_state = kIdle;
        break;
    default:
        break;
    }
}
