#pragma once
// What accounts report upward; the core turns each into an application event.
// All calls arrive on the user-agent thread, with the account name first.

#include <memory>

#include "sip/CKivEventRecord.h"
#include "sip/CSIPPacket.h"

class CAccountSIP;

struct CVoiceMailSummary {
    bool waiting = false;
    int newCount = 0, oldCount = 0, urgentNew = 0, urgentOld = 0;
    CKivString messageAccount;
};

class CAccountEvents {
public:
    virtual void OnConnectingToRegister(const char* account) = 0;
    virtual void OnConnectingToReRegister(const char* account) = 0;
    virtual void OnSuccessToRegister(const char* account) = 0;
    virtual void OnSuccessToReRegister(const char* account) = 0;
    virtual void OnFailToRegister(const char* account, int status, const char* reason) = 0;
    virtual void OnFailToReRegister(const char* account, int status, const char* reason) = 0;
    virtual void OnTryingToRegister(const char* account) = 0;
    virtual void OnTryingToReRegister(const char* account) = 0;
    virtual void OnTryingToUnRegister(const char* account) = 0;
    virtual void OnSuccessToUnRegister(const char* account) = 0;
    virtual void OnFailToUnRegister(const char* account) = 0;
    virtual void OnVoiceMail(const char* account, const CVoiceMailSummary& summary) = 0;
    // An application event made by one of the account's parts.
    virtual void RaiseEvent(std::unique_ptr<CKivEventRecord> record) = 0;
    // A received message none of the account's parts claimed.
    virtual void OnUnclaimed(CAccountSIP& account, CSIPPacket& packet) = 0;
    virtual void OnIncomingDiagnostic(const char* account, const char* message, const char* address, int port) = 0;
    virtual void OnOutgoingDiagnostic(const char* account, const char* message, const char* address, int port) = 0;

protected:
    ~CAccountEvents() = default;
};
