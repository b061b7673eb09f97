#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/CKivThreadLoop.h"
#include "runtime/CKivThreadNodeUI.h"
#include "runtime/CKivThreadUILib.h"
#include "runtime/CKivTimerTickLib.h"

namespace {
struct Command {
    int submitter;
    int sequence;
};

class RecordingThread : public CKivThreadUILib {
public:
    // Ends the thread before the members below are destroyed, since its handlers write to them.
    ~RecordingThread() override { Stop(); }

    std::vector<std::pair<int, int64_t>> seen;  // (code, extra), written on the thread only
    std::atomic<bool> startedOnThread{false};
    std::atomic<bool> exited{false};
    std::string threadName;
    std::function<void(int)> onCommand;

protected:
    void OnThreadStart() override {
        startedOnThread = IsCurrentThread();
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
    }
    void OnThreadExit() override { exited = true; }
    void OnThreadCommand(int code, void* record, int64_t extra) override {
        seen.emplace_back(code, extra);
        // The record is the submitter's own int, so it must stay alive until the command has run.
        // Code 21 leaves 42 in it.
        if (record) *static_cast<int*>(record) = code * 2;
        if (onCommand) onCommand(code);
    }
};
}  // namespace

TEST(CKivThreadUILib, StartRunsOnThreadStartOnTheNamedThread) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("xKivUserAgentThread", 4000000));
    EXPECT_TRUE(thread.IsRunning());
    // This and the name are read right after Start with no other wait, so Start must not return
    // before OnThreadStart has finished.
    EXPECT_TRUE(thread.startedOnThread);
    EXPECT_EQ(thread.threadName, "xKivUserAgentTh");  // the kernel keeps 15 characters
    EXPECT_STREQ(thread.GetName(), "xKivUserAgentThread");
    thread.Stop();
    EXPECT_TRUE(thread.exited);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(CKivThreadUILib, SynchronousCommandReturnsAfterItsResultIsWritten) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("sync"));
    thread.onCommand = [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    int result = 0;
    // The record is a local variable and is read on the next line, so a synchronous submit has to
    // wait for the handler.
    ASSERT_TRUE(thread.SubmitCommand(21, &result, 0, true));
    EXPECT_EQ(result, 42);
}

// Callers answered while they still spin and callers answered after they went
// to sleep, from several threads at once: every one returns with its result
// (a lost wake-up would leave a caller blocked for good).
TEST(CKivThreadUILib, EverySynchronousCallerIsWokenWithItsResult) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("wake"));
    thread.onCommand = [](int code) {
        if (code % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 1; i <= 1000; ++i) {
                int result = 0;
                int code = t * 10000 + i;
                if (!thread.SubmitCommand(code, &result, 0, true) || result != code * 2) ++wrong;
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CKivThreadUILib, EachSubmitterKeepsItsOrder) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("order"));
    constexpr int kSubmitters = 4, kEach = 2000;
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s)
        submitters.emplace_back([&, s] {
            // Every 97th command, starting with the first, waits for completion, so synchronous
            // and asynchronous submissions mix within one submitter's sequence.
            for (int i = 0; i < kEach; ++i) thread.SubmitCommand(s, nullptr, i, (i % 97) == 0);
        });
    for (auto& t : submitters) t.join();
    thread.Stop();  // runs whatever is still queued
    ASSERT_EQ(thread.seen.size(), static_cast<size_t>(kSubmitters * kEach));
    std::map<int, int64_t> last;
    // The code names the submitter and extra is its running number from 0. A step of exactly 1
    // rules out lost, repeated and reordered commands, while submitters may interleave freely.
    for (auto [code, extra] : thread.seen) {
        auto it = last.find(code);
        if (it != last.end()) EXPECT_EQ(extra, it->second + 1);
        else EXPECT_EQ(extra, 0);
        last[code] = extra;
    }
}

TEST(CKivThreadUILib, PriorityLaneOvertakesQueuedOrdinaryJobs) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("prio", 0, true));
    std::binary_semaphore gate{0}, running{0};
    thread.onCommand = [&](int code) {
        if (code != 1) return;
        running.release();
        gate.acquire();
    };
    thread.SubmitCommand(1, nullptr, 0, false);  // blocks the thread until released
    // Waits until command 1 is being handled; otherwise the priority command could overtake that
    // one too.
    running.acquire();
    for (int i = 0; i < 5; ++i) thread.SubmitCommand(2, nullptr, i, false);
    // The last argument selects the priority lane. Though submitted after five ordinary commands,
    // this one runs right after the blocking one, so the log starts 1, 3.
    thread.SubmitCommand(3, nullptr, 0, false, true);
    gate.release();
    // Drains the queue and ends the thread before the two semaphores, which were declared after it
    // and are destroyed first.
    thread.Stop();
    ASSERT_EQ(thread.seen.size(), 7u);
    EXPECT_EQ(thread.seen[0].first, 1);
    EXPECT_EQ(thread.seen[1].first, 3);
}

TEST(CKivThreadUILib, StopOfAnIdleThreadIsPromptAndLaterSubmissionsFail) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("idle"));
    // Gives the thread time to go to sleep in its loop, so that Stop has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto begin = std::chrono::steady_clock::now();
    thread.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
    int result = 0;
    // A refused synchronous command must return at once, as nobody would ever complete it, and
    // must leave the record untouched.
    EXPECT_FALSE(thread.SubmitCommand(1, &result, 0, true));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(thread.Invoke([] {}));
}

