#pragma once
// The chat part of one account: its contact list (names without regard to
// letter case) and its instant messages (MESSAGE) and typing notices
// (isComposing), sent with retransmission on the core tick and received
// with duplicate suppression.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "sip/CDigestAuth.h"
#include "sip/CKivEventRecord.h"
#include "sip/CSIPPacket.h"

class CAccountSIP;

class CChatSIP {
public:
    enum Type { kText = 101, kHtml = 102, kTypingStart = 103, kTypingStop = 104 };
    // Ticks after which an unanswered MESSAGE is resent; at the last it fails.
    static constexpr int kResendAt[] = {1, 3, 5, 9, 13};
    static constexpr int kFailAt = 14;
    // Keys of received messages remembered for duplicate suppression.
    static constexpr size_t kRememberedKeys = 1000;

    explicit CChatSIP(CAccountSIP& account);

    // ---- contacts ----
    void AddContact(const char* user, bool subscribe);
    bool FindContact(const char* user) const;
    void RemoveContact(const char* user);

    // ---- messages; 0 or an error code ----
    int Send(const char* contact, int type, const char* text, uint64_t userData);

    // Dispatch: true when the part claims the message.
    bool OnPacket(CSIPPacket& packet);
    void Tick();
    // Everything dropped without sending (account removed, engine stopped).
    void Clear();

private:
    struct Contact {
        CKivString user;
        bool subscribe = false;
    };
    struct Pending {
        CKivString contact, text;
        int type = kText;
        uint64_t userData = 0;
        CSIPPacket message;
        int age = 0;
        bool challenged = false;
    };
    static std::string Key(const char* user);
    bool Build(const Pending& pending, int cseq, const CDigestAnswer* authorization, CSIPPacket& out);
    void Transmit(CSIPPacket& message);
    void OnResponse(CSIPPacket& response);
    void OnMessage(CSIPPacket& request);
    void Report(const Pending& pending, int code, const char* reason);
    void Raise(std::unique_ptr<CKivEventRecord> record);

    CAccountSIP& m_account;
    std::map<std::string, Contact> m_contacts;
    // The sender's own dialog identity, made on first use and then kept.
    CKivString m_callId, m_fromTag;
    int m_cseq = 0;
    CDigestAuth m_digest;
    std::map<std::string, Pending> m_pending;  // "%d-%s": CSeq number, contact
    std::set<std::string> m_seen;  // "%s-%s": CSeq text, Call-ID
    std::deque<std::string> m_seenOrder;
};
