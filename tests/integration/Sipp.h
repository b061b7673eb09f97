#pragma once
// One sipp run on loopback for the integration tests: started from a scenario
// of ours, ended by the scenario itself or killed when the test is done.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Spawn.h"

#include <string>
#include <vector>

inline const std::string kScenarios = KIVSIP_SOURCE_DIR "/tests/integration/sipp/";

// One sipp run, ended by its own scenario or killed at the deadline.
class Sipp {
public:
    // calls: how many scenario runs (calls) sipp handles before it ends.
    // extra: more sipp options (e.g. "-rtp_echo").
    Sipp(const std::string& scenario, int port, bool tcp, const std::string& target = "", int calls = 1,
         const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"sipp"};
        if (!target.empty()) args.push_back(target);
        for (const char* a : {"-sf"}) args.push_back(a);
        args.push_back(kScenarios + scenario);
        args.insert(args.end(), {"-i", "127.0.0.1", "-p", std::to_string(port), "-m", std::to_string(calls), "-t", tcp ? "t1" : "u1",
                                 "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err", "-error_file",
                                 "/tmp/kivsip-sipp-" + std::to_string(port) + ".log"});
        args.insert(args.end(), extra.begin(), extra.end());
        // sipp's screen output is not wanted; errors go to the error file.
        m_pid = Spawn(args, "/dev/null", "/dev/null");
        usleep(200000);  // let it bind before the engine talks to it
    }
    ~Sipp() {
        if (m_pid > 0 && !m_done) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool Started() const { return m_pid > 0; }
    // The exit status (0: the scenario passed); -1 when still running at the deadline.
    int Wait(std::chrono::milliseconds deadline = std::chrono::milliseconds(25000)) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_done = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            }
            usleep(20000);
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    bool m_done = false;
};
