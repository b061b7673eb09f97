#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <poll.h>

#include "runtime/CKivRunnableEventUILib.h"

namespace {
class Collector : public CKivRunnableEventUILib {
public:
    ~Collector() override { Unbind(); }
    std::vector<int64_t> values;  // receiving thread only
    std::vector<size_t> batchEnds;  // how many values had come at each batch's end
    pthread_t lastThread{};

protected:
    void OnRunnableEvent(int, void*, int64_t value) override {
        values.push_back(value);
        lastThread = pthread_self();
    }
    void OnBatchDelivered() override { batchEnds.push_back(values.size()); }
};

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A zero timeout makes poll return at once, so this only samples the current state.
    return poll(&p, 1, 0) == 1;
}
}  // namespace

TEST(CKivRunnableEventUILib, EventsArriveInOrderOnlyWhenTheReceiverProcesses) {
    Collector events;
    ASSERT_TRUE(events.Bind());
    EXPECT_FALSE(Readable(events.GetFd()));
    std::thread raiser([&] {
        for (int i = 0; i < 1000; ++i) events.Post(1, nullptr, i, false);
    });
    raiser.join();
    // The raiser has finished, yet nothing is delivered: posting alone doesn't run the handler.
    EXPECT_TRUE(events.values.empty());
    EXPECT_TRUE(Readable(events.GetFd()));
    EXPECT_EQ(events.Process(0), 1000);
    EXPECT_FALSE(Readable(events.GetFd()));
    ASSERT_EQ(events.values.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(events.values[i], i);
    EXPECT_TRUE(pthread_equal(events.lastThread, pthread_self()));
}

TEST(CKivRunnableEventUILib, ProcessOnAnotherThreadIsRefused) {
    Collector events;
    events.Bind();
    events.Post(1, nullptr, 5, false);
    int result = 0;
    std::thread other([&] { result = events.Process(0); });
    other.join();
    EXPECT_EQ(result, -1);
    // The refused call left the event in the queue, so the binding thread still receives it.
    EXPECT_EQ(events.Process(0), 1);
}

TEST(CKivRunnableEventUILib, WaitingPostRunsAtOnceOnTheReceivingThread) {
    Collector events;
    events.Bind();
    events.Post(1, nullptr, 1, false);
    // The receiver can't wait for itself to process the queue, so this event runs inside Post and
    // overtakes the queued 1.
    events.Post(1, nullptr, 2, true);
    EXPECT_EQ(events.values, std::vector<int64_t>{2});
    events.Process(0);
    EXPECT_EQ(events.values, (std::vector<int64_t>{2, 1}));
}

TEST(CKivRunnableEventUILib, WaitingPostFromAnotherThreadBlocksUntilDelivered) {
    Collector events;
    events.Bind();
    std::atomic<bool> returned{false};
    std::thread raiser([&] {
        events.Post(1, nullptr, 9, true);
        returned = true;
    });
    // Gives a Post that wrongly returns early time to show it; a correct one stays blocked however
    // long this takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(returned);
    // -1 waits without a limit, so a raiser that starts late is still served.
    EXPECT_EQ(events.Process(-1), 1);
    raiser.join();
    EXPECT_TRUE(returned);
}

TEST(CKivRunnableEventUILib, ProcessWaitsForTheFirstEvent) {
    Collector events;
    events.Bind();
    // With nothing posted, the wait runs out and returns 0, unlike the -1 for a refused call.
    EXPECT_EQ(events.Process(10), 0);
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        events.Post(1, nullptr, 3, false);
    });
    EXPECT_EQ(events.Process(-1), 1);
    raiser.join();
}

// The end of each batch is reported once, after its last event; a wait that
// ends with nothing, or a waiting post run at once, is no batch.
TEST(CKivRunnableEventUILib, EachBatchEndIsReportedAfterItsEvents) {
    Collector events;
    ASSERT_TRUE(events.Bind());
    for (int i = 0; i < 3; ++i) events.Post(1, nullptr, i, false);
    EXPECT_EQ(events.Process(0), 3);
    EXPECT_EQ(events.Process(0), 0);
    events.Post(1, nullptr, 3, true);
    EXPECT_EQ(events.batchEnds, std::vector<size_t>{3});
    std::thread raiser([&] { events.Post(1, nullptr, 4, false); });
    raiser.join();
    EXPECT_EQ(events.Process(100), 1);
    events.Post(1, nullptr, 5, false);
    events.Unbind();
    EXPECT_EQ(events.values, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(events.batchEnds, (std::vector<size_t>{3, 5, 6}));
}

TEST(CKivRunnableEventUILib, UnbindAndRebindDeliverWhatIsPending) {
    Collector events;
    events.Bind();
    events.Post(1, nullptr, 1, false);
    events.Bind();  // a second bind delivers the first binding's events
    EXPECT_EQ(events.values, std::vector<int64_t>{1});
    events.Post(1, nullptr, 2, false);
    events.Unbind();
    EXPECT_EQ(events.values, (std::vector<int64_t>{1, 2}));
    EXPECT_FALSE(events.Post(1, nullptr, 3, false)) << "nothing is queued while unbound";
    // Even a waiting post returns false while unbound instead of blocking for a receiver.
    EXPECT_FALSE(events.Post(1, nullptr, 3, true));
    EXPECT_EQ(events.GetFd(), -1);
    EXPECT_EQ(events.Process(0), -1);
}
