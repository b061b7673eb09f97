#include "runtime/CNetworkReachability.h"

#include "runtime/CInterfaceAddresses.h"

#include <atomic>
#include <net/if.h>
#include <sys/socket.h>

namespace {
std::atomic<CNetworkReachabilityLib::Probe> g_probe{nullptr};

bool PlatformIsAlive() {
    for (const kivsys::InterfaceAddress& a : kivsys::InterfaceAddresses())
        if ((a.family == AF_INET || a.family == AF_INET6) && (a.flags & IFF_UP) && (a.flags & IFF_RUNNING) &&
            !(a.flags & IFF_LOOPBACK))
            return true;
    return false;
}
}  // namespace

CNetworkReachabilityLib::CNetworkReachabilityLib() = default;
CNetworkReachabilityLib::~CNetworkReachabilityLib() = default;

bool CNetworkReachabilityLib::IsAlive() {
    Probe probe = g_probe.load(std::memory_order_acquire);
    return probe ? probe() : PlatformIsAlive();
}

void CNetworkReachabilityLib::SetProbe(Probe probe) { g_probe.store(probe, std::memory_order_release); }

bool CNetworkReachabilityLib::Watch(bool enable) {
    // The old watcher goes first, so enabling again starts from a fresh baseline, and a failed
    // start leaves nothing watching.
    m_watcher.reset();
    if (!enable) return true;
    auto watcher = std::make_unique<CNetworkReachability>(*this);
    if (!watcher->Start()) return false;
    m_watcher = std::move(watcher);
    return true;
}

bool CNetworkReachabilityLib::IsWatching() const { return m_watcher != nullptr; }

CNetworkReachability::CNetworkReachability(CNetworkReachabilityLib& owner) : m_owner(owner) {}
CNetworkReachability::~CNetworkReachability() { StopAll(); }

bool CNetworkReachability::Start() {
    m_lastState = CNetworkReachabilityLib::IsAlive();
    return SetTimer(kTimerId, kPollMs);
}

void CNetworkReachability::OnTimerTick(int) {
    bool alive = CNetworkReachabilityLib::IsAlive();
    if (alive == m_lastState) return;
    // Stored before the callback, which may call Watch(false) and destroy this watcher; no member
    // is used after it.
    m_lastState = alive;
    m_owner.OnNetworkChanged(alive);
}
