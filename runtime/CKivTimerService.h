#pragma once
// Numbered repeating timers of one thread, driven by that thread's clock.
// The service is pure: the thread loop (or a test) calls RunDue() and sleeps
// for MsUntilNext(). Callbacks may set, kill or destroy timers freely.

#include <cstdint>
#include <map>
#include <queue>
#include <utility>
#include <vector>

#include "runtime/CKivClock.h"

class CKivTimerTarget {
public:
    virtual void OnTimerFired(int id) = 0;

protected:
    ~CKivTimerTarget() = default;
};

class CKivTimerService {
public:
    explicit CKivTimerService(CKivClock& clock) : m_clock(clock) {}
    CKivTimerService(const CKivTimerService&) = delete;
    CKivTimerService& operator=(const CKivTimerService&) = delete;

    CKivClock& Clock() const { return m_clock; }

    // Starts or restarts (owner, id): the first expiry is one period from now.
    void Set(CKivTimerTarget* owner, int id, uint64_t periodMs);
    void Kill(CKivTimerTarget* owner, int id);
    void KillAll(CKivTimerTarget* owner);
    bool IsSet(CKivTimerTarget* owner, int id) const;
    size_t ActiveCount() const { return m_entries.size(); }

    // Fires every expiry due at the clock's current time, oldest first;
    // returns how many fired.
    int RunDue();
    // Milliseconds until the next expiry (0 when one is due), -1 when none.
    int64_t MsUntilNext();

    // The service of the calling thread, or null on a thread without one.
    static CKivTimerService* Current();

    // Installs a service as the calling thread's current one for its lifetime.
    class Scope {
    public:
        explicit Scope(CKivTimerService& service);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CKivTimerService* m_previous;
    };

private:
    using Key = std::pair<CKivTimerTarget*, int>;
    struct Entry {
        uint64_t deadline;
        uint64_t period;
        uint64_t generation;
    };
    struct Expiry {
        uint64_t deadline;
        uint64_t sequence;
        Key key;
        uint64_t generation;
        bool operator>(const Expiry& o) const {
            return deadline != o.deadline ? deadline > o.deadline : sequence > o.sequence;
        }
    };
    void Schedule(const Key& key, const Entry& entry);
    void DropStale();

    CKivClock& m_clock;
    std::map<Key, Entry> m_entries;
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> m_heap;
    uint64_t m_sequence = 0;
    uint64_t m_generation = 0;
    // While an expiry fires on virtual time, timers set by its callback count
    // from the moment it was due, so a long jump replays schedules exactly.
    bool m_firing = false;
    uint64_t m_firingTime = 0;
};
