// kamailio as the registrar over UDP, TCP and TLS on IPv4 and IPv6 (with a
// certificate made by the test and trusted through SetTlsTrustedCA), as the
// proxy between engines (calls and transfers), and as the presence and
// dialog-event server the engine subscribes through. The engine is driven only through its public
// interface.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "api/RecordingPhone.h"
#include "integration/Baresip.h"
#include "net/TestCertificates.h"
#include "support/Dnsmasq.h"
#include "support/LoopbackSocket.h"

// Starts one kamailio process on free loopback ports, then drives engines against it and judges
// them by the event lines they log. The fixture builds the shared server before the first test and
// deletes it after the last, while each test gets its own phone that already trusts the server's
// CA. A test adds an account, registers it, acts, and then waits for an expected line; the waiting
// is also what delivers the phone's events. Tests that need more parties create further phones, or
// a baresip, as locals and pump them separately. Registrations and publications live in the shared
// server, so tests unregister the accounts they registered before they end. The declaration below
// gives the spawned server this process's environment.
extern char** environ;

namespace {
const char* const kKamailio = "/usr/sbin/kamailio";

// Probes by making a real connection and dropping it at once. On loopback a port with no listener
// refuses immediately, so a false result costs almost nothing and the caller can poll with it.
bool TcpOpen(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. With "@PORT@" the text "@TLSPORT@" is left alone, because the character
// before PORT there is S and not @; the replacements can therefore be made in any order. The
// placeholder must not be empty.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// One kamailio for the whole suite.
class Registrar {
public:
    // The order matters: the certificates, the tables and the configuration must be on disk before
    // the server is spawned, and both ports must be chosen before the configuration is filled in.
    // The constructor reports no error itself; the outcome is left in ready, which SetUp checks.
    Registrar() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/kivsip-kamailio-XXXXXX";
        m_dir = mkdtemp(dir);
        TestCa ca = MakeTestCa("kivsip kamailio test CA");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file. The files written this way are complete by the time the server reads them.
        std::ofstream(m_dir + "/ca.pem") << ca.certificatePem;
        // The names cover every way the tests reach the server over TLS: the two loopback
        // addresses used as hosts, and kam.test, the domain the SRV test registers with.
        std::ofstream(m_dir + "/server.pem") << MakeServerPem(ca, {"IP:127.0.0.1", "IP:::1", "DNS:localhost", "DNS:kam.test"}, true);
        // One number serves both UDP and TCP, so it must be free for both; TLS gets a port of its
        // own.
        port = FreeUdpTcpPort();
        tlsPort = FreeUdpTcpPort();
        std::ifstream in(KIVSIP_SOURCE_DIR "/tests/integration/kamailio/server.cfg.in");
        std::stringstream cfg;
        cfg << in.rdbuf();
        // The presence tables start as the empty db_text tables the package ships.
        std::filesystem::copy("/usr/share/kamailio/dbtext/kamailio", m_dir + "/db");
        // Port numbers become text here, and @DIR@ becomes the temporary directory, so what the
        // configuration places under it goes away with the directory at teardown.
        std::string text = Replace(Replace(Replace(cfg.str(), "@PORT@", std::to_string(port)), "@TLSPORT@",
                                           std::to_string(tlsPort)),
                                   "@DIR@", m_dir);
        std::ofstream(m_dir + "/kamailio.cfg") << text;
        std::string cfgPath = m_dir + "/kamailio.cfg", runDir = m_dir, log = m_dir + "/kamailio.log";
        // -DD keeps the main process from daemonizing, so the pid that posix_spawn returns stays
        // the one to signal and wait for. -E sends the log to stderr, which is redirected to the
        // log file below. -m and -M set the shared and private memory in megabytes.
        std::vector<std::string> args = {"kamailio", "-DD", "-E", "-f", cfgPath, "-Y", runDir, "-m", "32", "-M", "8"};
        std::vector<char*> argv;
        // The pointers refer into the strings of args, so args must not be changed from here until
        // the spawn. posix_spawn finds the end of the list by the null pointer.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // File actions run in the order they were added: stdout is opened on the log first, and
        // only then is stderr made a copy of it. The other way round, stderr would stay on the
        // test's own output and Log() would miss it.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // Its own process group: the teardown ends the workers it forks with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid, which is why the destructor
        // can address the whole group as -m_pid.
        posix_spawnattr_setpgroup(&attributes, 0);
        // posix_spawn returns an error number and does not promise a usable pid on failure, so -1
        // is stored to mark that there is no process to poll or kill.
        if (posix_spawn(&m_pid, kKamailio, &actions, &attributes, argv.data(), environ) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // Polls up to 100 times with 50 ms between tries, so about 5 seconds at most, and stops at
        // the first accepted connection. If the spawn failed the loop is not entered.
        for (int i = 0; i < 100 && m_pid > 0 && !TcpOpen(port); ++i) usleep(50000);
        ready = m_pid > 0 && TcpOpen(port);
    }
    // Ends the server in two steps, politely and then by force, and removes its directory last,
    // when the processes that use it are gone.
    ~Registrar() {
        // The check is essential: with m_pid at -1, -m_pid would be 1 and the signals would be
        // aimed at process 1.
        if (m_pid > 0) {
            kill(-m_pid, SIGTERM);
            // Gives the main process up to 100 x 20 ms, about 2 seconds, to finish. waitpid with
            // WNOHANG returns 0 while it still runs, and its pid once it has ended, which also
            // reaps it.
            for (int i = 0; i < 100 && waitpid(m_pid, nullptr, WNOHANG) == 0; ++i) usleep(20000);
            // Sent even after a clean exit, since workers may outlive the main process in the same
            // group. If nothing is left the call merely fails.
            kill(-m_pid, SIGKILL);
            // Reaps the main process if it had to be killed; if the loop already reaped it, this
            // returns at once with an error that does not matter.
            waitpid(m_pid, nullptr, 0);
        }
        std::string command = "rm -rf " + m_dir;
        // The prefix test makes sure that rm -rf can only ever run on a directory made by the
        // constructor. The empty body is there to use the result of system: a failed removal is
        // ignored.
        if (m_dir.rfind("/tmp/kivsip-kamailio-", 0) == 0 && system(command.c_str()) != 0) {
        }
    }
    std::string CaFile() const { return m_dir + "/ca.pem"; }
    // Returns the end of the log, where the latest messages are, to keep failure output readable.
    // A log of 3500 bytes is cut to begin at byte 500; a file that cannot be opened gives an empty
    // string.
    std::string Log() const {
        std::ifstream in(m_dir + "/kamailio.log");
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
    }
    int port = 0;
    int tlsPort = 0;
    // True only if the process was spawned and its plain port accepted a TCP connection.
    bool ready = false;

private:
    std::string m_dir;
    // Both the server's pid and its process group id; -1 while there is no process.
    pid_t m_pid = -1;
};

// Shares one server between the tests but not the phone: googletest constructs a new fixture
// object, and so a new phone with an empty log, for each test.
class KamailioTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without the program the pointer stays null, which SetUp turns into a skip and not a
        // failure.
        if (access(kKamailio, X_OK) == 0) registrar = new Registrar;
    }
    static void TearDownTestSuite() {
        delete registrar;
        registrar = nullptr;
    }
    // A skip or a failed assertion here keeps the test body from running, so the bodies can use
    // registrar and phone without checking them. Other phones that a test creates do not pass
    // through here and must be initialised, and given the CA for TLS, by the test itself.
    void SetUp() override {
        if (!registrar) GTEST_SKIP() << "kamailio is not installed; scripts/setup installs it";
        ASSERT_TRUE(registrar->ready) << registrar->Log();
        ASSERT_EQ(phone.Initialize(), 1);
        ASSERT_EQ(phone.SetTlsTrustedCA(registrar->CaFile().c_str()), 1);
    }
    void TearDown() override {
        // googletest calls TearDown even after SetUp has skipped; the null check leaves alone a
        // phone that was never initialised.
        if (registrar) phone.SetTlsTrustedCA("");
    }
    // Looks for a line that begins with the prefix, for up to 10 seconds. It scans the whole log
    // before it waits, so an event that arrived earlier counts at once, and the log is scanned
    // again after the last wait, so an event from that wait is not lost. Only this fixture's phone
    // is served; other phones need their own WaitFor, Pump or ProcessEvents.
    bool WaitForEvent(const std::string& prefix) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (const std::string& line : phone.log)
                if (line.rfind(prefix, 0) == 0) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            phone.ProcessEvents(50);
        }
    }

    // Static because it must outlive the fixture objects, one of which exists per test. Null means
    // that kamailio is not installed.
    static Registrar* registrar;
    RecordingPhone phone;
};
Registrar* KamailioTest::registrar = nullptr;

