// Phones behind NATs made of network namespaces (nftables masquerade), with
// kamailio as registrar and proxy on the public side; kivphone runs as the
// phones, each in its own namespace. Audio is checked both ways by the tones
// each side records.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Linphone.h"
#include "NetLab.h"
#include "calls/TwoPhones.h"
#include "media/ToneShare.h"
#include "support/Spawn.h"

namespace {
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool TcpOpenIn(const std::string& ns, const char* ip, int port) {
    bool open = false;
    NetLab::InNamespace(ns, [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        open = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
    });
    return open;
}

// kamailio on the public network.
class PublicProxy {
public:
    explicit PublicProxy(const NetLab& lab) {
        char dir[] = "/tmp/kivsip-natproxy-XXXXXX";
        m_dir = mkdtemp(dir);
        std::string cfg = Replace(Replace(Replace(Slurp(KIVSIP_SOURCE_DIR "/tests/integration/kamailio/nat.cfg.in"),
                                                  "@ADDRESS@", NetLab::kPublicIp),
                                          "@PORT@", std::to_string(kPort)),
                                  "@DIR@", m_dir);
        std::ofstream(m_dir + "/kamailio.cfg") << cfg;
        m_pid = Spawn(NetLab::In(lab.Public(), {"kamailio", "-DD", "-E", "-f", m_dir + "/kamailio.cfg", "-Y", m_dir, "-m",
                                                "32", "-M", "8"}),
                      m_dir + "/kamailio.log");
        for (int i = 0; i < 100 && m_pid > 0 && !TcpOpenIn(lab.Public(), NetLab::kPublicIp, kPort); ++i) usleep(50000);
        m_ready = m_pid > 0 && TcpOpenIn(lab.Public(), NetLab::kPublicIp, kPort);
    }
    ~PublicProxy() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) usleep(20000);
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        std::system(("pkill -KILL -f 'kamailio.*" + m_dir + "' >/dev/null 2>&1").c_str());
        std::system(("rm -rf " + m_dir).c_str());
    }
    bool Ready() const { return m_ready; }
    std::string Log() const { return Slurp(m_dir + "/kamailio.log"); }
    std::string Address() const { return std::string(NetLab::kPublicIp) + ":" + std::to_string(kPort); }
    static constexpr int kPort = 5060;

private:
    std::string m_dir;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// kivphone in a namespace, running a script; its output when it ends.
class Phone {
public:
    Phone(const std::string& ns, const std::string& name, std::vector<std::string> args,
          const std::vector<std::string>& script)
        : m_out(TempPath("nat-" + name + ".out")), m_script(TempPath("nat-" + name + ".txt")) {
        std::ofstream file(m_script);
        for (const std::string& line : script) file << line << "\n";
        file.close();
        args.insert(args.begin(), KIVPHONE_PATH);
        args.insert(args.end(), {"--in", "none", "--out", "none", "--script", m_script});
        m_pid = Spawn(NetLab::In(ns, args), m_out);
    }
    ~Phone() {
        Wait(0);
        std::remove(m_out.c_str());
        std::remove(m_script.c_str());
    }
    // The exit status, -1 when it had to be killed after the deadline.
    int Wait(int seconds) {
        if (m_pid <= 0) return m_status;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_pid = -1;
                return m_status = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        m_pid = -1;
        return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Output() const { return Slurp(m_out); }

private:
    std::string m_out, m_script;
    pid_t m_pid = -1;
    int m_status = -1;
};

std::string Tone(int hz) {
    std::string path = TempPath("nat-" + std::to_string(hz) + ".wav");
    EXPECT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + path + " synth 30 sine " + std::to_string(hz) + " vol 0.5").c_str()),
              0);
    return path;
}

double Heard(const std::string& path, int hz) {
    std::vector<short> samples = ReadWaveSamples(path);
    if (samples.size() < 8000) return 0;
    return ToneShare(samples, hz, samples.size() / 2);
}
}  // namespace

