/*
 * Turns a SIP target into a list of addresses to try. Locate() picks the entry point: a literal
 * finishes without a lookup, a known port goes to Resolve(), a fixed transport to FromSrv() and
 * the rest to FromNaptr(), each stage handing its result to the next until Finish() calls the
 * caller back. A shared Job travels through the callbacks, and the lookups of one stage run side
 * by side in a Gather. The callbacks hold a plain pointer to the locator, so it has to outlive
 * them.
 */
#include "sip/CSipLocator.h"

#include <algorithm>
#include <arpa/inet.h>
#include <random>

#include "runtime/KivThreadRandom.h"

namespace {
// Indexed by transport number, so the order must stay UDP, TCP, TLS.
const char* const kSrvPrefix[] = {"_sip._udp.", "_sip._tcp.", "_sips._tcp."};

CKivString DnsError(int status) {
    CKivString text;
    text.Format("DNS: %s", CKivDnsResolver::ErrorText(status));
    return text;
}

CKivString StripBrackets(const CKivString& host) {
    if (host.GetLength() > 2 && host[0] == '[' && host[host.GetLength() - 1] == ']')
        return host.Mid(1, host.GetLength() - 2);
    return host;
}

// A NAPTR service we speak, as a transport; -1 otherwise.
int ServiceTransport(const std::string& service, bool secure) {
    CKivString s(service.c_str());
    // SIPS is tested before the secure check, so a sips target accepts that service and no other,
    // while a plain target accepts the three.
    if (s.IsEqualNoCase("SIPS+D2T")) return 2;
    if (secure) return -1;
    if (s.IsEqualNoCase("SIP+D2U")) return 0;
    if (s.IsEqualNoCase("SIP+D2T")) return 1;
    return -1;
}

// The answers of lookups made side by side, complete when none is pending.
template <typename T>
struct Gather {
    // An answer goes into the slot of its question, so the order of the questions survives
    // whatever order the replies arrive in. The count must not be 0, because the work goes on from
    // the last callback and none would come.
    explicit Gather(size_t count) : answers(count), pending(count) {}
    std::vector<std::vector<T>> answers;
    int firstError = 0;
    size_t pending;
};

// OrderByFamily() ranks these as reachable whatever the probe of the address families says.
bool IsLoopback(const CSocketAddr& a) {
    CKivString text = a.ToText();
    return text.Find("127.") == 0 || text.IsEqual("::1");
}
}  // namespace

struct CSipLocator::Job {
    CSipTarget target;
    Done done;
    int transport = -1;  // fixed by the target (sips: TLS)
    bool finished = false;
};

bool CSipLocator::ParseLiteral(const char* host, int port, CSocketAddr& out) {
    CKivString plain = StripBrackets(CKivString(host ? host : ""));
    in_addr v4{};
    in6_addr v6{};
    // inet_pton() turns away host names before Assign() sees them. Port 0 will do when a caller
    // just asks whether the host is a literal.
    if (inet_pton(AF_INET, plain, &v4) != 1 && inet_pton(AF_INET6, plain, &v6) != 1) return false;
    return out.Assign(plain, port) && out.GetKind() != CSocketAddr::kUnspecified;
}

void CSipLocator::OrderByFamily(std::vector<CSocketAddr>& addresses) {
    kivnet::AddressFamilies here = kivnet::ProbeAddressFamilies();
    bool v4First = kivnet::GetNetworkPriority() == 1;
    auto rank = [&](const CSocketAddr& a) {
        bool v6 = a.GetKind() == CSocketAddr::kIPv6;
        bool reachable = IsLoopback(a) || (v6 ? here.ipv6 : here.ipv4);
        bool preferred = v6 != v4First;
        // Ranks run from 0 to 3, reachability weighing more than preference. With IPv4 first and
        // no IPv6 here, IPv4 gets 0 and IPv6 gets 3; with IPv6 first they get 1 and 2. Unreachable
        // addresses stay in the list, at its end.
        return (reachable ? 0 : 2) + (preferred ? 0 : 1);
    };
    std::stable_sort(addresses.begin(), addresses.end(),
                     [&](const CSocketAddr& a, const CSocketAddr& b) { return rank(a) < rank(b); });
}

