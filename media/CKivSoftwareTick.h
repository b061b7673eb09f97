#pragma once
// The audio tick without sound devices: a thread that posts one tick every
// 10 ms to the owner thread, catching up by posting back to back when it
// falls behind (it sleeps only while its lateness is at most 10 ms).

#include <atomic>
#include <functional>
#include <pthread.h>

#include "runtime/CKivRunnableUILib.h"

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
