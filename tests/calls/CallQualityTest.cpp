// Call quality between two engines whose media goes through a relay that
// adds delay, jitter and loss (each engine's description names a relay
// address): what RTCP and the statistics report must match what was done to
// the packets, and the MOS must fall as the loss grows.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "api/CKivCommandRecord.h"
#include "api/CKivUserAgentThread.h"
#include "api/KivCommandCodes.h"
#include "runtime/CNetworkReachability.h"
#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"
#include "support/EventSpy.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
struct Impairment {
    double delayMs;   // each way
    double jitterMs;  // uniform extra delay on RTP, 0..jitterMs
    double loss;      // of RTP, each way
};

int Bind(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Two sockets standing for A and B on other loopback addresses: what B sends
// to "A" reaches A from "B" late, jittered or not at all, and back.
class Relay {
public:
    Relay(int portA, int portB, const Impairment& impairment) : m_impairment(impairment) {
        m_forA = Bind("127.0.0.2", portA);  // A's description names this
        m_forB = Bind("127.0.0.3", portB);
        m_realA = portA;
        m_realB = portB;
        m_thread = std::thread([this] { Run(); });
    }
    ~Relay() {
        m_stop = true;
        m_thread.join();
        close(m_forA);
        close(m_forB);
    }
    bool Ok() const { return m_forA >= 0 && m_forB >= 0; }
    int Dropped() const { return m_dropped[0] + m_dropped[1]; }
    // RTP toward B: the share the relay dropped, in percent.
    double LossTowardB() const {
        return m_rtpTowardB ? m_dropped[1] * 100.0 / m_rtpTowardB : 0;
    }

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        int from;  // the socket it leaves from
        int port;  // 127.0.0.1:port
        std::vector<unsigned char> data;
    };
    void Run() {
        std::mt19937 random(21);
        std::uniform_real_distribution<double> u(0, 1);
        std::multimap<std::chrono::steady_clock::time_point, Pending> queue;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_stop && std::chrono::steady_clock::now() < end) {
            pollfd fds[2] = {{m_forA, POLLIN, 0}, {m_forB, POLLIN, 0}};
            poll(fds, 2, 1);
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                unsigned char buffer[2048];
                ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n < 12) continue;
                bool rtcp = buffer[1] >= 192 && buffer[1] <= 223;  // RTCP rides on the RTP port (rtcp-mux)
                // Sent to "A" (m_forA) by B: it goes to A from B's stand-in, and the other way round.
                bool toA = fds[i].fd == m_forA;
                if (!rtcp && !toA) ++m_rtpTowardB;
                if (!rtcp && u(random) < m_impairment.loss) {
                    ++m_dropped[toA ? 0 : 1];
                    continue;
                }
                double delay = m_impairment.delayMs + (rtcp ? 0 : u(random) * m_impairment.jitterMs);
                Pending p{std::chrono::steady_clock::now() + std::chrono::microseconds(static_cast<int64_t>(delay * 1000)),
                          toA ? m_forB : m_forA, toA ? m_realA : m_realB,
                          std::vector<unsigned char>(buffer, buffer + n)};
                queue.emplace(p.due, std::move(p));
            }
            auto now = std::chrono::steady_clock::now();
            while (!queue.empty() && queue.begin()->first <= now) {
                Pending& p = queue.begin()->second;
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<uint16_t>(p.port));
                inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                sendto(p.from, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                queue.erase(queue.begin());
            }
        }
    }

    Impairment m_impairment;
    int m_forA = -1, m_forB = -1, m_realA = 0, m_realB = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_dropped[2]{0, 0};  // toward A, toward B
    std::atomic<int> m_rtpTowardB{0};
    std::thread m_thread;
};

struct Engine {
    EventSpy spy;
    CKivUserAgentThread thread{spy};
    CKivUserAgentMain& Core() { return *thread.Core(); }
    template <typename F>
    auto OnCore(F f) {
        decltype(f()) result{};
        thread.Invoke([&] { result = f(); });
        return result;
    }
};

std::map<std::string, double> Parse(const std::string& text) {
    std::map<std::string, double> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t equals = line.find('=');
        if (equals != std::string::npos && line.compare(0, equals, "codec") != 0)
            values[line.substr(0, equals)] = std::atof(line.c_str() + equals + 1);
    }
    return values;
}

struct Figures {
    std::map<std::string, double> a, b;  // each engine's statistics
    double jitterMs = 0;                  // B's jitter, the mean of a reading a second over the last 8 s
    int dropped = 0;
    double lossTowardB = 0;               // what the relay did
};

