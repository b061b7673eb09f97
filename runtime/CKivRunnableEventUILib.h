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
#include <semaphore>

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

protected:
    virtual void OnRunnableEvent(int code, void* record, int64_t value) = 0;

private:
    struct Item {
        int code;
        void* record;
        int64_t value;
        std::binary_semaphore* done;
    };
    void Deliver(std::deque<Item>& items);

    std::mutex m_lock;
    std::deque<Item> m_queue;
    std::atomic<bool> m_bound{false};
    pthread_t m_thread{};
    int m_fd = -1;
    bool m_delivering = false;
};
