#include <gtest/gtest.h>

#include <tuple>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "api/CKivCommandRecord.h"
#include "api/CKivUserAgentThread.h"
#include "api/KivCommandCodes.h"
#include "runtime/CNetworkReachability.h"
#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"

namespace {
// Atomic because the test thread flips it while the core may be probing from the user-agent
// thread.
std::atomic<bool> g_alive{true};
bool FakeProbe() { return g_alive.load(); }

// Collects raised events (from the user-agent thread).
class SinkSpy : public CKivEventSink {
public:
    void Raise(std::unique_ptr<CKivEventRecord> record) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(std::move(record));
    }
    std::vector<std::unique_ptr<CKivEventRecord>> Take() {
        std::lock_guard<std::mutex> guard(m_lock);
        // Moving out leaves the member vector empty, so each call returns just the events raised
        // since the last one.
        return std::move(m_records);
    }

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<CKivEventRecord>> m_records;
};

// The user-agent thread on virtual time, driven the way the public layer drives it.
class UserAgentCore : public ::testing::Test {
protected:
    void SetUp() override {
        g_alive = true;
        // The probe goes in before the thread starts and comes out after it stops, so the running
        // core never sees it change.
        CNetworkReachabilityLib::SetProbe(&FakeProbe);
        ASSERT_TRUE(thread.Start(&clock));
    }
    void TearDown() override {
        thread.Stop();
        CNetworkReachabilityLib::SetProbe(nullptr);
    }
    CKivCommandRecord Run(int code, CKivCommandRecord record = {}) {
        // Checks that the command was taken, not that it worked: an unknown code passes here too,
        // and the outcome is in success.
        EXPECT_TRUE(thread.SubmitCommand(code, &record, 0, true));
        return record;
    }
    int LastError() { return Run(kivcmd::kGetLastError).r0; }
    void Advance(uint64_t ms) {
        thread.Invoke([&] {
            clock.Advance(ms);
            // One jump can cover several periods of a timer: 999 ms and then 4001 ms must give
            // five ticks of the one-second timer.
            CKivTimerService::Current()->RunDue();
        });
    }
    uint64_t Ticks() {
        uint64_t ticks = 0;
        // The local is captured by reference, so this relies on Invoke finishing the lambda before
        // it returns.
        thread.Invoke([&] { ticks = thread.Core()->TickCount(); });
        return ticks;
    }

    // Clock and sink are declared before the thread that uses them, so they are destroyed after
    // it.
    CKivManualClock clock{0};
    SinkSpy sink;
    CKivUserAgentThread thread{sink};
};
}  // namespace

TEST_F(UserAgentCore, CommandsOtherThanTheEarlyOnesNeedInitialize) {
    EXPECT_EQ(Run(kivcmd::kHoldLine).success, 0);
    EXPECT_EQ(LastError(), 10);
    EXPECT_EQ(Run(kivcmd::kSetNetworkPrioritySIP).success, 0);
    EXPECT_EQ(Run(kivcmd::kGetUserAgentSIP).success, 1) << "settings run before Initialize";
    EXPECT_EQ(Run(kivcmd::kIsNetworkAvailable).success, 1);
    ASSERT_EQ(Run(kivcmd::kInitialize).success, 1);
    EXPECT_EQ(LastError(), 0) << "a successful start clears the last error";
    CKivCommandRecord unknown;
    unknown.r0 = 77;
    unknown = Run(4242, std::move(unknown));
    EXPECT_EQ(unknown.success, 0) << "unknown codes leave the record as it was";
    EXPECT_EQ(unknown.r0, 77);
}

TEST_F(UserAgentCore, CoreTickRunsEverySecondWhileInitialized) {
    Advance(5000);
    EXPECT_EQ(Ticks(), 0u);
    ASSERT_EQ(Run(kivcmd::kInitialize).success, 1);
    Advance(999);
    EXPECT_EQ(Ticks(), 0u);
    Advance(4001);
    EXPECT_EQ(Ticks(), 5u);
    Run(kivcmd::kUnInitialize);
    Advance(10000);
    EXPECT_EQ(Ticks(), 5u);
}

