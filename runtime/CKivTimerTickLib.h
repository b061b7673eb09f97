#pragma once
// Base of every object that owns numbered repeating timers. Timers are bound to
// the thread of the first SetTimer call and tick only on that thread.
//
//   constructed (paused) --SetTimer--> running --StopAll--> paused
//
// Set, kill and stop belong to the owning thread.

#include <cstdint>

#include "runtime/CKivTimerService.h"

class CKivTimerTickLib : private CKivTimerTarget {
public:
    CKivTimerTickLib() = default;
    virtual ~CKivTimerTickLib();
    CKivTimerTickLib(const CKivTimerTickLib&) = delete;
    CKivTimerTickLib& operator=(const CKivTimerTickLib&) = delete;

    // Starts or restarts timer id; false on a thread without a timer service.
    bool SetTimer(int id, uint32_t periodMs);
    void KillTimer(int id);
    // Ends every timer of this object; a later SetTimer binds anew.
    void StopAll();
    bool IsTimerSet(int id) const;

protected:
    virtual void OnTimerTick(int id) = 0;

private:
    void OnTimerFired(int id) final;

    CKivTimerService* m_service = nullptr;
    bool m_paused = true;
};
