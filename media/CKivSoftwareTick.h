#pragma once
// The audio tick without sound devices: a thread that posts one tick every
// 10 ms to the owner thread, catching up by posting back to back when it
// falls behind (it sleeps only while its lateness is at most 10 ms). Stopped,
// the thread lingers kLingerMs without posting before it leaves, so call
// after call does not start a thread each.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>

#include "runtime/CKivRunnableUILib.h"

// The catch-up rule on its own, so it can run on any clock: after each posted
// tick, Ticked(now) books how late the thread runs; it sleeps before the next
// tick only while that lateness is at most one period.
class CKivTickPacer {
public:
    static constexpr int64_t kPeriodMs = 10;
    explicit CKivTickPacer(uint64_t startMs) : m_previous(startMs) {}
    bool ShouldSleep() const { return m_lateness <= kPeriodMs; }
    void Ticked(uint64_t nowMs) {
        m_lateness += static_cast<int64_t>(nowMs - m_previous) - kPeriodMs;
        if (m_lateness < 0) m_lateness = 0;
        m_previous = nowMs;
    }
    int64_t Lateness() const { return m_lateness; }

private:
    int64_t m_lateness = 0;
    uint64_t m_previous;
};

class CKivSoftwareTick final : private CKivRunnableUILib {
public:
    static constexpr uint64_t kLingerMs = 3000;

    // tick runs on the thread that calls Start (a framework thread).
    explicit CKivSoftwareTick(std::function<void()> tick) : m_tick(std::move(tick)) {}
    ~CKivSoftwareTick() override;

    bool Start();
    // No tick after this returns; the thread lingers (see above).
    void Stop() { m_running.store(false); }
    bool IsRunning() const { return m_running.load(); }
    // Threads started so far (a stopped tick started again within kLingerMs reuses its thread).
    int ThreadsStarted() const { return m_threadsStarted; }

private:
    static void* Main(void* self);
    void OnRunnable(int, int64_t, void*, CKivRunnableNodeUI*) override {
        if (m_running.load()) m_tick();  // posted before a Stop
    }
    void Join();

    std::function<void()> m_tick;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_quit{false};
    std::mutex m_lock;         // the thread's decision to leave against Start's reuse of it
    bool m_threadAlive = false;
    bool m_joinable = false;
    bool m_attached = false;
    int m_threadsStarted = 0;
    pthread_t m_thread{};
};
