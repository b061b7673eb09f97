#pragma once
// The machine's interface addresses, read once (getifaddrs costs a netlink
// socket and a dozen system calls) and kept until they may have changed:
// every address watch that runs (CAddressWatch) marks the copy stale on each
// netlink message it sees; with no watch running nothing would tell, so a
// copy older than kUnwatchedMs is read again. Any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivsys {
struct InterfaceAddress {
    std::string interface;
    int family = 0;  // AF_INET or AF_INET6
    unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK...
    std::string text;    // numeric, without a zone
};

constexpr uint64_t kUnwatchedMs = 1000;

// Every address of every interface (up or not), in kernel order.
std::vector<InterfaceAddress> InterfaceAddresses();
// The same copy, shared: a new object each time the addresses are read again,
// so a caller can keep what it derived from one until the pointer changes.
std::shared_ptr<const std::vector<InterfaceAddress>> SharedInterfaceAddresses();
// What a watch calls when the kernel reports an address or link change.
void InterfaceAddressesChanged();
// Watches running now (they make the copy trustworthy for longer).
void AddressWatchStarted();
void AddressWatchStopped();
// How often the addresses were read from the kernel (for tests and benchmarks).
uint64_t InterfaceAddressReads();
}  // namespace kivsys
