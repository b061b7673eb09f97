#pragma once
// Events for one application thread. Bind() on the receiving thread; Post()
// from anywhere queues an event (or, with wait, blocks until the receiving
// thread handled it, running it at once when posted from that thread).
// The receiving thread drains the queue with Process(), typically when the
// descriptor of GetFd() becomes readable in its own poll loop.
//
//   unbound --Bind--> bound --Unbind (delivers what is queued)--> unbound
//
// A derived class calls Unbind() in its destructor so that queued events reach
// its handler.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <pthread.h>

#include "runtime/CKivDone.h"

class CKivRunnableEventUILib {
public:
    CKivRunnableEventUILib() = default;
    virtual ~CKivRunnableEventUILib();
    CKivRunnableEventUILib(const CKivRunnableEventUILib&) = delete;
    CKivRunnableEventUILib& operator=(const CKivRunnableEventUILib&) = delete;

    // Binds to the calling thread; a previous binding is unbound first.
    bool Bind();
    void Unbind();
    bool IsBound() const { return m_bound.load(std::memory_order_acquire); }
    bool IsReceivingThread() const;

    // False when not bound: nothing is queued and the caller keeps the record.
    bool Post(int code, void* record, int64_t value, bool wait);

    // Receiving thread only: waits up to timeoutMs (0: no wait, -1: until an
    // event) and delivers every event queued at that moment, in order.
    // Returns the number delivered, -1 on another thread.
    int Process(int timeoutMs);
    // Readable while events wait; -1 when not bound.
    int GetFd() const { return m_fd; }
    // How far behind the receiving thread is, in ms: the longer of how long
    // the oldest event not yet delivered has waited (queued, or in the batch
    // being delivered) and how long the events waiting will take at the
    // handling time measured so far. 0 when none waits, or when the receiving
    // thread has not asked for events for kAwayMs (an application away is not
    // one falling behind). Any thread.
    static constexpr uint64_t kAwayMs = 1000;
    uint64_t BacklogMs();

protected:
    virtual void OnRunnableEvent(int code, void* record, int64_t value) = 0;
    // After the last event of a batch handed to OnRunnableEvent (receiving thread).
    virtual void OnBatchDelivered() {}

private:
    struct Item {
        int code;
        void* record;
        int64_t value;
        CKivDone* done;
        uint64_t posted;  // monotonic ms
    };
    void Deliver(std::deque<Item>& items);

    std::mutex m_lock;
    std::deque<Item> m_queue;
    std::atomic<bool> m_bound{false};
    pthread_t m_thread{};
    int m_fd = -1;
    bool m_delivering = false;
    std::atomic<uint64_t> m_deliveringPosted{0};
    std::atomic<uint64_t> m_lastProcess{0};  // when the receiving thread last asked for events
    std::atomic<size_t> m_batchLeft{0};      // events of the batch not yet delivered
    std::atomic<uint64_t> m_costUs{0};       // handling time of one event, smoothed  // posting time of the next event of the batch, 0: none
};
