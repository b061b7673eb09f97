/*
 * Connects an object to the loop of the calling framework thread and turns each Post into a job
 * for that loop. Jobs share ownership of the registration, so it can outlive the object. Its lock
 * guards the attached flag and the pointer back to the object.
 */
#include "runtime/CKivRunnableUILib.h"

#include "runtime/CKivThreadLoop.h"

CKivRunnableUILib::~CKivRunnableUILib() {
    Detach();
    if (m_registration) {
        std::lock_guard<std::mutex> guard(m_registration->lock);
        // Jobs still queued find null here instead of a destroyed object.
        m_registration->runnable = nullptr;
    }
}

bool CKivRunnableUILib::Attach() {
    Detach();
    CKivThreadLoop* loop = CKivThreadLoop::Current();
    if (!loop) return false;
    auto registration = std::make_shared<CKivRunnableRegistration>();
    registration->runnable = this;
    registration->loop = loop;
    registration->attached = true;
    loop->AddRegistration(registration);
    if (m_registration) {
        std::lock_guard<std::mutex> guard(m_registration->lock);
        // Jobs of the earlier attachment keep the old registration and must not reach the object
        // through it.
        m_registration->runnable = nullptr;
    }
    m_registration = std::move(registration);
    return true;
}

void CKivRunnableUILib::Detach() {
    if (!m_registration) return;
    std::lock_guard<std::mutex> guard(m_registration->lock);
    if (!m_registration->attached) return;
    m_registration->attached = false;
    auto job = std::make_unique<CKivJob>();
    job->kind = CKivJob::Kind::kRunnable;
    job->detach = true;
    job->registration = m_registration;
    // Submitted under the lock, so no Post can queue a job behind the detach job.
    m_registration->loop->Submit(std::move(job), false);
}

bool CKivRunnableUILib::IsAttached() const {
    if (!m_registration) return false;
    std::lock_guard<std::mutex> guard(m_registration->lock);
    return m_registration->attached;
}

bool CKivRunnableUILib::Post(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) {
    // Owned from the start, so each early return destroys the data.
    std::unique_ptr<CKivRunnableNodeUI> owned(data);
    if (!m_registration) return false;
    std::lock_guard<std::mutex> guard(m_registration->lock);
    if (!m_registration->attached) return false;
    auto job = std::make_unique<CKivJob>();
    job->kind = CKivJob::Kind::kRunnable;
    job->registration = m_registration;
    job->code = code;
    job->value = value;
    job->pointer = pointer;
    job->data = std::move(owned);
    return m_registration->loop->Submit(std::move(job), false);
}
