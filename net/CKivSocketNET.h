#pragma once

#include <cstdint>
// What every concrete socket (UDP, TCP, TLS of one family) offers to the pool,
// and the events sockets report upward. Owner thread only.

#include "net/CSocketAddr.h"
#include "net/CSocketPeer.h"

class CKivSocketNET {
public:
    virtual ~CKivSocketNET() = default;
    virtual int GetLastError() const = 0;
    virtual bool LocalAddressToward(const CSocketAddr& destination, CSocketAddr& out) = 0;
    // tlsArgument is used by TLS servers only. v6Only: an IPv6 socket that
    // leaves IPv4 to its sibling on the same port (both families open).
    virtual bool Open(const CSocketAddr& local, const char* tlsArgument, bool v6Only) = 0;
    virtual void Close() = 0;
    virtual bool Connect(const CSocketAddr& remote, CSocketPeerRef& ref) = 0;
    virtual bool Send(const char* data, int size, const CSocketAddr& remote) = 0;
    virtual bool IsOpen() const = 0;
};

// Receiver of socket events, on the owner thread.
class CKivSocketEvents {
public:
    virtual void OnSocketAccepted(int /*transport*/, const CSocketPeerRef& /*peer*/) {}
    virtual void OnSocketConnected(int /*transport*/, const CSocketPeerRef& /*peer*/) {}
    // reason: why, in words (connection refused, certificate refused...).
    virtual void OnSocketConnectFailed(int /*transport*/, const CSocketPeerRef& /*peer*/, const char* /*reason*/) {}
    virtual void OnSocketClosed(int /*transport*/, const CSocketPeerRef& /*peer*/) {}
    // data stays valid during the call only; a datagram is followed by a zero byte.
    virtual void OnSocketReceived(int transport, const char* data, int size, const CSocketPeerRef& peer) = 0;
    virtual void OnSocketError(int /*transport*/, int /*code*/, const char* /*text*/, const CSocketPeerRef& /*peer*/) {}

protected:
    ~CKivSocketEvents() = default;
};

namespace kivnet {
// Opens the IPv4/IPv6 pair of one transport by the dual-stack rules: a
// concrete address opens its family; an unspecified one opens the families
// this machine has (IPv4 first, then IPv6 on the same port). Returns false
// with *error set (0 when neither family exists); *families: 0 IPv6 only,
// 1 IPv4 only, 2 both.
bool OpenDualStack(CKivSocketNET& v4, CKivSocketNET& v6, const CSocketAddr& local, const char* tlsArgument,
                   int* error, int* families);

// Maps a failed bind's errno to 53 (address not here), 54 (in use) or 55.
int BindErrorCode(int error);
// Creates a socket of the family and type and binds it; returns the fd or -1
// with the error code in *code. IPv6 sockets accept IPv4 too unless v6Only.
int BindSocket(const CSocketAddr& local, int family, int type, bool v6Only, int* code);
// The bound address of a socket (port included).
bool BoundAddress(int fd, CSocketAddr& out);
// The socket's local address toward a destination: the bound address, or,
// for a wildcard bind, the machine's address toward it with the bound port.
bool LocalAddressOf(int fd, const CSocketAddr& destination, CSocketAddr& out);
// On a socket thread, while a datagram of a socket with receive times is
// handled: milliseconds since the kernel received it (-1: unknown).
int64_t ReceivedAgeMs();
// In the same place: how full that socket's receive queue was when last
// measured, in percent (-1: unknown). A queue filling up is overload before
// any datagram has waited long: past its end the kernel drops what comes.
int ReceiveQueuePercent();
// The same from a socket's bound address known already.
bool LocalAddressOf(const CSocketAddr& bound, const CSocketAddr& destination, CSocketAddr& out);
}  // namespace kivnet
