#pragma once
// One framework thread's context: an epoll loop that waits on an eventfd
// (posted jobs), the thread's timers and the descriptors of its wait nodes.
// Jobs travel in an ordinary lane (FIFO across all submitters) and an optional
// priority lane that is drained before each ordinary job. Everything except
// Submit and Wake belongs to the loop's own thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "runtime/CKivDone.h"
#include "runtime/CKivRunnableUILib.h"
#include "runtime/CKivThreadArenaUI.h"
#include "runtime/CKivTimerService.h"

class CKivThreadUILib;
class CKivThreadNodeUI;
class CKivThreadStorageUI;

// One job item.
struct CKivJob {
    enum class Kind { kCommand = 1001, kRunnable = 1002, kClosure = 1003 };
    Kind kind = Kind::kCommand;
    bool detach = false;
    std::shared_ptr<CKivRunnableRegistration> registration;
    int code = 0;
    int64_t value = 0;
    void* pointer = nullptr;
    std::unique_ptr<CKivRunnableNodeUI> data;
    std::function<void()> closure;
    CKivDone* done = nullptr;
};

class CKivThreadLoop {
public:
    static constexpr int kPriorityBatch = 10000;

    CKivThreadLoop(CKivThreadUILib* owner, CKivClock& clock, bool priorityLane);
    ~CKivThreadLoop();
    CKivThreadLoop(const CKivThreadLoop&) = delete;
    CKivThreadLoop& operator=(const CKivThreadLoop&) = delete;

    bool IsValid() const { return m_epoll >= 0 && m_wake >= 0; }

    // Any thread. False (the job is destroyed) once the loop stopped accepting.
    bool Submit(std::unique_ptr<CKivJob> job, bool priority);
    // Any thread: refuse further jobs and make Run() return after a final drain.
    void RequestQuit();

    // Loop thread: Enter makes this the calling thread's loop, Leave undoes it.
    void Enter();
    void Leave();
    void Run();
    CKivTimerService& Timers() { return m_timers; }
    bool Watch(int fd, uint32_t events, CKivThreadNodeUI* node);
    bool Rewatch(int fd, uint32_t events);
    void Unwatch(int fd);
    void AddStorage(CKivThreadStorageUI* object);
    void AddRegistration(const std::shared_ptr<CKivRunnableRegistration>& registration);
    // Any thread: whether posted jobs wait to run (a hint, read without the lock).
    bool JobsWaiting() const { return m_waiting.load(std::memory_order_relaxed) != 0; }
    // Loop thread, from a descriptor's handler between two reads: runs the
    // waiting jobs now, so that a caller blocked on a command does not wait
    // for the handler's whole queue (the pass, and its sends, go on after).
    void RunWaitingJobs();
    // Runs fn once when this pass of the loop ends, before it waits again.
    // False while the loop is not running (before Run, after its final drain).
    bool AtPassEnd(std::function<void()> fn);

    static CKivThreadLoop* Current();

private:
    bool RunSomeJobs(int maxOrdinary);
    void RunJob(std::unique_ptr<CKivJob> job);
    std::unique_ptr<CKivJob> PopOrdinary();
    void NoteWaiting();  // under m_queueLock, after either lane changed
    bool RunPriority();
    void FinalDrain();
    void RunPassEnd();

    CKivThreadUILib* m_owner;
    CKivTimerService m_timers;
    int m_epoll = -1;
    int m_wake = -1;

    std::mutex m_queueLock;
    std::deque<std::unique_ptr<CKivJob>> m_ordinary;
    std::deque<std::unique_ptr<CKivJob>> m_priority;
    bool m_hasPriorityLane;
    bool m_accepting = true;
    std::atomic<size_t> m_waiting{0};  // jobs in both lanes, kept under m_queueLock
    std::atomic<bool> m_quit{false};
    bool m_running = false;
    std::vector<std::function<void()>> m_passEnd;
    CKivThreadArenaUI m_arena;  // the stack strings of one pass

    std::unordered_map<int, CKivThreadNodeUI*> m_watched;
    std::vector<std::unique_ptr<CKivThreadStorageUI>> m_storage;
    std::vector<std::shared_ptr<CKivRunnableRegistration>> m_registrations;
};
