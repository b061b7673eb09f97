#include "runtime/CInterfaceAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "runtime/KivSystem.h"

namespace kivsys {
namespace {
struct Cache {
    std::mutex lock;
    std::shared_ptr<const std::vector<InterfaceAddress>> addresses;
    bool valid = false;
    uint64_t readAt = 0;
    uint64_t generation = 0;  // of the copy
};

Cache& TheCache() {
    static Cache cache;
    return cache;
}

std::atomic<uint64_t> g_generation{1};
std::atomic<int> g_watches{0};
std::atomic<uint64_t> g_reads{0};

std::vector<InterfaceAddress> ReadFromKernel() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        int family = it->ifa_addr->sa_family;
        char text[INET6_ADDRSTRLEN] = "";
        if (family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
        else if (family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, text, sizeof text);
        else
            continue;
        out.push_back({it->ifa_name ? it->ifa_name : "", family, it->ifa_flags, text});
    }
    freeifaddrs(list);
    g_reads.fetch_add(1);
    return out;
}
}  // namespace

std::vector<InterfaceAddress> InterfaceAddresses() { return *SharedInterfaceAddresses(); }

std::shared_ptr<const std::vector<InterfaceAddress>> SharedInterfaceAddresses() {
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> guard(cache.lock);
    uint64_t now = MonotonicMs();
    uint64_t generation = g_generation.load();
    bool stale = !cache.valid || cache.generation != generation ||
                 (g_watches.load() == 0 && now - cache.readAt >= kUnwatchedMs);
    if (stale) {
        cache.addresses = std::make_shared<const std::vector<InterfaceAddress>>(ReadFromKernel());
        cache.valid = true;
        cache.readAt = now;
        cache.generation = generation;
    }
    return cache.addresses;
}

void InterfaceAddressesChanged() { g_generation.fetch_add(1); }
void AddressWatchStarted() {
    g_watches.fetch_add(1);
    InterfaceAddressesChanged();  // changes before the watch began went unseen
}
void AddressWatchStopped() { g_watches.fetch_sub(1); }
uint64_t InterfaceAddressReads() { return g_reads.load(); }
}  // namespace kivsys
