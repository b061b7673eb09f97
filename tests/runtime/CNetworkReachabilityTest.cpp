/*
 * Tests the polling that reports when the network comes or goes. A fake probe answers from a
 * global flag, and the fixture drives the timers with a manual clock, so a test flips the flag,
 * advances the time and looks at the changes its watcher recorded. Only a difference between the
 * last known state and the state at a poll is reported.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "runtime/CNetworkReachability.h"

namespace {
std::atomic<bool> g_alive{true};
// The probe is a plain function without arguments, so its answer has to come from a global.
bool FakeProbe() { return g_alive.load(); }

class Watcher : public CNetworkReachabilityLib {
public:
    std::vector<bool> changes;

protected:
    void OnNetworkChanged(bool available) override { changes.push_back(available); }
};

class ReachabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_alive = true;
        SetProbe(&FakeProbe);
    }
    // The probe is static and would outlast the test, so the fake is taken out again.
    void TearDown() override { SetProbe(nullptr); }
    static void SetProbe(CNetworkReachabilityLib::Probe p) { CNetworkReachabilityLib::SetProbe(p); }

    void Advance(uint64_t ms) {
        clock.Advance(ms);
        timers.RunDue();
    }

    CKivManualClock clock{0};
    CKivTimerService timers{clock};
    CKivTimerService::Scope scope{timers};
};
}  // namespace

TEST_F(ReachabilityTest, ReportsEachChangeOnceAtTheNextPoll) {
    Watcher watcher;
    ASSERT_TRUE(watcher.Watch(true));
    g_alive = false;
    // The poll comes every 2000 ms: nothing is seen at 1999, and the change is reported 1 ms
    // later.
    Advance(1999);
    EXPECT_TRUE(watcher.changes.empty());
    Advance(1);
    EXPECT_EQ(watcher.changes, std::vector<bool>{false});
    // Five more polls find the same state and add no report.
    Advance(10000);
    EXPECT_EQ(watcher.changes.size(), 1u);
    g_alive = true;
    Advance(2000);
    EXPECT_EQ(watcher.changes, (std::vector<bool>{false, true}));
}

TEST_F(ReachabilityTest, ChangeRevertedWithinOnePollIsNotReported) {
    Watcher watcher;
    watcher.Watch(true);
    Advance(500);
    g_alive = false;
    // The network is down only from 500 to 1500, before the first poll at 2000, so no poll sees
    // it.
    Advance(1000);
    g_alive = true;
    Advance(4000);
    EXPECT_TRUE(watcher.changes.empty());
}

TEST_F(ReachabilityTest, StoppingEndsNotificationsAndRestartRereadsSilently) {
    Watcher watcher;
    watcher.Watch(true);
    EXPECT_TRUE(watcher.Watch(false));
    EXPECT_FALSE(watcher.IsWatching());
    g_alive = false;
    Advance(6000);
    EXPECT_TRUE(watcher.changes.empty());
    EXPECT_FALSE(CNetworkReachabilityLib::IsAlive());
    watcher.Watch(true);  // takes "down" as the known state
    Advance(2000);
    EXPECT_TRUE(watcher.changes.empty());
}

// This test does not use the fixture, so no timer service is current, and the failed Watch must
// not leave the watcher marked as watching.
TEST(CNetworkReachability, WatchNeedsAThreadWithTimers) {
    class Idle : public CNetworkReachabilityLib {
        void OnNetworkChanged(bool) override {}
    } watcher;
    EXPECT_FALSE(watcher.Watch(true));
    EXPECT_FALSE(watcher.IsWatching());
}
