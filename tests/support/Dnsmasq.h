#pragma once
// A DNS server for a test: dnsmasq on 127.0.0.1 (UDP and TCP) at a free port,
// answering only from the records it is given (no upstream, no hosts file).
// Records are dnsmasq option lines: "srv-host=...", "naptr-record=...",
// "host-record=...", "cname=...".

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackSocket.h"
#include "support/Spawn.h"

class Dnsmasq {
public:
    explicit Dnsmasq(const std::vector<std::string>& records) {
        if (std::system("command -v dnsmasq >/dev/null 2>&1") != 0) return;
        m_conf = "/tmp/kivsip-dnsmasq-" + std::to_string(getpid()) + "-" + std::to_string(++Counter()) + ".conf";
        {
            std::ofstream conf(m_conf);
            for (const std::string& line : records) conf << line << "\n";
        }
        for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
            m_port = FreeUdpTcpPort();
            if (m_port == 0) continue;
            std::string user = getuid() == 0 ? "root" : std::string(getenv("USER") ? getenv("USER") : "nobody");
            m_pid = Spawn({"dnsmasq", "--no-daemon", "--port=" + std::to_string(m_port), "--listen-address=127.0.0.1",
                           "--bind-interfaces", "--no-resolv", "--no-hosts", "--no-poll", "--user=" + user,
                           "--pid-file", "--conf-file=" + m_conf, "--log-facility=/dev/null"});
            if (m_pid > 0 && !WaitListening()) Stop();
        }
    }
    ~Dnsmasq() {
        Stop();
        if (!m_conf.empty()) unlink(m_conf.c_str());
    }
    Dnsmasq(const Dnsmasq&) = delete;
    Dnsmasq& operator=(const Dnsmasq&) = delete;

    bool Running() const { return m_pid > 0; }
    int Port() const { return m_port; }
    // For SetDnsServers.
    std::string Servers() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    static int& Counter() {
        static int counter = 0;
        return counter;
    }
    // Up once it answers a query on its port (another program may have taken
    // the port meanwhile: then it exits, or someone else would answer).
    bool WaitListening() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // ID 0x4b56, recursion desired, one question: "probe.test" A IN.
        const unsigned char query[] = {0x4b, 0x56, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'p', 'r', 'o', 'b', 'e',
                                       4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            unsigned char reply[512];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t size = recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &n);
            up = size >= 12 && reply[0] == 0x4b && reply[1] == 0x56 && (reply[2] & 0x80) && from.sin_port == to.sin_port;
        }
        close(fd);
        return up;
    }
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    std::string m_conf;
    pid_t m_pid = -1;
    int m_port = 0;
};
