// Instant messages one engine account sends to another over UDP on loopback
// and has reported as delivered (OnChatSendMsgTextSuccess), in windows of 200
// messages, beside the floor: a bare UDP request/answer exchange between two
// sockets on loopback, also 200 per window. Each window is bounded to 20 s.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "kivsip/KivSIPUserAgentLib.h"

namespace {
// Measures how fast one engine gets messages to another and hears back, next to a plain datagram
// echo with the same window size. Each chat window queues 200 messages on one engine, then pumps
// both engines until each message is reported as delivered or failed, or time runs out. The
// counters change inside ProcessEvents on the benchmark thread, so the wait loop can read them as
// plain ints.
class Counter : public CKivSIPUserAgentLib {
public:
    int delivered = 0, failed = 0;
    void OnChatSendMsgTextSuccess(const char*, const char*, const char*, uint64) override { ++delivered; }
    void OnChatSendMsgTextFailed(const char*, const char*, int, const char*, const char*, uint64) override { ++failed; }
};

// Binding to port 0 lets the kernel pick an unused UDP port. The number is read back and the
// socket closed, so that an engine can bind the port itself.
int FreePort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

constexpr int kWindow = 200;

void BM_ChatMessagesDelivered(benchmark::State& state) {
    Counter a, b;
    int pa = FreePort(), pb = FreePort();
    a.Initialize();
    b.Initialize();
    // Each account is given its own port and the other's, so the engines talk directly with no
    // server between them.
    a.AddAccountSIP("a", 0, "127.0.0.1", static_cast<unsigned>(pa), "", "alice", "alice", "", "127.0.0.1", "127.0.0.1",
                    static_cast<unsigned>(pb));
    b.AddAccountSIP("b", 0, "127.0.0.1", static_cast<unsigned>(pb), "", "bob", "bob", "", "127.0.0.1", "127.0.0.1",
                    static_cast<unsigned>(pa));
    for (auto _ : state) {
        // The target builds on the totals so far: after 200 reports it is 400. Failures count too,
        // so a failed message does not hold the window until the deadline.
        int target = a.delivered + a.failed + kWindow;
        for (int i = 0; i < kWindow; ++i) a.ChatSendMessageText("a", "bob", "benchmark message", 0, 0);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (a.delivered + a.failed < target && std::chrono::steady_clock::now() < end) {
            a.ProcessEvents(10);
            b.ProcessEvents(0);  // the receiving application drains its events too
        }
    }
    // The rate covers messages sent, whatever became of them; read it together with the failed
    // counter.
    state.SetItemsProcessed(state.iterations() * kWindow);
    state.counters["failed"] = a.failed;
    a.UnInitialize();
    b.UnInitialize();
}
BENCHMARK(BM_ChatMessagesDelivered)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_UdpRequestAnswer(benchmark::State& state) {
    int server = socket(AF_INET, SOCK_DGRAM, 0), client = socket(AF_INET, SOCK_DGRAM, 0);
    int buffer = 4 << 20;  // a whole window in flight must not overflow the socket queues
    for (int fd : {server, client}) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(server, reinterpret_cast<sockaddr*>(&a), &n);
    std::thread echo([&] {
        char data[2048];
        for (;;) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t got = recvfrom(server, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A leading q ends the thread. Benchmark messages start with M, so they are never
            // taken for it.
            if (got <= 0 || data[0] == 'q') return;
            sendto(server, data, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    // The whole array is sent, text and zero filling, so each request is 400 bytes and a window
    // holds 80,000.
    char message[400] = "MESSAGE-sized request";
    char answer[2048];
    for (auto _ : state) {
        for (int i = 0; i < kWindow; ++i) sendto(client, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        for (int i = 0; i < kWindow; ++i) {
            pollfd p{client, POLLIN, 0};
            // A lost datagram ends the window after a second instead of blocking in recv.
            if (poll(&p, 1, 1000) != 1) break;
            recv(client, answer, sizeof answer, 0);
        }
    }
    state.SetItemsProcessed(state.iterations() * kWindow);
    char quit = 'q';
    // Wakes the echo thread from its blocking recvfrom. It must have ended before the server
    // socket it uses is closed.
    sendto(client, &quit, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    echo.join();
    close(server);
    close(client);
}
BENCHMARK(BM_Baseline_UdpRequestAnswer)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
