#pragma once
// Where a request for a SIP target goes (RFC 3263): the transport, port and
// addresses, in the order to try them. A literal address is used as it is; a
// name with a port is looked up for its addresses; a name without one goes
// through SRV (and NAPTR, when the transport is not fixed) first:
//
//   NAPTR (SIP+D2U, SIP+D2T, SIPS+D2T) --> SRV of each, in order --> A/AAAA of each target
//   no NAPTR --> SRV _sip._udp, _sip._tcp, _sips._tcp --> A/AAAA of each target
//   no SRV   --> A/AAAA of the name, default port
//
// SRV targets go by priority, weighted at random within one (RFC 2782); the
// addresses of one target go by the family preference (SetNetworkPrioritySIP),
// a family this machine cannot reach last. Work is bounded: at most kMaxHops
// hops and kMaxTargets SRV targets, whatever the answers hold.
//
// Owner thread only. A completion never runs inside Locate.

#include <functional>
#include <memory>
#include <vector>

#include "net/CKivDnsResolver.h"
#include "net/CSocketAddr.h"
#include "runtime/CKivString.h"

struct CSipTarget {
    CKivString host;     // a name or a literal address ("[v6]" brackets allowed)
    int port = 0;        // 0: the target names none
    int transport = -1;  // 0 UDP, 1 TCP, 2 TLS; -1: not fixed
    bool secure = false; // a sips target: TLS only
};

struct CSipHop {
    CSocketAddr address;  // literal, with the port
    int transport = 0;
    CKivString name;      // the host name it came from (what a TLS certificate must name)
};

class CSipLocator {
public:
    static constexpr size_t kMaxHops = 32;
    static constexpr size_t kMaxTargets = 16;

    // hops in the order to try; empty with the reason when nothing was found.
    using Done = std::function<void(std::vector<CSipHop> hops, CKivString error)>;

    explicit CSipLocator(CKivDnsResolver& dns) : m_dns(dns) {}

    void Locate(const CSipTarget& target, Done done);

    // The default port of a transport (5061 for TLS, else 5060).
    static int DefaultPort(int transport) { return transport == 2 ? 5061 : 5060; }
    // A literal IPv4 or IPv6 address (brackets allowed) as an address with the port.
    static bool ParseLiteral(const char* host, int port, CSocketAddr& out);
    // Orders addresses by the family preference and what this machine can reach.
    static void OrderByFamily(std::vector<CSocketAddr>& addresses);

private:
    struct Job;
    struct Candidate {  // one SRV target, or the name itself
        CKivString host;
        int port = 0;
        int transport = 0;
    };

    void FromNaptr(const std::shared_ptr<Job>& job);
    void FromSrv(const std::shared_ptr<Job>& job, std::vector<std::pair<CKivString, int>> names);
    void Resolve(const std::shared_ptr<Job>& job, std::vector<Candidate> candidates);
    void Finish(const std::shared_ptr<Job>& job, std::vector<CSipHop> hops, const CKivString& error);
    static std::vector<CKivDnsResolver::Srv> OrderSrv(std::vector<CKivDnsResolver::Srv> records);

    CKivDnsResolver& m_dns;
};