// One NAT: alice behind it, bob on the public side. Alice calls bob, then bob
// calls alice. Bob reaches alice only through the Contact she registered
// (rewritten to her NAT's address and port) and hears her only because both
// sides send their RTP where the other's comes from (her SDP names
// 10.77.1.2, which the public side cannot reach).
TEST(Nat, OneNatCallsBothWaysWithAudioBothWays) {
    NetLab lab(1);
    if (!lab.Up()) GTEST_SKIP() << lab.Why();
    PublicProxy proxy(lab);
    ASSERT_TRUE(proxy.Ready()) << proxy.Log();
    std::string high = Tone(1000), low = Tone(600);
    std::string a1 = TempPath("nat-a1.wav"), a2 = TempPath("nat-a2.wav"), b1 = TempPath("nat-b1.wav"),
                b2 = TempPath("nat-b2.wav");
    Phone bob(lab.Public(), "bob", {"--server", proxy.Address(), "--user", "bob", "--listen", "10.78.0.2:5080"},
              {"register", "wait OnIncomingCallStarted 20", "answer", "wait OnConnectedCall 5", "play 0 " + low,
               "record 0 " + b1 + " received", "wait OnHungupCall 15", "sleep 1", "dial alice",
               "wait OnConnectedCall 10", "play 0 " + low, "record 0 " + b2 + " received", "sleep 4",
               "stoprecord 0", "hangup 0"});
    Phone alice(lab.Inside(1), "alice",
                {"--server", proxy.Address(), "--user", "alice", "--listen", NetLab::InsideIp(1) + ":5070"},
                {"register", "sleep 1", "dial bob", "wait OnConnectedCall 10", "play 0 " + high,
                 "record 0 " + a1 + " received", "sleep 4", "stoprecord 0", "hangup 0",
                 "wait OnIncomingCallStarted 20", "answer", "wait OnConnectedCall 5", "play 0 " + high,
                 "record 0 " + a2 + " received", "wait OnHungupCall 15"});
    int aliceStatus = alice.Wait(60), bobStatus = bob.Wait(30);
    std::string context = "alice:\n" + alice.Output() + "\nbob:\n" + bob.Output() + "\nkamailio:\n" + proxy.Log();
    EXPECT_EQ(aliceStatus, 0) << context;
    EXPECT_EQ(bobStatus, 0) << context;
    EXPECT_NE(proxy.Log().find("REGISTER from " + NetLab::RouterIp(1)), std::string::npos) << "through the NAT";
    EXPECT_NE(proxy.Log().find("contact <sip:alice@" + NetLab::RouterIp(1) + ":"), std::string::npos)
        << "alice registered her public address" << context;
    EXPECT_GT(Heard(a1, 600), 0.5) << "alice hears bob: bob sends where her RTP comes from\n" << context;
    EXPECT_GT(Heard(b1, 1000), 0.5) << "bob hears alice";
    EXPECT_GT(Heard(a2, 600), 0.5) << "bob's call reached alice, and she hears him";
    EXPECT_GT(Heard(b2, 1000), 0.5) << "he hears her";
    for (const std::string& f : {high, low, a1, a2, b1, b2}) std::remove(f.c_str());
}

// Alice's address behind the NAT changes mid-call (a new lease): her engine
// notices it through netlink, registers again under the new Contact and
// re-INVITEs bob with the new address; audio resumes both ways.
TEST(Nat, AnAddressChangeMidCallIsRecoveredFrom) {
    NetLab lab(1);
    if (!lab.Up()) GTEST_SKIP() << lab.Why();
    PublicProxy proxy(lab);
    ASSERT_TRUE(proxy.Ready()) << proxy.Log();
    std::string high = Tone(1000), low = Tone(600);
    std::string a1 = TempPath("nat-c-a1.wav"), a2 = TempPath("nat-c-a2.wav"), b1 = TempPath("nat-c-b1.wav"),
                b2 = TempPath("nat-c-b2.wav");
    Phone bob(lab.Public(), "bob-c", {"--server", proxy.Address(), "--user", "bob", "--listen", "10.78.0.2:5080"},
              {"register", "wait OnIncomingCallStarted 20", "answer", "wait OnConnectedCall 5", "play 0 " + low,
               "record 0 " + b1 + " received", "sleep 3", "stoprecord 0", "sleep 4",  // the change comes meanwhile
               "record 0 " + b2 + " received", "sleep 3", "stoprecord 0", "wait OnHungupCall 15"});
    // Any local address: the engine follows the machine's.
    Phone alice(lab.Inside(1), "alice-c", {"--server", proxy.Address(), "--user", "alice"},
                {"register", "sleep 1", "dial bob", "wait OnConnectedCall 10", "play 0 " + high,
                 "record 0 " + a1 + " received", "sleep 3", "stoprecord 0", "wait OnSuccessToRefresh 15", "sleep 1",
                 "record 0 " + a2 + " received", "sleep 3", "stoprecord 0", "sleep 3", "hangup 0"});
    std::this_thread::sleep_for(std::chrono::milliseconds(4800));  // the call is up and a1, b1 are recorded
    ASSERT_TRUE(lab.Renumber(1, "10.77.1.3"));
    int aliceStatus = alice.Wait(40), bobStatus = bob.Wait(20);
    std::string context = "alice:\n" + alice.Output() + "\nbob:\n" + bob.Output() + "\nkamailio:\n" + proxy.Log();
    EXPECT_EQ(aliceStatus, 0) << context;
    EXPECT_EQ(bobStatus, 0) << context;
    EXPECT_GT(Heard(a1, 600), 0.5) << "before the change\n" << context;
    EXPECT_GT(Heard(b1, 1000), 0.5);
    EXPECT_NE(alice.Output().find("OnSuccessToReRegister"), std::string::npos) << "registered again";
    EXPECT_NE(proxy.Log().find("INVITE from " + NetLab::RouterIp(1)), std::string::npos);
    EXPECT_GT(Heard(a2, 600), 0.5) << "after it: alice hears bob again\n" << context;
    EXPECT_GT(Heard(b2, 1000), 0.5) << "and bob alice";
    for (const std::string& f : {high, low, a1, a2, b1, b2}) std::remove(f.c_str());
}

