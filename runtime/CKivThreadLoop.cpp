/*
 * Runs the event loop of one framework thread over an epoll set, a timer service and two job
 * lanes. Submit queues a job and writes the eventfd m_wake when both lanes were empty. Each pass
 * of Run finishes the pass-end functions, recycles the arena, waits, dispatches signalled
 * descriptors, then runs jobs and due timers. RequestQuit stops intake and ends the loop; the jobs
 * accepted by then still run before runnables are detached and thread storage is cleared.
 */
#include "runtime/CKivThreadLoop.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/CKivRunnableUILib.h"
#include "runtime/KivFastTls.h"
#include "runtime/CKivThreadNodeUI.h"
#include "runtime/CKivThreadUILib.h"

namespace {
KIV_FAST_TLS thread_local CKivThreadLoop* t_loop = nullptr;
// Bounds the ordinary jobs of one pass so that descriptors and timers get their turn under a
// steady stream of jobs.
constexpr int kOrdinaryBatch = 4096;
}  // namespace

CKivThreadLoop* CKivThreadLoop::Current() { return t_loop; }

CKivThreadLoop::CKivThreadLoop(CKivThreadUILib* owner, CKivClock& clock, bool priorityLane)
    : m_owner(owner), m_timers(clock), m_hasPriorityLane(priorityLane) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll >= 0 && m_wake >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = m_wake;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0) {
            close(m_wake);
            m_wake = -1;
        }
    }
}

CKivThreadLoop::~CKivThreadLoop() {
    if (m_wake >= 0) close(m_wake);
    if (m_epoll >= 0) close(m_epoll);
}

bool CKivThreadLoop::Submit(std::unique_ptr<CKivJob> job, bool priority) {
    bool wasEmpty;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        if (!m_accepting) return false;
        wasEmpty = m_ordinary.empty() && m_priority.empty();
        if (priority && m_hasPriorityLane) m_priority.push_back(std::move(job));
        else m_ordinary.push_back(std::move(job));
        NoteWaiting();
    }
    // The loop drains until it sees both lanes empty, so only a job that finds
    // them empty has to wake it.
    if (wasEmpty) {
        uint64_t one = 1;
        ssize_t n = write(m_wake, &one, sizeof one);
        (void)n;  // a saturated counter still leaves the descriptor readable
    }
    return true;
}

void CKivThreadLoop::RequestQuit() {
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        // Intake closes before m_quit is set: otherwise Run could finish its final drain, and a
        // job accepted afterwards would never run.
        m_accepting = false;
    }
    m_quit.store(true, std::memory_order_release);
    uint64_t one = 1;
    ssize_t n = write(m_wake, &one, sizeof one);
    (void)n;
}

bool CKivThreadLoop::Watch(int fd, uint32_t events, CKivThreadNodeUI* node) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    // The map holds a plain pointer and is used without a lock: call this on the loop's thread,
    // and Unwatch before the node is destroyed.
    m_watched[fd] = node;
    return true;
}