TEST(CKivThreadUILib, JobsQueuedAtStopRunInTheFinalDrain) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("drain"));
    std::binary_semaphore gate{0};
    thread.onCommand = [&](int code) {
        if (code == 1) gate.acquire();
    };
    thread.SubmitCommand(1, nullptr, 0, false);
    for (int i = 0; i < 100; ++i) thread.SubmitCommand(2, nullptr, i, false);
    std::thread stopper([&] { thread.Stop(); });
    // Lets Stop begin while command 1 still holds the thread, so the 100 commands behind it are
    // left for the drain. All 101 must appear in the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gate.release();
    stopper.join();
    EXPECT_EQ(thread.seen.size(), 101u);
}

TEST(CKivThreadUILib, RestartAfterStopRunsAgain) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("first"));
    ASSERT_TRUE(thread.Start("second"));  // stops the first run
    int result = 0;
    // Refusing commands lasts only until the next Start; code 5 gives 10 again.
    EXPECT_TRUE(thread.SubmitCommand(5, &result, 0, true));
    EXPECT_EQ(result, 10);
}

namespace {
class CountingTicker : public CKivTimerTickLib {
public:
    std::atomic<int> ticks{0};

protected:
    void OnTimerTick(int) override { ++ticks; }
};
}  // namespace

TEST(CKivThreadUILib, TimersTickOnTheThreadWithItsVirtualClock) {
    // Declared before the thread so that it is destroyed after it, because the thread's timers
    // read this clock.
    CKivManualClock clock;
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("timers", 0, false, &clock));
    CountingTicker ticker;
    ASSERT_TRUE(thread.Invoke([&] { ticker.SetTimer(2001, 23600); }));
    // Virtual time: 10 periods pass in no real time.
    for (int i = 0; i < 10; ++i)
        thread.Invoke([&] {
            // Clock and timers are moved on the thread itself, one full period per round. Invoke
            // returns after the round, so the tick count can be compared exactly.
            clock.Advance(23600);
            CKivTimerService::Current()->RunDue();
        });
    EXPECT_EQ(ticker.ticks, 10);
    // The ticker is destroyed before the thread, so its timers are stopped on that thread first.
    thread.Invoke([&] { ticker.StopAll(); });
}

TEST(CKivThreadUILib, RealTimersTickWhileTheLoopSleeps) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("realtime"));
    CountingTicker ticker;
    thread.Invoke([&] { ticker.SetTimer(1, 5); });
    // Waits at most 400 times 5 ms, about two seconds, and leaves early after three ticks. The
    // timer keeps running, hence the check for at least 3.
    for (int i = 0; i < 400 && ticker.ticks < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(ticker.ticks, 3);
    thread.Invoke([&] { ticker.StopAll(); });
}

namespace {
class EventFdNode : public CKivThreadNodeUI {
public:
    std::atomic<int> signals{0};
    void OnSignalled(uint32_t) override {
        uint64_t v;
        // Reading resets the eventfd's counter. Without it the descriptor would stay readable, and
        // level-triggered epoll would report it again and again.
        ssize_t n = read(GetFd(), &v, sizeof v);
        (void)n;
        ++signals;
    }
};

class Storage : public CKivThreadStorageUI {
public:
    explicit Storage(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~Storage() override { ++m_destroyed; }

private:
    std::atomic<int>& m_destroyed;
};
}  // namespace

TEST(CKivThreadNodeUI, WatchedDescriptorWakesTheLoop) {
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("nodes"));
    int fd = eventfd(0, EFD_NONBLOCK);
    EventFdNode node;
    bool added = false;
    thread.Invoke([&] { added = node.AddToThread(fd, EPOLLIN); });
    ASSERT_TRUE(added);
    EventFdNode other;
    EXPECT_FALSE(other.AddToThread(fd, EPOLLIN)) << "only framework threads can watch";
    uint64_t one = 1;
    // An eventfd takes writes of eight bytes and adds the value to its counter, which makes it
    // readable and wakes the loop.
    ASSERT_EQ(write(fd, &one, sizeof one), 8);
    for (int i = 0; i < 200 && node.signals == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(node.signals, 1);
    // The watch ends on its own thread before the descriptor is closed and the node goes out of
    // scope, so the loop cannot signal a node that is gone.
    thread.Invoke([&] { node.RemoveFromThread(); });
    close(fd);
}

TEST(CKivThreadStorageUI, ObjectsDieWithTheirThread) {
    std::atomic<int> destroyed{0};
    // AddToThread takes ownership even when it refuses: the calling thread is no framework thread,
    // so the object is destroyed at once and the count becomes 1.
    EXPECT_FALSE(CKivThreadStorageUI::AddToThread(new Storage(destroyed)));
    EXPECT_EQ(destroyed, 1);
    RecordingThread thread;
    ASSERT_TRUE(thread.Start("storage"));
    thread.Invoke([&] { CKivThreadStorageUI::AddToThread(new Storage(destroyed)); });
    // The second object was accepted and lives on; only Stop brings the count to 2.
    EXPECT_EQ(destroyed, 1);
    thread.Stop();
    EXPECT_EQ(destroyed, 2);
}
