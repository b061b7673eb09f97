/*
 * Answers STUN requests over loopback UDP from a worker thread inside the test process. The worker
 * polls the socket and hands each datagram to the libnice agent, which validates it and encodes a
 * reply naming the configured host and the sender's port. The test steers and watches the worker
 * through atomic flags and a counter. The socket is bound before the worker starts and closed only
 * after it has been joined.
 */
#pragma once
// A STUN server for tests: answers built by libnice's own server side of the
// protocol, and a scripted server on 127.0.0.1 that names a chosen host (and
// the requester's port) in its answers, or stays silent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stun/stunagent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackSocket.h"

struct StunAnswers {
    StunAgent agent{};
    StunAnswers() {
        // With this usage flag the agent adds a FINGERPRINT attribute to the messages it finishes.
        stun_agent_init(&agent, STUN_ALL_KNOWN_ATTRIBUTES, STUN_COMPATIBILITY_RFC5389, STUN_AGENT_USAGE_USE_FINGERPRINT);
    }
    // A success naming `mapped` (an error when `error` > 0) to a request; empty when it is none.
    std::vector<unsigned char> To(const std::vector<unsigned char>& request, const sockaddr_in& mapped, int error = 0) {
        StunMessage in, out;
        // No credential callback is given, so no password is looked up for the request.
        if (stun_agent_validate(&agent, &in, request.data(), request.size(), nullptr, nullptr) != STUN_VALIDATION_SUCCESS)
            return {};
        // The agent writes straight into this buffer, so 512 bytes is the limit for an answer; the
        // resize below trims it to the finished length.
        std::vector<unsigned char> d(512);
        if (error) {
            stun_agent_init_error(&agent, &out, d.data(), d.size(), &in, static_cast<StunError>(error));
        } else {
            stun_agent_init_response(&agent, &out, d.data(), d.size(), &in);
            stun_message_append_xor_addr(&out, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS,
                                         reinterpret_cast<const sockaddr_storage*>(&mapped), sizeof mapped);
        }
        d.resize(stun_agent_finish_message(&agent, &out, nullptr, 0));
        return d;
    }
};

inline sockaddr_in Ipv4Address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

class ScriptedStunServer {
public:
    explicit ScriptedStunServer(std::string mappedHost) : m_host(std::move(mappedHost)) {
        m_fd = BindLoopback(SOCK_DGRAM, m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedStunServer() {
        // The order matters: the worker sees the flag within about one 20 ms poll, and the
        // descriptor may be closed only once nothing polls it.
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int Port() const { return m_port; }
    int Requests() const { return m_requests; }
    void SetSilent(bool silent) { m_silent = silent; }

private:
    void Serve() {
        StunAnswers answers;
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            std::vector<unsigned char> d(1500);
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t got = recvfrom(m_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (got <= 0) continue;
            d.resize(static_cast<size_t>(got));
            // Counted before the silence check and before validation, so unanswered and malformed
            // datagrams count too.
            ++m_requests;
            if (m_silent) continue;
            // A request from port 40000 is told the chosen host with port 40000.
            std::vector<unsigned char> answer = answers.To(d, Ipv4Address(m_host.c_str(), ntohs(from.sin_port)));
            sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    std::string m_host;
    int m_fd = -1, m_port = 0;
    std::atomic<bool> m_stop{false}, m_silent{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};
