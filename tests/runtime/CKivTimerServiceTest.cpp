/*
 * Tests timers in virtual time, with no real waiting. VirtualTime installs a service on a manual
 * clock for the current thread, tickers set their timers through it, and Advance moves the clock
 * and then runs what is due. Each tick is written to a shared log as name and identity, so the
 * tests can check number, order and owner. Several tests change or destroy timers from inside a
 * tick, which is where the service's bookkeeping is most delicate.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/CKivTimerService.h"
#include "runtime/CKivTimerTickLib.h"

namespace {
// A service on a manual clock, installed as this thread's current one.
struct VirtualTime {
    // The order of these members matters: the service refers to the clock and the scope to the
    // service, so they must be built in this order and destroyed in reverse.
    CKivManualClock clock{0};
    CKivTimerService service{clock};
    CKivTimerService::Scope scope{service};

    void Advance(uint64_t ms) {
        clock.Advance(ms);
        service.RunDue();
    }
};

class Ticker : public CKivTimerTickLib {
public:
    explicit Ticker(std::vector<std::string>& log, std::string name = "t") : m_log(log), m_name(std::move(name)) {}
    std::function<void(int)> onTick;

protected:
    void OnTimerTick(int id) override {
        // Logged before the callback, because onTick may destroy this ticker; no member may be
        // used after it returns.
        m_log.push_back(m_name + ":" + std::to_string(id));
        if (onTick) onTick(id);
    }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};
}  // namespace

TEST(CKivTimerTickLib, RepeatsEveryPeriodInVirtualTime) {
    VirtualTime time;
    std::vector<std::string> log;
    Ticker ticker(log);
    ASSERT_TRUE(ticker.SetTimer(101, 1000));
    time.Advance(999);
    EXPECT_TRUE(log.empty());
    time.Advance(1);
    EXPECT_EQ(log.size(), 1u);
    // 32000 ms hold 32 periods of 1000, which with the first tick makes 33.
    time.Advance(32000);  // a long jump replays every period
    EXPECT_EQ(log.size(), 33u);
}

TEST(CKivTimerTickLib, SettingARunningIdentityRestartsIt) {
    VirtualTime time;
    std::vector<std::string> log;
    Ticker ticker(log);
    ticker.SetTimer(101, 1000);
    time.Advance(900);
    ticker.SetTimer(101, 1000);
    time.Advance(900);  // the first schedule would have fired at 1000
    EXPECT_TRUE(log.empty());
    // The restart at 900 moves the expiry to 1900, which is reached here: 900 + 900 + 100.
    time.Advance(100);
    EXPECT_EQ(log, std::vector<std::string>{"t:101"});
}

TEST(CKivTimerTickLib, KillOneIdentityKeepsTheOthers) {
    VirtualTime time;
    std::vector<std::string> log;
    Ticker ticker(log);
    ticker.KillTimer(7);  // not running: harmless
    ticker.SetTimer(2001, 500);
    ticker.SetTimer(2003, 1000);
    ticker.KillTimer(2001);
    time.Advance(1000);
    EXPECT_EQ(log, std::vector<std::string>{"t:2003"});
    EXPECT_FALSE(ticker.IsTimerSet(2001));
    EXPECT_TRUE(ticker.IsTimerSet(2003));
}

TEST(CKivTimerTickLib, NoTickReachesTheOwnerAfterStopAll) {
    VirtualTime time;
    std::vector<std::string> log;
    Ticker a(log, "a"), b(log, "b");
    a.SetTimer(1, 100);
    b.SetTimer(1, 100);
    // a stops b from inside its own tick, with b's expiry already due.
    a.onTick = [&](int) { b.StopAll(); };
    time.Advance(100);
    time.Advance(1000);
    EXPECT_EQ(log.front(), "a:1");
    // Both expiries fall at 100 and a was set first, so a runs first and b's tick must be dropped
    // although it is already due.
    EXPECT_EQ(std::count(log.begin(), log.end(), "b:1"), 0);
}

TEST(CKivTimerTickLib, OwnerDestroyedInsideItsTickIsSafe) {
    VirtualTime time;
    std::vector<std::string> log;
    auto owner = std::make_unique<Ticker>(log);
    owner->SetTimer(1, 10);
    owner->SetTimer(2, 10);
    // The first tick destroys the owner while timer 2 is due at the same moment. That tick must be
    // cancelled, leaving one log entry and no active timer.
    owner->onTick = [&](int) { owner.reset(); };
    time.Advance(10);
    EXPECT_EQ(log.size(), 1u);
    EXPECT_EQ(time.service.ActiveCount(), 0u);
}

TEST(CKivTimerTickLib, SetTimerFailsOnAThreadWithoutTimers) {
    std::vector<std::string> log;
    Ticker ticker(log);
    // No VirtualTime exists in this test, so the thread has no current timer service.
    EXPECT_FALSE(ticker.SetTimer(1, 10));
}

TEST(CKivTimerService, EqualDeadlinesFireInSetOrder) {
    VirtualTime time;
    std::vector<std::string> log;
    Ticker a(log, "a"), b(log, "b");
    // Set before a, though constructed after it, so the log shows that the order of setting
    // decides.
    b.SetTimer(5, 50);
    a.SetTimer(5, 50);
    time.Advance(50);
    EXPECT_EQ(log, (std::vector<std::string>{"b:5", "a:5"}));
    // Both timers are already armed again for 100 while the clock stands at 50.
    EXPECT_EQ(time.service.MsUntilNext(), 50);
}

TEST(CKivTimerService, TimersSetInsideACallbackCountFromItsDueTime) {
    VirtualTime time;
    std::vector<std::string> log;
    Ticker chain(log);
    // A resend schedule re-armed from its own tick: 600, then 1000, then 2000 ms.
    const uint32_t steps[] = {600, 1000, 2000};
    size_t step = 0;
    chain.onTick = [&](int) {
        // The ticks fall at 600, 1600 and 3600. One jump to 3599 must give two of them, so the
        // second period counts from 600 and not from the clock's 3599. The third tick kills the
        // timer, which would otherwise repeat every 2000 ms.
        if (++step < 3) chain.SetTimer(1, steps[step]);
        else chain.KillTimer(1);
    };
    chain.SetTimer(1, steps[0]);
    time.Advance(3599);
    EXPECT_EQ(log.size(), 2u);
    time.Advance(1);  // 600 + 1000 + 2000
    EXPECT_EQ(log.size(), 3u);
    time.Advance(100000);  // one jump covers the rest: nothing more
    EXPECT_EQ(log.size(), 3u);
}
