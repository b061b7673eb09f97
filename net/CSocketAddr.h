#pragma once
// One socket address, copied freely: kind (unspecified, IPv4, IPv6), the raw
// system address, the port and the host text it was made from.

#include <cstdint>
#include <string>
#include <sys/socket.h>

#include "runtime/CKivString.h"

// Transport index used across the socket library and SIP.
namespace kivnet {
constexpr int kUdp = 0;
constexpr int kTcp = 1;
constexpr int kTls = 2;
}  // namespace kivnet

class CSocketAddr {
public:
    enum Kind { kUnspecified = 1, kIPv4 = 2, kIPv6 = 3 };

    CSocketAddr();

    // An empty host gives kUnspecified; a host that does not resolve gives
    // kUnspecified and false. A port of -1 is stored as 0.
    bool Assign(const char* host, int port);
    // From a system address (as received); zero addresses give kUnspecified.
    void AssignRaw(const sockaddr* address, socklen_t length);

    int GetKind() const { return m_kind; }
    int GetPort() const { return m_port; }
    const CKivString& GetHost() const { return m_host; }
    // The name the address was found for (a TLS server's certificate must carry it).
    void SetHostName(const char* name) { m_host = name; }
    // The system address for a socket of the given family: an unspecified
    // address becomes its wildcard, an IPv4 address on IPv6 its mapped form.
    socklen_t ToSockaddr(sockaddr_storage& out, int family) const;
    const sockaddr_storage& Raw() const { return m_raw; }

    // Dotted quad / compressed IPv6; "0.0.0.0" for an unspecified address.
    CKivString ToText() const;
    // The same address (port aside) as ToText would tell, without the texts.
    bool SameHost(const CSocketAddr& other) const;

private:
    int m_kind;
    sockaddr_storage m_raw;
    int m_port;
    CKivString m_host;
};

namespace kivnet {
// 1 makes lookups try IPv4 first; any other value (default 0) tries IPv6 first.
void SetNetworkPriority(int priority);
int GetNetworkPriority();

struct AddressFamilies {
    bool ipv4 = false;
    bool ipv6 = false;
};
// Which families have a usable (non-loopback) unicast address on this machine.
AddressFamilies ProbeAddressFamilies();
// Replaces the platform probe (tests); null restores it.
using FamilyProbe = AddressFamilies (*)();
void SetFamilyProbe(FamilyProbe probe);

// Resolves a literal or a name by the family rules; false when it does not resolve.
bool ResolveHost(const char* host, CSocketAddr& out, int port = 0);
bool IsIPv6Host(const char* host);
// A numeric IPv4 or IPv6 address (never a lookup).
bool IsAddressLiteral(const char* host);
// AF_INET or AF_INET6 for such an address (brackets allowed), else AF_UNSPEC.
int LiteralFamily(const char* host);
// A text test: begins with "192.", "172." or "10.".
bool IsPrivateIPv4Text(const char* address);
// The address to advertise when nothing better is known.
CKivString BestLocalIPv4();
// Whether this machine has a source address and a route toward the address
// (a datagram socket connects: no packet is sent).
bool HasRouteTo(const CSocketAddr& destination);
// The local address this machine uses toward a destination host (no port).
CKivString LocalAddressToward(const char* host);
constexpr int kStunPort = 3478;
// "host", "host:port", "[v6]:port" or a bare IPv6 literal; a port stays as
// given when the text has none. False for an empty host or a bad port.
bool SplitHostPort(const std::string& text, std::string& host, int& port);
}  // namespace kivnet
