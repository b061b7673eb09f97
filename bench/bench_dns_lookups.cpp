// Lateness of a 10 ms tick on the user-agent thread (the thread that also runs
// the audio tick) while 100 name lookups wait on a DNS server that answers
// only after 2 s, beside the same run without lookups, and beside one lookup
// made the blocking way (libresolv on the same thread) for scale. The server
// is a socket of this program on loopback that answers every query NXDOMAIN, late.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <arpa/nameser.h>
#include <poll.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "api/CKivUserAgentThread.h"
#include "runtime/CKivTimerTickLib.h"
#include "sip/CKivUserAgentMain.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kLookups = 100;
constexpr auto kAnswerDelay = std::chrono::seconds(2);
constexpr int kTicks = 300;  // 3 s of 10 ms ticks

class NullSink : public CKivEventSink {
public:
    void Raise(std::unique_ptr<CKivEventRecord>) override {}
};

// Answers each query with NXDOMAIN after kAnswerDelay.
class SlowDnsServer {
public:
    SlowDnsServer() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &n);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~SlowDnsServer() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    std::string Servers() const { return "127.0.0.1:" + std::to_string(m_port); }
    int Port() const { return m_port; }
    int Answered() const { return m_answered; }

private:
    struct Pending {
        Clock::time_point due;
        std::vector<unsigned char> reply;
        sockaddr_in to;
    };
    void Run() {
        std::deque<Pending> pending;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 5) == 1) {
                Pending q{};
                q.reply.resize(512);
                socklen_t n = sizeof q.to;
                ssize_t size = recvfrom(m_fd, q.reply.data(), q.reply.size(), 0, reinterpret_cast<sockaddr*>(&q.to), &n);
                if (size >= 12) {
                    q.reply.resize(static_cast<size_t>(size));
                    q.reply[2] |= 0x80;                                           // a response
                    q.reply[3] = static_cast<unsigned char>(0x80 | 3);            // recursion available, NXDOMAIN
                    q.due = Clock::now() + kAnswerDelay;
                    pending.push_back(std::move(q));
                }
            }
            while (!pending.empty() && pending.front().due <= Clock::now()) {
                Pending& q = pending.front();
                sendto(m_fd, q.reply.data(), q.reply.size(), 0, reinterpret_cast<sockaddr*>(&q.to), sizeof q.to);
                ++m_answered;
                pending.pop_front();
            }
        }
    }
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_answered{0};
    std::thread m_thread;
};

// A 10 ms timer on the thread it is started on, recording how late each tick is.
class TickProbe final : public CKivTimerTickLib {
public:
    void Begin() {
        m_start = Clock::now();
        SetTimer(1, 10);
    }
    bool Done() const { return m_done.load(); }
    int Ticks() const { return m_ticks.load(); }
    std::vector<double> lateMs;

protected:
    void OnTimerTick(int) override {
        ++m_count;
        m_ticks = m_count;
        auto expected = m_start + std::chrono::milliseconds(10 * m_count);
        lateMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - expected).count());
        if (m_count >= kTicks) {
            KillTimer(1);
            m_done = true;
        }
    }

private:
    Clock::time_point m_start;
    int m_count = 0;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_ticks{0};
};

enum class Load { kNone, kAsynchronous, kOneBlocking };

// One query the blocking way, against the given port on loopback.
void BlockingLookup(int port) {
    struct __res_state resolver {};
    if (res_ninit(&resolver) != 0) return;
    resolver.nscount = 1;
    resolver.nsaddr_list[0].sin_family = AF_INET;
    resolver.nsaddr_list[0].sin_port = htons(static_cast<uint16_t>(port));
    resolver.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    resolver.retrans = 5;
    resolver.retry = 1;
    unsigned char answer[512];
    res_nquery(&resolver, "blocking.slow.test", ns_c_in, ns_t_a, answer, sizeof answer);
    res_nclose(&resolver);
}

void Measure(benchmark::State& state, Load load) {
    NullSink sink;
    SlowDnsServer server;
    CKivUserAgentThread thread(sink);
    thread.Start();
    TickProbe probe;
    std::atomic<int> completed{0};
    thread.Invoke([&] {
        CKivUserAgentMain* core = thread.Core();
        core->SetDnsServers(server.Servers().c_str());
        probe.Begin();
        if (load == Load::kAsynchronous)
            for (int i = 0; i < kLookups; ++i)
                core->Dns().LookupAddresses("host" + std::to_string(i) + ".slow.test",
                                            [&](int, std::vector<CSocketAddr>) { ++completed; });
    });
    if (load == Load::kOneBlocking) {  // a second into the run, as a lookup made mid-call would be
        while (probe.Ticks() < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread.PostClosure([&] { BlockingLookup(server.Port()); });
    }
    for (auto _ : state) {
        while (!probe.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t inFlight = 0;
    thread.Invoke([&] { inFlight = thread.Core()->Dns().InFlight(); });
    std::vector<double> late = probe.lateMs;
    thread.Stop();
    // Ticks are measured from the first one; only lateness beyond that counts.
    double first = late.empty() ? 0 : late.front();
    for (double& v : late) v = std::max(0.0, v - first);
    std::sort(late.begin(), late.end());
    double sum = 0;
    for (double v : late) sum += v;
    state.counters["ticks"] = static_cast<double>(late.size());
    state.counters["worst_late_ms"] = late.empty() ? 0 : late.back();
    state.counters["p99_late_ms"] = late.empty() ? 0 : late[late.size() * 99 / 100];
    state.counters["mean_late_ms"] = late.empty() ? 0 : sum / static_cast<double>(late.size());
    state.counters["lookups_answered"] = completed.load();
    state.counters["lookups_in_flight_at_end"] = static_cast<double>(inFlight);
    state.counters["queries_seen_answered"] = server.Answered();
}

void BM_UserAgentTickAlone(benchmark::State& state) { Measure(state, Load::kNone); }
void BM_UserAgentTickWith100SlowLookups(benchmark::State& state) { Measure(state, Load::kAsynchronous); }
void BM_UserAgentTickWithOneBlockingLookup(benchmark::State& state) { Measure(state, Load::kOneBlocking); }
}  // namespace

BENCHMARK(BM_UserAgentTickAlone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UserAgentTickWith100SlowLookups)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UserAgentTickWithOneBlockingLookup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
