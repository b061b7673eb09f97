/*
 * Ties descriptors, periodic timers and owned objects to the framework thread that makes the call,
 * and fails where that thread has no loop or timer service. Nodes remember what they joined so
 * that their destructors can leave it, which has to happen while it still exists.
 */
#include "runtime/CKivThreadNodeUI.h"

#include <memory>

#include "runtime/CKivThreadLoop.h"

CKivThreadNodeUI::~CKivThreadNodeUI() { RemoveFromThread(); }

bool CKivThreadNodeUI::AddToThread(int fd, uint32_t events) {
    // A node watches one descriptor at a time; the old one is dropped even if the new one is then
    // refused.
    RemoveFromThread();
    CKivThreadLoop* loop = CKivThreadLoop::Current();
    if (!loop || fd < 0 || !loop->Watch(fd, events, this)) return false;
    m_loop = loop;
    m_fd = fd;
    return true;
}

bool CKivThreadNodeUI::ModifyEvents(uint32_t events) { return m_loop && m_loop->Rewatch(m_fd, events); }

void CKivThreadNodeUI::RemoveFromThread() {
    if (m_loop) m_loop->Unwatch(m_fd);
    m_loop = nullptr;
    m_fd = -1;
}

CKivThreadTimerNodeUI::~CKivThreadTimerNodeUI() { Disarm(); }

bool CKivThreadTimerNodeUI::Arm(uint32_t periodMs) {
    Disarm();
    m_service = CKivTimerService::Current();
    if (!m_service) return false;
    m_service->Set(this, 0, periodMs);
    m_period = static_cast<int>(periodMs);
    return true;
}

void CKivThreadTimerNodeUI::Disarm() {
    if (m_service) m_service->Kill(this, 0);
    m_service = nullptr;
    m_period = -1;
}

void CKivThreadTimerNodeUI::OnTimerFired(int) { OnTimer(); }

bool CKivThreadStorageUI::AddToThread(CKivThreadStorageUI* object) {
    // Taking ownership before the checks destroys a refused object on return.
    std::unique_ptr<CKivThreadStorageUI> owned(object);
    CKivThreadLoop* loop = CKivThreadLoop::Current();
    if (!loop || !owned) return false;
    loop->AddStorage(owned.release());
    return true;
}
