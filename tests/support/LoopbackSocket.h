#pragma once
// A socket bound to 127.0.0.1 on a port the kernel picks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

// type: SOCK_DGRAM or SOCK_STREAM. Returns the descriptor (or -1) and the bound port.
inline int BindLoopback(int type, int& port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        port = 0;
        return fd;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Whether a port on 127.0.0.1 can be bound with this socket type right now; the
// descriptor stays open in fd (or -1) so that a caller can hold several at once.
inline bool BindsLoopback(int type, int port, int& fd) {
    fd = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Whether nothing holds this UDP port on 127.0.0.1 right now (it is let go again).
inline bool UdpPortFree(int port) {
    int fd = -1;
    bool free = BindsLoopback(SOCK_DGRAM, port, fd);
    if (fd >= 0) close(fd);
    return free;
}

// The first of `count` consecutive ports free on 127.0.0.1 for both UDP and TCP
// right now (0 when none was found). A peer that listens on more than one port
// (baresip puts TLS one port up) needs them all: the port above a kernel-picked
// one is often a TCP client's ephemeral port still in TIME_WAIT.
inline int FreeUdpTcpPorts(int count) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int base = 0;
        close(BindLoopback(SOCK_DGRAM, base));
        if (base == 0 || base + count > 65536) continue;
        bool ok = true;
        std::vector<int> held;
        for (int port = base; ok && port < base + count; ++port) {
            for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
                int fd = -1;
                ok = ok && BindsLoopback(type, port, fd);
                if (fd >= 0) held.push_back(fd);
            }
        }
        for (int fd : held) close(fd);
        if (ok) return base;
    }
    return 0;
}

// A port free on 127.0.0.1 for both UDP and TCP right now (0 when none was found).
inline int FreeUdpTcpPort() { return FreeUdpTcpPorts(1); }

// An even UDP port on 127.0.0.1 whose next port is free too (a peer takes RTCP there); 0 when none was found.
inline int FreeRtpPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int port = 0;
        close(BindLoopback(SOCK_DGRAM, port));
        port &= ~1;
        int a = -1, b = -1;
        bool ok = port > 1024 && BindsLoopback(SOCK_DGRAM, port, a) && BindsLoopback(SOCK_DGRAM, port + 1, b);
        if (a >= 0) close(a);
        if (b >= 0) close(b);
        if (ok) return port;
    }
    return 0;
}
