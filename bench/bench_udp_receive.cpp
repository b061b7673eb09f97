// UDP receive path: datagrams delivered to OnReceived on the owner thread,
// beside a plain blocking recvfrom loop on the same machine (the practical
// limit). A sender thread pushes the same load to both over loopback.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "net/CKivSocketLibUDP.h"
#include "runtime/CKivThreadUILib.h"

namespace {
// One burst is 100000 * 172 bytes, 17.2 MB of payload.
constexpr int kDatagrams = 100000;
constexpr size_t kPayload = 172;  // a 20 ms G.711 RTP packet

class Owner : public CKivThreadUILib {
public:
    Owner() { Start("bench-owner"); }
    ~Owner() override { Stop(); }

protected:
    void OnThreadCommand(int, void*, int64_t) override {}
};

// Counts datagrams on the owner thread while the benchmark thread polls the total, hence the
// atomic. Relaxed order is enough because the count guards no other data.
class CountingPair : public CKivSocketLibUDP {
public:
    std::atomic<int64_t> received{0};
    void OnReceived(const char*, int, const CSocketPeerRef&) override {
        received.fetch_add(1, std::memory_order_relaxed);
    }
};

// Sends kDatagrams to the port, then waits until the receiver went quiet.
int64_t Blast(int port, const std::function<int64_t()>& receivedSoFar) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    char payload[kPayload] = {};
    // The counter is not reset between iterations, so the burst's own share is the difference from
    // this starting value.
    int64_t before = receivedSoFar();
    // Sent without pacing or a check of the result. Datagrams dropped on the way show up only as a
    // lower delivered_pct.
    for (int i = 0; i < kDatagrams; ++i)
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
    // No count can equal -1, so the first poll is never quiet and the wait takes at least six
    // polls, about 12 ms. That tail is part of the measured time for both receivers.
    int64_t last = -1;
    for (int quiet = 0; quiet < 5;) {  // bounded: stops after 5 quiet polls of 2 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int64_t now = receivedSoFar();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last - before;
}

void BM_EngineUdpReceive(benchmark::State& state) {
    Owner owner;
    CountingPair* pair = nullptr;
    // The pair is created, opened, queried and deleted on the owner thread; only its atomic
    // counter is read from outside.
    owner.Invoke([&] {
        pair = new CountingPair;
        pair->OpenPair("127.0.0.1", 0);
    });
    int port = 0;
    // The pair was opened with port 0, so the port actually given has to be asked for before
    // sending.
    owner.Invoke([&] { port = pair->GetLocalPort(); });
    int64_t delivered = 0;
    for (auto _ : state) delivered += Blast(port, [&] { return pair->received.load(); });
    state.SetItemsProcessed(delivered);
    // Ten iterations send 1000000 datagrams; 950000 received would give 95.
    state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered) / (state.iterations() * kDatagrams);
    // Must come before the end of the scope, where owner stops its thread.
    owner.Invoke([&] { delete pair; });
}
// Wall time, because the receiving happens on another thread than the one being timed.
BENCHMARK(BM_EngineUdpReceive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_BaselineBlockingRecvfrom(benchmark::State& state) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t n = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
    // A receive gives up after 200 ms, so the thread gets to look at stop again. Without the
    // timeout it would block for good once the sender is silent, and join would never return.
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<int64_t> received{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        char buffer[4097];
        while (!stop.load()) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            if (recvfrom(fd, buffer, 4096, 0, reinterpret_cast<sockaddr*>(&from), &length) >= 0)
                received.fetch_add(1, std::memory_order_relaxed);
        }
    });
    int64_t delivered = 0;
    // The port is in network order here and Blast converts it itself, so it is turned back first.
    for (auto _ : state) delivered += Blast(ntohs(local.sin_port), [&] { return received.load(); });
    // Stop, join, then close: the descriptor has to stay valid until the thread has left its last
    // recvfrom.
    stop = true;
    receiver.join();
    close(fd);
    state.SetItemsProcessed(delivered);
    state.counters["delivered_pct"] = 100.0 * static_cast<double>(delivered) / (state.iterations() * kDatagrams);
}
BENCHMARK(BM_BaselineBlockingRecvfrom)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
}  // namespace

BENCHMARK_MAIN();