bool CKivThreadLoop::Rewatch(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void CKivThreadLoop::Unwatch(int fd) {
    if (m_watched.erase(fd)) epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

void CKivThreadLoop::AddStorage(CKivThreadStorageUI* object) { m_storage.emplace_back(object); }

void CKivThreadLoop::AddRegistration(const std::shared_ptr<CKivRunnableRegistration>& registration) {
    m_registrations.push_back(registration);
}

void CKivThreadLoop::NoteWaiting() {
    m_waiting.store(m_ordinary.size() + m_priority.size(), std::memory_order_relaxed);
}

std::unique_ptr<CKivJob> CKivThreadLoop::PopOrdinary() {
    std::lock_guard<std::mutex> guard(m_queueLock);
    if (m_ordinary.empty()) return nullptr;
    std::unique_ptr<CKivJob> job = std::move(m_ordinary.front());
    m_ordinary.pop_front();
    NoteWaiting();
    return job;
}

bool CKivThreadLoop::RunPriority() {
    if (!m_hasPriorityLane) return false;
    std::deque<std::unique_ptr<CKivJob>> batch;
    {
        std::lock_guard<std::mutex> guard(m_queueLock);
        size_t n = std::min<size_t>(m_priority.size(), kPriorityBatch);
        for (size_t i = 0; i < n; ++i) {
            batch.push_back(std::move(m_priority.front()));
            m_priority.pop_front();
        }
        NoteWaiting();
    }
    for (auto& job : batch) RunJob(std::move(job));
    return !batch.empty();
}

// Returns true when ordinary jobs are left over for the next pass.
bool CKivThreadLoop::RunSomeJobs(int maxOrdinary) {
    // A priority batch goes before each ordinary job, so priority work does not wait behind the
    // whole ordinary queue.
    for (int i = 0; i < maxOrdinary; ++i) {
        RunPriority();
        std::unique_ptr<CKivJob> job = PopOrdinary();
        if (!job) break;
        RunJob(std::move(job));
    }
    // Checked under the lock that Submit uses: a job added while another was waiting sent no
    // wake-up, so on true the caller has to come back for it without one.
    std::lock_guard<std::mutex> guard(m_queueLock);
    return !m_ordinary.empty() || !m_priority.empty();
}

void CKivThreadLoop::RunWaitingJobs() { RunSomeJobs(kOrdinaryBatch); }

void CKivThreadLoop::RunJob(std::unique_ptr<CKivJob> job) {
    if (job->kind == CKivJob::Kind::kCommand) {
        m_owner->OnThreadCommand(job->code, job->pointer, job->value);
    } else if (job->kind == CKivJob::Kind::kClosure) {
        job->closure();
    } else if (job->detach) {
        std::erase(m_registrations, job->registration);
    } else if (CKivRunnableRegistration* reg = job->registration.get()) {
        CKivRunnableUILib* target = nullptr;
        {
            // Only the check is locked. The handler runs outside, so it may take this lock again
            // itself; the target cannot vanish in between because a runnable is destroyed on this
            // thread.
            std::lock_guard<std::mutex> guard(reg->lock);
            if (reg->attached) target = reg->runnable;
        }
        if (target) target->OnRunnable(job->code, job->value, job->pointer, job->data.get());
    }
    // The payload is destroyed before done is released, so a blocked caller resumes with the job
    // entirely finished.
    job->data.reset();
    if (job->done) job->done->Release();
}

void CKivThreadLoop::FinalDrain() {
    while (RunSomeJobs(kOrdinaryBatch)) {
    }
}

bool CKivThreadLoop::AtPassEnd(std::function<void()> fn) {
    if (!m_running) return false;
    m_passEnd.push_back(std::move(fn));
    return true;
}

void CKivThreadLoop::RunPassEnd() {
    while (!m_passEnd.empty()) {
        std::vector<std::function<void()>> due;
        // A function may call AtPassEnd again; swapping keeps that from changing the vector being
        // walked, and the outer loop runs the addition too.
        due.swap(m_passEnd);
        for (auto& fn : due) fn();
    }
}

void CKivThreadLoop::Enter() { t_loop = this; }
void CKivThreadLoop::Leave() { t_loop = nullptr; }

void CKivThreadLoop::Run() {
    CKivTimerService::Scope timerScope(m_timers);
    CKivThreadArenaUI::Scope arenaScope(m_arena);
    epoll_event events[64];
    bool backlog = false;
    m_running = true;
    while (!m_quit.load(std::memory_order_acquire)) {
        RunPassEnd();
        m_arena.Rewind();  // no handler of the last pass is still running: its stack strings are gone
        // -1 blocks until a descriptor is ready. With a manual clock and no backlog it stays -1,
        // since sleeping would not bring the deadlines nearer.
        int timeout = -1;
        if (backlog) {
            timeout = 0;
        } else if (!m_timers.Clock().IsManual()) {
            int64_t next = m_timers.MsUntilNext();
            if (next >= 0) timeout = next > INT32_MAX ? INT32_MAX : static_cast<int>(next);
        }
        int n = epoll_wait(m_epoll, events, 64, timeout);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == m_wake) {
                uint64_t count;
                ssize_t r = read(m_wake, &count, sizeof count);
                (void)r;
                // Jobs run after all descriptors of this round. The counter was reset before the
                // lanes are read, so a later wake-up is not lost.
                backlog = true;
                continue;
            }
            // Looked up for each event, because an earlier handler of this round may have
            // unwatched the descriptor; its event is then dropped.
            auto it = m_watched.find(fd);
            if (it != m_watched.end()) it->second->OnSignalled(events[i].events);
        }
        if (backlog) backlog = RunSomeJobs(kOrdinaryBatch);
        m_timers.RunDue();
    }
    FinalDrain();
    // m_running is still true here, so functions added by the drained jobs also run.
    RunPassEnd();
    m_running = false;
    // Runnables of this thread receive nothing more.
    for (auto& reg : m_registrations) {
        std::lock_guard<std::mutex> guard(reg->lock);
        reg->attached = false;
    }
    m_registrations.clear();
    // Both scopes are still open, so destructors that run here still find the thread's arena
    // through Current().
    m_storage.clear();
}
