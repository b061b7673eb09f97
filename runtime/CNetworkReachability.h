#pragma once
// Whether this machine has a working network, and a watcher that polls it
// every 2,000 ms on the owning thread and reports changes only.
//
//   idle --Watch(true)--> watching (state re-read, not reported) --Watch(false)--> idle

#include <memory>

#include "runtime/CKivTimerTickLib.h"

class CNetworkReachability;

class CNetworkReachabilityLib {
public:
    CNetworkReachabilityLib();
    virtual ~CNetworkReachabilityLib();
    CNetworkReachabilityLib(const CNetworkReachabilityLib&) = delete;
    CNetworkReachabilityLib& operator=(const CNetworkReachabilityLib&) = delete;

    // Owning thread. False when the thread has no timer service.
    bool Watch(bool enable);
    bool IsWatching() const;

    // True when a non-loopback interface is up and running with an address.
    static bool IsAlive();
    // Replaces the platform query (tests); null restores it.
    using Probe = bool (*)();
    static void SetProbe(Probe probe);

protected:
    virtual void OnNetworkChanged(bool available) = 0;

private:
    friend class CNetworkReachability;
    std::unique_ptr<CNetworkReachability> m_watcher;
};

class CNetworkReachability final : public CKivTimerTickLib {
public:
    static constexpr int kTimerId = 101;
    static constexpr uint32_t kPollMs = 2000;

    explicit CNetworkReachability(CNetworkReachabilityLib& owner);
    ~CNetworkReachability() override;
    bool Start();

protected:
    void OnTimerTick(int id) override;

private:
    CNetworkReachabilityLib& m_owner;
    bool m_lastState = false;
};
