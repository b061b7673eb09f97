#pragma once
// A plain UDP socket on loopback that reads what a line sends it.

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "support/LoopbackSocket.h"

struct RtpSink {
    RtpSink() { fd = BindLoopback(SOCK_DGRAM, port); }
    ~RtpSink() { close(fd); }
    RtpSink(const RtpSink&) = delete;
    RtpSink& operator=(const RtpSink&) = delete;
    // The next datagram, or nothing after waitMs.
    std::vector<unsigned char> Next(int waitMs = 1000) {
        std::vector<unsigned char> datagram;
        int sender = 0;
        Read(waitMs, datagram, sender);
        return datagram;
    }
    // The next RTP packet from the given local port (0: any): RTCP is passed
    // over (RFC 5761 4), and so is anything another test's line sends here
    // (its RTCP goes to its own sink's port + 1, which may be this one).
    std::vector<unsigned char> NextRtp(int waitMs = 1000, int fromPort = 0) {
        std::vector<unsigned char> p;
        int sender = 0;
        while (Read(waitMs, p, sender)) {
            if (p.size() < 2 || (p[1] >= 200 && p[1] <= 204)) continue;
            if (fromPort && sender != fromPort) continue;
            return p;
        }
        return {};
    }
    int fd;
    int port = 0;

private:
    // False after waitMs with nothing; otherwise the datagram (empty on a
    // read error) and its sender's port.
    bool Read(int waitMs, std::vector<unsigned char>& out, int& sender) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return false;
        unsigned char buffer[2048];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        out.assign(buffer, buffer + (n > 0 ? n : 0));
        sender = ntohs(from.sin_port);
        return true;
    }
};

inline uint16_t Sequence(const std::vector<unsigned char>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
inline uint32_t Timestamp(const std::vector<unsigned char>& p) {
    return static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 8 | p[7];
}
inline uint32_t Ssrc(const std::vector<unsigned char>& p) {
    return static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 | static_cast<uint32_t>(p[10]) << 8 | p[11];
}
