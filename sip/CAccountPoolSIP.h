#pragma once
// All accounts of the core, keyed by name without regard to letter case.

#include <functional>
#include <memory>

#include "runtime/CKivHash.h"
#include "sip/CAccountSIP.h"

class CAccountPoolSIP {
public:
    CAccountPoolSIP() : m_accounts(64) {}
    ~CAccountPoolSIP() { RemoveAll(); }

    // False when the name is empty or taken (any letter case).
    bool Add(std::unique_ptr<CAccountSIP> account);
    CAccountSIP* Find(const char* name) const;
    // Stops and destroys the account without sending anything.
    void Remove(const char* name);
    void RemoveAll();
    void ForEach(const std::function<void(CAccountSIP&)>& visit) const;
    uint32_t Count() const { return m_accounts.GetCount(); }

    static CKivString Key(const char* name);

private:
    CKivStringHash<CAccountSIP*> m_accounts;
};
