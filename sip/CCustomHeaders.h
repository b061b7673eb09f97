#pragma once
// An ordered list of extra header lines (name, value) the application attaches
// to requests; duplicates are allowed, removal matches names without case.

#include <utility>
#include <vector>

#include "runtime/CKivString.h"
#include "sip/CSIPPacket.h"

class CCustomHeaders {
public:
    void Add(const char* name, const char* value) { m_entries.emplace_back(name, value); }
    // The first entry of that name; false when there is none.
    bool Remove(const char* name) {
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            if (it->first.IsEqualNoCase(name)) {
                m_entries.erase(it);
                return true;
            }
        return false;
    }
    void Clear() { m_entries.clear(); }
    bool IsEmpty() const { return m_entries.empty(); }
    void ApplyTo(CSIPPacket& packet) const {
        for (auto& [name, value] : m_entries) packet.AddCustomHeader(name, value);
    }
    std::vector<CKivString> Names() const {
        std::vector<CKivString> out;
        for (auto& e : m_entries) out.push_back(e.first);
        return out;
    }
    std::vector<CKivString> Values() const {
        std::vector<CKivString> out;
        for (auto& e : m_entries) out.push_back(e.second);
        return out;
    }

private:
    std::vector<std::pair<CKivString, CKivString>> m_entries;
};
