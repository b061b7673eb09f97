#include "media/CKivSoftwareTick.h"

#include <ctime>

#include "runtime/KivSystem.h"

bool CKivSoftwareTick::Start() {
    Stop();
    if (!Attach()) return false;
    m_running = true;
    int rc;
    {
        kivsys::CKivSignalShield shield;
        rc = pthread_create(&m_thread, nullptr, &CKivSoftwareTick::Main, this);
    }
    if (rc != 0) {
        m_running = false;
        Detach();
        return false;
    }
    return true;
}

void CKivSoftwareTick::Stop() {
    if (!m_running.exchange(false)) return;
    pthread_join(m_thread, nullptr);
    Detach();
}

void* CKivSoftwareTick::Main(void* arg) {
    auto* self = static_cast<CKivSoftwareTick*>(arg);
    CKivTickPacer pacer(kivsys::MonotonicMs());
    while (self->m_running.load()) {
        if (pacer.ShouldSleep()) {
            timespec pause{0, CKivTickPacer::kPeriodMs * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        self->Post(1);
        pacer.Ticked(kivsys::MonotonicMs());
    }
    return nullptr;
}
