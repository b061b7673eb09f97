#include "runtime/CAddressWatch.h"

#include "runtime/CInterfaceAddresses.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

CAddressWatch::CAddressWatch(Changed changed) : m_changed(std::move(changed)) {}

CAddressWatch::~CAddressWatch() { Stop(); }

bool CAddressWatch::Start() {
    Stop();
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_fd < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || !AddToThread(m_fd, EPOLLIN)) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    kivsys::AddressWatchStarted();
    m_addresses = Addresses();
    return true;
}

void CAddressWatch::Stop() {
    StopAll();
    if (m_fd < 0) return;
    RemoveFromThread();
    close(m_fd);
    m_fd = -1;
    kivsys::AddressWatchStopped();
}

void CAddressWatch::OnSignalled(uint32_t) {
    // Drain what came; its content does not matter, the set is read once it settles.
    char buffer[8192];
    bool relevant = false;
    for (int reads = 0; reads < 64; ++reads) {
        ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        for (size_t left = static_cast<size_t>(n); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            uint16_t type = header->nlmsg_type;
            relevant = relevant || type == RTM_NEWADDR || type == RTM_DELADDR || type == RTM_NEWLINK || type == RTM_DELLINK;
        }
    }
    // Every message starts the settle period again: a burst is read once.
    // The process-wide copy of the addresses is stale at once.
    if (relevant) {
        kivsys::InterfaceAddressesChanged();
        SetTimer(kSettleTimer, kSettleMs);
    }
}

void CAddressWatch::OnTimerTick(int) {
    KillTimer(kSettleTimer);
    std::set<std::string> now = Addresses();
    if (now == m_addresses) return;
    m_addresses = std::move(now);
    if (m_changed) m_changed();
}

std::set<std::string> CAddressWatch::Addresses() {
    std::set<std::string> out;
    for (const kivsys::InterfaceAddress& a : kivsys::InterfaceAddresses())
        if ((a.flags & IFF_UP) && !(a.flags & IFF_LOOPBACK)) out.insert(a.interface + " " + a.text);
    return out;
}
