// Overload control against sipp: an application whose thread takes 15 ms per
// new call can answer about 60 calls a second; sipp offers 150 a second.
// Calls beyond what it keeps up with are refused at once with 503 and
// Retry-After instead of being answered seconds late; the calls it answers
// keep a short set-up time, and their BYEs (inside dialogs) are never refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "integration/Sipp.h"
#include "kivsip/KivSIPUserAgentLib.h"
#include "support/LoopbackSocket.h"

namespace {
class SlowAnswerer : public CKivSIPUserAgentLib {
public:
    int offered = 0, hungUp = 0;
    void OnIncomingCallStarted(const char*, const char* callId, const char*, const char*, const char*, const char*,
                               const char*) override {
        ++offered;
        AcceptCall(-1, callId, -2, -2);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));  // the application's own work per call
    }
    void OnHungupCall(const char*, int) override { ++hungUp; }
};

// The set-up times sipp wrote (ms), one per answered call.
std::vector<double> SetupTimes(const std::string& folder) {
    std::vector<double> times;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename();
        if (name.rfind("call-or-overload_", 0) != 0 || name.find("_rtt.csv") == std::string::npos) continue;
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            size_t first = line.find(';');
            if (first == std::string::npos) continue;
            char* end = nullptr;
            double ms = std::strtod(line.c_str() + first + 1, &end);
            if (end != line.c_str() + first + 1) times.push_back(ms);
        }
        std::filesystem::remove(entry.path());
    }
    return times;
}
}  // namespace

TEST(Overload, NewCallsBeyondTheApplicationsPaceGet503AndAnsweredOnesStayQuick) {
    if (access("/usr/bin/sipp", X_OK) != 0) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    int port = FreeUdpTcpPort(), sippPort = FreeUdpTcpPort();
    SlowAnswerer engine;
    ASSERT_EQ(engine.Initialize(), 1);
    ASSERT_EQ(engine.AddAccountSIP("bench", 0, "127.0.0.1", static_cast<unsigned>(port), "", "bench", "bench", "", "",
                                   "127.0.0.1", static_cast<unsigned>(sippPort)), 1);
    ASSERT_EQ(engine.SetOverloadLimit(20, 7), 0) << "under 50 ms is refused";
    ASSERT_EQ(engine.GetKivErrorCode(), 33);
    ASSERT_EQ(engine.SetOverloadLimit(300, 7), 1);
    for (const auto& entry : std::filesystem::directory_iterator("."))
        if (entry.path().filename().string().rfind("call-or-overload_", 0) == 0) std::filesystem::remove(entry.path());
    constexpr int kCalls = 450;
    Sipp caller("call-or-overload.xml", sippPort, false, "127.0.0.1:" + std::to_string(port), kCalls,
                {"-r", "150", "-l", "2000", "-trace_rtt", "-rtt_freq", "1"});
    ASSERT_TRUE(caller.Started());
    int status = -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (status == -1 && std::chrono::steady_clock::now() < end) {
        engine.ProcessEvents(5);
        status = caller.Wait(std::chrono::milliseconds(1));
    }
    engine.ProcessEvents(100);
    EXPECT_EQ(status, 0) << "every call was answered or refused with Retry-After 7, and every BYE got its 200";
    std::vector<double> setup = SetupTimes(".");
    ASSERT_FALSE(setup.empty()) << "sipp wrote no set-up times";
    double longest = *std::max_element(setup.begin(), setup.end());
    int answered = static_cast<int>(setup.size());
    double mean = 0;
    for (double t : setup) mean += t / answered;
    std::printf("answered %d of %d calls, set-up mean %.1f ms, slowest %.1f ms\n", answered, kCalls, mean, longest);
    EXPECT_LT(answered, kCalls * 3 / 4) << "hardly any call was refused: the test did not overload the engine";
    EXPECT_GT(answered, kCalls / 5) << "the engine refused what it could have answered";
    EXPECT_EQ(engine.hungUp, answered) << "each answered call ended with its BYE";
    // Answered calls waited at most about the limit, not the seconds a queue would take.
    EXPECT_LT(longest, 1200) << "the slowest answered call took " << longest << " ms";
    engine.UnInitialize();
}
