/*
 * Exercises runnables that attach to a framework thread and take posted jobs there. Receiver
 * records how often its handler ran and whether it ran on the owner thread, while Payload counts
 * its own destruction, so the tests can check delivery and release of the data separately.
 * Attaching happens inside Invoke, on the owner thread; posts come from other threads, and a
 * detach or the thread's exit ends delivery.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

#include "runtime/CKivRunnableUILib.h"
#include "runtime/CKivThreadUILib.h"

namespace {
class PlainThread : public CKivThreadUILib {
public:
    // Stops the thread while this class's overrides still exist; once a base destructor runs,
    // virtual calls no longer reach them.
    ~PlainThread() override { Stop(); }

protected:
    void OnThreadCommand(int, void*, int64_t) override {}
};

class Payload : public CKivRunnableNodeUI {
public:
    explicit Payload(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    ~Payload() override { ++m_destroyed; }

private:
    std::atomic<int>& m_destroyed;
};

class Receiver : public CKivRunnableUILib {
public:
    std::atomic<int> calls{0};
    std::atomic<bool> onOwnerThread{true};
    CKivThreadUILib* owner = nullptr;
    std::binary_semaphore* block = nullptr;
    std::binary_semaphore* running = nullptr;

protected:
    // Code 1 is the job that holds the thread: it signals running, then waits on block. Other
    // codes are only counted.
    void OnRunnable(int code, int64_t, void*, CKivRunnableNodeUI*) override {
        if (!owner->IsCurrentThread()) onOwnerThread = false;
        if (code == 1 && running) running->release();
        if (code == 1 && block) block->acquire();
        ++calls;
    }
};
}  // namespace

TEST(CKivRunnableUILib, PostsFromOtherThreadsRunOnTheAttachedThread) {
    PlainThread thread;
    ASSERT_TRUE(thread.Start("owner"));
    Receiver receiver;
    receiver.owner = &thread;
    EXPECT_FALSE(receiver.Attach()) << "not a framework thread";
    bool attached = false;
    thread.Invoke([&] { attached = receiver.Attach(); });
    ASSERT_TRUE(attached);
    std::atomic<int> destroyed{0};
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) receiver.Post(2, i, nullptr, new Payload(destroyed));
    });
    poster.join();
    thread.Invoke([] {});  // everything posted before has run
    EXPECT_EQ(receiver.calls, 100);
    EXPECT_TRUE(receiver.onOwnerThread);
    EXPECT_EQ(destroyed, 100);
    thread.Invoke([&] { receiver.Detach(); });
}

TEST(CKivRunnableUILib, JobOfADetachedRunnableOnlyDestroysItsData) {
    PlainThread thread;
    ASSERT_TRUE(thread.Start("detach"));
    Receiver receiver;
    receiver.owner = &thread;
    std::binary_semaphore gate{0}, running{0};
    receiver.block = &gate;
    receiver.running = &running;
    thread.Invoke([&] { receiver.Attach(); });
    std::atomic<int> destroyed{0};
    receiver.Post(1);  // holds the thread
    // Once this returns, job 1 is inside its handler, so the next post can only queue up behind
    // it.
    running.acquire();
    receiver.Post(2, 0, nullptr, new Payload(destroyed));
    receiver.Detach();  // while the job above is still queued
    EXPECT_FALSE(receiver.Post(2, 0, nullptr, new Payload(destroyed)));
    EXPECT_EQ(destroyed, 1) << "a refused post destroys its data at once";
    gate.release();
    thread.Invoke([] {});
    // Job 2 never reached the handler, yet its payload was still destroyed, which takes the count
    // from 1 to 2.
    EXPECT_EQ(receiver.calls, 1);
    EXPECT_EQ(destroyed, 2);
}

TEST(CKivRunnableUILib, ThreadExitDetachesItsRunnables) {
    auto thread = std::make_unique<PlainThread>();
    ASSERT_TRUE(thread->Start("exit"));
    Receiver receiver;
    receiver.owner = thread.get();
    thread->Invoke([&] { receiver.Attach(); });
    // No Detach is called here, so IsAttached turning false is the work of the thread's exit.
    thread->Stop();
    EXPECT_FALSE(receiver.IsAttached());
    std::atomic<int> destroyed{0};
    EXPECT_FALSE(receiver.Post(2, 0, nullptr, new Payload(destroyed)));
    EXPECT_EQ(destroyed, 1);
}
