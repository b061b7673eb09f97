#pragma once
// The audio tick without sound devices: a thread that posts one tick every
// 10 ms to the owner thread, catching up by posting back to back when it
// falls behind (it sleeps only while its lateness is at most 10 ms).

#include <atomic>
#include <cstdint>
#include <functional>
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
    // tick runs on the thread that calls Start (a framework thread).
    explicit CKivSoftwareTick(std::function<void()> tick) : m_tick(std::move(tick)) {}
    ~CKivSoftwareTick() override { Stop(); }

    bool Start();
    void Stop();
    bool IsRunning() const { return m_running.load(); }

private:
    static void* Main(void* self);
    void OnRunnable(int, int64_t, void*, CKivRunnableNodeUI*) override { m_tick(); }

    std::function<void()> m_tick;
    std::atomic<bool> m_running{false};
    pthread_t m_thread{};
};
