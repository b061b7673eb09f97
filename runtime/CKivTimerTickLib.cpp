/*
 * Binds an object to the timer service of the thread where it first sets a timer and forwards its
 * expiries to OnTimerTick. StopAll kills the timers and forgets the service, so a later SetTimer
 * may bind to another thread.
 */
#include "runtime/CKivTimerTickLib.h"

CKivTimerTickLib::~CKivTimerTickLib() { StopAll(); }

bool CKivTimerTickLib::SetTimer(int id, uint32_t periodMs) {
    if (!m_service) {
        m_service = CKivTimerService::Current();
        if (!m_service) return false;
        m_paused = false;
    }
    m_service->Set(this, id, periodMs);
    return true;
}

void CKivTimerTickLib::KillTimer(int id) {
    if (m_service) m_service->Kill(this, id);
}

void CKivTimerTickLib::StopAll() {
    m_paused = true;
    if (m_service) m_service->KillAll(this);
    m_service = nullptr;
}

bool CKivTimerTickLib::IsTimerSet(int id) const { return m_service && m_service->IsSet(const_cast<CKivTimerTickLib*>(this), id); }

void CKivTimerTickLib::OnTimerFired(int id) {
    if (!m_paused) OnTimerTick(id);
}
