/*
 * Keeps a call in every stored record, so callers can dereference it unchecked. Get fills a
 * missing call, Release swaps in an idle one, and Place disposes of the old call before storing
 * the new.
 */
#include "sip/CLinePoolSIP.h"

CLinePoolSIP::Record& CLinePoolSIP::Get(int line) {
    Record& record = m_records[line];
    if (!record.call) record.call = std::make_unique<CCallSIP>(m_ctx, "", line, "");
    return record;
}

CCallSIP* CLinePoolSIP::FindCall(const char* callId) {
    if (!callId || !*callId) return nullptr;
    for (auto& [line, record] : m_records)
        if (record.call && record.call->CallId().IsEqualNoCase(callId)) return record.call.get();
    return nullptr;
}

int CLinePoolSIP::FreeLine() {
    for (int line = 0; line <= kLastLine; ++line)
        if (!Get(line).call->InUse()) return line;
    return -1;
}

void CLinePoolSIP::Place(int line, std::unique_ptr<CCallSIP> call) {
    Record& record = Get(line);
    if (record.call.get() == call.get()) return;
    // Without a retire handler, even a call with protocol work left is cleaned up here.
    if (record.call->HasProtocolWork() && m_retire) {
        record.call->SetLine(-1);  // the line's media is the new call's now
        m_retire(std::move(record.call));
    } else {
        record.call->CleanUp();
    }
    call->SetLine(line);
    record.call = std::move(call);
}

std::unique_ptr<CCallSIP> CLinePoolSIP::Release(int line) {
    Record& record = Get(line);
    std::unique_ptr<CCallSIP> call = std::move(record.call);
    record.call = std::make_unique<CCallSIP>(m_ctx, "", line, "");
    return call;
}

void CLinePoolSIP::ForEachCall(const std::function<void(CCallSIP&)>& visit) {
    // Pointers are gathered first, so a visitor may add lines, but it must not destroy a call
    // still to be visited.
    std::vector<CCallSIP*> calls;
    for (auto& [line, record] : m_records) calls.push_back(record.call.get());
    for (CCallSIP* call : calls) visit(*call);
}

void CLinePoolSIP::Clear() {
    for (auto& [line, record] : m_records)
        if (record.call) record.call->CleanUp();
    m_records.clear();
}
