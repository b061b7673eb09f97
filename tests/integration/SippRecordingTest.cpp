// A call between two engines recorded by a session recording server played by
// sipp: tshark captures the two streams on loopback, FFmpeg decodes each, and
// each side's tone must be in its own stream, whatever codec the call uses.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Sipp.h"
#include "calls/TwoPhones.h"
#include "media/RtpSink.h"
#include "media/ToneShare.h"

namespace {
// Bursts of a tone, 200 ms on and 50 ms off, as speech has onsets: a GSM
// decoder that joins a steady tone mid-stream never recovers its level (its
// long-term predictor has nothing to build on; FFmpeg's decoder does the same).
std::string MakeTone(int hz) {
    std::string path = TempPath("rec-tone" + std::to_string(hz) + ".wav");
    std::string command = "sox -n -r 8000 -c 1 -b 16 " + path + " synth 0.2 sine " + std::to_string(hz) +
                          " vol 0.5 pad 0 0.05 repeat 24";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// tshark on loopback, capturing UDP to the given ports until stopped.
class Capture {
public:
    Capture(int port1, int port2) : m_file(TempPath("siprec.pcap")), m_log(TempPath("tshark.log")) {
        std::string filter = "udp dst port " + std::to_string(port1) + " or udp dst port " + std::to_string(port2);
        m_pid = Spawn({"tshark", "-i", "lo", "-f", filter, "-w", m_file}, m_log);
        // tshark says so once it captures; packets before that would be lost.
        for (int i = 0; i < 100 && m_pid > 0; ++i) {
            if (ReadFile(m_log).find("Capturing on") != std::string::npos) return;
            usleep(100000);
        }
        ADD_FAILURE() << "tshark did not start capturing: " << ReadFile(m_log);
    }
    ~Capture() {
        Stop();
        std::remove(m_file.c_str());
        std::remove(m_log.c_str());
    }
    void Stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGINT);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    // The RTP payloads (payload type, bytes) sent to a port, in capture order.
    std::vector<std::pair<int, std::vector<unsigned char>>> Rtp(int port) {
        std::string out = TempPath("rtp-fields.txt"), p = std::to_string(port);
        std::string command = "tshark -r " + m_file + " -d udp.port==" + p + ",rtp -Y udp.dstport==" + p +
                              " -T fields -e rtp.p_type -e rtp.payload > " + out + " 2>/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::vector<std::pair<int, std::vector<unsigned char>>> packets;
        std::istringstream lines(ReadFile(out));
        std::remove(out.c_str());
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            int type = -1;
            std::string hex, digits;
            fields >> type >> hex;
            for (char c : hex)
                if (c != ':') digits += c;
            std::vector<unsigned char> bytes;
            for (size_t i = 0; i + 1 < digits.size(); i += 2)
                bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
            packets.emplace_back(type, bytes);
        }
        return packets;
    }

private:
    std::string m_file, m_log;
    pid_t m_pid = -1;
};

// PCMU bytes decoded by FFmpeg's own decoder.
std::vector<short> DecodePcmu(const std::vector<unsigned char>& encoded) {
    std::string in = TempPath("stream.ulaw"), out = TempPath("stream.raw");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(encoded.data()),
                                              static_cast<std::streamsize>(encoded.size()));
    std::string command = "ffmpeg -loglevel error -y -f mulaw -ar 8000 -ac 1 -i " + in + " -f s16le " + out;
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string raw = ReadFile(out);
    std::remove(in.c_str());
    std::remove(out.c_str());
    std::vector<short> samples(raw.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(static_cast<unsigned char>(raw[2 * i]) | raw[2 * i + 1] << 8);
    return samples;
}

struct RecordedCodec {
    const char* name;
    int codec;  // what the recorded call uses; the server takes PCMU only
};
}  // namespace

class SippRecording : public ::testing::TestWithParam<RecordedCodec> {};

