#pragma once
// linphone (linphonec driven through linphonecsh) as a real peer: its own rc
// file, files instead of a sound card, auto-answer, one codec. Only one can
// run per Unix user, so the tests using it run serially.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class Linphone {
public:
    // codecIndex: the line of linphonec's "codec list" to keep enabled (7 is G.729).
    // netns: the network namespace its daemon runs in (empty: this one).
    Linphone(int sipPort, int rtpPort, int codecIndex, bool sipInfoDtmf, const std::string& netns = "") {
        char pattern[] = "/tmp/kivsip-linphone-XXXXXX";
        m_dir = mkdtemp(pattern);
        std::ofstream(m_dir + "/rc") << "[sip]\nsip_port=" << sipPort << "\nuse_info=" << (sipInfoDtmf ? 1 : 0)
                                     << "\nuse_rfc2833=" << (sipInfoDtmf ? 0 : 1) << "\n[rtp]\naudio_rtp_port=" << rtpPort
                                     << "\n";
        Shell("linphonecsh exit >/dev/null 2>&1");  // a daemon left behind by a crashed run
        std::filesystem::create_directories(m_dir + "/.local/share/linphone");
        std::string in = netns.empty() ? "" : "ip netns exec " + netns + " ";
        m_started = Shell(in + "env HOME=" + m_dir + " linphonecsh init -a -c " + m_dir + "/rc -d 5 -l " + m_dir + "/linphone.log") == 0;
        for (int i = 0; i < 50 && m_started && Shell("linphonecsh generic 'ports' >/dev/null 2>&1") != 0; ++i)
            usleep(100000);
        Run("soundcard use files");
        Run("ports sip " + std::to_string(sipPort));
        Run("autoanswer enable");
        for (int c = 0; c < 19; ++c) Run("codec " + std::string(c == codecIndex ? "enable " : "disable ") + std::to_string(c));
    }
    ~Linphone() {
        Shell("linphonecsh exit >/dev/null 2>&1");
        // A daemon that did not take the exit would block every later linphone (one per user).
        Shell("pkill -KILL -f 'linphonec .*" + m_dir + "/rc' >/dev/null 2>&1");
        std::error_code ignored;
        if (m_dir.rfind("/tmp/kivsip-linphone-", 0) == 0 && !getenv("KEEP")) std::filesystem::remove_all(m_dir, ignored);
    }
    bool Started() const { return m_started; }
    // One linphonec command; its output.
    std::string Run(const std::string& command) {
        std::string out = m_dir + "/out.txt";
        Shell("timeout 10 linphonecsh generic '" + command + "' >" + out + " 2>&1");
        std::ifstream in(out);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    const std::string& Dir() const { return m_dir; }
    std::string Log() const {
        std::ifstream in(m_dir + "/linphone.log");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    static int Shell(const std::string& command) { return std::system(command.c_str()); }
    std::string m_dir;
    bool m_started = false;
};
