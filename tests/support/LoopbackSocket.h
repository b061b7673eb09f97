#pragma once
// A socket bound to 127.0.0.1 on a port the kernel picks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A port free on 127.0.0.1 for both UDP and TCP right now (0 when none was found).
inline int FreeUdpTcpPort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int port = 0;
        close(BindLoopback(SOCK_DGRAM, port));
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return port;
    }
    return 0;
}