std::vector<CKivDnsResolver::Srv> CSipLocator::OrderSrv(std::vector<CKivDnsResolver::Srv> records) {
    std::mt19937& random = kivsys::ThreadRandom();
    // A target of "." names no host, so there is nothing to look up.
    std::erase_if(records, [](const CKivDnsResolver::Srv& r) { return r.target.empty() || r.target == "."; });
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.priority < b.priority; });
    std::vector<CKivDnsResolver::Srv> ordered;
    for (size_t begin = 0; begin < records.size();) {
        size_t end = begin;
        while (end < records.size() && records[end].priority == records[begin].priority) ++end;
        // RFC 2782: zero weights first, then pick by running sum of weights.
        std::vector<CKivDnsResolver::Srv> group(records.begin() + static_cast<long>(begin),
                                                records.begin() + static_cast<long>(end));
        std::stable_partition(group.begin(), group.end(), [](const auto& r) { return r.weight == 0; });
        while (!group.empty()) {
            long total = 0;
            for (const auto& r : group) total += r.weight;
            // Both ends are included, and this is what gives a zero weight its chance. With
            // weights 0, 10 and 30, pick 0 takes the first, 1 to 10 the second and 11 to 40 the
            // third. When the weights are all 0, pick is 0 and the given order stays.
            long pick = std::uniform_int_distribution<long>(0, total)(random);
            size_t chosen = 0;
            for (long running = 0; chosen < group.size(); ++chosen) {
                running += group[chosen].weight;
                if (running >= pick) break;
            }
            chosen = std::min(chosen, group.size() - 1);
            ordered.push_back(group[chosen]);
            group.erase(group.begin() + static_cast<long>(chosen));
        }
        begin = end;
    }
    return ordered;
}

void CSipLocator::Locate(const CSipTarget& target, Done done) {
    auto job = std::make_shared<Job>();
    job->target = target;
    job->target.host = StripBrackets(target.host);
    job->done = std::move(done);
    job->transport = target.secure ? 2 : target.transport;
    const CKivString& host = job->target.host;
    if (host.IsEmpty()) {
        // Deferred, like the literal below, so that done does not run before Locate() returns.
        m_dns.Defer([this, job] { Finish(job, {}, "No host to send to"); });
        return;
    }
    // RFC 3263 4.1: without a transport, a literal or a port means UDP (TLS for sips).
    int transport = job->transport >= 0 ? job->transport : 0;
    CSipHop hop;
    if (ParseLiteral(host, target.port ? target.port : DefaultPort(transport), hop.address)) {
        hop.transport = transport;
        hop.name = host;
        m_dns.Defer([this, job, hop] { Finish(job, {hop}, ""); });
        return;
    }
    if (target.port) {
        Resolve(job, {Candidate{host, target.port, transport}});
    } else if (job->transport >= 0) {
        FromSrv(job, {{CKivString(kSrvPrefix[job->transport]) + host, job->transport}});
    } else {
        FromNaptr(job);
    }
}

void CSipLocator::FromNaptr(const std::shared_ptr<Job>& job) {
    m_dns.LookupNaptr(std::string(job->target.host), [this, job](int status, std::vector<CKivDnsResolver::Naptr> records) {
        // A failed lookup ends the job here; the step down to SRV is for a server that answered
        // without usable records.
        if (status != 0) {
            Finish(job, {}, DnsError(status));
            return;
        }
        std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
            return a.order != b.order ? a.order < b.order : a.preference < b.preference;
        });
        std::vector<std::pair<CKivString, int>> names;
        for (const auto& r : records) {
            int transport = ServiceTransport(r.service, job->target.secure);
            // An s flag means the replacement is an SRV name; records with other flags are passed
            // over.
            bool srvNext = r.flags.find_first_of("sS") != std::string::npos;
            if (transport >= 0 && srvNext && !r.replacement.empty() && names.size() < kMaxTargets)
                names.emplace_back(CKivString(r.replacement.c_str()), transport);
        }
        // RFC 3263 4.1: without NAPTR records, SRV for each transport we speak, in our order.
        if (names.empty()) {
            // A sips target starts at 2 and so asks for _sips._tcp alone. Either way at least one
            // name is left, which FromSrv() needs.
            for (int t = job->target.secure ? 2 : 0; t <= 2; ++t)
                names.emplace_back(CKivString(kSrvPrefix[t]) + job->target.host, t);
        }
        FromSrv(job, std::move(names));
    });
}