TEST_F(UserAgentCore, StartFailsWith46WhileTheNetworkIsDown) {
    g_alive = false;
    EXPECT_EQ(Run(kivcmd::kInitialize).success, 0);
    EXPECT_EQ(LastError(), 46);
    EXPECT_EQ(Run(kivcmd::kHoldLine).success, 0);
    EXPECT_EQ(LastError(), 10) << "the failed start left the core stopped";
    Advance(3000);
    EXPECT_EQ(Ticks(), 0u);
}

TEST_F(UserAgentCore, WatchedNetworkChangesBecomeReachabilityEvents) {
    ASSERT_EQ(Run(kivcmd::kInitialize).success, 1);
    CKivCommandRecord on;
    on.i[0] = 1;
    ASSERT_EQ(Run(kivcmd::kNetworkReachability, std::move(on)).success, 1);
    g_alive = false;
    // Time must pass between the two flips, or the core has no chance to see the network down.
    Advance(2000);
    g_alive = true;
    Advance(2000);
    auto events = sink.Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->code, kivevt::kNetworkReachability);
    EXPECT_EQ(events[0]->flag, 0);
    EXPECT_EQ(events[1]->flag, 1);

    CKivCommandRecord off;  // i0 = 0 stops watching; availability still answers
    ASSERT_EQ(Run(kivcmd::kNetworkReachability, std::move(off)).success, 1);
    g_alive = false;
    Advance(6000);
    EXPECT_TRUE(sink.Take().empty());
    EXPECT_EQ(Run(kivcmd::kIsNetworkAvailable).success, 0);
}

TEST_F(UserAgentCore, AudioCodecSelectionKeepsAnOrderedList) {
    auto codecs = [&] {
        std::vector<int> list;
        thread.Invoke([&] { list = thread.Core()->AudioCodecs(); });
        return list;
    };
    auto select = [&](int code, int codec) {
        CKivCommandRecord r;
        r.i[0] = codec;
        return Run(code, std::move(r)).success;
    };
    EXPECT_EQ(codecs(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7})) << "every codec, the wideband ones last";
    EXPECT_TRUE(select(kivcmd::kSelectAudioCodec, 7)) << "works before Initialize";
    EXPECT_EQ(codecs(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7}));
    EXPECT_TRUE(select(kivcmd::kSelectAudioCodec, 0));
    EXPECT_EQ(codecs(), (std::vector<int>{1, 2, 3, 4, 6, 7, 0}));
    for (int bad : {5, -1, 8}) {
        EXPECT_FALSE(select(kivcmd::kSelectAudioCodec, bad)) << bad;
        EXPECT_EQ(LastError(), 23);
    }
    EXPECT_TRUE(select(kivcmd::kDeselectAudioCodec, 2));
    EXPECT_EQ(codecs(), (std::vector<int>{1, 3, 4, 6, 7, 0}));
    Run(kivcmd::kDeselectAllAudioCodec);
    EXPECT_TRUE(codecs().empty());
    Run(kivcmd::kSelectAllAudioCodec);
    EXPECT_EQ(codecs(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7}));
    // Opus's bit rate: Opus only, within what a 20 ms packet here may carry.
    auto rate = [&](int codec, int bitRate) {
        CKivCommandRecord r;
        r.i[0] = codec;
        r.i[1] = bitRate;
        return Run(kivcmd::kAudioCodecBitRate, std::move(r)).success;
    };
    EXPECT_TRUE(rate(7, 24000));
    for (auto [codec, bitRate, error] : {std::tuple{0, 24000, 23}, {6, 64000, 23}, {7, 5999, 33}, {7, 128001, 33}}) {
        EXPECT_FALSE(rate(codec, bitRate)) << codec << " " << bitRate;
        EXPECT_EQ(LastError(), error);
    }
}
