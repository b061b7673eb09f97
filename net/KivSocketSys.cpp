// Binding and address queries shared by the socket classes.

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include "net/CKivSocketNET.h"
#include "runtime/KivErrorCodes.h"

namespace kivnet {
// Selects the sockets from the kind of the local address: a given IPv6 or IPv4 address opens just
// that one, otherwise the probed families decide. families becomes 0 for v6, 1 for v4 and 2 for
// both. A single open sets it before trying, the double open only after both succeeded.
bool OpenDualStack(CKivSocketNET& v4, CKivSocketNET& v6, const CSocketAddr& local, const char* tlsArgument,
                   int* error, int* families) {
    *error = 0;
    if (local.GetKind() == CSocketAddr::kIPv6) {
        *families = 0;
        if (v6.Open(local, tlsArgument, false)) return true;
        *error = v6.GetLastError();
        return false;
    }
    if (local.GetKind() == CSocketAddr::kIPv4) {
        *families = 1;
        if (v4.Open(local, tlsArgument, false)) return true;
        *error = v4.GetLastError();
        return false;
    }
    AddressFamilies present = ProbeAddressFamilies();
    if (present.ipv4 && present.ipv6) {
        if (!v4.Open(local, tlsArgument, false)) {
            *error = v4.GetLastError();
            v4.Close();
            return false;
        }
        // Port 0 asked for any port: the IPv6 socket takes the one IPv4 got.
        CSocketAddr bound, sibling = local;
        CSocketAddr none;
        // With port 0 and IPv4 bound to, say, 40000, sibling becomes port 40000 without an
        // address. With a fixed port sibling stays a copy of local.
        if (local.GetPort() == 0 && v4.LocalAddressToward(none, bound)) sibling.Assign("", bound.GetPort());
        if (!v6.Open(sibling, tlsArgument, true)) {
            *error = v6.GetLastError();
            return false;  // IPv4 stays open
        }
        *families = 2;
        return true;
    }
    if (present.ipv6) {
        *families = 0;
        if (v6.Open(local, tlsArgument, false)) return true;
        *error = v6.GetLastError();
        return false;
    }
    if (present.ipv4) {
        *families = 1;
        if (v4.Open(local, tlsArgument, false)) return true;
        *error = v4.GetLastError();
        return false;
    }
    return false;
}

int BindErrorCode(int error) {
    switch (error) {
    case EADDRNOTAVAIL: return kiverr::kSocketBind;
    case EADDRINUSE: return kiverr::kSocketPortInUse;
    default: return kiverr::kSocketGeneral;
    }
}

int BindSocket(const CSocketAddr& local, int family, int type, bool v6Only, int* code) {
    // Setting both flags in the socket call leaves no moment in which another thread's fork and
    // exec could inherit the descriptor.
    int fd = socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *code = kiverr::kSocketGeneral;
        return -1;
    }
    if (family == AF_INET6) {
        int only = v6Only ? 1 : 0;
        // Has to come before bind, and is written for 0 as well so that the system default plays
        // no part.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // Datagram sockets go without it: on Linux it could let two of them share a port instead of
    // failing with EADDRINUSE.
    if (type == SOCK_STREAM) {
        int on = 1;  // restarts are not blocked by connections in TIME_WAIT
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_storage address{};
    socklen_t length = local.ToSockaddr(address, family);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        *code = BindErrorCode(errno);
        // close may change errno, so the error code is derived before it.
        close(fd);
        return -1;
    }
    *code = 0;
    return fd;
}

bool BoundAddress(int fd, CSocketAddr& out) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // On failure out keeps its former value.
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    out.AssignRaw(reinterpret_cast<sockaddr*>(&address), length);
    return true;
}

bool LocalAddressOf(int fd, const CSocketAddr& destination, CSocketAddr& out) {
    CSocketAddr bound;
    if (!BoundAddress(fd, bound)) return false;
    return LocalAddressOf(bound, destination, out);
}

bool LocalAddressOf(const CSocketAddr& bound, const CSocketAddr& destination, CSocketAddr& out) {
    if (bound.GetKind() != CSocketAddr::kUnspecified) {
        out = bound;
        return true;
    }
    CKivString host = destination.GetKind() == CSocketAddr::kUnspecified ? CKivString("") : destination.ToText();
    CKivString local = host.IsEmpty() ? BestLocalIPv4() : LocalAddressToward(host);
    return out.Assign(local, bound.GetPort());
}
}  // namespace kivnet
