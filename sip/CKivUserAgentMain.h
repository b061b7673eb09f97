#pragma once
// The user agent core: all SIP state of one engine instance. Lives on, and is
// only touched by, the user-agent thread.
//
//   stopped --Start--> initialized --Stop--> stopped
//
// Start always runs the stop sequence first, so every start is clean.

#include <cstdint>

#include "runtime/CNetworkReachability.h"
#include "runtime/CKivString.h"
#include "sip/CKivEventRecord.h"
#include "sip/CKivUserAgentTick.h"

class CKivUserAgentMain final : public CNetworkReachabilityLib {
public:
    explicit CKivUserAgentMain(CKivEventSink& events);
    ~CKivUserAgentMain() override;

    bool Start();
    void Stop();
    bool IsInitialized() const { return m_initialized; }

    int GetLastError() const { return m_lastError; }
    void SetLastError(int code) { m_lastError = code; }

    bool SetNetworkWatch(bool enable);
    bool IsNetworkAvailable() const { return IsAlive(); }

    // Per-second work driven by the core tick.
    void OnTick();
    uint64_t TickCount() const { return m_ticks; }

    CKivEventSink& Events() { return m_events; }

protected:
    void OnNetworkChanged(bool available) override;

private:
    CKivEventSink& m_events;
    CKivUserAgentTick m_tick;
    bool m_initialized = false;
    int m_lastError = 0;
    uint64_t m_ticks = 0;
};
