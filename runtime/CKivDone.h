#pragma once
// One-shot completion of work another thread does for a blocked caller.
// std::binary_semaphore's release always enters the kernel to wake; here the
// releasing thread pays a futex call only when the waiter has gone to sleep,
// so a command answered while its caller still spins costs no system call.

#include <atomic>

class CKivDone {
public:
    void Release() {
        m_done.store(true, std::memory_order_release);
        m_done.notify_one();
    }
    void Wait() { m_done.wait(false, std::memory_order_acquire); }

private:
    std::atomic<bool> m_done{false};
};
