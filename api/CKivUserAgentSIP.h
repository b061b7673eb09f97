#pragma once
// The implementation behind CKivSIPUserAgentLib: runs each public method's
// command and applies its failure rule (report through OnKivErrorMsg or not).

#include <cstdint>
#include <utility>

#include "api/CKivCommandRecord.h"
#include "api/CKivUserAgentLink.h"

class CKivSIPUserAgentLib;

// A command record filled positionally: ints, texts and flags in argument order.
struct CKivArgs : CKivCommandRecord {
    CKivArgs&& I(int32_t v) && { i[m_ints++] = v; return std::move(*this); }
    CKivArgs&& T(const char* v) && { t[m_texts++] = v; return std::move(*this); }
    CKivArgs&& F(bool v) && { f[m_flags++] = v ? 1 : 0; return std::move(*this); }
    CKivArgs&& U(uint64_t v) && { u64 = v; return std::move(*this); }
    CKivArgs&& Data(const void* p, int32_t n) && { data = p; size = n; return std::move(*this); }

private:
    int m_ints = 0, m_texts = 0, m_flags = 0;
};

class CKivUserAgentSIP {
public:
    explicit CKivUserAgentSIP(CKivSIPUserAgentLib& app, CKivClock* clock = nullptr) : m_link(app, clock) {}

    CKivUserAgentLink& Link() { return m_link; }

    // Success-flag methods: 1 or 0; 0 is reported.
    int Flag(const char* method, int code, CKivCommandRecord&& record);
    int Flag(const char* method, int code) { return Flag(method, code, CKivCommandRecord{}); }
    // Success-flag methods that are never reported.
    int FlagQuiet(int code, CKivCommandRecord&& record);
    int FlagQuiet(int code) { return FlagQuiet(code, CKivCommandRecord{}); }
    // Integer results that are never reported (0 when the command failed).
    int IntQuiet(int code, CKivCommandRecord&& record);
    // Integer getters whose failure value is -1 (reported).
    int Count(const char* method, int code, CKivCommandRecord&& record);
    // Integer getters where 0 is reported (a legitimate zero included).
    int ZeroReported(const char* method, int code, CKivCommandRecord&& record);
    // String getters: an empty text is reported.
    const char* Text(const char* method, int code, CKivCommandRecord&& record);

    // Raises OnKivErrorMsg for a failed method with the current last error.
    void Report(const char* method);
    // Copies text into the calling thread's result buffer.
    static const char* Result(const char* text);

private:
    CKivUserAgentLink m_link;
};
