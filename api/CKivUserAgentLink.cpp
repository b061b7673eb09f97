/*
 * Carries public calls over to the user-agent thread and keeps track of whether the engine is
 * running. A command goes to the thread through Run, which waits, or Post, which does not; the
 * outcome of Run comes back in the record. Initialize and UnInitialize share one mutex and
 * m_initialized, so a successful start is stopped at most once. Errors the link finds itself are
 * kept apart from the core's, and LastErrorCode picks between them.
 */
#include "api/CKivUserAgentLink.h"

#include <chrono>
#include <thread>

#include "api/KivCommandCodes.h"
#include "api/KivErrorText.h"
#include "runtime/KivErrorCodes.h"
#include "sip/KivEventCodes.h"

CKivUserAgentLink::CKivUserAgentLink(CKivSIPUserAgentLib& app, CKivClock* clock)
    : m_event(std::make_unique<CKivUserAgentEvent>(app)) {
    m_event->Bind();
    m_thread = std::make_unique<CKivUserAgentThread>(*m_event);
    // Without a thread the object lives on, and Run and Post fail with kNotOnline.
    if (!m_thread->Start(clock)) m_thread.reset();
}

CKivUserAgentLink::~CKivUserAgentLink() {
    UnInitialize();
    // The thread holds a reference to m_event, so it is stopped before the events are unbound and
    // destroyed.
    if (m_thread) m_thread->Stop();
    m_thread.reset();
    m_event->Unbind();
}

bool CKivUserAgentLink::Run(int code, CKivCommandRecord& record) {
    if (code != kivcmd::kGetLastError) m_linkError.store(0);
    if (!m_thread) {
        m_ownError.store(kiverr::kNotOnline);
        return false;
    }
    return m_thread->SubmitCommand(code, &record, 0, true);
}

bool CKivUserAgentLink::Post(int code, int64_t value) {
    m_linkError.store(0);
    if (!m_thread) {
        m_ownError.store(kiverr::kNotOnline);
        return false;
    }
    return m_thread->SubmitCommand(code, nullptr, value, false);
}

int CKivUserAgentLink::LastErrorCode() {
    // A refusal by the link wins over the core's error; Run and Post clear it, except when the
    // command only reads the error.
    if (int code = m_linkError.load()) return code;
    if (!m_thread) return m_ownError.load();
    CKivCommandRecord record;
    Run(kivcmd::kGetLastError, record);
    return record.r0;
}

void CKivUserAgentLink::RaiseError(const char* method, int code) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kError);
    record->text[1] = method;
    record->text[2] = ErrorText(code);
    record->value[0] = code;
    m_event->Raise(std::move(record));
}

void CKivUserAgentLink::RaiseLifecycle(int eventCode) {
    m_event->RaiseSync(std::make_unique<CKivEventRecord>(eventCode));
}

bool CKivUserAgentLink::Initialize() {
    std::lock_guard<std::mutex> guard(m_lifecycle);
    if (m_initialized.exchange(false)) {
        m_event->SetSuppressed(true);
        CKivCommandRecord stop;
        Run(kivcmd::kUnInitialize, stop);
        RaiseLifecycle(kivevt::kUnInitialized);
    }
    m_event->SetSuppressed(false);
    if (!m_event->IsBound()) {
        m_linkError.store(kiverr::kTaskManager);
        return false;
    }
    if (!m_thread) {
        m_event->Unbind();
        m_ownError.store(kiverr::kNotOnline);
        return false;
    }
    CKivCommandRecord start;
    // Run tells only that the command was submitted; success tells whether the core started.
    if (!Run(kivcmd::kInitialize, start) || !start.success) return false;
    m_initialized.store(true);
    RaiseLifecycle(kivevt::kInitialized);
    return true;
}

void CKivUserAgentLink::UnInitialize() {
    std::lock_guard<std::mutex> guard(m_lifecycle);
    if (!m_initialized.exchange(false)) return;
    m_event->SetSuppressed(true);
    // Bindings are removed before the engine stops; the registrars get a
    // little while to answer, never more.
    CKivCommandRecord unregister;
    // Success needs a count above zero, so the wait is skipped when no account had to be
    // unregistered.
    if (Run(kivcmd::kUnRegisterAllAtStop, unregister) && unregister.success) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnregisterWaitMs);
        CKivCommandRecord pending;
        while (std::chrono::steady_clock::now() < end && Run(kivcmd::kAnyUnregistering, pending) && pending.success)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CKivCommandRecord stop;
    Run(kivcmd::kUnInitialize, stop);
    RaiseLifecycle(kivevt::kUnInitialized);
}
