#pragma once
// Networks made of namespaces for the NAT tests, created and deleted by the
// test (root only):
//
//   public (10.78.0.2 on a bridge): servers and phones with public addresses
//     |-- router k (10.78.0.(10+k) outside, 10.77.k.1 inside, nftables masquerade)
//           |-- inside k (10.77.k.2, default route through router k)
//
// Programs run in a namespace through "ip netns exec"; a test's own code
// runs there on a thread that joined it (setns).

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class NetLab {
public:
    static constexpr const char* kPublicIp = "10.78.0.2";

    // serversOnly: the routers let their insides reach only the public side's
    // servers (10.78.0.2), not one another (a firewall only a relay gets through).
    explicit NetLab(int nats, bool serversOnly = false)
        : m_tag("kv" + std::to_string(getpid() % 100000)), m_nats(nats) {
        if (geteuid() != 0) {
            m_why = "network namespaces need root";
            return;
        }
        if (Sh("command -v nft") != 0) {
            m_why = "nft is not installed; scripts/setup installs nftables";
            return;
        }
        Sh("ip netns del " + Public());  // left by a run that was killed
        for (int k = 1; k <= nats; ++k) Sh("ip netns del " + Router(k) + "; ip netns del " + Inside(k));
        std::string p = Public();
        bool ok = Sh("ip netns add " + p) == 0;
        m_made.push_back(p);
        ok = ok && Sh("ip -n " + p + " link set lo up && ip -n " + p + " link add kvbr type bridge && ip -n " + p +
                      " addr add " + kPublicIp + "/24 dev kvbr && ip -n " + p + " link set kvbr up") == 0;
        // A default route, as a server on the Internet has: what it sends to private
        // addresses is lost on the way instead of failing at once (a failing send stops
        // a TURN server's relay).
        ok = ok && Sh("ip -n " + p + " route add default via 10.78.0.254") == 0;
        for (int k = 1; ok && k <= nats; ++k) {
            std::string r = Router(k), i = Inside(k), n = std::to_string(k);
            ok = Sh("ip netns add " + r + " && ip netns add " + i) == 0;
            m_made.push_back(r);
            m_made.push_back(i);
            std::string wan = m_tag + "w" + n, lan = m_tag + "l" + n;
            ok = ok && Sh("ip link add " + wan + " netns " + r + " type veth peer name " + wan + "p netns " + p) == 0;
            ok = ok && Sh("ip -n " + p + " link set " + wan + "p master kvbr up") == 0;
            ok = ok && Sh("ip link add " + lan + " netns " + r + " type veth peer name " + lan + "p netns " + i) == 0;
            ok = ok && Sh("ip -n " + r + " link set lo up && ip -n " + r + " addr add " + RouterIp(k) + "/24 dev " + wan +
                          " && ip -n " + r + " link set " + wan + " up && ip -n " + r + " addr add 10.77." + n +
                          ".1/24 dev " + lan + " && ip -n " + r + " link set " + lan + " up") == 0;
            ok = ok && Sh("ip -n " + i + " link set lo up && ip -n " + i + " addr add " + InsideIp(k) + "/24 dev " + lan +
                          "p && ip -n " + i + " link set " + lan + "p up && ip -n " + i + " route add default via 10.77." +
                          n + ".1") == 0;
            // The inside keeps its other addresses when one is deleted (the renumbering test).
            ok = ok && Sh("ip netns exec " + i + " sysctl -qw net.ipv4.conf.all.promote_secondaries=1 net.ipv4.conf." +
                          lan + "p.promote_secondaries=1") == 0;
            ok = ok && Sh("ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1") == 0;
            ok = ok && Sh("ip netns exec " + r + " nft add table ip nat && ip netns exec " + r +
                          " nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }' && ip netns exec " +
                          r + " nft add rule ip nat post oifname " + wan + " masquerade") == 0;
            // What comes in from outside unasked is dropped, as a home router's firewall does;
            // dropped unconfirmed, it leaves no connection behind that would clash with the
            // mapping of a packet going out the other way a moment later (ICE's hole punching).
            ok = ok && Sh("ip netns exec " + r + " nft add table ip filter && ip netns exec " + r +
                          " nft 'add chain ip filter input { type filter hook input priority 0 ; }' && ip netns exec " +
                          r + " nft add rule ip filter input iifname " + wan + " ct state new drop") == 0;
            if (serversOnly)
                ok = ok && Sh("ip netns exec " + r +
                              " nft 'add chain ip filter forward { type filter hook forward priority 0 ; }' && ip netns exec " +
                              r + " nft add rule ip filter forward oifname " + wan + " ip daddr != " + kPublicIp +
                              " drop") == 0;
        }
        if (!ok) {
            m_why = "the namespaces could not be made (ip, nft)";
            return;
        }
        for (int k = 1; k <= nats; ++k)
            if (!Translates(k)) {
                m_why = "router " + std::to_string(k) + " does not translate (nftables masquerade)";
                return;
            }
        m_up = true;
    }
    ~NetLab() {
        for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) Sh("ip netns del " + *it);
    }
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    bool Up() const { return m_up; }
    const std::string& Why() const { return m_why; }

    std::string Public() const { return m_tag + "pub"; }
    std::string Router(int k) const { return m_tag + "rt" + std::to_string(k); }
    std::string Inside(int k) const { return m_tag + "in" + std::to_string(k); }
    static std::string RouterIp(int k) { return "10.78.0." + std::to_string(10 + k); }
    static std::string InsideIp(int k) { return "10.77." + std::to_string(k) + ".2"; }
    // The command line that runs args in namespace ns.
    static std::vector<std::string> In(const std::string& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", ns});
        return args;
    }

    // Another machine with a public address (10.78.0.3..9) on the bridge, in a
    // namespace of its own; its name, empty when it could not be made.
    std::string AddPublicHost(int lastOctet) {
        std::string ns = m_tag + "ph" + std::to_string(lastOctet), link = m_tag + "h" + std::to_string(lastOctet);
        std::string ip = "10.78.0." + std::to_string(lastOctet);
        if (Sh("ip netns add " + ns) != 0) return "";
        m_made.push_back(ns);
        bool ok = Sh("ip link add " + link + " netns " + ns + " type veth peer name " + link + "p netns " + Public()) == 0 &&
                  Sh("ip -n " + Public() + " link set " + link + "p master kvbr up") == 0 &&
                  Sh("ip -n " + ns + " link set lo up && ip -n " + ns + " addr add " + ip + "/24 dev " + link + " && ip -n " +
                     ns + " link set " + link + " up && ip -n " + ns + " route add default via 10.78.0.254") == 0;
        return ok ? ns : "";
    }

    // Gives the inside of NAT k a new address instead of its own (a new
    // DHCP lease, say): the new one is added, then the old one removed.
    bool Renumber(int k, const std::string& address) {
        std::string i = Inside(k), lan = m_tag + "l" + std::to_string(k) + "p";
        return Sh("ip -n " + i + " addr add " + address + "/24 dev " + lan + " && ip -n " + i + " addr del " +
                  InsideIp(k) + "/24 dev " + lan + " && ip -n " + i + " route replace default via 10.77." +
                  std::to_string(k) + ".1") == 0;
    }

    // Runs fn on a thread inside namespace ns.
    static bool InNamespace(const std::string& ns, const std::function<void()>& fn) {
        bool joined = false;
        std::thread t([&] {
            int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
            if (fd >= 0) close(fd);
            if (joined) fn();
        });
        t.join();
        return joined;
    }

private:
    static int Sh(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()); }

    // A datagram from inside k reaches the public side from the router's address.
    bool Translates(int k) {
        int receiver = -1;
        int port = 0;
        InNamespace(Public(), [&] {
            receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            inet_pton(AF_INET, kPublicIp, &a.sin_addr);
            socklen_t n = sizeof a;
            if (bind(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                getsockname(receiver, reinterpret_cast<sockaddr*>(&a), &n) == 0)
                port = ntohs(a.sin_port);
        });
        if (receiver < 0 || port == 0) return false;
        InNamespace(Inside(k), [&] {
            int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, kPublicIp, &to.sin_addr);
            sendto(s, "nat?", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            close(s);
        });
        pollfd ready{receiver, POLLIN, 0};
        bool seen = false;
        if (poll(&ready, 1, 2000) == 1) {
            char buffer[16];
            sockaddr_in from{};
            socklen_t n = sizeof from;
            if (recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n) == 4) {
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                seen = RouterIp(k) == text;
            }
        }
        close(receiver);
        return seen;
    }

    std::string m_tag;
    int m_nats;
    std::vector<std::string> m_made;
    bool m_up = false;
    std::string m_why;
};
