#pragma once
// The time source of a framework thread. Production threads read
// CLOCK_MONOTONIC; tests give a thread a CKivManualClock and move time by hand,
// so timer schedules of minutes run in microseconds.

#include <atomic>
#include <cstdint>

class CKivClock {
public:
    virtual ~CKivClock() = default;
    virtual uint64_t NowMs() const = 0;
    // A manual clock never advances by itself: the loop must not sleep toward deadlines.
    virtual bool IsManual() const { return false; }

    // The process-wide monotonic clock.
    static CKivClock& System();
};

class CKivManualClock final : public CKivClock {
public:
    explicit CKivManualClock(uint64_t startMs = 1000000) : m_now(startMs) {}
    uint64_t NowMs() const override { return m_now.load(std::memory_order_acquire); }
    bool IsManual() const override { return true; }
    void Set(uint64_t nowMs) { m_now.store(nowMs, std::memory_order_release); }
    void Advance(uint64_t ms) { m_now.fetch_add(ms, std::memory_order_acq_rel); }

private:
    std::atomic<uint64_t> m_now;
};
