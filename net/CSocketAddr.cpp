#include "net/CSocketAddr.h"

#include "runtime/CInterfaceAddresses.h"

#include <algorithm>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

namespace {
std::atomic<int> g_priority{0};
std::atomic<kivnet::FamilyProbe> g_familyProbe{nullptr};

// Dotted quad by hand: glibc's inet_ntop formats IPv4 through sprintf, and
// this runs for every datagram received and several times per call.
void DottedQuad(const in_addr& address, char* out) {
    auto* bytes = reinterpret_cast<const unsigned char*>(&address.s_addr);
    for (int i = 0; i < 4; ++i) {
        unsigned value = bytes[i];
        if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
        if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
        *out++ = static_cast<char>('0' + value % 10);
        *out++ = i < 3 ? '.' : '\0';
    }
}

CKivString NumericText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET)
        DottedQuad(reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return CKivString(text);
}

// Unicast addresses of interfaces that are up, in kernel order (from the
// process-wide copy: this runs for every name resolved).
std::vector<CKivString> InterfaceAddresses(int family, bool skipLoopbackInterfaces) {
    std::vector<CKivString> list;
    for (const kivsys::InterfaceAddress& a : kivsys::InterfaceAddresses()) {
        if (a.family != family || !(a.flags & IFF_UP)) continue;
        if (skipLoopbackInterfaces && (a.flags & IFF_LOOPBACK)) continue;
        list.push_back(CKivString(a.text.c_str()));
    }
    return list;
}

std::vector<CKivString> UsableIPv4() {
    std::vector<CKivString> out;
    // Find gives 0 when the text begins with the prefix, so loopback and self-assigned 169.254
    // addresses are left out.
    for (CKivString& a : InterfaceAddresses(AF_INET, true))
        if (a.Find("127.") != 0 && a.Find("169.") != 0) out.push_back(a);
    return out;
}

std::vector<CKivString> UsableIPv6() {
    std::vector<CKivString> out;
    // Loopback interfaces are included here because they can carry a routable IPv6 address; "::1"
    // itself is dropped by value below.
    for (CKivString& a : InterfaceAddresses(AF_INET6, false)) {
        int zone = a.Find('%');
        CKivString plain = zone >= 0 ? a.Left(zone) : a;
        in6_addr raw{};
        // Link-local addresses reach only the local link: they do not make IPv6 usable.
        if (plain.IsEmpty() || inet_pton(AF_INET6, plain, &raw) != 1) continue;
        if (IN6_IS_ADDR_LOOPBACK(&raw) || IN6_IS_ADDR_LINKLOCAL(&raw)) continue;
        out.push_back(plain);
    }
    return out;
}

kivnet::AddressFamilies PlatformFamilies() {
    // Asked for every address resolved: worked out again only when the
    // interface addresses were read again.
    thread_local std::shared_ptr<const std::vector<kivsys::InterfaceAddress>> seen;
    thread_local kivnet::AddressFamilies families;
    auto current = kivsys::SharedInterfaceAddresses();
    if (current != seen) {
        families.ipv4 = !UsableIPv4().empty();
        families.ipv6 = !UsableIPv6().empty();
        seen = std::move(current);
    }
    return families;
}

// First result of the family; IPv6 results of "::1" are skipped.
bool Lookup(const char* host, int family, int flags, sockaddr_storage& out) {
    addrinfo hints{};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing each address once per type. The
    // address found serves TCP as well.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = flags;
    addrinfo* results = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &results) != 0) return false;
    bool found = false;
    for (addrinfo* r = results; r && !found; r = r->ai_next) {
        if (r->ai_family != family) continue;
        if (family == AF_INET6 && NumericText(r->ai_addr).IsEqual("::1")) continue;
        memcpy(&out, r->ai_addr, r->ai_addrlen);
        found = true;
    }
    freeaddrinfo(results);
    return found;
}
}  // namespace

CSocketAddr::CSocketAddr() : m_kind(kUnspecified), m_raw{}, m_port(0) {}

bool CSocketAddr::Assign(const char* host, int port) {
    m_kind = kUnspecified;
    m_raw = sockaddr_storage{};
    m_port = port == -1 ? 0 : port;
    m_host = host;
    if (m_host.IsEmpty()) return true;
    // Resolving into a second object keeps m_host as the caller wrote it, where AssignRaw would
    // store the numeric text. On failure the host and port stay set and only the kind tells that
    // there is no address.
    CSocketAddr resolved;
    if (!kivnet::ResolveHost(host, resolved, m_port)) return false;
    m_kind = resolved.m_kind;
    m_raw = resolved.m_raw;
    return true;
}

