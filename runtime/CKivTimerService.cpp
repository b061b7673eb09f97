#include "runtime/CKivTimerService.h"

#include "runtime/KivFastTls.h"

namespace {
KIV_FAST_TLS thread_local CKivTimerService* t_current = nullptr;
}

CKivTimerService* CKivTimerService::Current() { return t_current; }

CKivTimerService::Scope::Scope(CKivTimerService& service) : m_previous(t_current) { t_current = &service; }
CKivTimerService::Scope::~Scope() { t_current = m_previous; }

void CKivTimerService::Set(CKivTimerTarget* owner, int id, uint64_t periodMs) {
    // A zero period would be rescheduled at a time already reached, and RunDue would never end.
    if (periodMs == 0) periodMs = 1;
    // If a manual clock jumps to 350 and a callback due at 100 sets a 50 ms timer, its deadline is
    // 150, not 400.
    uint64_t now = m_firing ? m_firingTime : m_clock.NowMs();
    Entry entry{now + periodMs, periodMs, ++m_generation};
    Key key{owner, id};
    m_entries[key] = entry;
    Schedule(key, entry);
}

void CKivTimerService::Kill(CKivTimerTarget* owner, int id) { m_entries.erase(Key{owner, id}); }

void CKivTimerService::KillAll(CKivTimerTarget* owner) {
    // INT32_MIN sorts before any other id, so this finds the owner's first timer, with the rest
    // right behind it.
    auto it = m_entries.lower_bound(Key{owner, INT32_MIN});
    while (it != m_entries.end() && it->first.first == owner) it = m_entries.erase(it);
}

bool CKivTimerService::IsSet(CKivTimerTarget* owner, int id) const { return m_entries.count(Key{owner, id}) != 0; }

void CKivTimerService::Schedule(const Key& key, const Entry& entry) {
    m_heap.push(Expiry{entry.deadline, ++m_sequence, key, entry.generation});
}

// Heap entries of killed or restarted timers are skipped lazily.
void CKivTimerService::DropStale() {
    while (!m_heap.empty()) {
        const Expiry& top = m_heap.top();
        auto it = m_entries.find(top.key);
        if (it != m_entries.end() && it->second.generation == top.generation &&
            it->second.deadline == top.deadline)
            return;
        m_heap.pop();
    }
}

int CKivTimerService::RunDue() {
    int fired = 0;
    for (;;) {
        DropStale();
        if (m_heap.empty()) break;
        uint64_t now = m_clock.NowMs();
        Expiry due = m_heap.top();
        if (due.deadline > now) break;
        m_heap.pop();
        Entry& entry = m_entries[due.key];
        // Virtual time replays every period; real time coalesces a stall into one tick.
        uint64_t next = due.deadline + entry.period;
        // With period 100, a deadline of 100 and the clock at 350, a manual clock fires for 100,
        // 200 and 300, while a real one fires once and is next due at 450.
        if (!m_clock.IsManual() && next <= now) next = now + entry.period;
        // Rescheduled before the callback, which may kill the timer or destroy its owner; entry is
        // not touched afterwards.
        entry.deadline = next;
        Schedule(due.key, entry);
        ++fired;
        bool wasFiring = m_firing;
        uint64_t wasTime = m_firingTime;
        m_firing = m_clock.IsManual();
        m_firingTime = due.deadline;
        due.key.first->OnTimerFired(due.key.second);
        m_firing = wasFiring;
        m_firingTime = wasTime;
    }
    return fired;
}

int64_t CKivTimerService::MsUntilNext() {
    DropStale();
    if (m_heap.empty()) return -1;
    uint64_t now = m_clock.NowMs(), deadline = m_heap.top().deadline;
    return deadline <= now ? 0 : static_cast<int64_t>(deadline - now);
}