// One way to reach the server. Transport is 0 for UDP, 1 for TCP and 2 for TLS.
struct Route {
    int transport;
    const char* host;
};
}  // namespace

TEST_F(KamailioTest, RegistersAndUnregistersOverEveryTransportAndFamily) {
    const Route routes[] = {{0, "127.0.0.1"}, {1, "127.0.0.1"}, {2, "127.0.0.1"}, {0, "::1"}, {1, "::1"}, {2, "::1"}};
    for (const Route& r : routes) {
        // Builds a distinct account name for each route, such as "t2v6" for TLS over ::1.
        // WaitForEvent scans the whole log, so a reused name would match the success line of an
        // earlier route. A leading colon is enough to tell ::1 from the IPv4 address.
        std::string name = std::string("t") + std::to_string(r.transport) + (r.host[0] == ':' ? "v6" : "v4");
        SCOPED_TRACE(name);
        int port = r.transport == 2 ? registrar->tlsPort : registrar->port;
        // The local address has to be of the same family as the server's, so it is switched along
        // with the host.
        ASSERT_EQ(phone.AddAccountSIP(name.c_str(), r.transport, r.host[0] == ':' ? "::1" : "127.0.0.1", 0, "Front Desk",
                                      "100", "100", "secret", "example.com", r.host, static_cast<unsigned>(port)),
                  1);
        ASSERT_EQ(phone.RegisterAccountSIP(name.c_str(), 300), 1);
        ASSERT_TRUE(WaitForEvent("OnSuccessToRegister(" + name + ")"))
            << ::testing::PrintToString(phone.log) << registrar->Log();
        ASSERT_EQ(phone.UnRegisterAccountSIP(name.c_str()), 1);
        ASSERT_TRUE(WaitForEvent("OnSuccessToUnRegister(" + name + ")")) << ::testing::PrintToString(phone.log);
        phone.RemoveAccountSIP(name.c_str());
    }
}

