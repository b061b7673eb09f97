// The whole audio path per line and 10 ms tick: microphone frame -> encode ->
// packetise -> send, receive -> jitter buffer -> decode -> mix, with many
// lines streaming between two media roots over loopback. Also the resident
// memory of an open, streaming line.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "media/CKivCryptoMedia.h"
#include "media/CResampler.h"
#include "media/CKivMainRTP.h"
#include "media/CRtcpSession.h"
#include "runtime/CKivThreadUILib.h"

namespace {
// Provides the thread on which the benchmark runs its media calls through Invoke; commands posted
// to it are ignored. Stop is called in this destructor, while the OnThreadCommand override still
// exists; it would be gone by the time a base destructor ran.
class Owner : public CKivThreadUILib {
public:
    Owner() { Start("bench-media"); }
    ~Owner() override { Stop(); }

protected:
    void OnThreadCommand(int, void*, int64_t) override {}
};

// Reads the second field of statm, the resident pages, and converts it to KB: with 4096-byte
// pages, 500 pages give 2000.
long ResidentKb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// args: codec, srtp (0/1), lines per root, the devices' rate (8000: the old
// narrowband mixer; 16000: the mixer and devices at the wideband rate).
void BM_LineTick(benchmark::State& state) {
    int codec = static_cast<int>(state.range(0));
    bool srtp = state.range(1) != 0;
    int lines = static_cast<int>(state.range(2));
    int rate = static_cast<int>(state.range(3));
    Owner owner;
    CKivLibRTP a, b;
    long before = 0, after = 0;
    owner.Invoke([&] {
        before = ResidentKb();
        a.Main().InitializeMedia();
        b.Main().InitializeMedia();
        for (int n = 0; n < lines; ++n) {
            a.Main().OpenLineSocket(n, "127.0.0.1", "127.0.0.1", -1);
            b.Main().OpenLineSocket(n, "127.0.0.1", "127.0.0.1", -1);
        }
        for (int n = 0; n < lines; ++n) {
            CKivString ka = srtp ? kivcrypto::NewKeyText() : CKivString(), kb = srtp ? kivcrypto::NewKeyText() : CKivString();
            int pt = kivaudio::PayloadType(codec);
            a.Main().Line(n)->StartLineAudio({{{codec, pt}}, "127.0.0.1", b.Main().Line(n)->LocalAudioPort(), true, true, ka, kb});
            b.Main().Line(n)->StartLineAudio({{{codec, pt}}, "127.0.0.1", a.Main().Line(n)->LocalAudioPort(), true, true, kb, ka});
        }
    });
    CPcmFrame tone(rate);
    for (int i = 0; i < tone.Count(); ++i) tone[i] = static_cast<short>(5000 * std::sin(2 * M_PI * 1000 * i / rate));
    short stereo[2 * CPcmFrame::kMaxSamples];
    int ticks = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        // One tick of both roots; the loop delivers the datagrams between ticks.
        owner.Invoke([&] {
            a.Main().DeviceTick(tone, stereo);
            b.Main().DeviceTick(tone, stereo);
        });
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        ++ticks;
    }
    owner.Invoke([&] { after = ResidentKb(); });
    state.counters["us_per_line_tick"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2 * lines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    state.counters["rss_kb_per_line"] = static_cast<double>(after - before) / (2.0 * lines);
    owner.Invoke([&] {
        a.Main().UnInitializeMedia();
        b.Main().UnInitializeMedia();
    });
}
BENCHMARK(BM_LineTick)
    ->ArgNames({"codec", "srtp", "lines", "rate"})
    ->Args({kivaudio::kPcmu, 0, 100, 8000})
    ->Args({kivaudio::kPcmu, 0, 100, 16000})
    ->Args({kivaudio::kPcmu, 1, 100, 8000})
    ->Args({kivaudio::kGsm, 0, 100, 8000})
    ->Args({kivaudio::kG729, 0, 100, 8000})
    ->Args({kivaudio::kG722, 0, 100, 8000})
    ->Args({kivaudio::kG722, 0, 100, 16000})
    ->Args({kivaudio::kOpus, 0, 100, 8000})
    ->Args({kivaudio::kOpus, 0, 100, 16000})
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The edge converter of a wideband call: 10 ms at 8 kHz up to 16 kHz and back,
// with the engine's choice (speexdsp, quality 5) beside libswresample.
void BM_Resample10ms_speexdsp(benchmark::State& state) {
    CResampler up(8000, 16000), down(16000, 8000);
    short narrow[80], wide[160];
    for (int i = 0; i < 80; ++i) narrow[i] = static_cast<short>(5000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    for (auto _ : state) {
        up.Process(narrow, 80, wide);
        down.Process(wide, 160, narrow);
        benchmark::DoNotOptimize(narrow[0]);
    }
}
BENCHMARK(BM_Resample10ms_speexdsp);

void BM_Resample10ms_swresample(benchmark::State& state) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext *up = nullptr, *down = nullptr;
    swr_alloc_set_opts2(&up, &mono, AV_SAMPLE_FMT_S16, 16000, &mono, AV_SAMPLE_FMT_S16, 8000, 0, nullptr);
    swr_alloc_set_opts2(&down, &mono, AV_SAMPLE_FMT_S16, 8000, &mono, AV_SAMPLE_FMT_S16, 16000, 0, nullptr);
    swr_init(up);
    swr_init(down);
    short narrow[80], wide[200];
    for (int i = 0; i < 80; ++i) narrow[i] = static_cast<short>(5000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    for (auto _ : state) {
        const uint8_t* in = reinterpret_cast<const uint8_t*>(narrow);
        uint8_t* out = reinterpret_cast<uint8_t*>(wide);
        int made = swr_convert(up, &out, 200, &in, 80);
        in = reinterpret_cast<const uint8_t*>(wide);
        out = reinterpret_cast<uint8_t*>(narrow);
        swr_convert(down, &out, 80, &in, made);
        benchmark::DoNotOptimize(narrow[0]);
    }
    swr_free(&up);
    swr_free(&down);
}
BENCHMARK(BM_Resample10ms_swresample);

// Baseline: the floor the audio path cannot go under, the bare system calls
// of the same traffic (one sendto and one recvfrom per line and 20 ms in
// each direction, 172-byte datagrams) on plain loopback sockets.
int BoundSocket() {
    // Non-blocking, so a lost datagram makes recv return at once instead of hanging the benchmark.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one; AddressOf reads it back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

sockaddr_in AddressOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
}

void BM_SocketFloor(benchmark::State& state) {
    int lines = static_cast<int>(state.range(0));
    std::vector<int> a(static_cast<size_t>(lines)), b(static_cast<size_t>(lines));
    std::vector<sockaddr_in> toA(a.size()), toB(b.size());
    for (size_t n = 0; n < a.size(); ++n) {
        a[n] = BoundSocket();
        b[n] = BoundSocket();
        toA[n] = AddressOf(a[n]);
        toB[n] = AddressOf(b[n]);
    }
    unsigned char packet[172] = {0x80}, buffer[2048];
    int tick = 0;
    for (auto _ : state) {
        if (tick++ % 2 == 0) {  // 20 ms packets: every other 10 ms tick
            for (size_t n = 0; n < a.size(); ++n) {
                sendto(a[n], packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&toB[n]), sizeof toB[n]);
                sendto(b[n], packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&toA[n]), sizeof toA[n]);
            }
            for (size_t n = 0; n < a.size(); ++n) {
                benchmark::DoNotOptimize(recv(b[n], buffer, sizeof buffer, 0));
                benchmark::DoNotOptimize(recv(a[n], buffer, sizeof buffer, 0));
            }
        }
    }
    state.counters["us_per_line_tick"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2 * lines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
    for (size_t n = 0; n < a.size(); ++n) {
        close(a[n]);
        close(b[n]);
    }
}
BENCHMARK(BM_SocketFloor)->ArgNames({"lines"})->Arg(100)->Iterations(500)->Unit(benchmark::kMicrosecond);

// What RTCP adds to one line in one second, beside the line ticks above (100
// of them a second): the statistics of 50 packets sent and 50 received, and
// a report written, read by the peer's session and answered, a report a
// second where the schedule makes one every 2.5..7.5 s. Without sockets; the
// line tick measures the datagrams.
void BM_RtcpPerLineSecond(benchmark::State& state) {
    CRtcpSession ours(8000, 64000), peers(8000, 64000);
    ours.SetCname("ours@127.0.0.1");
    peers.SetCname("peer@127.0.0.1");
    ours.Start(0);
    peers.Start(0);
    uint64_t now = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    for (auto _ : state) {
        for (int packet = 0; packet < 50; ++packet, now += 20, ++sequence, timestamp += 160) {
            ours.OnSent(0x1111, timestamp, 160, now);
            peers.OnReceived(0x1111, sequence, timestamp, 160, now);
            peers.OnSent(0x2222, timestamp, 160, now);
            ours.OnReceived(0x2222, sequence, timestamp, 160, now);
        }
        kivrtcp::Compound compound;
        std::vector<uint8_t> report = ours.Report(now);
        if (kivrtcp::Parse(report.data(), report.size(), compound)) peers.OnRtcp(compound, now);
        report = peers.Report(now);
        if (kivrtcp::Parse(report.data(), report.size(), compound)) ours.OnRtcp(compound, now);
        benchmark::DoNotOptimize(ours.Figures());
    }
    // Both sessions ran: per line, half of it.
    state.counters["us_per_line_second"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
        benchmark::Counter::kIs1000);
}
BENCHMARK(BM_RtcpPerLineSecond)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
