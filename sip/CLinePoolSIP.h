#pragma once
// The phone lines of the core: each line number touched so far maps to the
// call on it (an idle call when the line is free) and whether its media was
// opened by a call rather than by OpenLine. User-agent thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "sip/CCallSIP.h"

class CLinePoolSIP {
public:
    static constexpr int kLastLine = 0x3FFFFFFB;
    // Line N's hidden recording line, which sends a copy of its audio to a recording server.
    static constexpr int kRecordingOffset = 0x3FFFFFFC;
    static int RecordingLine(int line) { return line + kRecordingOffset; }
    // Reports about a recording line are made for its user line.
    static int UserLine(int line) { return line >= kRecordingOffset ? line - kRecordingOffset : line; }
    static bool InRange(int line) { return line >= 0 && line <= kLastLine; }

    explicit CLinePoolSIP(CCallContext& context) : m_ctx(context) {}
    // Where a replaced call goes that still owes the peer messages.
    void SetRetire(std::function<void(std::unique_ptr<CCallSIP>)> retire) { m_retire = std::move(retire); }

    struct Record {
        std::unique_ptr<CCallSIP> call;
        bool openedAutomatically = false;
        std::map<int, CCustomHeaders> headers;  // set 0: INVITE, set 1: REFER
        bool videoSend = false, videoOn = false;
    };
    // The line's record, created with an idle call on first use.
    Record& Get(int line);
    CCallSIP& Call(int line) { return *Get(line).call; }
    // The call with that Call-ID (any letter case), or null.
    CCallSIP* FindCall(const char* callId);
    // The lowest line number whose call is not in use.
    int FreeLine();
    // Puts a call on the line; the call there before is retired when it still
    // has protocol work, else cleaned up and destroyed.
    void Place(int line, std::unique_ptr<CCallSIP> call);
    // Takes the call off the line, leaving an idle one.
    std::unique_ptr<CCallSIP> Release(int line);
    void ForEachCall(const std::function<void(CCallSIP&)>& visit);
    // Every call cleaned up and destroyed.
    void Clear();

private:
    void Index(int line, const CCallSIP& call);
    void Unindex(int line, const CCallSIP& call);

    CCallContext& m_ctx;
    std::map<int, Record> m_records;
    // Lines by the Call-ID of their call, in lower case: every datagram of a
    // call looks its call up, however many lines there are.
    std::unordered_multimap<std::string, int> m_byCallId;
    std::function<void(std::unique_ptr<CCallSIP>)> m_retire;
};
