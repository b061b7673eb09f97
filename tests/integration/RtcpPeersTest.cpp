// RTCP with real softphones: baresip (with its rtcpsummary module, plain and
// with SDES-SRTP, so SRTCP) and linphone send their reports to us and we to
// them; tshark's RTCP dissector reads our packets without finding anything
// malformed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "Baresip.h"
#include "Linphone.h"
#include "api/RecordingPhone.h"
#include "calls/TwoPhones.h"
#include "support/Spawn.h"

namespace {
std::map<std::string, double> Figures(const std::string& text) {
    std::map<std::string, double> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        size_t equals = line.find('=');
        if (equals != std::string::npos) values[line.substr(0, equals)] = std::atof(line.c_str() + equals + 1);
    }
    return values;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// tshark on loopback, capturing UDP from or to one port until stopped.
class PortCapture {
public:
    explicit PortCapture(int port) : m_file(TempPath("rtcp.pcap")), m_log(TempPath("rtcp-tshark.log")), m_port(port) {
        m_pid = Spawn({"tshark", "-i", "lo", "-f", "udp port " + std::to_string(port) + " or udp port " +
                                                   std::to_string(port + 1),
                       "-w", m_file},
                      m_log);
        for (int i = 0; i < 100 && m_pid > 0; ++i) {
            if (ReadAll(m_log).find("Capturing on") != std::string::npos) return;
            usleep(100000);
        }
        ADD_FAILURE() << "tshark did not start capturing: " << ReadAll(m_log);
    }
    ~PortCapture() {
        Stop();
        std::remove(m_file.c_str());
        std::remove(m_log.c_str());
    }
    void Stop() {
        if (m_pid <= 0) return;
        usleep(300000);
        kill(m_pid, SIGINT);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // How many frames match a display filter, our ports read as RTP and RTCP (mux or not).
    int Count(const std::string& filter) {
        std::string out = TempPath("rtcp-count.txt"), p = std::to_string(m_port), q = std::to_string(m_port + 1);
        std::string command = "tshark -r " + m_file + " -o rtcp.heuristic_rtcp:TRUE -d udp.port==" + p + ",rtp -d udp.port==" +
                              q + ",rtcp -Y '" + filter + "' 2>/dev/null | wc -l > " + out;
        EXPECT_EQ(std::system(command.c_str()), 0);
        int n = std::atoi(ReadAll(out).c_str());
        std::remove(out.c_str());
        return n;
    }

private:
    std::string m_file, m_log;
    int m_port;
    pid_t m_pid = -1;
};

class RtcpWithBaresip : public ::testing::TestWithParam<bool> {};
}  // namespace

// A 12 s call with baresip: its reports name our stream (we learn the round
// trip), ours reach it (its summary counts them), and tshark finds our RTCP
// well formed. With SRTP both sides' RTCP is SRTCP.
TEST_P(RtcpWithBaresip, ReportsBothWays) {
    if (access("/usr/bin/baresip", X_OK) != 0) GTEST_SKIP() << "baresip-core is not installed; scripts/setup installs it";
    bool srtp = GetParam();
    RecordingPhone phone;
    ASSERT_EQ(phone.Initialize(), 1);
    phone.DeselectAllAudioCodec();
    ASSERT_EQ(phone.SelectAudioCodec(0), 1);
    if (srtp) {
        ASSERT_EQ(phone.CryptoMediaSDP(1), 1);
    }
    BaresipOptions o;
    o.sipPort = FreeUdpTcpPorts(2);
    o.controlPort = FreeUdpTcpPort();
    o.microphoneWave = TempPath("rtcp-mic.wav");
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + o.microphoneWave + " synth 30 sine 500 vol 0.2").c_str()), 0);
    o.accountParams = std::string(";audio_codecs=PCMU/8000/1") + (srtp ? ";mediaenc=srtp-mand" : "");
    o.extraConfig = "module rtcpsummary.so\n";
    Baresip peer(o);
    ASSERT_TRUE(peer.Ready()) << peer.Log();
    int enginePort = FreeUdpTcpPort(), mediaPort = FreeUdpTcpPorts(2);
    ASSERT_EQ(phone.AddAccountSIP("e", 0, "127.0.0.1", static_cast<unsigned>(enginePort), "Alice", "100", "100", "pw",
                                  "127.0.0.1", "127.0.0.1", static_cast<unsigned>(o.sipPort)),
              1);
    ASSERT_EQ(phone.OpenLine(0, "127.0.0.1", mediaPort, 0), 1);
    std::unique_ptr<PortCapture> capture;
    if (!srtp && access("/usr/bin/tshark", X_OK) == 0) capture = std::make_unique<PortCapture>(mediaPort);
    ASSERT_EQ(phone.DialCall("e", 0, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(phone.WaitFor("OnConnectedCall(e|0|")) << ::testing::PrintToString(phone.log) << peer.Log();
    phone.Pump(12000);
    std::map<std::string, double> ours = Figures(phone.GetCallStatistics(0));
    EXPECT_EQ(ours["peer.reported"], 1) << "baresip's reports name our stream";
    EXPECT_GE(ours["rtt"], 0) << "from its LSR and DLSR";
    EXPECT_LT(ours["rtt"], 50);
    EXPECT_GT(ours["received.packets"], 400);
    EXPECT_EQ(ours["received.lost"], 0);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
        // rtcpsummary's line at the end of the call comes from the RTCP it got from us.
    std::string log;
    for (int i = 0; i < 150 && (log = peer.Log()).find("EX=BareSip;") == std::string::npos; ++i) phone.Pump(20);
    EXPECT_NE(log.find("EX=BareSip;CS="), std::string::npos) << log;
    EXPECT_EQ(log.find("No RTCP stats collected"), std::string::npos) << log;
    if (capture) {
        capture->Stop();
        EXPECT_GT(capture->Count("rtcp && ip.src==127.0.0.1 && (udp.srcport==" + std::to_string(mediaPort) +
                                 " || udp.srcport==" + std::to_string(mediaPort + 1) + ")"),
                  1)
            << "our reports in the capture";
        EXPECT_EQ(capture->Count("rtcp && _ws.malformed"), 0) << "tshark finds every RTCP packet well formed";
        EXPECT_GT(capture->Count("rtcp.sdes.text"), 0) << "SDES CNAME";
    }
    std::remove(o.microphoneWave.c_str());
}

INSTANTIATE_TEST_SUITE_P(Media, RtcpWithBaresip, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "SRTP" : "RTP"); });

