#include "runtime/CKivThreadUILib.h"
#include "runtime/KivSystem.h"

#include <cstring>

#include "runtime/CKivThreadLoop.h"

CKivThreadUILib::CKivThreadUILib() = default;

CKivThreadUILib::~CKivThreadUILib() {
    // Derived parts are gone by now; owners call Stop() in their own destructor.
    Stop();
}

bool CKivThreadUILib::IsCurrentThread() const {
    CKivThreadLoop* loop = CKivThreadLoop::Current();
    return loop && loop == m_loop.load(std::memory_order_acquire);
}

CKivThreadLoop* CKivThreadUILib::GetLoop() const { return m_loop.load(std::memory_order_acquire); }

bool CKivThreadUILib::Start(const char* name, size_t stackSize, bool priorityLane, CKivClock* clock) {
    Stop();
    m_name = name;
    m_priorityLane = priorityLane;
    m_clock = clock ? clock : &CKivClock::System();
    m_loopOwner = std::make_unique<CKivThreadLoop>(this, *m_clock, priorityLane);
    if (!m_loopOwner->IsValid()) return false;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize ? stackSize : kDefaultStack);
    int rc;
    {
        kivsys::CKivSignalShield shield;
        rc = pthread_create(&m_thread, &attr, &CKivThreadUILib::ThreadMain, this);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_loopOwner.reset();
        return false;
    }
    m_joinable = true;
    m_started.acquire();
    return true;
}

void* CKivThreadUILib::ThreadMain(void* arg) {
    auto* self = static_cast<CKivThreadUILib*>(arg);
    char shortName[16];
    // Linux takes thread names of at most 15 characters plus the terminator and rejects longer
    // ones, so the name is cut; strncpy does not terminate a cut copy itself.
    strncpy(shortName, self->m_name.GetBuffer(), sizeof shortName - 1);
    shortName[sizeof shortName - 1] = '\0';
    if (shortName[0]) pthread_setname_np(pthread_self(), shortName);

    CKivThreadLoop* loop = self->m_loopOwner.get();
    loop->Enter();
    {
        // Timers set in OnThreadStart belong to this thread.
        CKivTimerService::Scope scope(loop->Timers());
        self->m_loop.store(loop, std::memory_order_release);
        self->OnThreadStart();
    }
    // Cleared only after OnThreadStart, so commands and closures sent from inside that hook are
    // refused, and before the release, so IsRunning() is true once Start returns.
    self->m_stopped.store(false, std::memory_order_release);
    self->m_started.release();
    loop->Run();
    {
        // Run removed its own scope on return. By now the queue is drained and the stored objects
        // are gone.
        CKivTimerService::Scope scope(loop->Timers());
        self->OnThreadExit();
    }
    loop->Leave();
    return nullptr;
}

void CKivThreadUILib::Stop() {
    // The exchange lets one caller through, so the thread is never joined twice; a second caller
    // returns without waiting.
    if (!m_joinable.exchange(false)) return;
    m_stopped.store(true, std::memory_order_release);
    if (CKivThreadLoop* loop = m_loop.load(std::memory_order_acquire)) loop->RequestQuit();
    if (pthread_equal(pthread_self(), m_thread)) {
        pthread_detach(m_thread);  // stopping from inside: the loop ends on return
        return;
    }
    pthread_join(m_thread, nullptr);
}

bool CKivThreadUILib::SubmitCommand(int code, void* record, int64_t extra, bool wait, bool priority) {
    CKivThreadLoop* loop = m_loop.load(std::memory_order_acquire);
    if (!loop || m_stopped.load(std::memory_order_acquire)) return false;
    auto job = std::make_unique<CKivJob>();
    job->kind = CKivJob::Kind::kCommand;
    job->code = code;
    job->pointer = record;
    job->value = extra;
    CKivDone done;
    if (wait) job->done = &done;
    if (!loop->Submit(std::move(job), priority)) return false;
    if (wait) done.Wait();
    return true;
}

bool CKivThreadUILib::Invoke(std::function<void()> fn) {
    CKivThreadLoop* loop = m_loop.load(std::memory_order_acquire);
    if (!loop || m_stopped.load(std::memory_order_acquire)) return false;
    auto job = std::make_unique<CKivJob>();
    job->kind = CKivJob::Kind::kClosure;
    job->closure = std::move(fn);
    CKivDone done;
    job->done = &done;
    if (!loop->Submit(std::move(job), false)) return false;
    done.Wait();
    return true;
}

bool CKivThreadUILib::PostClosure(std::function<void()> fn) {
    CKivThreadLoop* loop = m_loop.load(std::memory_order_acquire);
    if (!loop || m_stopped.load(std::memory_order_acquire)) return false;
    auto job = std::make_unique<CKivJob>();
    job->kind = CKivJob::Kind::kClosure;
    job->closure = std::move(fn);
    // Nobody waits here, so whatever fn refers to must still exist when the loop reaches it.
    return loop->Submit(std::move(job), false);
}
