// Locating SIP servers (RFC 3263) through the asynchronous resolver, against
// dnsmasq on loopback serving the records of each case.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/CKivDnsResolver.h"
#include "runtime/CKivClock.h"
#include "runtime/CKivTimerService.h"
#include "sip/CSipLocator.h"
#include "support/Dnsmasq.h"
#include "support/LoopbackSocket.h"
#include "support/NetTestSupport.h"

namespace {
// The outcome of one lookup in plain standard types, so it can pass from the owner thread to the
// test thread.
struct Located {
    std::vector<std::string> hops;  // "address:port/transport"
    std::string error;
};

// Transports print as numbers: 0 is UDP, 1 is TCP and 2 is TLS. IPv6 addresses get no brackets, so
// ::1 at port 5062 over TCP reads "::1:5062/1".
std::string HopText(const CSipHop& hop) {
    return std::string(hop.address.ToText().GetBuffer()) + ":" + std::to_string(hop.address.GetPort()) + "/" +
           std::to_string(hop.transport);
}

// Runs the resolver and the locator on an owner thread while the test waits on its own. Both are
// created, used for lookups and destroyed inside owner.Invoke, and the code relies on Invoke
// having run its function before it returns, since results are read on the next line.
class Locating : public ::testing::Test {
protected:
    explicit Locating(CKivClock* clock = nullptr) : owner(clock) {}
    void SetUp() override {
        owner.Invoke([&] {
            dns = std::make_unique<CKivDnsResolver>();
            locator = std::make_unique<CSipLocator>(*dns);
        });
        ASSERT_TRUE(dns->IsUsable());
    }
    void TearDown() override {
        owner.Invoke([&] {
            // The locator was built on a reference to the resolver, so it goes first.
            locator.reset();
            dns.reset();
        });
    }
    // Starts a DNS server with the records and points the resolver at it.
    void Serve(std::vector<std::string> records) {
        // local=/test/ makes dnsmasq answer .test names from these records alone and never forward
        // them. The TTL of 600 seconds gives the answers a lifetime, without which there would be
        // nothing to cache.
        records.insert(records.begin(), {"local=/test/", "local-ttl=600"});
        server = std::make_unique<Dnsmasq>(records);
        if (!server->Running()) GTEST_SKIP() << "dnsmasq is not available";
        UseServers(server->Servers());
    }
    void UseServers(const std::string& servers) {
        // Starts as false, so a function that never ran counts as a failure.
        bool set = false;
        owner.Invoke([&] { set = dns->SetServers(servers.c_str()); });
        ASSERT_TRUE(set) << servers;
    }
    // Starts a lookup; the future holds its outcome.
    std::future<Located> Start(const CSipTarget& target) {
        // Shared because a promise cannot be copied and has to outlive this function: the callback
        // may run long after Start has returned.
        auto promise = std::make_shared<std::promise<Located>>();
        std::future<Located> future = promise->get_future();
        owner.Invoke([&] {
            locator->Locate(target, [promise](std::vector<CSipHop> hops, CKivString error) {
                Located out;
                for (const CSipHop& hop : hops) out.hops.push_back(HopText(hop));
                out.error = error.GetBuffer();
                // The locator must complete a lookup exactly once, since a second set_value would
                // throw.
                promise->set_value(out);
            });
        });
        return future;
    }
    // Port 0 means that none was given, and transport -1 leaves the choice to the lookup.
    Located Locate(const char* host, int port = 0, int transport = -1, bool secure = false) {
        CSipTarget target;
        target.host = host;
        target.port = port;
        target.transport = transport;
        target.secure = secure;
        std::future<Located> future = Start(target);
        // A lost completion becomes a test failure after 15 seconds instead of a hang.
        if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion for " << host;
            return {};
        }
        return future.get();
    }

    // Declared first and so destroyed last, after the objects that work on its thread.
    OwnerThread owner;
    std::unique_ptr<CKivDnsResolver> dns;
    std::unique_ptr<CSipLocator> locator;
    std::unique_ptr<Dnsmasq> server;
};
}  // namespace

