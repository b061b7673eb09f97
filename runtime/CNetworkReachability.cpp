/*
 * Answers whether the network is up, from a replaceable probe or the interface list, and polls
 * that answer on a timer to report changes. Watch creates the watcher, whose Start takes the first
 * reading as a baseline without reporting it.
 */
#include "runtime/CNetworkReachability.h"

#include <atomic>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace {
std::atomic<CNetworkReachabilityLib::Probe> g_probe{nullptr};

bool PlatformIsAlive() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool alive = false;
    for (ifaddrs* it = list; it && !alive; it = it->ifa_next) {
        // An interface may be listed without an address, leaving this pointer null.
        if (!it->ifa_addr) continue;
        int family = it->ifa_addr->sa_family;
        unsigned flags = it->ifa_flags;
        alive = (family == AF_INET || family == AF_INET6) && (flags & IFF_UP) && (flags & IFF_RUNNING) &&
                !(flags & IFF_LOOPBACK);
    }
    freeifaddrs(list);
    return alive;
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