TEST_P(SippRecording, EachSideOfTheCallReachesItsOwnStream) {
    RtpSink stream1, stream2;  // hold the server's media ports
    int srsPort = FreePort();
    Capture capture(stream1.port, stream2.port);
    std::string toneA = MakeTone(600), toneB = MakeTone(1000);
    {
        TwoPhones phones;
        // The call takes the first codec; the recording offer lists PCMU too, which the server picks.
        for (RecordingPhone* phone : {&phones.a, &phones.b}) {
            phone->DeselectAllAudioCodec();
            ASSERT_EQ(phone->SelectAudioCodec(GetParam().codec), 1);
            if (GetParam().codec != 0) {
                ASSERT_EQ(phone->SelectAudioCodec(0), 1);
            }
        }
        // The recording leg goes through an account of its own, whose server is the recorder.
        ASSERT_EQ(phones.a.AddAccountSIP("rec", 0, "127.0.0.1", static_cast<unsigned>(FreePort()), "Alice", "alice",
                                         "alice", "pa", "127.0.0.1", "127.0.0.1", static_cast<unsigned>(srsPort)), 1);
        ASSERT_TRUE(phones.Connect());
        ASSERT_EQ(phones.a.GetOutboundCodec(0), GetParam().codec);
        ASSERT_EQ(phones.a.PlayWaveOpen(0, toneA.c_str()), 1);
        ASSERT_EQ(phones.b.PlayWaveOpen(0, toneB.c_str()), 1);
        ASSERT_EQ(phones.a.PlayWaveStart(0, 0), 1);
        ASSERT_EQ(phones.b.PlayWaveStart(0, 0), 1);

        Sipp server("siprec-server.xml", srsPort, false, "", 1,
                    {"-key", "rec1", std::to_string(stream1.port), "-key", "rec2", std::to_string(stream2.port)});
        ASSERT_TRUE(server.Started());
        std::string uri = "sip:srs@127.0.0.1:" + std::to_string(srsPort);
        ASSERT_EQ(phones.a.DialCallToREC("rec", 0, uri.c_str()), 1);
        ASSERT_TRUE(phones.Until([&] { return TwoPhones::Count(phones.logA, "OnConnectedCall") == 2; }))
            << "the recording leg connects";
        phones.Wait(2500);
        // Ending the recorded call ends the recording: the server gets its BYE.
        ASSERT_EQ(phones.a.DisconnectCall(0), 1);
        EXPECT_EQ(server.Wait(), 0) << "sipp's log: /tmp/kivsip-sipp-" << srsPort << ".log";
        EXPECT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logB, "OnHungupCall"); }));
    }
    capture.Stop();

    int index = 0;
    for (int port : {stream1.port, stream2.port}) {
        SCOPED_TRACE(index == 0 ? "the caller's stream" : "the called party's stream");
        auto packets = capture.Rtp(port);
        ASSERT_GT(packets.size(), 50u) << "2.5 s of 20 ms packets";
        std::vector<unsigned char> encoded;
        for (auto& [type, payload] : packets) {
            EXPECT_EQ(type, 0) << "the server's codec";
            encoded.insert(encoded.end(), payload.begin(), payload.end());
        }
        std::vector<short> heard = DecodePcmu(encoded);
        ASSERT_FALSE(heard.empty()) << "FFmpeg decodes the stream";
        double own = ToneShare(heard, index == 0 ? 600 : 1000, 1600), other = ToneShare(heard, index == 0 ? 1000 : 600, 1600);
        // Transcoded bursts keep more than half their energy in the tone even on a loaded machine (0.59 seen).
        EXPECT_GT(own, 0.5) << "its side's tone";
        EXPECT_LT(other, 0.05) << "not the other side's";
        ++index;
    }
    for (auto& f : {toneA, toneB}) std::remove(f.c_str());
}

INSTANTIATE_TEST_SUITE_P(Codecs, SippRecording,
                         ::testing::Values(RecordedCodec{"PCMU", 0}, RecordedCodec{"G729", 4},
                                           RecordedCodec{"GSM", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that refuses to record leaves the call as it was.
TEST(SippRecordingRefused, TheCallGoesOnAndTheFailureIsReportedForItsLine) {
    {
        const char* status = "488";
        int srsPort = FreePort();
        TwoPhones phones;
        ASSERT_EQ(phones.a.AddAccountSIP("rec", 0, "127.0.0.1", static_cast<unsigned>(FreePort()), "Alice", "alice",
                                         "alice", "pa", "127.0.0.1", "127.0.0.1", static_cast<unsigned>(srsPort)), 1);
        ASSERT_TRUE(phones.Connect());
        Sipp server("siprec-refuser.xml", srsPort, false);
        std::string uri = "sip:srs@127.0.0.1:" + std::to_string(srsPort);
        ASSERT_EQ(phones.a.DialCallToREC("rec", 0, uri.c_str()), 1);
        ASSERT_TRUE(phones.Until([&] { return TwoPhones::Has(phones.logA, "OnDialCallFailed"); }));
        EXPECT_EQ(server.Wait(), 0);
        std::string failure;
        for (auto& l : phones.logA)
            if (l.rfind("OnDialCallFailed", 0) == 0) failure = l;
        EXPECT_NE(failure.find(status), std::string::npos) << failure;
        EXPECT_EQ(phones.a.IsLineConnected(0), 1) << "the recorded call goes on";
        EXPECT_FALSE(TwoPhones::Has(phones.logB, "OnHungupCall"));
    }
}
