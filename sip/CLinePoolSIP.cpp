/*
 * Keeps calls by line number in an ordered map, with a case-folded Call-ID index beside it. Place
 * and Release update both, and Clear empties both. Get fills an empty line with an idle call,
 * which it does not index.
 */
#include "sip/CLinePoolSIP.h"

#include "sip/KivSipTokens.h"

void CLinePoolSIP::Index(int line, const CCallSIP& call) {
    if (!call.CallId().IsEmpty()) m_byCallId.emplace(kivsip::CaseFoldedKey(call.CallId().GetBuffer()), line);
}

// Searches by the call's present Call-ID, so that must still be the one Index stored. Two lines
// may share a key, hence only this line's entry goes.
void CLinePoolSIP::Unindex(int line, const CCallSIP& call) {
    if (call.CallId().IsEmpty()) return;
    auto [first, last] = m_byCallId.equal_range(kivsip::CaseFoldedKey(call.CallId().GetBuffer()));
    for (auto it = first; it != last; ++it)
        if (it->second == line) {
            m_byCallId.erase(it);
            return;
        }
}

CLinePoolSIP::Record& CLinePoolSIP::Get(int line) {
    Record& record = m_records[line];
    if (!record.call) record.call = std::make_unique<CCallSIP>(m_ctx, "", line, "");
    return record;
}

CCallSIP* CLinePoolSIP::FindCall(const char* callId) {
    if (!callId || !*callId) return nullptr;
    auto [first, last] = m_byCallId.equal_range(kivsip::CaseFoldedKey(callId));
    int lowest = -1;  // one Call-ID on two lines: the lower line's call, as a scan in line order finds
    for (auto it = first; it != last; ++it)
        if (lowest < 0 || it->second < lowest) lowest = it->second;
    return lowest < 0 ? nullptr : m_records.at(lowest).call.get();
}

int CLinePoolSIP::FreeLine() {
    // In line order: the first line not yet touched or whose call is idle.
    int line = 0;
    for (auto& [number, record] : m_records) {
        if (number != line || !record.call || !record.call->InUse()) break;
        if (line == kLastLine) return -1;
        ++line;
    }
    Get(line);
    return line;
}

void CLinePoolSIP::Place(int line, std::unique_ptr<CCallSIP> call) {
    Record& record = Get(line);
    if (record.call.get() == call.get()) return;
    // Must precede the move below, which leaves record.call null.
    Unindex(line, *record.call);
    if (record.call->HasProtocolWork() && m_retire) {
        record.call->SetLine(-1);  // the line's media is the new call's now
        m_retire(std::move(record.call));
    } else {
        record.call->CleanUp();
    }
    call->SetLine(line);
    Index(line, *call);
    record.call = std::move(call);
}

std::unique_ptr<CCallSIP> CLinePoolSIP::Release(int line) {
    Record& record = Get(line);
    Unindex(line, *record.call);
    std::unique_ptr<CCallSIP> call = std::move(record.call);
    record.call = std::make_unique<CCallSIP>(m_ctx, "", line, "");
    return call;
}

void CLinePoolSIP::ForEachCall(const std::function<void(CCallSIP&)>& visit) {
    // The list is complete before the first visit, so lines that a visit adds are not visited.
    std::vector<CCallSIP*> calls;
    for (auto& [line, record] : m_records) calls.push_back(record.call.get());
    for (CCallSIP* call : calls) visit(*call);
}

// Calls still owing messages are not handed to m_retire here.
void CLinePoolSIP::Clear() {
    for (auto& [line, record] : m_records)
        if (record.call) record.call->CleanUp();
    m_records.clear();
    m_byCallId.clear();
}
