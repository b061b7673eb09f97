#pragma once
// The busy lamp field of one account: a "dialog" event subscription (RFC 4235)
// to each watched extension, and each NOTIFY read into a small status number.
// Subscriptions follow the account's registration like presence does.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sip/CDigestAuth.h"
#include "sip/CKivEventRecord.h"
#include "sip/CSIPPacket.h"

class CAccountSIP;

class CBusyLampSIP {
public:
    // 0 idle, 1 offline, 2 in a call, 3 not recognised, 4 ringing or busy.
    enum Status { kIdle = 0, kOffline = 1, kInCall = 2, kUnknown = 3, kRinging = 4 };
    static constexpr int kRowResendAt[] = {1, 3, 5, 9};
    static constexpr int kRowTimeoutAt = 10;

    explicit CBusyLampSIP(CAccountSIP& account) : m_account(account) {}

    void AddContact(const char* user);
    bool FindContact(const char* user) const;
    void RemoveContact(const char* user);
    // The status last reported; -1 for an unknown contact.
    int ContactStatus(const char* user) const;
    void SubscribeAll();
    void OnRegistered();
    void OnUnregistering();
    void SetRegistered(bool registered) { m_registered = registered; }

    // Dispatch: true when the part claims the message.
    bool OnPacket(CSIPPacket& packet);
    void Tick();
    void Clear();

    // The status a NOTIFY body gives, by the first matching rule.
    static int StatusOfBody(const char* body, bool presenceEvent);

private:
    struct Contact {
        CKivString user;
        CKivString callId, fromTag, toTag;
        std::vector<CKivString> routes;
        bool subscribed = false, unsubscribing = false, ended = false;
        int expiry = 3600;
        int cseq = 1;
        int refresh = -1;  // ticks until the next SUBSCRIBE; -1: none
        int retry = -1;    // ticks until a new subscription after the server ended one
        // The watched extension's dialogs (RFC 4235 full and partial state), by id.
        std::map<std::string, std::string> dialogs;
        int64_t version = -1;
        int status = kUnknown;
        bool rowUsed = false;
        int rowAge = 0;
        CSIPPacket row;
        CDigestAuth digest;
    };
    static std::string Key(const char* user);
    void Subscribe(Contact& contact, int expiry, const CDigestAnswer* authorization);
    void OnResponse(Contact& contact, CSIPPacket& response);
    void OnNotify(Contact& contact, CSIPPacket& notify);
    void TickRow(Contact& contact);
    Contact* ContactByCallId(const CKivString& callId);
    // The status a dialog-info body gives with the dialogs known before it;
    // -1 when the body is not one, -2 when it is older than what we have.
    int DialogStatus(Contact& contact, const CKivString& body);
    void Raise(int code, const Contact& contact, int value = 0, const char* text = nullptr);

    CAccountSIP& m_account;
    std::map<std::string, Contact> m_contacts;
    std::map<std::string, Contact> m_ending;  // by subscription Call-ID
    bool m_registered = false;
};
