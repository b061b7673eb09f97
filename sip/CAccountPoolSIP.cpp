/*
 * Owns the accounts as raw pointers in a hash table, under their upper-cased names; Add takes
 * ownership, and removal passes it to a unique_ptr that stops and destroys the account.
 */
#include "sip/CAccountPoolSIP.h"

#include <vector>

CKivString CAccountPoolSIP::Key(const char* name) {
    CKivString key(name);
    key.MakeUpper();
    return key;
}

bool CAccountPoolSIP::Add(std::unique_ptr<CAccountSIP> account) {
    CKivString key = Key(account->Name());
    if (key.IsEmpty() || !m_accounts.Insert(key, account.get())) return false;
    // Ownership is given up only once the insert has worked; a refused account is destroyed on
    // return.
    account.release();
    return true;
}

CAccountSIP* CAccountPoolSIP::Find(const char* name) const {
    CAccountSIP** found = m_accounts.Lookup(Key(name));
    return found ? *found : nullptr;
}

void CAccountPoolSIP::Remove(const char* name) {
    CAccountSIP* account = nullptr;
    if (!m_accounts.Remove(Key(name), &account)) return;
    std::unique_ptr<CAccountSIP> owned(account);
    owned->Stop();
}

void CAccountPoolSIP::RemoveAll() {
    std::vector<CAccountSIP*> all;
    for (auto* node = m_accounts.First(); node; node = m_accounts.Next(node)) all.push_back(node->value);
    m_accounts.RemoveAll();
    for (CAccountSIP* account : all) {
        std::unique_ptr<CAccountSIP> owned(account);
        owned->Stop();
    }
}

void CAccountPoolSIP::ForEach(const std::function<void(CAccountSIP&)>& visit) const {
    std::vector<CAccountSIP*> all;
    // Walks a copy, so the visitor may add accounts; it must not remove one whose turn is still to
    // come.
    for (auto* node = m_accounts.First(); node; node = m_accounts.Next(node)) all.push_back(node->value);
    for (CAccountSIP* account : all) visit(*account);
}
