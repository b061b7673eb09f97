#pragma once
// The user-agent thread "xKivUserAgentThread": owns the core and runs every
// command of the public interface, one at a time, in arrival order.

#include <memory>

#include "runtime/CKivThreadUILib.h"

class CKivUserAgentMain;
class CKivEventSink;
struct CKivCommandRecord;

class CKivUserAgentThread final : public CKivThreadUILib {
public:
    static constexpr const char* kName = "xKivUserAgentThread";
    static constexpr size_t kStackSize = 4000000;

    explicit CKivUserAgentThread(CKivEventSink& events);
    ~CKivUserAgentThread() override;

    // clock: null for real time; tests pass a manual clock.
    bool Start(CKivClock* clock = nullptr);

    // The core, for code already running on this thread (null while stopped).
    CKivUserAgentMain* Core() const { return m_core.get(); }

protected:
    void OnThreadStart() override;
    void OnThreadExit() override;
    void OnThreadCommand(int code, void* record, int64_t extra) override;

private:
    CKivEventSink& m_events;
    std::unique_ptr<CKivUserAgentMain> m_core;
};

// Runs one command on the core: the not-initialized gate, then the handler.
// Unknown codes leave the record untouched.
void ExecuteCommand(CKivUserAgentMain& core, int code, CKivCommandRecord* record, int64_t extra);
