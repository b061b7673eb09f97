#pragma once
// baresip as a real peer: its own config folder, a file as microphone, the
// received audio dumped to WAVE files, commands over its ctrl_tcp socket.
// Started and killed by the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackSocket.h"
#include "support/Spawn.h"

struct BaresipOptions {
    int sipPort = 0;
    int controlPort = 0;
    std::string microphoneWave;  // played into every call
    std::string accountParams;   // e.g. ";audio_codecs=PCMU/8000/1;mediaenc=srtp-mand"
    std::string transport = "udp";
    std::string certificate;  // TLS (listening on sipPort + 1): its certificate and key
    std::string caFile;       // and the CA it checks its peers with
    std::string contacts;      // lines of its contacts file; presence modules load when set
    std::string answerMode = "auto";  // "manual": calls to it ring until "accept"
    std::string audioSource;  // e.g. "alsa,mouth" instead of the microphone wave
    std::string audioPlayer = "alsa,null";
    std::string account;  // the whole account line, instead of bob at 127.0.0.1
    bool video = false;   // VP8 with its fake camera and display, and snapshots of what it receives
    std::string extraConfig;  // more config lines, e.g. "module rtcpsummary.so\n"
};

class Baresip {
public:
    explicit Baresip(const BaresipOptions& options) : m_options(options) {
        // The control port was free when picked, like the SIP ports, and may be one of them
        // (TLS listens one up): baresip would then fail to listen.
        for (int i = 0; i < 20 && (m_options.controlPort == options.sipPort || m_options.controlPort == options.sipPort + 1); ++i)
            m_options.controlPort = FreeUdpTcpPort();
        const BaresipOptions& o = m_options;
        char pattern[] = "/tmp/kivsip-baresip-XXXXXX";
        m_dir = mkdtemp(pattern);
        std::ofstream(m_dir + "/config") << "poll_method epoll\n"
                                         << "sip_listen 127.0.0.1:" << o.sipPort << "\n"
                                         << "net_interface 127.0.0.1\n"
                                         << "audio_player " << o.audioPlayer << "\naudio_alert alsa,null\n"
                                         << "audio_source "
                                         << (o.audioSource.empty() ? "aufile," + o.microphoneWave : o.audioSource)
                                         << "\n"
                                         << "audio_srate 8000\naudio_channels 1\nstatmode_default off\n"
                                         << "module_path /usr/lib/baresip/modules\n"
                                         << "module g711.so\nmodule gsm.so\nmodule aufile.so\nmodule alsa.so\n"
                                         << "module srtp.so\nmodule sndfile.so\nsnd_path " << m_dir << "\n"
                                         << "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n"
                                         << "ctrl_tcp_listen 127.0.0.1:" << o.controlPort << "\n";
        if (!o.contacts.empty()) {
            std::ofstream(m_dir + "/config", std::ios::app) << "module_app contact.so\nmodule_app presence.so\n";
            std::ofstream(m_dir + "/contacts") << o.contacts;
        }
        if (o.video)
            std::ofstream(m_dir + "/config", std::ios::app)
                << "module vp8.so\nmodule fakevideo.so\nmodule snapshot.so\nvideo_source fakevideo,nil\n"
                   "video_display fakevideo,nil\nvideo_size 352x288\nvideo_fps 15\nvideo_bitrate 500000\n";
        if (!o.extraConfig.empty()) std::ofstream(m_dir + "/config", std::ios::app) << o.extraConfig;
        if (!o.certificate.empty())
            std::ofstream(m_dir + "/config", std::ios::app) << "sip_certificate " << o.certificate << "\nsip_cafile "
                                                             << o.caFile << "\n";
        if (!o.account.empty())
            std::ofstream(m_dir + "/accounts") << o.account << "\n";
        else
            std::ofstream(m_dir + "/accounts") << "<sip:bob@127.0.0.1;transport=" << o.transport
                                               << ">;regint=0;answermode=" << o.answerMode << o.accountParams << "\n";
        std::vector<std::string> args = {"baresip", "-f", m_dir};
        m_pid = Spawn(args, m_dir + "/stdout.log");
        for (int i = 0; i < 100 && m_pid > 0 && Log().find("baresip is ready") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Baresip() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        if (m_dir.rfind("/tmp/kivsip-baresip-", 0) == 0) std::filesystem::remove_all(m_dir, ignored);
    }
    bool Ready() const { return m_pid > 0 && Log().find("baresip is ready") != std::string::npos; }
    std::string Log() const {
        std::ifstream in(m_dir + "/stdout.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Sends one command ("dial sip:...", "hangup", "hold", "send_dtmf 5"...) over ctrl_tcp.
    bool Command(const std::string& command, const std::string& params = "") {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m_options.controlPort));
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
        std::string netstring = std::to_string(json.size()) + ":" + json + ",";
        ok = ok && send(fd, netstring.data(), netstring.size(), 0) == static_cast<ssize_t>(netstring.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close(fd);
        return ok;
    }
    // The received audio of the calls so far (the decoder side of sndfile's dumps).
    std::vector<std::string> ReceivedDumps() const {
        std::vector<std::string> files;
        for (auto& entry : std::filesystem::directory_iterator(m_dir)) {
            std::string name = entry.path().filename();
            if (name.find("-dec.wav") != std::string::npos) files.push_back(entry.path());
        }
        return files;
    }
    const std::string& Dir() const { return m_dir; }
    pid_t Pid() const { return m_pid; }

private:
    BaresipOptions m_options;
    std::string m_dir;
    pid_t m_pid = -1;
};
