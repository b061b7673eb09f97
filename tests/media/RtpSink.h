/*
 * Receives on a loopback UDP port that tests give a line as its remote port; Next hands out one
 * queued datagram per call. The free functions read big-endian RTP header fields and check no
 * length, so they need a datagram of at least 12 bytes.
 */
#pragma once
// A plain UDP socket on loopback that reads what a line sends it.

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "support/LoopbackSocket.h"

struct RtpSink {
    RtpSink() { fd = BindLoopback(SOCK_DGRAM, port); }
    ~RtpSink() { close(fd); }
    // Not copyable: the destructor closes fd, and a copy would close it again.
    RtpSink(const RtpSink&) = delete;
    RtpSink& operator=(const RtpSink&) = delete;
    // The next datagram, or nothing after waitMs.
    std::vector<unsigned char> Next(int waitMs = 1000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return {};
        unsigned char buffer[2048];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::vector<unsigned char>(buffer, buffer + n) : std::vector<unsigned char>();
    }
    int fd;
    int port = 0;
};

inline uint16_t Sequence(const std::vector<unsigned char>& p) { return static_cast<uint16_t>(p[2] << 8 | p[3]); }
inline uint32_t Timestamp(const std::vector<unsigned char>& p) {
    return static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 | static_cast<uint32_t>(p[6]) << 8 | p[7];
}
inline uint32_t Ssrc(const std::vector<unsigned char>& p) {
    return static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 | static_cast<uint32_t>(p[10]) << 8 | p[11];
}