void CSipLocator::FromSrv(const std::shared_ptr<Job>& job, std::vector<std::pair<CKivString, int>> names) {
    auto gather = std::make_shared<Gather<CKivDnsResolver::Srv>>(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        m_dns.LookupSrv(std::string(names[i].first), [this, job, gather, names, i](int status, std::vector<CKivDnsResolver::Srv> records) {
            // An error is just noted: if another name yields records, they are used and the error
            // is forgotten.
            if (status != 0 && !gather->firstError) gather->firstError = status;
            gather->answers[i] = OrderSrv(std::move(records));
            // The last callback to arrive goes on with the work; the count needs no lock on a
            // single owner thread.
            if (--gather->pending > 0) return;
            // Records go in by name first, then in OrderSrv() order, and stop at kMaxTargets.
            std::vector<Candidate> candidates;
            for (size_t n = 0; n < names.size(); ++n)
                for (const auto& r : gather->answers[n])
                    if (candidates.size() < kMaxTargets)
                        candidates.push_back(Candidate{CKivString(r.target.c_str()), r.port, names[n].second});
            if (!candidates.empty()) {
                Resolve(job, std::move(candidates));
                return;
            }
            if (gather->firstError) {  // the server failed us: its silence says nothing about the name
                Finish(job, {}, DnsError(gather->firstError));
                return;
            }
            // RFC 3263 4.2: no SRV records, the name's own addresses at the default port.
            int transport = job->transport >= 0 ? job->transport : 0;
            Resolve(job, {Candidate{job->target.host, DefaultPort(transport), transport}});
        });
    }
}

void CSipLocator::Resolve(const std::shared_ptr<Job>& job, std::vector<Candidate> candidates) {
    auto gather = std::make_shared<Gather<CSocketAddr>>(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        m_dns.LookupAddresses(std::string(candidates[i].host), [this, job, gather, candidates, i](int status, std::vector<CSocketAddr> addresses) {
            if (status != 0 && !gather->firstError) gather->firstError = status;
            OrderByFamily(addresses);
            gather->answers[i] = std::move(addresses);
            if (--gather->pending > 0) return;
            std::vector<CSipHop> hops;
            for (size_t n = 0; n < candidates.size(); ++n) {
                for (const CSocketAddr& a : gather->answers[n]) {
                    if (hops.size() >= kMaxHops) break;
                    CSipHop hop;
                    // The lookup was by name alone, so the port comes from the candidate.
                    hop.address.Assign(a.ToText(), candidates[n].port);
                    hop.transport = candidates[n].transport;
                    hop.name = job->target.host;  // a certificate names the domain, not the SRV target (RFC 5922 4.1)
                    hops.push_back(hop);
                }
            }
            CKivString error;
            // Once a hop is found, the error stays empty even if some lookups failed.
            if (hops.empty()) {
                if (gather->firstError) {
                    error = DnsError(gather->firstError);
                } else {
                    error.Format("DNS: no address for %s", job->target.host.GetBuffer());
                }
            }
            Finish(job, std::move(hops), error);
        });
    }
}

void CSipLocator::Finish(const std::shared_ptr<Job>& job, std::vector<CSipHop> hops, const CKivString& error) {
    // The flag keeps done to one call per job.
    if (job->finished) return;
    job->finished = true;
    job->done(std::move(hops), error);
}