// linphone's reports reach us: it names our stream and we learn the round trip.
TEST(RtcpWithLinphone, ItsReportsNameOurStream) {
    if (access("/usr/bin/linphonecsh", X_OK) != 0) GTEST_SKIP() << "linphone-cli is not installed; scripts/setup installs it";
    RecordingPhone phone;
    ASSERT_EQ(phone.Initialize(), 1);
    phone.DeselectAllAudioCodec();
    ASSERT_EQ(phone.SelectAudioCodec(0), 1);
    int peerPort = FreeUdpTcpPort();
    Linphone peer(peerPort, FreeUdpTcpPorts(2), 3, false);  // 3: PCMU in its codec list
    ASSERT_TRUE(peer.Started());
    std::string tone = TempPath("rtcp-lp.wav");  // with nothing to play its file sound card sends nothing
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 30 sine 700 vol 0.3").c_str()), 0);
    peer.Run("play " + tone);
    ASSERT_EQ(phone.AddAccountSIP("e", 0, "127.0.0.1", 0, "Alice", "100", "100", "pw", "127.0.0.1", "127.0.0.1",
                                  static_cast<unsigned>(peerPort)),
              1);
    ASSERT_EQ(phone.DialCall("e", -1, "", "", "bob", -2, -2), 1);
    ASSERT_TRUE(phone.WaitFor("OnConnectedCall(e|0|", 15000)) << ::testing::PrintToString(phone.log);
    phone.Pump(12000);
    std::map<std::string, double> ours = Figures(phone.GetCallStatistics(0));
    EXPECT_EQ(ours["peer.reported"], 1) << phone.GetCallStatistics(0);
    EXPECT_GE(ours["rtt"], 0);
    EXPECT_LT(ours["rtt"], 50);
    EXPECT_GT(ours["received.packets"], 200);
    ASSERT_EQ(phone.DisconnectCall(0), 1);
    phone.UnInitialize();
    std::remove(tone.c_str());
}
