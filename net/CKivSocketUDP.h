#pragma once
// A UDP socket of one family on its owner thread's loop: the loop tells when
// datagrams wait, and they are read and delivered right there, one at a time.
// Sends never block; a datagram the kernel cannot take at once is lost, as a
// lost UDP datagram would be. With send batching on, the datagrams sent during
// one pass of the loop leave together (sendmmsg) when the pass ends, when
// kSendBatch of them wait, or when the socket closes.
//
//   closed --Open--> receiving --Close--> closed

#include <memory>
#include <vector>

#include <sys/socket.h>

#include "net/CKivSocketNET.h"
#include "runtime/CKivThreadNodeUI.h"

class CKivSocketUDP final : public CKivSocketNET, public CKivSocketAddrAccess, private CKivThreadNodeUI {
public:
    static constexpr int kMaxDatagram = 65535;  // a whole UDP datagram (RFC 3261 18.1.1)
    static constexpr int kBatch = 4096;
    static constexpr int kSendBatch = 32;

    // family: AF_INET or AF_INET6; the owner receives with transport 0.
    CKivSocketUDP(int family, CKivSocketEvents& owner);
    ~CKivSocketUDP() override;

    int GetLastError() const override { return m_lastError; }
    bool LocalAddressToward(const CSocketAddr& destination, CSocketAddr& out) override;
    bool Open(const CSocketAddr& local, const char* tlsArgument = nullptr, bool v6Only = false) override;
    void Close() override;
    bool Connect(const CSocketAddr& remote, CSocketPeerRef& ref) override;
    bool Send(const char* data, int size, const CSocketAddr& remote) override;
    bool IsOpen() const override { return m_fd >= 0; }

    int GetFamily() const { return m_family; }
    uint64_t GetSerial() const { return m_id.GetSerial(); }
    int GetFd() const { return m_fd; }
    // The address and port it is bound to (kept from Open).
    const CSocketAddr& Bound() const { return m_bound; }
    // Asks the kernel for each datagram's arrival time (before Open): while a
    // datagram is handled, kivnet::ReceivedAgeMs() tells how long it waited
    // and kivnet::ReceiveQueuePercent() how full the queue was.
    void SetReceiveTimes(bool on) { m_receiveTimes = on; }
    // Asks for a receive queue of this many bytes (before Open; the kernel
    // caps it at net.core.rmem_max): room for the datagrams of a burst that
    // arrive while the thread is busy, instead of losing them.
    void SetReceiveBuffer(int bytes) { m_receiveBuffer = bytes; }
    // Gathers the datagrams sent while the owner thread's loop runs a pass
    // into one system call: a pass that answers many requests enters the
    // kernel, and wakes the receiver, once instead of once per answer.
    // Off a running loop a send leaves at once, as without it.
    void SetSendBatching(bool on) { m_sendBatching = on; }

    // CKivSocketAddrAccess
    bool LocalAddressFor(const CSocketAddr& remote, CSocketAddr& out) override {
        return LocalAddressToward(remote, out);
    }
    bool SendToAddress(const char* data, int size, const CSocketAddr& remote) override {
        return Send(data, size, remote);
    }
    bool IsAliveAccess() override { return true; }

private:
    void OnSignalled(uint32_t events) override;
    bool Queue(const char* data, int size, const sockaddr_storage& address, socklen_t length);
    void Flush();

    struct Outgoing {
        sockaddr_storage address;
        socklen_t length;
        size_t offset;
        size_t size;
    };

    int m_family;
    CKivSocketEvents& m_owner;
    CKivSocketId m_id;
    int m_fd = -1;
    CSocketAddr m_bound;
    bool m_receiveTimes = false;
    int m_queuePercent = -1;  // receive queue fill, measured while a backlog is read
    int m_fullReads = 0;      // full batches since it was measured
    int m_receiveBuffer = 0;  // 0: the system's default
    bool m_sendBatching = false;
    bool m_flushArmed = false;  // a pass-end flush is registered with the loop
    std::vector<Outgoing> m_outgoing;
    std::vector<char> m_outgoingBytes;
    int m_lastError = 0;
    std::shared_ptr<bool> m_alive;  // tells the receive loop the socket closed under it
};