// The registrar known only by its domain's SRV and NAPTR records (RFC 3263):
// each fixed transport finds its own SRV record, and an account that leaves
// the transport to DNS follows the NAPTR order (TCP here, ahead of a UDP
// server that never answers). Over TLS the certificate must name the domain.
TEST_F(KamailioTest, RegistersThroughSrvAndNaptrRecords) {
    std::string port = std::to_string(registrar->port), tlsPort = std::to_string(registrar->tlsPort);
    // A port that was just found free and that nothing here listens on. If the account chose the
    // UDP record, its registration would go there and the wait for success would run out.
    std::string deadPort = std::to_string(FreeUdpTcpPort());
    // local=/test/ makes dnsmasq answer for that domain itself and not forward the queries. An
    // srv-host entry gives name, target, port, priority and weight; a naptr-record begins with
    // order and preference, and the lower order is tried first, so 10 (TCP) comes before 20 (UDP).
    Dnsmasq dns({"local=/test/", "local-ttl=600", "host-record=reg.kam.test,127.0.0.1",
                 "srv-host=_sip._udp.kam.test,reg.kam.test," + port + ",10,0",
                 "srv-host=_sip._tcp.kam.test,reg.kam.test," + port + ",10,0",
                 "srv-host=_sips._tcp.kam.test,reg.kam.test," + tlsPort + ",10,0",
                 "naptr-record=nap.kam.test,10,10,s,SIP+D2T,,_sip._tcp.nap.kam.test",
                 "naptr-record=nap.kam.test,20,10,s,SIP+D2U,,_sip._udp.nap.kam.test",
                 "srv-host=_sip._tcp.nap.kam.test,reg.kam.test," + port + ",10,0",
                 "srv-host=_sip._udp.nap.kam.test,reg.kam.test," + deadPort + ",10,0"});
    if (!dns.Running()) GTEST_SKIP() << "dnsmasq is not installed; scripts/setup installs it";
    ASSERT_EQ(phone.SetDnsServers(dns.Servers().c_str()), 1);
    struct Case {
        const char* name;
        int transport;
        const char* domain;
    } cases[] = {{"srv-udp", 0, "kam.test"}, {"srv-tcp", 1, "kam.test"}, {"srv-tls", 2, "kam.test"},
                 {"naptr", -1, "nap.kam.test"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The port is 0 and the server listens on a port picked at run time, so a registration can
        // succeed only if the engine took the port from the SRV record. Transport -1 is the case
        // that leaves the transport to DNS too.
        ASSERT_EQ(phone.AddAccountSIP(c.name, c.transport, "127.0.0.1", 0, "Front Desk", "100", "100", "secret",
                                      "example.com", c.domain, 0),
                  1);
        ASSERT_EQ(phone.RegisterAccountSIP(c.name, 300), 1);
        ASSERT_TRUE(WaitForEvent(std::string("OnSuccessToRegister(") + c.name + ")"))
            << ::testing::PrintToString(phone.log) << registrar->Log();
        ASSERT_EQ(phone.UnRegisterAccountSIP(c.name), 1);
        ASSERT_TRUE(WaitForEvent(std::string("OnSuccessToUnRegister(") + c.name + ")"));
        phone.RemoveAccountSIP(c.name);
    }
    // Done while dns is still alive: its destructor runs when the test returns, and the phone
    // should not be left pointing at that server.
    phone.SetDnsServers("");
}

TEST_F(KamailioTest, WrongPasswordEndsInAFailure) {
    ASSERT_EQ(phone.AddAccountSIP("wrong", 0, "127.0.0.1", 0, "", "100", "100", "not-the-password", "example.com",
                                  "127.0.0.1", static_cast<unsigned>(registrar->port)),
              1);
    ASSERT_EQ(phone.RegisterAccountSIP("wrong", 300), 1);
    // The prefix ends after the status code, so the rest of the event is not checked.
    ASSERT_TRUE(WaitForEvent("OnFailToRegister(wrong|401|")) << ::testing::PrintToString(phone.log);
}

// Two engines call through kamailio as a record-routing proxy: every request
// of the dialog, from either side, takes the recorded route. Over TLS neither
// engine has a certificate of its own, so nothing of theirs listens: every
// request to them comes back over their registration connections.
TEST_F(KamailioTest, CallBetweenTwoRegisteredEnginesThroughTheProxy) {
    for (int transport : {0, 1, 2}) {
        const char* names[] = {"udp", "tcp", "tls"};
        SCOPED_TRACE(names[transport]);
        // A new callee for each transport, destroyed at the end of the pass, while the fixture's
        // phone stays for all three.
        RecordingPhone callee;
        ASSERT_EQ(callee.Initialize(), 1);
        ASSERT_EQ(callee.SetTlsTrustedCA(registrar->CaFile().c_str()), 1);
        // The transport is part of the account name, so an event line can belong to one pass only.
        std::string callerName = std::string("a-") + names[transport], answererName = std::string("b-") + names[transport];
        const char* caller = callerName.c_str();
        const char* answerer = answererName.c_str();
        auto port = static_cast<unsigned>(transport == 2 ? registrar->tlsPort : registrar->port);
        ASSERT_EQ(phone.AddAccountSIP(caller, transport, "127.0.0.1", 0, "Front Desk", "100", "100", "secret",
                                      "example.com", "127.0.0.1", port),
                  1);
        ASSERT_EQ(callee.AddAccountSIP(answerer, transport, "127.0.0.1", 0, "Back Office", "200", "200", "secret2",
                                       "example.com", "127.0.0.1", port),
                  1);
        ASSERT_EQ(phone.RegisterAccountSIP(caller, 300), 1);
        ASSERT_EQ(callee.RegisterAccountSIP(answerer, 300), 1);
        ASSERT_TRUE(WaitForEvent(std::string("OnSuccessToRegister(") + caller + ")")) << registrar->Log();
        ASSERT_TRUE(callee.WaitFor(std::string("OnSuccessToRegister(") + answerer + ")")) << registrar->Log();

        ASSERT_EQ(phone.DialCall(caller, -1, "", "", "200", -2, -2), 1);
        ASSERT_TRUE(callee.WaitFor(std::string("OnIncomingCallStarted(") + answerer + "|"))
            << ::testing::PrintToString(phone.log) << registrar->Log();
        ASSERT_EQ(callee.AcceptCall(-1, "", -2, -2), 1);
        ASSERT_TRUE(WaitForEvent(std::string("OnConnectedCall(") + caller + "|0|127.0.0.1|"))
            << ::testing::PrintToString(phone.log);
        ASSERT_TRUE(callee.WaitFor(std::string("OnConnectedCall(") + answerer + "|0|"))
            << ::testing::PrintToString(callee.log) << ::testing::PrintToString(phone.log);

        // RFC 2833 digits travel in the media, straight between the engines.
        ASSERT_EQ(phone.DigitDTMF(0, "9", 1), 1);
        EXPECT_TRUE(callee.WaitFor(std::string("OnDigitDTMF(") + answerer + "|0|9)"));

        // Holds and resumes both ways: every re-INVITE takes the recorded route.
        ASSERT_EQ(phone.HoldLine(0), 1);
        EXPECT_TRUE(callee.WaitFor(std::string("OnHoldCall(") + answerer + "|0)")) << registrar->Log();
        EXPECT_TRUE(WaitForEvent(std::string("OnSuccessToHold(") + caller + "|0)"));
        ASSERT_EQ(phone.UnHoldLine(0), 1);
        EXPECT_TRUE(callee.WaitFor(std::string("OnUnHoldCall(") + answerer + "|0)")) << registrar->Log();
        EXPECT_TRUE(WaitForEvent(std::string("OnSuccessToUnHold(") + caller + "|0)"));
        ASSERT_EQ(callee.HoldLine(0), 1);
        EXPECT_TRUE(WaitForEvent(std::string("OnHoldCall(") + caller + "|0)")) << registrar->Log();
        EXPECT_TRUE(callee.WaitFor(std::string("OnSuccessToHold(") + answerer + "|0)"));
        // The caller has released its own hold by now, so this shows that a hold made by the other
        // side marks the line as held as well.
        EXPECT_EQ(phone.IsLineHold(0), 1);
        ASSERT_EQ(callee.UnHoldLine(0), 1);
        EXPECT_TRUE(WaitForEvent(std::string("OnUnHoldCall(") + caller + "|0)")) << registrar->Log();
        EXPECT_TRUE(callee.WaitFor(std::string("OnSuccessToUnHold(") + answerer + "|0)"));

        // A hang-up from either side reaches the other through the proxy.
        if (transport == 0) {
            ASSERT_EQ(callee.DisconnectCall(0), 1);
            EXPECT_TRUE(WaitForEvent(std::string("OnHungupCall(") + caller + "|0)"))
                << ::testing::PrintToString(phone.log) << registrar->Log();
        } else {
            ASSERT_EQ(phone.DisconnectCall(0), 1);
            EXPECT_TRUE(callee.WaitFor(std::string("OnHungupCall(") + answerer + "|0)"))
                << ::testing::PrintToString(callee.log) << registrar->Log();
        }
        EXPECT_EQ(phone.IsLineBusy(0), 0);
        EXPECT_EQ(callee.IsLineBusy(0), 0);
        phone.UnRegisterAccountSIP(caller);
        callee.UnRegisterAccountSIP(answerer);
        // Lets the callee finish unregistering before it is destroyed at the end of this pass.
        callee.Pump(200);
        phone.RemoveAccountSIP(caller);
        phone.log.clear();
    }
}

namespace {
// Publishes a PIDF document for a user to the server, as a presence agent would.
void Publish(int serverPort, const std::string& user, const std::string& activity, int sequence) {
    int localPort = 0;
    // Bound before the text is built, because the Via header has to carry the real local port.
    int fd = BindLoopback(SOCK_DGRAM, localPort);
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                       "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                       "xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
                       "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:" + user + "@example.com\">\r\n"
                       "<tuple id=\"t1\"><status><basic>open</basic></status></tuple>\r\n"
                       "<dm:person id=\"p1\"><rpid:activities><rpid:" + activity + "/></rpid:activities></dm:person>\r\n"
                       "</presence>\r\n";
    std::string uri = "sip:" + user + "@example.com";
    // One publication per presentity: the server merges several into one document.
    std::string text = "PUBLISH " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(localPort) +
                       ";branch=z9hG4bKpub" + std::to_string(sequence) + "\r\nFrom: <" + uri + ">;tag=pub" +
                       std::to_string(sequence) + "\r\nTo: <" + uri + ">\r\nCall-ID: publish-" +
                       std::to_string(sequence) + "@test\r\nCSeq: 1 PUBLISH\r\nMax-Forwards: 70\r\n"
                       "Event: presence\r\nExpires: 600\r\nContent-Type: application/pidf+xml\r\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(serverPort));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}
}  // namespace

// The engine watches 300's and 400's presence and 200's busy lamp through kamailio:
// statuses published to the server reach it, and a call that kamailio
// relays from 300 to 200 (two other engines) lights the lamp through its
// early, confirmed and terminated states.
TEST_F(KamailioTest, PresenceAndBusyLampThroughTheServer) {
    const auto proxyPort = static_cast<unsigned>(registrar->port);
    ASSERT_EQ(phone.AddAccountSIP("watch", 0, "127.0.0.1", 0, "Reception", "100", "100", "secret", "example.com",
                                  "127.0.0.1", proxyPort),
              1);
    // The contacts are added before the account registers, and the subscription events are awaited
    // only after that.
    ASSERT_EQ(phone.ChatAddContact("watch", "300", 1), 1);
    ASSERT_EQ(phone.ChatAddContact("watch", "400", 1), 1);
    ASSERT_EQ(phone.BusyLampAddContact("watch", "200"), 1);
    ASSERT_EQ(phone.RegisterAccountSIP("watch", 300), 1);
    ASSERT_TRUE(WaitForEvent("OnChatSubscribeSuccess(watch|300)")) << ::testing::PrintToString(phone.log)
                                                                    << registrar->Log();
    ASSERT_TRUE(WaitForEvent("OnChatSubscribeSuccess(watch|400)")) << ::testing::PrintToString(phone.log);
    ASSERT_TRUE(WaitForEvent("OnBusyLampSubscribeSuccess(watch|200)")) << ::testing::PrintToString(phone.log);

    // The published words arrive as numbers: away is expected as status 2 and busy, below, as 4.
    Publish(registrar->port, "300", "away", 1);
    EXPECT_TRUE(WaitForEvent("OnChatContactStatus(watch|300|2)")) << ::testing::PrintToString(phone.log)
                                                                  << registrar->Log();
    Publish(registrar->port, "400", "busy", 2);
    EXPECT_TRUE(WaitForEvent("OnChatContactStatus(watch|400|4)")) << ::testing::PrintToString(phone.log);

    RecordingPhone callee, caller;
    ASSERT_EQ(callee.Initialize(), 1);
    ASSERT_EQ(caller.Initialize(), 1);
    ASSERT_EQ(callee.AddAccountSIP("b", 0, "127.0.0.1", 0, "", "200", "200", "secret2", "example.com", "127.0.0.1",
                                   proxyPort),
              1);
    ASSERT_EQ(caller.AddAccountSIP("c", 0, "127.0.0.1", 0, "", "300", "300", "secret3", "example.com", "127.0.0.1",
                                   proxyPort),
              1);
    ASSERT_EQ(callee.RegisterAccountSIP("b", 300), 1);
    ASSERT_EQ(caller.RegisterAccountSIP("c", 300), 1);
    ASSERT_TRUE(callee.WaitFor("OnSuccessToRegister(b)"));
    ASSERT_TRUE(caller.WaitFor("OnSuccessToRegister(c)"));

    // Each state must come after the previous one (an earlier call may have left a terminated dialog).
    size_t from = phone.log.size();
    // Waits for an exact lamp line at or after from, then moves from past it, so successive calls
    // prove the order of the states as well. If from is 12 and the line is found at 14, the next
    // call starts at 15. It gives up after 100 rounds.
    auto lamp = [&](int status) {
        std::string line = "OnBusyLampContactStatus(watch|200|" + std::to_string(status) + ")";
        for (int i = 0; i < 100; ++i) {
            for (size_t at = from; at < phone.log.size(); ++at)
                if (phone.log[at] == line) {
                    from = at + 1;
                    return true;
                }
            // All three engines are served in turn, since the call between the other two has to go
            // on while the lamp is awaited.
            phone.ProcessEvents(20);
            callee.ProcessEvents(20);
            caller.ProcessEvents(20);
        }
        return false;
    };
    ASSERT_EQ(caller.DialCall("c", -1, "", "", "200", -2, -2), 1);
    ASSERT_TRUE(callee.WaitFor("OnIncomingCallStarted(b|")) << registrar->Log();
    // Checked before the callee answers, because the early state exists only while the call is
    // ringing. The statuses expected are 4 for early, 2 for confirmed and 0 for terminated.
    EXPECT_TRUE(lamp(4)) << "early" << ::testing::PrintToString(phone.log) << registrar->Log();
    ASSERT_EQ(callee.AcceptCall(-1, "", -2, -2), 1);
    ASSERT_TRUE(caller.WaitFor("OnConnectedCall(c|0|"));
    EXPECT_TRUE(lamp(2)) << "confirmed" << ::testing::PrintToString(phone.log);
    ASSERT_EQ(caller.DisconnectCall(0), 1);
    ASSERT_TRUE(callee.WaitFor("OnHungupCall(b|0)"));
    EXPECT_TRUE(lamp(0)) << "terminated" << ::testing::PrintToString(phone.log);
    // The status that can be queried must agree with the last event.
    EXPECT_EQ(phone.BusyLampGetContactStatus("watch", "200"), 0);

    ASSERT_EQ(phone.UnRegisterAccountSIP("watch"), 1);
    EXPECT_TRUE(WaitForEvent("OnSuccessToUnRegister(watch)"));
    caller.UnRegisterAccountSIP("c");
    callee.UnRegisterAccountSIP("b");
    callee.Pump(200);
}


// An engine publishes its status to kamailio (PUBLISH, RFC 3903); another
// engine watching it through the server sees each change, and the removal
// when the publisher unregisters.
TEST_F(KamailioTest, PublishedStatusReachesWatchersThroughTheServer) {
    const auto proxyPort = static_cast<unsigned>(registrar->port);
    ASSERT_EQ(phone.AddAccountSIP("watch", 0, "127.0.0.1", 0, "", "100", "100", "secret", "example.com", "127.0.0.1",
                                  proxyPort),
              1);
    // This phone watches a single contact and makes no calls, which the check of the newest log
    // line below depends on.
    ASSERT_EQ(phone.ChatAddContact("watch", "500", 1), 1);
    ASSERT_EQ(phone.RegisterAccountSIP("watch", 300), 1);
    ASSERT_TRUE(WaitForEvent("OnChatSubscribeSuccess(watch|500)")) << ::testing::PrintToString(phone.log);

    RecordingPhone publisher;
    ASSERT_EQ(publisher.Initialize(), 1);
    ASSERT_EQ(publisher.AddAccountSIP("p", 0, "127.0.0.1", 0, "", "500", "500", "secret5", "example.com", "127.0.0.1",
                                      proxyPort),
              1);
    ASSERT_EQ(publisher.ChatPublishPresence("p", 1), 1);
    ASSERT_EQ(publisher.ChatSetMyStatus("p", 4), 1);  // not registered yet: published with the registration
    ASSERT_EQ(publisher.RegisterAccountSIP("p", 300), 1);
    ASSERT_TRUE(publisher.WaitFor("OnSuccessToRegister(p)"));
    // Only the newest line of the watcher's log counts, so a status seen earlier cannot satisfy a
    // later check. Another contact or a call on this phone could put a different line last and
    // make the wait fail. Both engines are served in each round, because the publisher has to send
    // while the watcher receives.
    auto seen = [&](int status) {
        std::string line = "OnChatContactStatus(watch|500|" + std::to_string(status) + ")";
        for (int i = 0; i < 100; ++i) {
            if (!phone.log.empty() && phone.log.back() == line) return true;
            phone.ProcessEvents(50);
            publisher.ProcessEvents(10);
        }
        return false;
    };
    EXPECT_TRUE(seen(4)) << ::testing::PrintToString(phone.log) << registrar->Log();
    ASSERT_EQ(publisher.ChatSetMyStatus("p", 2), 1);
    EXPECT_TRUE(seen(2)) << ::testing::PrintToString(phone.log);
    ASSERT_EQ(publisher.UnRegisterAccountSIP("p"), 1);
    // Status 1 is what the watcher reports once nothing is published any more.
    EXPECT_TRUE(seen(1)) << "the publication was removed" << ::testing::PrintToString(phone.log);
    // Publishing, changing and removing the status must not have raised an error event at the
    // publisher at any point.
    for (const std::string& line : publisher.log) EXPECT_EQ(line.find("OnKivErrorMsg"), std::string::npos) << line;
    ASSERT_EQ(phone.UnRegisterAccountSIP("watch"), 1);
    EXPECT_TRUE(WaitForEvent("OnSuccessToUnRegister(watch)"));
}

// baresip publishes its status through kamailio (its account's pubint); the
// engine, watching it through the server, sees it online, then offline.
TEST_F(KamailioTest, BaresipStatusReachesTheEngineThroughTheServer) {
    const auto proxyPort = static_cast<unsigned>(registrar->port);
    ASSERT_EQ(phone.AddAccountSIP("watch", 0, "127.0.0.1", 0, "", "100", "100", "secret", "example.com", "127.0.0.1",
                                  proxyPort),
              1);
    ASSERT_EQ(phone.ChatAddContact("watch", "200", 1), 1);
    ASSERT_EQ(phone.RegisterAccountSIP("watch", 300), 1);
    ASSERT_TRUE(WaitForEvent("OnChatSubscribeSuccess(watch|200)")) << ::testing::PrintToString(phone.log);
    BaresipOptions options;
    options.sipPort = FreeUdpTcpPort();
    options.controlPort = FreeUdpTcpPort();
    // The outbound parameter sends everything for example.com to the local server, so the domain
    // need not resolve. regint and pubint make baresip register and publish, both with an interval
    // of 300 seconds.
    options.account = "<sip:200@example.com>;auth_pass=secret2;outbound=\"sip:127.0.0.1:" + std::to_string(proxyPort) +
                      "\";regint=300;pubint=300";
    options.contacts = "\"Reception\" <sip:100@example.com>;presence=p2p\n";
    // Started only after the engine's subscription has succeeded, so the online status reaches a
    // watcher that is already in place.
    Baresip baresip(options);
    ASSERT_TRUE(baresip.Ready()) << baresip.Log();
    // Accepts only the newest log line, for up to 200 rounds. baresip is a separate process and
    // runs by itself, so only the phone has to be served. Online is expected as 0 and offline as
    // 1.
    auto seen = [&](int status) {
        std::string line = "OnChatContactStatus(watch|200|" + std::to_string(status) + ")";
        for (int i = 0; i < 200; ++i) {
            if (!phone.log.empty() && phone.log.back() == line) return true;
            phone.ProcessEvents(50);
        }
        return false;
    };
    EXPECT_TRUE(seen(0)) << ::testing::PrintToString(phone.log) << baresip.Log();
    ASSERT_TRUE(baresip.Command("presence_offline"));
    EXPECT_TRUE(seen(1)) << ::testing::PrintToString(phone.log) << baresip.Log();
    ASSERT_EQ(phone.UnRegisterAccountSIP("watch"), 1);
    EXPECT_TRUE(WaitForEvent("OnSuccessToUnRegister(watch)"));
}

// Transfers through kamailio between three registered engines (RFC 5589):
// 200 transfers its call with 100 to 300 (blind) and 100 carries it out on
// its line 1; then 100, talking to 300 and, in consultation, to 200,
// transfers 300 to 200 (attended): 300 calls 200 with Replaces, and 200
// answers it in place of its call with 100.
TEST_F(KamailioTest, BlindAndAttendedTransfersThroughTheProxy) {
    const auto proxyPort = static_cast<unsigned>(registrar->port);
    RecordingPhone b, c;
    ASSERT_EQ(b.Initialize(), 1);
    ASSERT_EQ(c.Initialize(), 1);
    ASSERT_EQ(phone.AddAccountSIP("a", 0, "127.0.0.1", 0, "A", "100", "100", "secret", "example.com", "127.0.0.1",
                                  proxyPort),
              1);
    ASSERT_EQ(b.AddAccountSIP("b", 0, "127.0.0.1", 0, "B", "200", "200", "secret2", "example.com", "127.0.0.1",
                              proxyPort),
              1);
    ASSERT_EQ(c.AddAccountSIP("c", 0, "127.0.0.1", 0, "C", "300", "300", "secret3", "example.com", "127.0.0.1",
                              proxyPort),
              1);
    ASSERT_EQ(phone.RegisterAccountSIP("a", 300), 1);
    ASSERT_EQ(b.RegisterAccountSIP("b", 300), 1);
    ASSERT_EQ(c.RegisterAccountSIP("c", 300), 1);
    ASSERT_TRUE(WaitForEvent("OnSuccessToRegister(a)")) << registrar->Log();
    ASSERT_TRUE(b.WaitFor("OnSuccessToRegister(b)")) << registrar->Log();
    ASSERT_TRUE(c.WaitFor("OnSuccessToRegister(c)")) << registrar->Log();

    // Blind: 200 sends 100 to 300.
    ASSERT_EQ(phone.DialCall("a", 0, "", "", "200", -2, -2), 1);
    ASSERT_TRUE(b.WaitFor("OnIncomingCallStarted(b|")) << registrar->Log();
    ASSERT_EQ(b.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(a|0|"));
    ASSERT_EQ(b.TransferCallBlind(0, "300"), 1);
    // The target was given as plain 300 and arrives as a full address, completed with the
    // account's domain.
    ASSERT_TRUE(WaitForEvent("OnTransferRequested(a|0|sip:300@example.com|")) << ::testing::PrintToString(phone.log);
    ASSERT_TRUE(c.WaitFor("OnIncomingCallStarted(c|")) << ::testing::PrintToString(phone.log) << registrar->Log();
    ASSERT_EQ(c.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(a|1|")) << ::testing::PrintToString(phone.log);
    EXPECT_TRUE(WaitForEvent("OnHungupCall(a|0)")) << ::testing::PrintToString(phone.log);
    EXPECT_TRUE(b.WaitFor("OnHungupCall(b|0)")) << ::testing::PrintToString(b.log);
    ASSERT_TRUE(c.WaitFor("OnConnectedCall(c|0|"));

    // Attended: 100 consults 200 on line 0, then hands 300 (line 1) over to it.
    b.log.clear();
    ASSERT_EQ(phone.DialCall("a", 0, "", "", "200", -2, -2), 1);
    ASSERT_TRUE(b.WaitFor("OnIncomingCallStarted(b|")) << registrar->Log();
    ASSERT_EQ(b.AcceptCall(0, "", -2, -2), 1);
    ASSERT_TRUE(WaitForEvent("OnConnectedCall(a|0|"));
    ASSERT_TRUE(b.WaitFor("OnConnectedCall(b|0|"));
    // The first argument is the line to hand over (1, the call with 300) and the second the
    // consultation line (0, the call with 200).
    ASSERT_EQ(phone.TransferCallConsult(1, 0), 1);
    ASSERT_TRUE(c.WaitFor("OnTransferRequested(c|0|sip:200@example.com|")) << ::testing::PrintToString(c.log);
    ASSERT_TRUE(b.WaitFor("OnCallReplaced(b|0|")) << ::testing::PrintToString(b.log) << registrar->Log();
    EXPECT_TRUE(c.WaitFor("OnConnectedCall(c|1|")) << ::testing::PrintToString(c.log);
    EXPECT_TRUE(c.WaitFor("OnHungupCall(c|0)")) << "300's call with 100 ended" << ::testing::PrintToString(c.log);
    // Leaves time for the ends of both calls to reach 100 before its lines are checked.
    phone.Pump(500);
    EXPECT_EQ(phone.IsLineBusy(-1), 0) << "100 is out of both calls" << ::testing::PrintToString(phone.log);
    EXPECT_EQ(b.IsLineConnected(0), 1);
    EXPECT_EQ(c.IsLineConnected(1), 1);
    int rang = 0;
    // The comparison yields 0 or 1, so the sum is the number of lines that report a ringing call.
    for (const std::string& line : b.log) rang += line.rfind("OnIncomingCallStarted(b|", 0) == 0;
    EXPECT_EQ(rang, 1) << "only the consultation call rang at 200, not its replacement";

    for (RecordingPhone* p : {&b, &c}) {
        p->UnRegisterAccountSIP("");
        // Gives the unregistration time to go out before the engine is shut down.
        p->Pump(200);
        p->UnInitialize();
    }
    phone.UnRegisterAccountSIP("a");
    phone.Pump(200);
}
