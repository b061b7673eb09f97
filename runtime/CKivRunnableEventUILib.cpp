/*
 * Carries events from any thread to one receiving thread through a locked queue and an eventfd.
 * Post appends under m_lock and signals the descriptor; Process, on the bound thread, resets it,
 * swaps the queue out and hands the batch to Deliver, which calls the handler without the lock and
 * then releases a waiting poster. Deliver also leaves its progress and a smoothed handling time in
 * atomics, from which BacklogMs estimates the delay. Unbind refuses new events before it delivers
 * the old ones.
 */
#include "runtime/CKivRunnableEventUILib.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/KivSystem.h"

// Derived classes unbind in their own destructor, while their handler still
// exists; here only waiters are released so that nobody blocks for ever.
CKivRunnableEventUILib::~CKivRunnableEventUILib() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (Item& item : m_queue)
        if (item.done) item.done->Release();
    m_queue.clear();
    m_bound.store(false, std::memory_order_release);
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
}

bool CKivRunnableEventUILib::IsReceivingThread() const {
    return IsBound() && pthread_equal(pthread_self(), m_thread);
}

bool CKivRunnableEventUILib::Bind() {
    Unbind();
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return false;
    std::lock_guard<std::mutex> guard(m_lock);
    m_fd = fd;
    m_thread = pthread_self();
    m_bound.store(true, std::memory_order_release);
    return true;
}

void CKivRunnableEventUILib::Unbind() {
    std::deque<Item> pending;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_bound.load(std::memory_order_acquire)) return;
        // Cleared in the same locked step that takes the queue, so a Post either lands in pending
        // or returns false; none can slip in between and be lost.
        m_bound.store(false, std::memory_order_release);
        pending.swap(m_queue);
    }
    Deliver(pending);
    std::lock_guard<std::mutex> guard(m_lock);
    close(m_fd);
    m_fd = -1;
}

bool CKivRunnableEventUILib::Post(int code, void* record, int64_t value, bool wait) {
    // Waiting on the receiving thread would block the very thread that has to release done, so the
    // event runs at once, ahead of those still queued.
    if (wait && IsReceivingThread()) {
        OnRunnableEvent(code, record, value);
        return true;
    }
    CKivDone done;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_bound.load(std::memory_order_acquire)) return false;
        // The descriptor is readable exactly while the queue is not empty:
        // only the first event of a batch needs to signal it.
        bool wasEmpty = m_queue.empty();
        m_queue.push_back(Item{code, record, value, wait ? &done : nullptr, kivsys::MonotonicMs()});
        if (wasEmpty) {
            uint64_t one = 1;
            ssize_t n = write(m_fd, &one, sizeof one);
            (void)n;
        }
    }
    if (wait) done.Wait();
    return true;
}

int CKivRunnableEventUILib::Process(int timeoutMs) {
    if (!IsReceivingThread()) return -1;
    m_lastProcess.store(kivsys::MonotonicMs());
    if (m_delivering) return 0;  // a nested call would deliver out of order
    if (timeoutMs != 0) {
        pollfd p{m_fd, POLLIN, 0};
        int rc;
        do {
            rc = poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) return 0;  // the wait ended with nothing posted
    }
    std::deque<Item> batch;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        uint64_t count;
        ssize_t n = read(m_fd, &count, sizeof count);  // reset before taking the queue
        (void)n;
        batch.swap(m_queue);
    }
    int delivered = static_cast<int>(batch.size());
    Deliver(batch);
    return delivered;
}

void CKivRunnableEventUILib::Deliver(std::deque<Item>& items) {
    m_delivering = true;
    for (size_t i = 0; i < items.size(); ++i) {
        m_deliveringPosted.store(items[i].posted);
        m_batchLeft.store(items.size() - i);
        uint64_t start = kivsys::MonotonicUs();
        OnRunnableEvent(items[i].code, items[i].record, items[i].value);
        uint64_t cost = kivsys::MonotonicUs() - start;
        uint64_t smoothed = m_costUs.load();
        // Moving average with weight 1/8; 0 means nothing measured yet and takes the first cost
        // whole. With 800 us so far and a cost of 1600, it becomes 800 - 100 + 200 = 900.
        m_costUs.store(smoothed ? smoothed - smoothed / 8 + cost / 8 : cost);
        if (items[i].done) items[i].done->Release();
    }
    m_batchLeft.store(0);
    m_deliveringPosted.store(0);
    m_delivering = false;
    if (!items.empty()) OnBatchDelivered();
}

uint64_t CKivRunnableEventUILib::BacklogMs() {
    uint64_t oldest = m_deliveringPosted.load();
    size_t waiting = m_batchLeft.load();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!oldest && !m_queue.empty()) oldest = m_queue.front().posted;
        waiting += m_queue.size();
    }
    if (!oldest) return 0;
    uint64_t now = kivsys::MonotonicMs();
    // The silence test is skipped during a batch: one long handler also keeps m_lastProcess old,
    // yet that thread is behind, not away.
    if (!m_deliveringPosted.load() && now - m_lastProcess.load() > kAwayMs) return 0;
    uint64_t age = now > oldest ? now - oldest : 0;
    // m_costUs is in microseconds, hence the division: 50 events at 2000 us make 100 ms, which
    // wins over an age of 30 ms.
    uint64_t work = waiting * m_costUs.load() / 1000;
    return std::max(age, work);
}
