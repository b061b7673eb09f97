#pragma once
// Notices when this machine's interface addresses change (a new DHCP lease,
// Wi-Fi to wired): a NETLINK_ROUTE socket subscribed to address and link
// changes, read by the owning thread's loop. Messages that come in a burst
// (or an address that flaps) are settled for kSettleMs before the addresses
// are read again, and only a real change of the set is reported: at most one
// report per settle period.
//
//   idle --Start--> watching --message--> settling --kSettleMs--> watching (OnAddressesChanged when the set differs)

#include <functional>
#include <set>
#include <string>

#include "runtime/CKivThreadNodeUI.h"
#include "runtime/CKivTimerTickLib.h"

class CAddressWatch final : private CKivThreadNodeUI, private CKivTimerTickLib {
public:
    static constexpr int kSettleTimer = 102;
    static constexpr uint32_t kSettleMs = 500;

    using Changed = std::function<void()>;
    explicit CAddressWatch(Changed changed);
    ~CAddressWatch() override;

    // Owning (framework) thread; false when no netlink socket can be made.
    bool Start();
    void Stop();
    bool IsRunning() const { return m_fd >= 0; }

    // The non-loopback unicast addresses of interfaces that are up, as text.
    static std::set<std::string> Addresses();

private:
    void OnSignalled(uint32_t events) override;
    void OnTimerTick(int id) override;

    Changed m_changed;
    int m_fd = -1;
    std::set<std::string> m_addresses;
};