// The object is cleared before the address is read, so the pointer must not lead into this
// object's own m_raw. Input that is rejected leaves kUnspecified, port 0 and an empty host.
void CSocketAddr::AssignRaw(const sockaddr* address, socklen_t length) {
    m_kind = kUnspecified;
    m_raw = sockaddr_storage{};
    m_port = 0;
    m_host = "";
    if (!address || length > static_cast<socklen_t>(sizeof m_raw)) return;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        auto* in = reinterpret_cast<const sockaddr_in*>(address);
        m_port = ntohs(in->sin_port);
        if (in->sin_addr.s_addr == 0) return;
        m_kind = kIPv4;
    } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            // An IPv4 peer seen through a dual-mode socket is an IPv4 peer.
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = in6->sin6_port;
            // In the mapped form ::ffff:a.b.c.d the last four of the 16 bytes are the IPv4
            // address. The nested call gets an AF_INET address, so it goes no deeper.
            memcpy(&in.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
            AssignRaw(reinterpret_cast<const sockaddr*>(&in), sizeof in);
            return;
        }
        m_port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr)) return;
        m_kind = kIPv6;
    } else {
        return;
    }
    // The length check at the top keeps this copy inside m_raw.
    memcpy(&m_raw, address, length);
    m_host = NumericText(address);
}

// The family asked for matters only for IPv4 and unspecified addresses: an IPv6 address comes out
// as IPv6 even for AF_INET. The returned length belongs to the form written and is the one to pass
// to connect() or bind().
socklen_t CSocketAddr::ToSockaddr(sockaddr_storage& out, int family) const {
    out = sockaddr_storage{};
    if (m_kind == kIPv4 && family == AF_INET6) {
        // An IPv6 socket reaches an IPv4 address through its mapped form.
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(m_port));
        // Bytes 0 to 9 are already zero from the reset of out; two 0xff bytes and the four IPv4
        // bytes complete the mapped address.
        in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
        memcpy(&in6->sin6_addr.s6_addr[12], &reinterpret_cast<const sockaddr_in*>(&m_raw)->sin_addr, 4);
        return sizeof(sockaddr_in6);
    }
    if (m_kind == kIPv4 || (m_kind == kUnspecified && family == AF_INET)) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        if (m_kind == kIPv4) *in = *reinterpret_cast<const sockaddr_in*>(&m_raw);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(m_port));
        return sizeof(sockaddr_in);
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    // Copying the whole structure keeps the scope id, which a link-local address needs. An
    // unspecified address skips the copy and stays all zero, the IPv6 wildcard.
    if (m_kind == kIPv6) *in6 = *reinterpret_cast<const sockaddr_in6*>(&m_raw);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(m_port));
    return sizeof(sockaddr_in6);
}

bool CSocketAddr::SameHost(const CSocketAddr& other) const {
    if (m_kind != other.m_kind) return false;
    if (m_kind == kUnspecified) return true;
    if (m_raw.ss_family != other.m_raw.ss_family) return ToText().IsEqual(other.ToText());
    if (m_raw.ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(m_raw).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(other.m_raw).sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6&>(m_raw).sin6_addr,
                  &reinterpret_cast<const sockaddr_in6&>(other.m_raw).sin6_addr, sizeof(in6_addr)) == 0;
}

CKivString CSocketAddr::ToText() const {
    // m_raw has no family for this kind, so NumericText would give an empty text.
    if (m_kind == kUnspecified) return CKivString("0.0.0.0");
    return NumericText(reinterpret_cast<const sockaddr*>(&m_raw));
}

namespace kivnet {
void SetNetworkPriority(int priority) { g_priority.store(priority); }
int GetNetworkPriority() { return g_priority.load(); }

AddressFamilies ProbeAddressFamilies() {
    FamilyProbe probe = g_familyProbe.load();
    return probe ? probe() : PlatformFamilies();
}

void SetFamilyProbe(FamilyProbe probe) { g_familyProbe.store(probe); }

bool ResolveHost(const char* host, CSocketAddr& out, int port) {
    if (!host || !*host) return false;
    sockaddr_storage raw{};
    bool found = false;
    AddressFamilies families = ProbeAddressFamilies();
    // A mapped result does not stay IPv6: AssignRaw below turns it into kIPv4, and ToSockaddr maps
    // it again for an IPv6 socket.
    if (!families.ipv4 && families.ipv6)  // NAT64: IPv4 literals come back mapped
        found = Lookup(host, AF_INET6, AI_V4MAPPED | AI_ADDRCONFIG, raw);
    // Literals are parsed here, so the priority has no effect on them and no lookup is made.
    if (!found) {
        in_addr a4{};
        in6_addr a6{};
        if (inet_pton(AF_INET, host, &a4) == 1) {
            auto* in = reinterpret_cast<sockaddr_in*>(&raw);
            in->sin_family = AF_INET;
            in->sin_addr = a4;
            found = true;
        } else if (inet_pton(AF_INET6, host, &a6) == 1) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&raw);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = a6;
            found = true;
        }
    }
    if (!found) {
        // The second family is looked up only when the first gives no usable result.
        if (GetNetworkPriority() == 1)
            found = Lookup(host, AF_INET, 0, raw) || Lookup(host, AF_INET6, 0, raw);
        else
            found = Lookup(host, AF_INET6, 0, raw) || Lookup(host, AF_INET, 0, raw);
    }
    if (!found) return false;
    // The port goes into the raw address because AssignRaw takes it from there. The cast keeps 16
    // bits, so callers should pass 0 to 65535.
    if (raw.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&raw)->sin_port = htons(static_cast<uint16_t>(port));
    else reinterpret_cast<sockaddr_in6*>(&raw)->sin6_port = htons(static_cast<uint16_t>(port));
    out.AssignRaw(reinterpret_cast<sockaddr*>(&raw), raw.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return out.GetKind() != CSocketAddr::kUnspecified;
}