// A calls B for `seconds` through the relay; each engine's figures at the end.
Figures Call(const Impairment& impairment, int seconds) {
    Figures out;
    Engine a, b;
    EXPECT_TRUE(a.thread.Start());
    EXPECT_TRUE(b.thread.Start());
    int sipA = 0, sipB = 0;
    close(BindLoopback(SOCK_DGRAM, sipA));
    close(BindLoopback(SOCK_DGRAM, sipB));
    int mediaA = 0, mediaB = 0;
    for (Engine* e : {&a, &b}) {
        CKivCommandRecord init;
        EXPECT_TRUE(e->thread.SubmitCommand(kivcmd::kInitialize, &init, 0, true));
    }
    auto add = [](Engine& e, const char* name, int port, int proxy) {
        CKivCommandRecord r;
        r.t[0] = name;
        r.t[1] = "127.0.0.1";
        r.t[2] = name;
        r.t[3] = r.t[4] = name;
        r.t[5] = "pw";
        r.t[6] = r.t[7] = "127.0.0.1";
        r.i[1] = port;
        r.i[2] = proxy;
        EXPECT_TRUE(e.thread.SubmitCommand(kivcmd::kAddAccountSIP, &r, 0, true));
        EXPECT_TRUE(r.success);
    };
    add(a, "alice", sipA, sipB);
    add(b, "bob", sipB, sipA);
    // Each line listens on 127.0.0.1 but its description names the relay.
    EXPECT_TRUE(a.OnCore([&] { return a.Core().Media().Main().OpenLineSocket(0, "127.0.0.1", "127.0.0.2", -1); }));
    EXPECT_TRUE(b.OnCore([&] { return b.Core().Media().Main().OpenLineSocket(0, "127.0.0.1", "127.0.0.3", -1); }));
    mediaA = a.OnCore([&] { return a.Core().Media().Main().Line(0)->LocalAudioPort(); });
    mediaB = b.OnCore([&] { return b.Core().Media().Main().Line(0)->LocalAudioPort(); });
    Relay relay(mediaA, mediaB, impairment);
    EXPECT_TRUE(relay.Ok());
    EXPECT_TRUE(a.OnCore([&] { return a.Core().DialCall("alice", 0, CDialRequest{"", "", "bob", -2, -2}); }));
    EXPECT_TRUE(Eventually([&] { return b.spy.Count(kivevt::kIncomingCallStarted) > 0; }));
    EXPECT_TRUE(b.OnCore([&] { return b.Core().AcceptCall(0, "", -2, -2); }));
    EXPECT_TRUE(Eventually([&] { return a.spy.Count(kivevt::kConnectedCall) > 0; }, std::chrono::seconds(10)));
    // A.8's estimate follows the last ~16 packets; readings a second apart are
    // nearly independent, and their mean is steady enough to compare.
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 8));
    for (int reading = 0; reading < 8; ++reading) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        CKivString text;
        b.OnCore([&] { return b.Core().GetCallStatistics(0, text); });
        out.jitterMs += Parse(text.GetBuffer())["received.jitter"] / 8;
    }
    CKivString textA, textB;
    a.OnCore([&] { return a.Core().GetCallStatistics(0, textA); });
    b.OnCore([&] { return b.Core().GetCallStatistics(0, textB); });
    out.a = Parse(textA.GetBuffer());
    out.b = Parse(textB.GetBuffer());
    out.dropped = relay.Dropped();
    out.lossTowardB = relay.LossTowardB();
    a.OnCore([&] { return a.Core().DisconnectCall(0); });
    a.thread.Stop();
    b.thread.Stop();
    return out;
}
}  // namespace

// Three calls at once (they take 16 s each): no loss, 5 % and 15 %, with
// 40 ms of delay each way and up to 30 ms of jitter on the audio.
TEST(CallQuality, ReportedFiguresMatchWhatTheNetworkDid) {
    CNetworkReachabilityLib::SetProbe([] { return true; });
    const Impairment cases[] = {{40, 0, 0}, {40, 30, 0.05}, {40, 30, 0.15}};
    Figures figures[3];
    std::vector<std::thread> calls;
    for (int i = 0; i < 3; ++i) calls.emplace_back([&, i] { figures[i] = Call(cases[i], 16); });
    for (std::thread& t : calls) t.join();
    std::printf("injected: delay each way / jitter / loss (dropped toward B) -> measured at B: loss %% and jitter ms; "
                "at A: peer's loss %%, rtt ms; MOS at B\n");
    for (int i = 0; i < 3; ++i) {
        const Impairment& k = cases[i];
        std::map<std::string, double>& a = figures[i].a;
        std::map<std::string, double>& b = figures[i].b;
        std::printf("  %2.0f ms / %2.0f ms / %4.1f %% (%5.2f %%) -> %5.2f %% and %5.2f ms; %5.2f %%, %6.1f ms; MOS %.2f\n",
                    k.delayMs, k.jitterMs, k.loss * 100, figures[i].lossTowardB, b["received.loss"], figures[i].jitterMs,
                    a["peer.loss"], a["rtt"], b["mos"]);
        SCOPED_TRACE(i);
        ASSERT_GT(b["received.packets"], 600) << "16 s of audio at 50 packets a second";
        // Loss as the relay dropped it (a packet or two in flight at the end aside),
        // jitter within 3 ms of A.8's expectation (a third of the uniform spread),
        // the round trip within 10 ms.
        EXPECT_NEAR(b["received.loss"], figures[i].lossTowardB, 0.5);
        EXPECT_NEAR(figures[i].jitterMs, k.jitterMs / 3, 3.0);
        EXPECT_EQ(a["peer.reported"], 1) << "B's reports about A's stream reached A";
        // B's last report, 2.5..7.5 s before the end: the loss of at least the first half of the call.
        EXPECT_NEAR(a["peer.loss"], b["received.loss"], 4.0);
        EXPECT_NEAR(a["rtt"], 2 * k.delayMs, 10.0);
        EXPECT_NEAR(b["rtt"], 2 * k.delayMs, 10.0) << "both sides send reports";
    }
    EXPECT_GT(figures[0].b["mos"], figures[1].b["mos"]);
    EXPECT_GT(figures[1].b["mos"], figures[2].b["mos"]);
    EXPECT_GT(figures[0].b["mos"], 4.0) << "G.711 with 40 ms each way and no loss";
    CNetworkReachabilityLib::SetProbe(nullptr);
}
