// The public call path and event delivery, each beside the bare mechanism it
// is built on (a semaphore ping-pong between two threads; a locked queue).

#include <benchmark/benchmark.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>

#include "api/CKivUserAgentEvent.h"
#include "kivsip/KivSIPUserAgentLib.h"
#include "sip/KivEventCodes.h"

namespace {
// Prices two engine mechanisms against hand-written equivalents: a synchronous getter against a
// semaphore handoff between two threads, and event delivery against a mutex-guarded deque. Both
// delivery benchmarks end in the same OnAudioDeviceMicVU override, so their difference lies in the
// queueing. Wall time is reported because the work is split between threads, and the CPU time of
// the measuring thread would leave out its waits.
class QuietPhone : public CKivSIPUserAgentLib {
public:
    uint64_t levels = 0;
    void OnAudioDeviceMicVU(int level) override { levels += static_cast<uint64_t>(level); }
};

void BM_PublicSyncCall(benchmark::State& state) {
    QuietPhone phone;
    phone.Initialize();
    for (auto _ : state) benchmark::DoNotOptimize(phone.GetUserAgentSIP());
    phone.UnInitialize();
}
BENCHMARK(BM_PublicSyncCall)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

void BM_BaselineThreadPingPong(benchmark::State& state) {
    std::binary_semaphore request{0}, reply{0};
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (;;) {
            request.acquire();
            if (stop) return;
            reply.release();
        }
    });
    for (auto _ : state) {
        request.release();
        reply.acquire();
    }
    // The flag must be set before the release: the worker looks at it only after acquire, so the
    // other order could leave it waiting again and join would hang.
    stop = true;
    request.release();
    worker.join();
}
BENCHMARK(BM_BaselineThreadPingPong)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime();

constexpr int kEventsPerRound = 100000;

// Events raised on another thread and delivered by ProcessEvents.
void BM_EventDelivery(benchmark::State& state) {
    QuietPhone phone;
    phone.Initialize();
    // A queue owned by the benchmark that delivers to phone's handlers, so that the loop can count
    // what Process returns.
    CKivUserAgentEvent events(phone);
    events.Bind();
    events.SetSuppressed(false);
    for (auto _ : state) {
        std::thread raiser([&] {
            for (int i = 0; i < kEventsPerRound; ++i) {
                auto record = std::make_unique<CKivEventRecord>(kivevt::kAudioDeviceMicVU);
                record->value[0] = 1;
                events.Raise(std::move(record));
            }
        });
        int delivered = 0;
        while (delivered < kEventsPerRound) delivered += events.Process(-1);
        // Joining inside the loop keeps rounds from overlapping; both delivery benchmarks
        // therefore include the cost of starting and ending a thread.
        raiser.join();
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerRound);
    phone.UnInitialize();
}
BENCHMARK(BM_EventDelivery)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineLockedQueue(benchmark::State& state) {
    QuietPhone phone;
    std::mutex lock;
    std::deque<std::unique_ptr<int>> queue;
    for (auto _ : state) {
        std::thread raiser([&] {
            for (int i = 0; i < kEventsPerRound; ++i) {
                auto item = std::make_unique<int>(1);
                std::lock_guard<std::mutex> guard(lock);
                queue.push_back(std::move(item));
            }
        });
        int delivered = 0;
        while (delivered < kEventsPerRound) {
            std::deque<std::unique_ptr<int>> batch;
            {
                std::lock_guard<std::mutex> guard(lock);
                // The swap empties the shared queue in constant time, so handlers run and items
                // are freed outside the lock. An empty queue yields an empty batch and the loop
                // tries again.
                batch.swap(queue);
            }
            for (auto& item : batch) phone.OnAudioDeviceMicVU(*item);
            delivered += static_cast<int>(batch.size());
        }
        raiser.join();
    }
    state.SetItemsProcessed(state.iterations() * kEventsPerRound);
}
BENCHMARK(BM_BaselineLockedQueue)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