// Alice asks coturn (STUN, on the public side) for her audio's public
// address: her offer names it, not her private one, so bob, seeing a
// description that matches where her signalling comes from, sends there
// without latching. (Linux's masquerade keeps ports, so the mapping's port is
// her local one; a NAT that changes ports per destination defeats STUN, which
// is what ICE is for.)
TEST(Nat, StunPutsTheMappedAddressInTheOffer) {
    NetLab lab(1);
    if (!lab.Up()) GTEST_SKIP() << lab.Why();
    if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "coturn is not installed";
    PublicProxy proxy(lab);
    ASSERT_TRUE(proxy.Ready()) << proxy.Log();
    std::string stunLog = TempPath("nat-stun.log");
    pid_t stun = Spawn(NetLab::In(lab.Public(), {"turnserver", "-c", "/dev/null", "--stun-only", "--listening-ip=" + std::string(NetLab::kPublicIp),
                                                 "--listening-port=3478", "--no-cli", "--no-tls", "--no-dtls",
                                                 "--log-file=stdout", "--simple-log"}),
                       stunLog);
    ASSERT_GT(stun, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // coturn listening; a late answer is waited for anyway
    std::string high = Tone(1000), low = Tone(600);
    std::string a1 = TempPath("nat-s-a1.wav"), b1 = TempPath("nat-s-b1.wav");
    Phone bob(lab.Public(), "bob-s", {"--server", proxy.Address(), "--user", "bob", "--listen", "10.78.0.2:5080"},
              {"register", "wait OnIncomingCallStarted 20", "answer", "wait OnConnectedCall 5", "play 0 " + low,
               "record 0 " + b1 + " received", "wait OnHungupCall 15"});
    Phone alice(lab.Inside(1), "alice-s",
                {"--server", proxy.Address(), "--user", "alice", "--stun", std::string(NetLab::kPublicIp) + ":3478"},
                {"register", "sleep 1", "dial bob", "wait OnConnectedCall 10", "play 0 " + high,
                 "record 0 " + a1 + " received", "sleep 4", "stoprecord 0", "hangup 0"});
    int aliceStatus = alice.Wait(40), bobStatus = bob.Wait(20);
    kill(stun, SIGTERM);
    waitpid(stun, nullptr, 0);
    std::string context = "alice:\n" + alice.Output() + "\nbob:\n" + bob.Output() + "\nkamailio:\n" + proxy.Log() +
                          "\ncoturn:\n" + Slurp(stunLog);
    EXPECT_EQ(aliceStatus, 0) << context;
    EXPECT_EQ(bobStatus, 0) << context;
    std::string log = proxy.Log();
    size_t offer = log.find("offer ");
    ASSERT_NE(offer, std::string::npos) << context;
    std::string sdp = log.substr(offer, 600);
    EXPECT_NE(sdp.find("c=IN IP4 " + NetLab::RouterIp(1)), std::string::npos) << "the public address\n" << sdp;
    EXPECT_EQ(sdp.find(NetLab::InsideIp(1)), std::string::npos) << "never the private one\n" << sdp;
    EXPECT_GT(Heard(a1, 600), 0.5) << "alice hears bob through the mapping STUN found\n" << context;
    EXPECT_NE(bob.Output().find("OnConnectedCall(\"main\", 0, \"" + NetLab::RouterIp(1) + "\""), std::string::npos)
        << "bob's call is with her public address";
    EXPECT_GT(Heard(b1, 1000), 0.5) << "bob hears alice";
    for (const std::string& f : {high, low, a1, b1, stunLog}) std::remove(f.c_str());
}

namespace {
// coturn on the public side: STUN for everyone, TURN for the user "kiv".
class PublicTurn {
public:
    explicit PublicTurn(const NetLab& lab) : m_log(TempPath("nat-turn.log")) {
        m_pid = Spawn(NetLab::In(lab.Public(), {"turnserver", "-c", "/dev/null", "--listening-ip=" + std::string(NetLab::kPublicIp),
                                                "--relay-ip=" + std::string(NetLab::kPublicIp), "--listening-port=3478",
                                                "--lt-cred-mech", "--user=kiv:turnsecret", "--realm=kivsip.test",
                                                "--no-cli", "--no-tls", "--no-dtls", "--log-file=stdout",
                                                "--simple-log"}),
                      m_log);
        // coturn takes seconds to start: ready once it answers a binding request.
        std::string probe = "ip netns exec " + lab.Public() + " timeout 2 turnutils_stunclient -p 3478 " +
                            NetLab::kPublicIp + " >/dev/null 2>&1";
        for (int i = 0; i < 50 && m_pid > 0 && !m_ready; ++i) {
            m_ready = std::system(probe.c_str()) == 0;
            if (!m_ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ~PublicTurn() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::remove(m_log.c_str());
    }
    bool Ready() const { return m_ready; }
    std::string Log() const { return Slurp(m_log); }
    static std::string Address() { return std::string(NetLab::kPublicIp) + ":3478"; }

private:
    std::string m_log;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Alice behind NAT 1 calls bob behind NAT 2, both with ICE: what each heard,
// and their outputs (the call summaries name the selected pair).
struct IceCallResult {
    double aliceHeard = 0, bobHeard = 0;
    std::string context;
};
IceCallResult CallAcrossTwoNats(NetLab& lab, const std::vector<std::string>& iceArgs) {
    IceCallResult result;
    PublicProxy proxy(lab);
    EXPECT_TRUE(proxy.Ready()) << proxy.Log();
    PublicTurn turn(lab);
    EXPECT_TRUE(turn.Ready()) << turn.Log();
    std::string high = Tone(1000), low = Tone(600);
    std::string a1 = TempPath("nat-i-a1.wav"), b1 = TempPath("nat-i-b1.wav");
    std::vector<std::string> bobArgs = {"--server", proxy.Address(), "--user", "bob"};
    std::vector<std::string> aliceArgs = {"--server", proxy.Address(), "--user", "alice"};
    bobArgs.insert(bobArgs.end(), iceArgs.begin(), iceArgs.end());
    aliceArgs.insert(aliceArgs.end(), iceArgs.begin(), iceArgs.end());
    Phone bob(lab.Inside(2), "bob-i", bobArgs,
              {"register", "wait OnIncomingCallStarted 20", "answer", "wait OnConnectedCall 10", "play 0 " + low,
               "sleep 1", "record 0 " + b1 + " received", "sleep 3", "stoprecord 0", "stats 0", "wait OnHungupCall 15"});
    Phone alice(lab.Inside(1), "alice-i", aliceArgs,
                {"register", "sleep 1", "dial bob", "wait OnConnectedCall 15", "play 0 " + high, "sleep 1",
                 "record 0 " + a1 + " received", "sleep 3", "stoprecord 0", "stats 0", "sleep 1", "hangup 0"});
    int aliceStatus = alice.Wait(50), bobStatus = bob.Wait(20);
    result.context = "alice:\n" + alice.Output() + "\nbob:\n" + bob.Output();
    EXPECT_EQ(aliceStatus, 0) << result.context << "\nkamailio:\n" << proxy.Log() << "\ncoturn:\n" << turn.Log();
    EXPECT_EQ(bobStatus, 0);
    result.aliceHeard = Heard(a1, 600);
    result.bobHeard = Heard(b1, 1000);
    for (const std::string& f : {high, low, a1, b1}) std::remove(f.c_str());
    return result;
}
}  // namespace

// Two NATs: without help each phone's description names its private address,
// which the other cannot reach, and symmetric RTP has nothing to latch on (no
// packet ever arrives). ICE finds the path through the NATs' server-reflexive
// addresses, which coturn's STUN told each side.
TEST(Nat, TwoNatsTalkThroughIceServerReflexiveCandidates) {
    NetLab lab(2);
    if (!lab.Up()) GTEST_SKIP() << lab.Why();
    if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "coturn is not installed";
    IceCallResult r = CallAcrossTwoNats(lab, {"--ice", "--stun", PublicTurn::Address()});
    EXPECT_GT(r.aliceHeard, 0.5) << "alice hears bob\n" << r.context;
    EXPECT_GT(r.bobHeard, 0.5) << "bob hears alice";
    // Our side is known to its own agent as peer-reflexive (the mapping came from our STUN probe).
    EXPECT_NE(r.context.find("flx/srflx"), std::string::npos) << r.context;
}

// Two NATs whose firewalls let their phones reach only the public servers,
// not each other: no direct pair passes its checks, so only coturn's relay
// carries the call (TURN over UDP, long-term credentials).
TEST(Nat, TwoFirewalledNatsTalkThroughATurnRelay) {
    NetLab lab(2, true);
    if (!lab.Up()) GTEST_SKIP() << lab.Why();
    if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "coturn is not installed";
    IceCallResult r = CallAcrossTwoNats(lab, {"--ice", "--turn", PublicTurn::Address(), "--turn-user", "kiv",
                                              "--turn-password", "turnsecret"});
    EXPECT_GT(r.aliceHeard, 0.5) << "alice hears bob\n" << r.context;
    EXPECT_GT(r.bobHeard, 0.5) << "bob hears alice";
    EXPECT_NE(r.context.find("ICE relay/"), std::string::npos) << "the pair is a relayed candidate of ours\n" << r.context;
}

// linphone, with its own ICE and coturn's STUN, on a public machine; alice
// behind the NAT with ICE calls it through kamailio: the checks between the
// two ICE stacks select a pair and audio crosses it both ways.
TEST(Nat, LinphoneAndTheEngineTalkThroughIceAcrossTheNat) {
    if (access("/usr/bin/linphonecsh", X_OK) != 0) GTEST_SKIP() << "linphone-cli is not installed";
    NetLab lab(1);
    if (!lab.Up()) GTEST_SKIP() << lab.Why();
    if (std::system("command -v turnserver >/dev/null 2>&1") != 0) GTEST_SKIP() << "coturn is not installed";
    PublicProxy proxy(lab);
    ASSERT_TRUE(proxy.Ready()) << proxy.Log();
    PublicTurn turn(lab);
    ASSERT_TRUE(turn.Ready()) << turn.Log();
    std::string bobHost = lab.AddPublicHost(3);  // 10.78.0.3: a machine of its own, not the servers'
    ASSERT_FALSE(bobHost.empty());
    Linphone bob(5090, 7078, 3, false, bobHost);  // PCMU
    ASSERT_TRUE(bob.Started());
    bob.Run("stun " + std::string(NetLab::kPublicIp));
    bob.Run("firewall ice");
    bob.Run("register sip:bob@" + proxy.Address() + " sip:" + proxy.Address());
    std::string high = Tone(1000), low = Tone(600);
    std::string heardByAlice = TempPath("nat-l-a.wav"), heardByBob = TempPath("nat-l-b.wav");
    bob.Run("play " + low);
    bob.Run("record " + heardByBob);
    Phone alice(lab.Inside(1), "alice-l", {"--server", proxy.Address(), "--user", "alice", "--ice", "--stun", PublicTurn::Address()},
                {"register", "sleep 2", "dial bob", "wait OnConnectedCall 15", "play 0 " + high, "sleep 2",
                 "record 0 " + heardByAlice + " received", "sleep 3", "stoprecord 0", "stats 0", "hangup 0"});
    int status = alice.Wait(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // linphone closes its recording after the BYE
    std::string context = "alice:\n" + alice.Output() + "\nkamailio:\n" + proxy.Log() + "\nlinphone:\n" + bob.Run("call-logs");
    EXPECT_EQ(status, 0) << context;
    EXPECT_NE(alice.Output().find("ICE "), std::string::npos) << "the call went over ICE's pair\n" << context;
    EXPECT_GT(Heard(heardByAlice, 600), 0.5) << "alice hears linphone\n" << context;
    EXPECT_GT(Heard(heardByBob, 1000), 0.3) << "linphone hears alice\n" << context;
    for (const std::string& f : {high, low, heardByAlice, heardByBob}) std::remove(f.c_str());
}
