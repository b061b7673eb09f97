/*
 * Fills and queries the message record behind a CSIPPacket handle: builders write its fields, and
 * handlers read values derived from a parsed one. Setters that replace a header also settle the
 * fields that belong with it, so a tag or Contact part set separately must come after its header.
 * The Via and To getters keep their last result in the shared record next to the text it came
 * from, and parse again when that text differs. The Check methods return the complaint text for a
 * refusal, or an empty text when the request passes.
 */
#include "sip/CSIPPacket.h"

#include <cstdint>
#include <cstdlib>

#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

CSIPPacket::CSIPPacket() : m_message(std::make_shared<CSIPMessage>()) {}

// A new record is allocated instead of clearing the old one, so copies of this handle made earlier
// keep the message they had.
void CSIPPacket::Reset() { m_message = std::make_shared<CSIPMessage>(); }

void CSIPPacket::SetRequest(const char* method, const char* requestUri) {
    m_message->method = method;
    // A URI that does not normalise comes back empty; the caller's text is then kept as it is, so
    // the request line is not lost.
    CKivString normalised = kivsip::NormalizeUri(requestUri);
    m_message->requestUri = normalised.IsEmpty() ? CKivString(requestUri) : normalised;
}

void CSIPPacket::SetStatus(int code, const char* reason) {
    // The code alone decides the kind of message: zero reads as a request, anything else as a
    // response.
    m_message->statusCode = code;
    m_message->reasonPhrase = reason;
}

void CSIPPacket::SetCSeq(int number, const char* method) { m_message->cseq.Format("%d %s", number, method ? method : ""); }

void CSIPPacket::SetCSeqText(const char* number, const char* method) {
    m_message->cseq.Format("%s %s", number ? number : "", method ? method : "");
}

void CSIPPacket::SetFrom(const char* from) {
    m_message->from = from;
    // The old tag belonged to the old From, so SetFromTag has to be called after this.
    m_message->fromTag = "";
}

void CSIPPacket::SetTo(const char* to, const char* tag) {
    m_message->to = to;
    m_message->toTag = tag;
}

void CSIPPacket::SetContact(const char* contact) {
    m_message->contact = contact;
    // The parts for a Contact filled in at send time are dropped once a whole Contact is given.
    // SetContactParts does not do the reverse: it leaves the contact text alone.
    m_message->contactUser = "";
    m_message->contactParams = "";
}

void CSIPPacket::SetContactParts(const char* user, const char* extraParams) {
    m_message->contactUser = user;
    m_message->contactParams = extraParams;
}

void CSIPPacket::SetBody(const char* contentType, const char* body) {
    CKivString type(contentType);
    m_message->contentType = type.IsEmpty() ? CKivString("application/sdp") : type;
    m_message->body = body;
}

void CSIPPacket::SetAuthorization(const char* authorization, const char* proxyAuthorization) {
    m_message->authorization = authorization;
    m_message->proxyAuthorization = proxyAuthorization;
}

void CSIPPacket::SetExpires(int seconds) { m_message->expires.Format("%d", seconds); }

void CSIPPacket::AddCustomHeader(const char* name, const char* value) {
    // Names and values are parallel lists: entry i of one belongs to entry i of the other, so both
    // must grow together.
    m_message->customNames.emplace_back(name);
    m_message->customValues.emplace_back(value);
}

void CSIPPacket::SetBranch(const char* branch) {
    CKivString text(branch);
    m_message->branch = text.IsEmpty() ? kivsip::NewBranch() : text;
}

void CSIPPacket::AddReceivedToTopVia(const char* address, int port) {
    if (m_message->vias.empty()) return;
    m_message->vias.front() = kivsip::AddReceivedToVia(m_message->vias.front(), address, port);
}

namespace {
// A decimal field read without overflow: absurd values are clamped, not wrapped.
int ReadSeconds(const CKivString& text) {
    // Absent is -1, so that it stays distinct from an explicit 0. Otherwise "3600" gives 3600,
    // "-5" gives 0, "99999999999" gives INT32_MAX, and text without leading digits gives 0.
    if (text.IsEmpty()) return -1;
    long long value = strtoll(text, nullptr, 10);
    if (value < 0) return 0;
    return value > INT32_MAX ? INT32_MAX : static_cast<int>(value);
}
}  // namespace

CKivString CSIPPacket::CSeqNumber() const {
    const CKivString& cseq = m_message->cseq;
    int space = cseq.Find(' ');
    // "314159 INVITE" gives "314159"; a text without a space is returned whole.
    return space >= 0 ? cseq.Left(space) : cseq;
}

CKivString CSIPPacket::TopViaBranch() const {
    const CSIPMessage& m = *m_message;
    if (m.vias.empty()) return CKivString();
    if (m.memoVia.IsEmpty() || !m.memoVia.IsEqual(m.vias.front())) {
        CSIPVia via;
        // A Via that does not parse is remembered too, with an empty branch, so it is not parsed
        // again on each call.
        m.memoViaBranch = kivsip::ParseVia(m.vias.front(), via) ? via.branch : CKivString();
        m.memoVia = m.vias.front();
    }
    return m.memoViaBranch;
}

bool CSIPPacket::ToUser(CKivString& user) const {
    const CSIPMessage& m = *m_message;
    if (m.memoTo.IsEmpty() || !m.memoTo.IsEqual(m.to)) {
        CSIPUri uri;
        m.memoToRead = kivsip::ParseUri(m.to, uri);
        m.memoToUser = uri.user;
        m.memoTo = m.to;
    }
    // The user is written even when the result is false, so callers must test the result before
    // using it.
    user = m.memoToUser;
    return m.memoToRead;
}

int CSIPPacket::GetExpires() const { return ReadSeconds(m_message->expires); }

int CSIPPacket::GetContactExpires() const { return ReadSeconds(m_message->contactExpires); }

CKivString CSIPPacket::CheckCallId() const {
    return m_message->callId.IsEmpty() ? CKivString("Missing Call-ID header field.") : CKivString();
}

CKivString CSIPPacket::CheckAccept() const {
    const CSIPMessage& m = *m_message;
    // No Accept header at all passes; the same holds for Accept-Encoding below.
    if (!m.accepts.empty()) {
        bool sdp = false;
        for (const CKivString& a : m.accepts) sdp = sdp || a.IsEqualNoCase("application/sdp");
        if (!sdp) return CKivString("Cannot proceed with media types in the Accept header field");
    }
    if (!m.acceptEncodings.empty()) {
        bool identity = false;
        for (const CKivString& e : m.acceptEncodings) identity = identity || e.IsEqualNoCase("identity");
        if (!identity) return CKivString("Cannot proceed with encoding types in the Accept-Encoding header field");
    }
    return CKivString();
}

namespace {
bool Lists(const std::vector<CKivString>& options, const char* option) {
    for (const CKivString& o : options)
        if (o.IsEqualNoCase(option)) return true;
    return false;
}
}  // namespace

bool CSIPPacket::Supports(const char* option) const { return Lists(m_message->supportedOptions, option); }

bool CSIPPacket::Requires(const char* option) const { return Lists(m_message->requireOptions, option); }
