/*
 * Ticks come from a pthread that sleeps or catches up as CKivTickPacer tells it and posts to the
 * thread owning the object. Start revives a thread still lingering after Stop, or joins a finished
 * one and creates another. The destructor raises m_quit and joins before detaching.
 */
#include "media/CKivSoftwareTick.h"

#include <ctime>

#include "runtime/KivSystem.h"

CKivSoftwareTick::~CKivSoftwareTick() {
    m_running.store(false);
    m_quit.store(true);
    Join();
    if (m_attached) Detach();
}

void CKivSoftwareTick::Join() {
    if (!m_joinable) return;
    pthread_join(m_thread, nullptr);
    m_joinable = false;
}

bool CKivSoftwareTick::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_threadAlive) {
        m_running.store(true);  // the lingering thread takes up ticking again
        return true;
    }
    Join();  // one that left after lingering
    if (!m_attached && !(m_attached = Attach())) return false;
    m_running.store(true);
    int rc;
    {
        kivsys::CKivSignalShield shield;
        rc = pthread_create(&m_thread, nullptr, &CKivSoftwareTick::Main, this);
    }
    if (rc != 0) {
        m_running.store(false);
        return false;
    }
    m_threadAlive = m_joinable = true;
    ++m_threadsStarted;
    return true;
}

void* CKivSoftwareTick::Main(void* arg) {
    auto* self = static_cast<CKivSoftwareTick*>(arg);
    CKivTickPacer pacer(kivsys::MonotonicMs());
    uint64_t idleSince = kivsys::MonotonicMs();
    while (!self->m_quit.load()) {
        if (pacer.ShouldSleep()) {
            timespec pause{0, CKivTickPacer::kPeriodMs * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        uint64_t now = kivsys::MonotonicMs();
        if (self->m_running.load()) {
            self->Post(1);
            idleSince = now;
        } else if (now - idleSince >= kLingerMs) {
            std::lock_guard<std::mutex> guard(self->m_lock);
            // Start may have set m_running while this thread waited for the lock; leaving then
            // would end the ticking it has just promised.
            if (!self->m_running.load()) {
                self->m_threadAlive = false;
                break;
            }
        }
        // A pass that took 25 ms books 15 ms of lateness, so the next one posts without sleeping.
        pacer.Ticked(kivsys::MonotonicMs());
    }
    // The break has already released the inner guard, so this second lock cannot deadlock.
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_threadAlive = false;
    return nullptr;
}