// False means either IPv4 or not resolved. A name triggers a real lookup.
bool IsIPv6Host(const char* host) {
    CSocketAddr a;
    return ResolveHost(host, a) && a.GetKind() == CSocketAddr::kIPv6;
}

int LiteralFamily(const char* host) {
    if (!host || !*host) return AF_UNSPEC;
    in_addr a4{};
    in6_addr a6{};
    CKivString text(host);
    text.TrimLeft("[");
    text.TrimRight("]");
    if (inet_pton(AF_INET, text, &a4) == 1) return AF_INET;
    return inet_pton(AF_INET6, text, &a6) == 1 ? AF_INET6 : AF_UNSPEC;
}

bool IsAddressLiteral(const char* host) { return LiteralFamily(host) != AF_UNSPEC; }

bool IsPrivateIPv4Text(const char* address) {
    CKivString text(address);
    return text.Find("192.") == 0 || text.Find("172.") == 0 || text.Find("10.") == 0;
}

CKivString BestLocalIPv4() {
    std::vector<CKivString> list = UsableIPv4();
    // Public addresses win over private ones, and within each group the first in kernel order is
    // taken. Loopback is the answer only when the list is empty.
    for (const CKivString& a : list)
        if (!IsPrivateIPv4Text(a)) return a;
    for (const CKivString& a : list)
        if (IsPrivateIPv4Text(a)) return a;
    return CKivString("127.0.0.1");
}

bool HasRouteTo(const CSocketAddr& destination) {
    if (destination.GetKind() == CSocketAddr::kUnspecified) return false;
    int family = destination.GetKind() == CSocketAddr::kIPv6 ? AF_INET6 : AF_INET;
    sockaddr_storage raw{};
    socklen_t length = destination.ToSockaddr(raw, family);
    // sin_port and sin6_port share their place; connect() wants a port.
    if (reinterpret_cast<sockaddr_in*>(&raw)->sin_port == 0) reinterpret_cast<sockaddr_in*>(&raw)->sin_port = htons(9);
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // No socket of this family can mean that the system has the family disabled, so it counts as
    // no route.
    if (fd < 0) return false;
    bool routed = connect(fd, reinterpret_cast<sockaddr*>(&raw), length) == 0;
    close(fd);
    return routed;
}

// The kernel's own source-address choice: connect an unbound datagram socket
// toward the destination and read back the address it picked.
CKivString LocalAddressToward(const char* host) {
    CSocketAddr destination;
    if (!ResolveHost(host, destination, 9)) return BestLocalIPv4();
    sockaddr_storage raw{};
    int family = destination.GetKind() == CSocketAddr::kIPv6 ? AF_INET6 : AF_INET;
    socklen_t length = destination.ToSockaddr(raw, family);
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    CKivString result;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&raw), length) == 0) {
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
            result = NumericText(reinterpret_cast<sockaddr*>(&local));
    }
    if (fd >= 0) close(fd);
    if (!result.IsEmpty()) return result;
    if (family == AF_INET6) {
        std::vector<CKivString> v6 = UsableIPv6();
        return v6.empty() ? CKivString("::1") : v6.front();
    }
    return BestLocalIPv4();
}
bool SplitHostPort(const std::string& text, std::string& host, int& port) {
    std::string rest;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        rest = text.substr(colon);
    } else {
        host = text;  // a name, an IPv4 literal or a bare IPv6 literal
    }
    if (host.empty()) return false;
    if (rest.empty()) return true;
    std::string digits = rest.substr(1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
    int value = std::stoi(digits);
    if (value < 1 || value > 65535) return false;
    port = value;
    return true;
}

}  // namespace kivnet
