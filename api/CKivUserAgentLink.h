#pragma once
// The bridge from public methods to the user-agent thread: runs commands
// synchronously there, applies the lifecycle sequences and raises error events.

#include <atomic>
#include <memory>
#include <mutex>

#include "api/CKivCommandRecord.h"
#include "api/CKivUserAgentEvent.h"
#include "api/CKivUserAgentThread.h"

class CKivSIPUserAgentLib;

class CKivUserAgentLink {
public:
    // Binds events to the calling thread and starts the user-agent thread.
    // clock: null for real time (tests may pass a manual clock).
    explicit CKivUserAgentLink(CKivSIPUserAgentLib& app, CKivClock* clock = nullptr);
    ~CKivUserAgentLink();
    CKivUserAgentLink(const CKivUserAgentLink&) = delete;
    CKivUserAgentLink& operator=(const CKivUserAgentLink&) = delete;

    bool Initialize();
    // Unregisters every registered account (waiting kUnregisterWaitMs at
    // most for the answers), then stops the engine.
    void UnInitialize();
    static constexpr int kUnregisterWaitMs = 2000;
    bool IsInitialized() const { return m_initialized.load(); }
    bool HasThread() const { return m_thread != nullptr; }

    // Runs a command and waits. False when there is no thread (error 10) or
    // the submission failed; the record then keeps its defaults.
    bool Run(int code, CKivCommandRecord& record);
    // Queues a command without a record and without waiting.
    bool Post(int code, int64_t value);

    // The link refused the arguments itself: the last error is 33 until the next command.
    void RejectArguments() { m_linkError.store(33); }
    int LastErrorCode();
    // Queues OnKivErrorMsg(method, ErrorText(code), code).
    void RaiseError(const char* method, int code);

    CKivUserAgentEvent& Event() { return *m_event; }
    CKivUserAgentThread* Thread() { return m_thread.get(); }

private:
    void RaiseLifecycle(int eventCode);

    std::unique_ptr<CKivUserAgentEvent> m_event;
    std::unique_ptr<CKivUserAgentThread> m_thread;
    std::atomic<int> m_ownError{0};
    std::atomic<int> m_linkError{0};
    std::atomic<bool> m_initialized{false};
    std::mutex m_lifecycle;  // Initialize/UnInitialize from several threads run one at a time
};
