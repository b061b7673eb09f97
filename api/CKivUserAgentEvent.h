#pragma once
// Carries event records to the application thread and calls the matching
// On... callback there. Bound to the thread that constructs the engine.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/CKivRunnableEventUILib.h"
#include "sip/CKivEventRecord.h"

class CKivSIPUserAgentLib;

class CKivUserAgentEvent final : public CKivRunnableEventUILib, public CKivEventSink {
public:
    explicit CKivUserAgentEvent(CKivSIPUserAgentLib& app) : m_app(app) {}
    ~CKivUserAgentEvent() override { Unbind(); }

    // Queues the record; dropped when the event object is not bound.
    void Raise(std::unique_ptr<CKivEventRecord> record) override;
    uint64_t BacklogMs() override { return CKivRunnableEventUILib::BacklogMs(); }
    // Returns once the callback has run on the application thread.
    void RaiseSync(std::unique_ptr<CKivEventRecord> record);

    // Frame, level-meter and recorded-audio events are dropped while set.
    void SetSuppressed(bool suppressed) { m_suppressed.store(suppressed, std::memory_order_release); }
    bool IsSuppressed() const { return m_suppressed.load(std::memory_order_acquire); }

    // Calls the callbacks of one record (application thread).
    void Dispatch(CKivEventRecord& record);

protected:
    void OnRunnableEvent(int code, void* record, int64_t value) override;
    void OnBatchDelivered() override;

private:
    // Records handled on the application thread go back to be freed by the
    // thread that raises the next one (the user-agent thread, which made
    // them): freeing another thread's memory takes its allocator arena's
    // lock, and under load those two threads then woke each other about
    // once a call.
    void FreeSpent();

    CKivSIPUserAgentLib& m_app;
    std::atomic<bool> m_suppressed{true};
    std::vector<std::unique_ptr<CKivEventRecord>> m_handled;  // this batch's, receiving thread only
    std::mutex m_spentLock;
    std::vector<std::unique_ptr<CKivEventRecord>> m_spent;
    std::atomic<bool> m_spentWaiting{false};
};