TEST_F(Locating, NaptrThenSrvThenAddressesInTheirOrder) {
    Serve({
        // NAPTR prefers TCP; TLS needs a sips target.
        "naptr-record=nap.test,20,10,s,SIP+D2U,,_sip._udp.nap.test",
        "naptr-record=nap.test,10,10,s,SIP+D2T,,_sip._tcp.nap.test",
        "naptr-record=nap.test,30,10,s,SIPS+D2T,,_sips._tcp.nap.test",
        "naptr-record=nap.test,5,10,s,SIP+D2X,,_sip._sctp.nap.test",  // a transport we do not speak
        "srv-host=_sip._tcp.nap.test,tcp.nap.test,5072,10,0",
        "srv-host=_sip._udp.nap.test,udp.nap.test,5073,10,0",
        "srv-host=_sips._tcp.nap.test,tls.nap.test,5074,10,0",
        "host-record=tcp.nap.test,127.0.0.2",
        "host-record=udp.nap.test,127.0.0.3",
        "host-record=tls.nap.test,127.0.0.4",
        // No NAPTR: SRV of each transport, priority first.
        "srv-host=_sip._udp.srv.test,b.srv.test,5076,20,0",
        "srv-host=_sip._udp.srv.test,a.srv.test,5075,10,0",
        "srv-host=_sip._tcp.srv.test,a.srv.test,5077,10,0",
        "host-record=a.srv.test,127.0.0.5",
        "host-record=b.srv.test,127.0.0.6",
        // No SRV: the name's own address at the default port.
        "host-record=plain.test,127.0.0.8",
        // A chain of aliases.
        "cname=c1.test,c2.test",
        "cname=c2.test,c3.test",
        "host-record=c3.test,127.0.0.9",
    });
    // For nap.test the NAPTR order decides: TCP (10), UDP (20), TLS (30), with the unknown service
    // at 5 skipped. A secure target keeps only the TLS hop. For srv.test both UDP targets come
    // before the TCP one, although the TCP record shares priority 10, because priorities are
    // compared within one transport. With neither record type, plain.test falls back to UDP at
    // 5060, or to 5061 when TLS is asked for.
    struct Case {
        const char* host;
        int port, transport;
        bool secure;
        std::vector<std::string> hops;
    } cases[] = {
        {"nap.test", 0, -1, false, {"127.0.0.2:5072/1", "127.0.0.3:5073/0", "127.0.0.4:5074/2"}},
        {"nap.test", 0, -1, true, {"127.0.0.4:5074/2"}},
        {"srv.test", 0, -1, false, {"127.0.0.5:5075/0", "127.0.0.6:5076/0", "127.0.0.5:5077/1"}},
        {"srv.test", 0, 1, false, {"127.0.0.5:5077/1"}},
        {"plain.test", 0, 2, false, {"127.0.0.8:5061/2"}},
        {"plain.test", 0, -1, false, {"127.0.0.8:5060/0"}},
        {"plain.test", 5099, -1, false, {"127.0.0.8:5099/0"}},
        {"srv.test", 5099, 0, false, {}},  // a port means no SRV: srv.test itself has no address
        {"c1.test", 5098, 1, false, {"127.0.0.9:5098/1"}},
        {"127.0.0.77", 0, -1, false, {"127.0.0.77:5060/0"}},
        {"[::1]", 5062, 1, false, {"::1:5062/1"}},
        {"localhost", 5063, 0, false, {"127.0.0.1:5063/0"}},  // from the hosts file
        {"missing.test", 0, -1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " port " + std::to_string(c.port) + " transport " +
                     std::to_string(c.transport) + (c.secure ? " sips" : ""));
        Located got = Locate(c.host, c.port, c.transport, c.secure);
        // The hosts file of the machine may list either address family first, so only the first
        // hop is checked.
        if (c.host == std::string("localhost")) {
            ASSERT_FALSE(got.hops.empty()) << got.error;
            EXPECT_TRUE(got.hops.front() == "127.0.0.1:5063/0" || got.hops.front() == "::1:5063/0") << got.hops.front();
            continue;
        }
        EXPECT_EQ(got.hops, c.hops);
        // An error text is expected exactly when there are no hops.
        EXPECT_EQ(got.error.empty(), !c.hops.empty()) << got.error;
    }
}

// Hundreds of SRV targets make an answer too big for UDP (truncated, asked
// again over TCP); the work and the hop list stay bounded.
TEST_F(Locating, HundredsOfTargetsAreBounded) {
    std::vector<std::string> records;
    for (int i = 0; i < 300; ++i) {
        records.push_back("srv-host=_sip._udp.many.test,t" + std::to_string(i) + ".many.test,5060,10,1");
        // The modulo keeps the last octet between 1 and 250: i = 249 gives 250 and i = 250 starts
        // again at 1. The names stay distinct even where addresses repeat.
        records.push_back("host-record=t" + std::to_string(i) + ".many.test,127.0.1." + std::to_string(i % 250 + 1));
    }
    for (int i = 0; i < 100; ++i) records.push_back("host-record=wide.test,127.0.2." + std::to_string(i + 1));
    Serve(records);
    Located many = Locate("many.test", 0, 0);
    EXPECT_TRUE(many.error.empty()) << many.error;
    EXPECT_EQ(many.hops.size(), CSipLocator::kMaxTargets) << "one address per target, targets bounded";
    // The explicit port skips SRV, so this exercises the other limit: one name with 100 addresses,
    // cut at kMaxHops.
    Located wide = Locate("wide.test", 5060, 0);
    EXPECT_EQ(wide.hops.size(), CSipLocator::kMaxHops);
}

