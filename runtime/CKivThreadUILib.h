#pragma once
// A named worker thread with its own job loop. Commands are submitted from any
// thread, synchronously (the caller waits until the command ran) or not; each
// submitter's order is kept and the optional priority lane runs first.
//
//   stopped --Start--> running --Stop--> stopped   (Stop runs what is queued)

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <pthread.h>
#include <semaphore>

#include "runtime/CKivClock.h"
#include "runtime/CKivString.h"

class CKivThreadLoop;

class CKivThreadUILib {
public:
    static constexpr size_t kDefaultStack = 2048000;

    CKivThreadUILib();
    virtual ~CKivThreadUILib();
    CKivThreadUILib(const CKivThreadUILib&) = delete;
    CKivThreadUILib& operator=(const CKivThreadUILib&) = delete;

    // Stops a previous run, starts the thread and waits until OnThreadStart ran.
    // A clock other than the system one makes the thread's timers virtual.
    bool Start(const char* name, size_t stackSize = 0, bool priorityLane = false,
               CKivClock* clock = nullptr);
    // Runs what is still queued, then joins. No-op when stopped.
    void Stop();
    bool IsRunning() const { return !m_stopped.load(std::memory_order_acquire); }
    bool IsCurrentThread() const;
    const CKivString& GetName() const { return m_name; }
    // The thread's loop (for socket and timer owners living on it); null before Start.
    CKivThreadLoop* GetLoop() const;

    // False when the thread is not running; with wait, returns after the
    // thread has run the command.
    bool SubmitCommand(int code, void* record, int64_t extra, bool wait, bool priority = false);
    // Runs fn on the thread and waits for it (diagnostics, tests, clock control).
    bool Invoke(std::function<void()> fn);
    // Runs fn on the thread later, in submission order; false when stopped.
    bool PostClosure(std::function<void()> fn);

protected:
    virtual void OnThreadStart() {}
    virtual void OnThreadExit() {}
    virtual void OnThreadCommand(int code, void* record, int64_t extra) = 0;

private:
    friend class CKivThreadLoop;
    static void* ThreadMain(void* self);

    CKivString m_name;
    pthread_t m_thread{};
    std::atomic<bool> m_stopped{true};
    std::atomic<bool> m_joinable{false};
    CKivClock* m_clock = nullptr;
    bool m_priorityLane = false;
    std::atomic<CKivThreadLoop*> m_loop{nullptr};
    std::unique_ptr<CKivThreadLoop> m_loopOwner;  // lives until the next Start or destruction
    std::binary_semaphore m_started{0};
};
