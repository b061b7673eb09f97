#pragma once
// Asks a STUN server which address and port a socket's datagrams leave the
// NAT from (an RFC 8489 binding request), through the socket's owner: the
// probe sends by a callback and is handed every datagram that could be the
// answer. libnice's STUN library builds the request and checks the answer
// (transaction, cookie, fingerprint); only the server's own answer counts.
//
//   idle --Start--> asking --answer--> done(true)
//                     |  retransmits at 0, 0.5, 1.5 s (RFC 8489 6.2.1, fewer
//                     |  tries: a call waits on it)
//                     +--3.5 s without answer / error answer--> done(false)

#include <stun/stunagent.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "net/CSocketAddr.h"
#include "runtime/CKivTimerTickLib.h"

class CStunProbe final : private CKivTimerTickLib {
public:
    static constexpr int kRetransmitTimer = 103;
    static constexpr uint32_t kFirstRtoMs = 500;
    static constexpr int kRequests = 3;

    using Send = std::function<void(const unsigned char* data, size_t size, const CSocketAddr& to)>;
    using Done = std::function<void(bool mapped)>;

    CStunProbe();
    ~CStunProbe() override { StopAll(); }
    CStunProbe(const CStunProbe&) = delete;
    CStunProbe& operator=(const CStunProbe&) = delete;

    // Sends the first request at once; `done` runs once, on this thread.
    void Start(const CSocketAddr& server, Send send, Done done);
    // Forgets a probe under way (without calling its `done`) and what one learned.
    void Stop();
    bool Pending() const { return m_pending; }

    // True when the datagram was meant for the probe (consumed, even if it
    // was refused); false for everything else, which the owner reads as before.
    bool Received(const unsigned char* data, size_t size, const CSocketAddr& from);

    // After done(true): the address the server saw.
    bool Mapped() const { return m_mapped.GetKind() != CSocketAddr::kUnspecified; }
    const CSocketAddr& MappedAddress() const { return m_mapped; }

    // A STUN message by its fixed header (RFC 8489 5, RFC 7983 demultiplexing).
    static bool LooksLikeStun(const unsigned char* data, size_t size);

private:
    void OnTimerTick(int id) override;
    void SendRequest();
    void Finish(bool mapped);

    StunAgent m_agent{};
    uint8_t m_request[256]{};
    size_t m_requestSize = 0;
    CSocketAddr m_server;
    CSocketAddr m_mapped;
    Send m_send;
    Done m_done;
    bool m_pending = false;
    int m_sent = 0;
    uint32_t m_rto = kFirstRtoMs;
};
