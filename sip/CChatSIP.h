#pragma once
// The chat part of one account: its contact list (names without regard to
// letter case), its instant messages (MESSAGE) and typing notices
// (isComposing), sent with retransmission on the core tick and received
// with duplicate suppression, and presence: subscriptions to the contacts
// (SUBSCRIBE/NOTIFY with PIDF) and the account's own status sent to the
// contacts that subscribe to it.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sip/CDigestAuth.h"
#include "sip/CKivEventRecord.h"
#include "sip/CSIPPacket.h"
#include "sip/KivCpim.h"
#include "sip/KivSipUri.h"

class CAccountSIP;

class CChatSIP {
public:
    // What a MESSAGE may carry (the Accept of a 415).
    static constexpr const char* kAcceptedTypes = "text/*, application/im-iscomposing+xml, message/cpim";
    // kNotification: an IMDN we send (no event either way).
    enum Type { kText = 101, kHtml = 102, kTypingStart = 103, kTypingStop = 104, kNotification = 105 };
    // Ticks after which an unanswered MESSAGE is resent; at the last it fails.
    static constexpr int kResendAt[] = {1, 3, 5, 9, 13};
    static constexpr int kFailAt = 14;
    // Keys of received messages remembered for duplicate suppression.
    static constexpr size_t kRememberedKeys = 1000;

    explicit CChatSIP(CAccountSIP& account);

    // Presence status numbers.
    enum Status { kOnline = 0, kOffline = 1, kAway = 2, kOnThePhone = 3, kBusy = 4, kNotEstablished = 5 };
    // Until a SUBSCRIBE is answered with the time granted.
    static constexpr int kRefreshTicks = 300;
    static constexpr int kRowResendAt[] = {1, 3, 5, 9};
    static constexpr int kRowTimeoutAt = 10;
    static constexpr uint64_t kReverseAfterMs = 3001;

    // ---- contacts ----
    void AddContact(const char* user, bool subscribe);
    bool FindContact(const char* user) const;
    void RemoveContact(const char* user);

    // ---- presence ----
    void SubscribeAll();
    // Stores the status and sends it to every contact subscribed to the account.
    void SetMyStatus(int status);
    // The registration part reports its state: subscriptions follow it.
    void OnRegistered();
    void OnUnregistering();
    void SetRegistered(bool registered) { m_registered = registered; }
    // Publication of our status to the presence server (RFC 3903): while on,
    // every status and registration is published, refreshed before it
    // expires and removed when we unregister or turn it off.
    void EnablePublish(bool on);
    bool Publishing() const { return m_publication.enabled; }

    // ---- messages; 0 or an error code ----
    int Send(const char* contact, int type, const char* text, uint64_t userData);
    // While on, texts go in CPIM asking for delivery notifications (RFC 5438),
    // and the notifications that come back are reported.
    void RequestDeliveryReports(bool on);

    // Dispatch: true when the part claims the message.
    bool OnPacket(CSIPPacket& packet);
    void Tick();
    // Everything dropped without sending (account removed, engine stopped).
    void Clear();

private:
    struct Row {
        bool used = false;
        int age = 0;
        CSIPPacket message;
    };
    struct Contact {
        CKivString user;
        bool subscribe = false;
        // Our subscription to the contact.
        CKivString callId, fromTag, toTag;
        std::vector<CKivString> routes;
        bool subscribed = false, unsubscribing = false, ended = false;
        int expiry = 3600;
        // The contact's subscription to us.
        bool subscribedToUs = false;
        CKivString lastCallId, ourIdentity, subscriber, inCallId;
        std::vector<CKivString> inRoutes;
        uint64_t lastReverseMs = 0;
        bool reversed = false;
        int cseq = 1;
        int refresh = kRefreshTicks;  // ticks until the next re-SUBSCRIBE
        int retry = -1;               // ticks until a new subscription after the server ended one
        int status = kNotEstablished;
        Row subscribeRow, notifyRow;
        CDigestAuth digest;
    };
    struct Publication {
        bool enabled = false;
        CKivString etag;  // the server's entity tag of our state; empty: none published
        CKivString callId, fromTag;
        int cseq = 1;
        int expiry = 3600;  // asked for; raised by a 423's Min-Expires
        int refresh = -1;   // ticks until the refresh; -1: none
        bool removing = false, withBody = false, challenged = false;
        int sentExpiry = 0;
        Row row;
        CDigestAuth digest;
    };
    struct Pending {
        CKivString contact, text;
        int type = kText;
        uint64_t userData = 0;
        CSIPPacket message;
        int age = 0;
        bool challenged = false;
        CKivString contentType, body;  // a body of its own (CPIM) instead of the one its type gives
    };
    CKivString ContactUri(const char* user) const;
    void Subscribe(Contact& contact, int expiry, const CDigestAnswer* authorization);
    void Unsubscribe(Contact& contact);
    bool SendStatus(Contact& contact, bool ending);
    CKivString StatusDocument();
    // expiry 0 removes what we published; withBody false refreshes it.
    void Publish(int expiry, bool withBody, const CDigestAnswer* authorization = nullptr);
    bool OnPublishResponse(CSIPPacket& response);
    void TickPublish();
    void PublishFailed(int code, const char* reason);
    void ReportStatus(Contact& contact, int status);
    void ClearSubscription(Contact& contact);
    void TickRow(Contact& contact, Row& row, bool isSubscribe);
    bool OnPresencePacket(CSIPPacket& packet);
    void OnSubscribeResponse(Contact& contact, CSIPPacket& response);
    void SubscriptionFailed(Contact& contact, int code, const char* reason);
    void OnPresenceNotify(Contact& contact, CSIPPacket& notify);
    void OnSubscribe(Contact& contact, CSIPPacket& request);
    Contact* ContactByCallId(const CKivString& callId, bool incoming);
    Contact* ContactOf(const CSIPUri& uri);
    bool Build(const Pending& pending, int cseq, const CDigestAnswer* authorization, CSIPPacket& out);
    void Transmit(CSIPPacket& message);
    void OnResponse(CSIPPacket& response);
    void OnMessage(CSIPPacket& request);
    int Queue(Pending pending);
    void SendDelivered(const CKivString& sender, const CCpimMessage& message);
    void OnDeliveryReport(const std::string& xml);
    void Report(const Pending& pending, int code, const char* reason);
    void Raise(std::unique_ptr<CKivEventRecord> record);

    CAccountSIP& m_account;
    std::map<std::string, Contact> m_contacts;
    std::map<std::string, Contact> m_ending;  // by subscription Call-ID, unsubscription in flight
    bool m_registered = false;
    int m_myStatus = kOffline;
    CKivString m_tupleId, m_personId;
    Publication m_publication;
    // The sender's own dialog identity, made on first use and then kept.
    CKivString m_callId, m_fromTag;
    int m_cseq = 0;
    CDigestAuth m_digest;
    std::map<std::string, Pending> m_pending;  // "%d-%s": CSeq number, contact
    std::set<std::string> m_seen;  // "%s-%s": CSeq text, Call-ID
    std::deque<std::string> m_seenOrder;
    struct Awaiting {
        CKivString contact;
        uint64_t userData = 0;
    };
    bool m_deliveryReports = false;
    std::map<std::string, Awaiting> m_awaitingReports;  // by our IMDN Message-ID
    std::deque<std::string> m_awaitingOrder;
};
