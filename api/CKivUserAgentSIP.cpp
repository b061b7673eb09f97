/*
 * Turns command records into the plain return values of the public interface. Each wrapper runs
 * its command through m_link, falls back to its failure value when success is 0 and, except in the
 * quiet ones, passes the failure to Report. Report has to follow the command directly, because the
 * next command may change the last error it reads.
 */
#include "api/CKivUserAgentSIP.h"

#include <string>

int CKivUserAgentSIP::Flag(const char* method, int code, CKivCommandRecord&& record) {
    m_link.Run(code, record);
    if (record.success) return 1;
    Report(method);
    return 0;
}

int CKivUserAgentSIP::FlagQuiet(int code, CKivCommandRecord&& record) {
    m_link.Run(code, record);
    return record.success ? 1 : 0;
}

int CKivUserAgentSIP::IntQuiet(int code, CKivCommandRecord&& record) {
    record.r0 = 0;
    m_link.Run(code, record);
    return record.success ? record.r0 : 0;
}

int CKivUserAgentSIP::Count(const char* method, int code, CKivCommandRecord&& record) {
    // Preset, so a record that no handler touched still reads as a failure.
    record.r0 = -1;
    m_link.Run(code, record);
    if (!record.success) record.r0 = -1;
    if (record.r0 == -1) Report(method);
    return record.r0;
}

int CKivUserAgentSIP::ZeroReported(const char* method, int code, CKivCommandRecord&& record) {
    record.r0 = 0;
    m_link.Run(code, record);
    if (!record.success) record.r0 = 0;
    if (record.r0 == 0) Report(method);
    return record.r0;
}

const char* CKivUserAgentSIP::Text(const char* method, int code, CKivCommandRecord&& record) {
    m_link.Run(code, record);
    if (!record.success) record.text = "";
    if (record.text.IsEmpty()) Report(method);
    // The record may be a temporary of the caller, so its text is copied out.
    return Result(record.text);
}

void CKivUserAgentSIP::Report(const char* method) { m_link.RaiseError(method, m_link.LastErrorCode()); }

// One buffer per calling thread: callers on different threads never see each
// other's texts, and a pointer stays valid until this thread's next call.
const char* CKivUserAgentSIP::Result(const char* text) {
    thread_local std::string buffer;
    buffer.assign(text ? text : "");
    return buffer.c_str();
}
