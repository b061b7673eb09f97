#pragma once
// The handle every builder and handler passes around: a shared CSIPMessage,
// its route and the local address chosen at send time. Copies share the
// message. User-agent thread only.

#include <memory>

#include "sip/CSIPMessage.h"

class CSIPPacket {
public:
    CSIPPacket();

    // A fresh empty message; the route stays.
    void Reset();
    CSIPMessage& Msg() { return *m_message; }
    const CSIPMessage& Msg() const { return *m_message; }
    long UseCount() const { return m_message.use_count(); }

    // ---- setters: empty input clears ----
    // The request URI is stored normalised (no angle brackets, no port 5060).
    void SetRequest(const char* method, const char* requestUri);
    void SetStatus(int code, const char* reason);
    void SetCallId(const char* callId) { m_message->callId = callId; }
    void SetCSeq(int number, const char* method);
    void SetCSeqText(const char* number, const char* method);
    void SetCSeqRaw(const char* text) { m_message->cseq = text; }
    void SetFrom(const char* from);
    void SetFromTag(const char* tag) { m_message->fromTag = tag; }
    void SetTo(const char* to, const char* tag = "");
    void SetContact(const char* contact);
    void SetContactParts(const char* user, const char* extraParams);
    // An empty content type becomes "application/sdp".
    void SetBody(const char* contentType, const char* body);
    void SetAuthorization(const char* authorization, const char* proxyAuthorization);
    void SetMaxForwards(const char* value) { m_message->maxForwards = value; }
    void SetExpires(int seconds);
    void SetEvent(const char* value) { m_message->event = value; }
    void SetSubscriptionState(const char* value) { m_message->subscriptionState = value; }
    void SetReferTo(const char* value) { m_message->referTo = value; }
    void SetReferredBy(const char* value) { m_message->referredBy = value; }
    void SetRequire(const char* value) { m_message->require = value; }
    void SetContentDisposition(const char* value) { m_message->contentDisposition = value; }
    void SetRAck(const char* value) { m_message->rack = value; }
    void SetAccept(const char* value) { m_message->accept = value; }
    void SetWwwAuthenticate(const char* value) { m_message->wwwAuthenticate = value; }
    void SetSupported100rel() { m_message->supported100rel = true; }
    void SetSupported(const char* options) { m_message->supported = options; }
    void SetReplaces(const char* value) { m_message->replaces = value; }
    void SetSessionExpires(const char* value) { m_message->sessionExpires = value; }
    void SetMinSE(const char* value) { m_message->minSE = value; }
    // Whether a Supported header lists the option (any letter case).
    bool Supports(const char* option) const;
    bool Requires(const char* option) const;
    void AddCustomHeader(const char* name, const char* value);
    void SetRoutes(std::vector<CKivString> routes) { m_message->routes = std::move(routes); }
    void SetRecordRoutes(std::vector<CKivString> routes) { m_message->recordRoutes = std::move(routes); }
    void SetVias(std::vector<CKivString> vias) { m_message->vias = std::move(vias); }
    // An empty text makes a new branch.
    void SetBranch(const char* branch);
    void SetOwnVia(const char* via) { m_message->ownVia = via; }
    // Rewrites the top received Via with rport (and received) for the answer.
    void AddReceivedToTopVia(const char* address, int port);

    void SetRoute(const CSocketPeerRef& peer) { m_route.peer = peer; }
    void SetDestination(const char* uri) { m_route.destination = uri; }
    const CSIPRoute& Route() const { return m_route; }
    CSIPRoute& Route() { return m_route; }
    void SetLocalAddress(const char* address) { m_localAddress = address; }
    const CKivString& LocalAddress() const { return m_localAddress; }

    // ---- getters with a meaning beyond the field ----
    // The number of the CSeq header, as text.
    CKivString CSeqNumber() const;
    // The branch of the top Via of a received message, empty when it has none.
    CKivString TopViaBranch() const;
    // The user part of the To URI; false when the URI does not parse.
    bool ToUser(CKivString& user) const;
    int GetExpires() const;         // -1 when absent
    int GetContactExpires() const;  // -1 when absent

    // ---- tests (texts compared without case) ----
    bool IsRequest() const { return m_message->statusCode == 0; }
    bool IsResponse() const { return m_message->statusCode != 0; }
    bool IsStatus(int code) const { return m_message->statusCode == code; }
    bool IsClass(int hundreds) const { return m_message->statusCode / 100 == hundreds; }
    bool IsMethod(const char* method) const { return m_message->method.IsEqualNoCase(method); }
    bool IsResponseTo(const char* method) const { return IsResponse() && m_message->cseqMethod.IsEqualNoCase(method); }
    bool IsEventPresence() const { return m_message->event.IsEqualNoCase("presence"); }
    bool IsEventMessageSummary() const { return m_message->event.IsEqualNoCase("message-summary"); }
    bool IsEventRefer() const { return m_message->event.ContainsNoCase("refer"); }
    bool HasToTag() const { return !m_message->toTag.IsEmpty(); }

    // Checks before answering a request; an empty text means it passed.
    CKivString CheckCallId() const;
    CKivString CheckAccept() const;

    bool Parse(const char* text, int length = -1);
    bool Serialize(CKivString& out) const;

private:
    std::shared_ptr<CSIPMessage> m_message;
    CSIPRoute m_route;
    CKivString m_localAddress;
};
