/*
 * Ties a periodic timer to the core: Start arms it and Stop ends it. The core is held by
 * reference, so it must outlive this object.
 */
#pragma once
// The core's one-second tick (timer 101): retransmission slots and upkeep.

#include "runtime/CKivTimerTickLib.h"

class CKivUserAgentMain;

class CKivUserAgentTick final : public CKivTimerTickLib {
public:
    static constexpr int kTimerId = 101;
    static constexpr uint32_t kPeriodMs = 1000;

    explicit CKivUserAgentTick(CKivUserAgentMain& core) : m_core(core) {}
    bool Start() { return SetTimer(kTimerId, kPeriodMs); }
    void Stop() { StopAll(); }

protected:
    void OnTimerTick(int id) override;

private:
    CKivUserAgentMain& m_core;
};