// Weights spread the choice among targets of one priority (RFC 2782).
TEST_F(Locating, WeightsShareTheFirstChoice) {
    Serve({"srv-host=_sip._udp.w.test,heavy.w.test,5080,10,90", "srv-host=_sip._udp.w.test,light.w.test,5081,10,10",
           "srv-host=_sip._udp.w.test,zero.w.test,5082,10,0", "host-record=heavy.w.test,127.0.0.2",
           "host-record=light.w.test,127.0.0.3", "host-record=zero.w.test,127.0.0.4"});
    std::map<std::string, int> first;
    // The order has to be drawn afresh for each lookup, even when the records come from the cache.
    // With weights 90 and 10, about 180 and 20 of the 200 first places are expected, so the loose
    // comparison below has a wide margin.
    for (int i = 0; i < 200; ++i) {
        Located got = Locate("w.test", 0, 0);
        // Weights only reorder the list; all three targets stay in it as fallbacks.
        ASSERT_EQ(got.hops.size(), 3u) << got.error;
        ++first[got.hops.front()];
    }
    EXPECT_GT(first["127.0.0.2:5080/0"], first["127.0.0.3:5081/0"]);
    EXPECT_GT(first["127.0.0.3:5081/0"], 0) << "a light target is still chosen sometimes";
}

// Answers are kept for their TTL: a server that went away does not matter
// while they last; a new server list forgets them.
TEST_F(Locating, AnswersAreCachedUntilTheServersChange) {
    Serve({"srv-host=_sip._udp.cache.test,host.cache.test,5090,10,0", "host-record=host.cache.test,127.0.0.2"});
    ASSERT_EQ(Locate("cache.test", 0, 0).hops, std::vector<std::string>{"127.0.0.2:5090/0"});
    // Stops the DNS server, so the next answer can only come from the cache.
    server.reset();
    EXPECT_EQ(Locate("cache.test", 0, 0).hops, std::vector<std::string>{"127.0.0.2:5090/0"});
    Dnsmasq empty({"local=/test/"});
    ASSERT_TRUE(empty.Running());
    // Setting the servers drops the cached answers, so the next lookup reaches a server that has
    // no records for the name.
    UseServers(empty.Servers());
    Located gone = Locate("cache.test", 0, 0);
    EXPECT_TRUE(gone.hops.empty());
    EXPECT_EQ(gone.error.rfind("DNS: ", 0), 0u) << gone.error;
}

// A server that never answers fails the lookup after the resolver's tries,
// and the owner thread keeps running other work meanwhile.
TEST_F(Locating, ASilentServerFailsWithoutHoldingTheThread) {
    int port = 0;
    // The socket is bound but never read. Queries are swallowed without an answer, whereas a
    // closed port could be reported as unreachable and end the wait early.
    int silent = BindLoopback(SOCK_DGRAM, port);
    ASSERT_GE(silent, 0);
    UseServers("127.0.0.1:" + std::to_string(port));
    CSipTarget target;
    target.host = "silent.test";
    std::future<Located> pending = Start(target);
    size_t inFlight = 0;
    // The count is read on the owner thread, so getting it at all shows that the pending lookup
    // does not block that thread.
    ASSERT_TRUE(owner.Invoke([&] { inFlight = dns->InFlight(); }));
    EXPECT_GT(inFlight, 0u) << "the thread ran this while the lookup was still waiting";
    // The wait must be longer than all the resolver's tries together.
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    Located got = pending.get();
    EXPECT_TRUE(got.hops.empty());
    EXPECT_NE(got.error.find("DNS: "), std::string::npos) << got.error;
    close(silent);
}

TEST_F(Locating, ServerListsAreCheckedBeforeUse) {
    struct Case {
        const char* servers;
        // Only literal addresses with a valid port pass. Host names, port 99999, an unclosed
        // bracket and a trailing comma are refused.
        bool valid;
    } cases[] = {{"127.0.0.1:53", true}, {"[::1]:5353", true}, {"127.0.0.1:1053,127.0.0.2:53", true}, {"", true},
                 {"not a server", false}, {"127.0.0.1:99999", false}, {"[::1", false},
                 {"127.0.0.1:53,", false}, {"dns.example.com:53", false}};
    // Row order matters: the last valid list is the empty one, which is what Servers() must still
    // return after each rejected row. A valid row with a different list placed before a rejected
    // one would break that check.
    for (const Case& c : cases) {
        bool set = false;
        owner.Invoke([&] { set = dns->SetServers(c.servers); });
        EXPECT_EQ(set, c.valid) << c.servers;
        if (!c.valid) {
            EXPECT_EQ(dns->Servers(), "") << "a rejected list leaves the last one";
        }
    }
}
