/*
 * Checks how addresses are parsed, printed and compared, how local addresses and socket serials
 * are chosen, and how peer references are counted. Expected texts come from fixed tables or from
 * the system's own inet_pton and inet_ntop. The reference tests run on a fake socket without
 * network traffic, which counts sends and releases while the base class keeps the list of peers.
 * Serials and the network priority are set through static or free functions, so those tests first
 * put them into a known state.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "net/CSocketAddr.h"
#include "net/CSocketPeer.h"

TEST(CSocketAddr, KindsFromHostTexts) {
    struct Case {
        const char* host;
        int port;
        int kind;
        const char* text;
        int storedPort;
    };
    // An empty or null host is accepted and means the unspecified address. A port of -1 is stored
    // as 0, and a long IPv6 text comes back in its shortest form.
    const Case cases[] = {
        {"", 5060, CSocketAddr::kUnspecified, "0.0.0.0", 5060},
        {nullptr, -1, CSocketAddr::kUnspecified, "0.0.0.0", 0},
        {"127.0.0.1", 5060, CSocketAddr::kIPv4, "127.0.0.1", 5060},
        {"::1", 5061, CSocketAddr::kIPv6, "::1", 5061},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 1, CSocketAddr::kIPv6, "2001:db8::1", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        CSocketAddr a;
        ASSERT_TRUE(a.Assign(c.host, c.port));
        EXPECT_EQ(a.GetKind(), c.kind);
        EXPECT_STREQ(a.ToText(), c.text);
        EXPECT_EQ(a.GetPort(), c.storedPort);
    }
    // The .invalid domain is reserved and does not resolve, so this Assign has to fail. The
    // address must then still be unspecified.
    CSocketAddr bad;
    EXPECT_FALSE(bad.Assign("no-such-host.invalid", 5060));
    EXPECT_EQ(bad.GetKind(), CSocketAddr::kUnspecified);
}

TEST(CSocketAddr, RawAddressesRoundTripAndMappedOnesBecomeIPv4) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(7000);
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    CSocketAddr a;
    a.AssignRaw(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    EXPECT_EQ(a.GetKind(), CSocketAddr::kIPv4);
    EXPECT_STREQ(a.ToText(), "10.1.2.3");
    EXPECT_EQ(a.GetPort(), 7000);

    sockaddr_storage raw{};
    // The second argument is the family of the socket that will use the result. An IPv4 address
    // asked for as AF_INET6 has to be written in mapped form, and the return value is the length
    // to pass on with it.
    ASSERT_EQ(a.ToSockaddr(raw, AF_INET6), sizeof(sockaddr_in6));  // back to the mapped form
    char text[64];
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&raw)->sin6_addr, text, sizeof text);
    EXPECT_STREQ(text, "::ffff:10.1.2.3");

    // sin_addr stays zero, which is 0.0.0.0. That gives the unspecified kind, but the port is
    // still kept.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9);
    a.AssignRaw(reinterpret_cast<sockaddr*>(&any), sizeof any);
    EXPECT_EQ(a.GetKind(), CSocketAddr::kUnspecified);
    EXPECT_EQ(a.GetPort(), 9);
}

TEST(CSocketAddr, IPv4TextMatchesTheSystemsForEveryDigitCount) {
    // The octets have one, two and three digits in different positions, and the texts run from 7
    // to 15 characters, the shortest and longest a dotted IPv4 address can have.
    const char* hosts[] = {"1.2.3.4", "10.0.0.1", "99.100.255.0", "192.168.100.200", "255.255.255.255", "0.0.0.9",
                           "9.90.109.110"};
    for (const char* host : hosts) {
        SCOPED_TRACE(host);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(5060);
        ASSERT_EQ(inet_pton(AF_INET, host, &in.sin_addr), 1);
        CSocketAddr a;
        a.AssignRaw(reinterpret_cast<sockaddr*>(&in), sizeof in);
        char expected[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in.sin_addr, expected, sizeof expected);
        EXPECT_STREQ(a.ToText(), expected);
        EXPECT_STREQ(a.GetHost(), expected) << "the text kept from a received address";
    }
}

// SameHost is compared with a slower rule: equal kinds and equal texts. It is asked in both
// directions, since the answer must not depend on which side is the receiver.
TEST(CSocketAddr, SameHostAgreesWithTheTexts) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    CSocketAddr fromMapped;
    fromMapped.AssignRaw(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
    struct Case {
        const char* a;
        const char* b;
    };
    const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "127.0.0.2"}, {"::1", "::1"},
                          {"::1", "127.0.0.1"},       {"2001:db8::1", "2001:db8::2"}, {"", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        CSocketAddr a, b;
        ASSERT_TRUE(a.Assign(c.a, 5060));
        // The ports differ on purpose, 5060 against 5062, to show that SameHost ignores them.
        ASSERT_TRUE(b.Assign(c.b, 5062));
        bool sameText = a.GetKind() == b.GetKind() && a.ToText().IsEqual(b.ToText());
        EXPECT_EQ(a.SameHost(b), sameText);
        EXPECT_EQ(b.SameHost(a), sameText);
    }
    CSocketAddr plain;
    ASSERT_TRUE(plain.Assign("127.0.0.1", 0));
    EXPECT_TRUE(plain.SameHost(fromMapped)) << "an IPv4 address received on an IPv6 socket";
}

TEST(CSocketAddr, PrivateAddressTestIsByText) {
    EXPECT_TRUE(kivnet::IsPrivateIPv4Text("10.0.0.5"));
    EXPECT_TRUE(kivnet::IsPrivateIPv4Text("172.40.1.2"));  // any second octet counts
    EXPECT_TRUE(kivnet::IsPrivateIPv4Text("192.0.2.1"));
    EXPECT_FALSE(kivnet::IsPrivateIPv4Text("8.8.8.8"));
    EXPECT_FALSE(kivnet::IsPrivateIPv4Text(""));
    // The address depends on the machine, so only its form is checked: not empty and parsable as
    // IPv4.
    CKivString best = kivnet::BestLocalIPv4();
    EXPECT_FALSE(best.IsEmpty());
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, best, &parsed), 1) << best.GetBuffer();
}

TEST(CSocketAddr, LocalAddressTowardLoopbackIsALoopbackAddress) {
    EXPECT_STREQ(kivnet::LocalAddressToward("127.0.0.1"), "127.0.0.1");
    EXPECT_STREQ(kivnet::LocalAddressToward("::1"), "::1");
    // A host that cannot be resolved gives no direction to choose by, so the answer falls back to
    // BestLocalIPv4.
    EXPECT_STREQ(kivnet::LocalAddressToward("no-such-host.invalid"), kivnet::BestLocalIPv4());
}

TEST(CSocketAddr, NetworkPriorityPicksTheFirstFamilyOfLiterals) {
    kivnet::SetNetworkPriority(1);
    EXPECT_TRUE(kivnet::IsIPv6Host("::1"));
    EXPECT_FALSE(kivnet::IsIPv6Host("127.0.0.1"));
    // The priority outlives this test, so 0 is left behind for the tests that run after it in the
    // same process.
    kivnet::SetNetworkPriority(0);
    EXPECT_EQ(kivnet::GetNetworkPriority(), 0);
}

TEST(CKivSocketId, SerialsSkipZeroAndAllOnes) {
    // The counter moves before it is read: from ...FD it gives ...FE, then passes over all ones
    // and zero and gives 1.
    CKivSocketId::SetCounterForTesting(0xFFFFFFFFFFFFFFFDull);
    EXPECT_EQ(CKivSocketId::Next(), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(CKivSocketId::Next(), 1u);
    EXPECT_EQ(CKivSocketId::Next(), 2u);
    CKivSocketId::SetCounterForTesting(0xFFFFFFFFFFFFFFFFull);
    // A default-constructed id draws the next serial itself, here 1 because the step from all ones
    // passes over zero.
    EXPECT_EQ(CKivSocketId().GetSerial(), 1u);
}

namespace {
class FakeSocket : public CKivSocketAddrAccess {
public:
    int released = 0;
    int sent = 0;
    bool LocalAddressFor(const CSocketAddr&, CSocketAddr& out) override { return out.Assign("127.0.0.1", 5060); }
    bool SendToAddress(const char*, int, const CSocketAddr&) override {
        ++sent;
        return true;
    }
    void ReleasePeer(CSocketPeer*) override { ++released; }
};
}  // namespace

TEST(CSocketPeerRef, CountsCopiesAndReleasesOnlyWhenOwning) {
    FakeSocket socket;
    CSocketAddr remote;
    remote.Assign("127.0.0.1", 5060);
    CSocketPeerRef owner(socket.NewPeer(1, remote), 42, 0);
    // Owning has to be switched on explicitly. Only then does Clear call ReleasePeer on the
    // socket.
    owner.SetOwning(true);
    EXPECT_EQ(socket.PeerCount(), 1);
    {
        CSocketPeerRef copy = owner;
        EXPECT_FALSE(copy.IsOwning()) << "a copy never owns";
        EXPECT_EQ(copy.GetPeer()->GetRefCount(), 2);
        EXPECT_EQ(copy.GetSerial(), 42u);
    }
    // The copy has gone out of scope and lowered the count again, but it did not own the peer, so
    // the socket was not told.
    EXPECT_EQ(socket.released, 0);
    owner.Clear();
    EXPECT_EQ(socket.released, 1);
    EXPECT_EQ(socket.PeerCount(), 0) << "the last reference unlinks the peer";
}

TEST(CSocketPeerRef, ReferencesOutliveTheirSocketSafely) {
    CSocketPeerRef kept;
    {
        FakeSocket socket;
        CSocketAddr remote;
        remote.Assign("::1", 5060);
        // The temporary gives up its reference at the end of this statement, and kept then holds
        // the peer that has to outlast the socket.
        kept = CSocketPeerRef(socket.NewPeer(0, remote), 7, 1);
        EXPECT_TRUE(kept.Send("x", 1));
        EXPECT_EQ(socket.sent, 1);
    }
    EXPECT_FALSE(kept.IsEmpty());
    // The destroyed socket has cleared the owner pointer in the peer. The reference therefore
    // fails its calls instead of reaching a dead object, while the remote address stays readable.
    EXPECT_EQ(kept.GetPeer()->GetOwner(), nullptr);
    EXPECT_FALSE(kept.Send("x", 1));
    EXPECT_FALSE(kept.IsAlive());
    CSocketAddr local;
    EXPECT_FALSE(kept.LocalAddress("::1", local));
    EXPECT_STREQ(kept.GetPeer()->GetRemote().ToText(), "::1");
}
