#pragma once
// A clocked sound device for a test: a private PulseAudio daemon under a
// scratch runtime folder, reached through ALSA's pulse plugin. One 4-channel
// null sink (8000 Hz unless asked otherwise) carries four mono devices, so a single recording of its
// monitor holds them all on one clock:
//   channel 1 "mouth": what is played to the sink "clicks" (a microphone's input)
//   channel 2 "ear":   a speaker
//   channel 3 "aside": another speaker nobody listens to
//   channel 4 "quiet": a microphone that hears only silence
// A silent stream with a 10 ms latency keeps the sink busy; an idle null sink
// renders in blocks of up to two seconds. The sink never rewinds: a monitor
// does not see what a rewind mixes again, so the start of every new stream
// (a digit's whole feedback) would be missing from the recording.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/Spawn.h"

class PulseServer {
public:
    explicit PulseServer(int rate = 8000) : m_rate(rate) {
        if (std::system("command -v pulseaudio >/dev/null 2>&1 && command -v pacat >/dev/null 2>&1") != 0) return;
        char pattern[] = "/tmp/kivsip-pulse-XXXXXX";
        m_dir = mkdtemp(pattern);
        std::filesystem::create_directories(m_dir + "/run");
        std::filesystem::create_directories(m_dir + "/home");
        std::string socket = m_dir + "/run/native";
        std::ofstream(m_dir + "/default.pa")
            << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket << "\n"
            << "load-module module-null-sink sink_name=bench channels=4 rate=" << m_rate << " norewinds=1 channel_map=" << kMap << "\n"
            << Remap("sink", "clicks", "bench", "front-left") << Remap("sink", "ear", "bench", "front-right")
            << Remap("sink", "aside", "bench", "rear-left")
            << Remap("source", "mouth", "bench.monitor", "front-left")
            << Remap("source", "quiet", "bench.monitor", "rear-right");
        for (const char* name : {"HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER"})
            m_saved.emplace_back(name, getenv(name) ? std::optional<std::string>(getenv(name)) : std::nullopt);
        setenv("HOME", (m_dir + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        m_pid = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                       "--disallow-exit", "-F", m_dir + "/default.pa"},
                      m_dir + "/pulseaudio.log");
        if (m_pid <= 0 || !WaitUntil("pactl info >/dev/null 2>&1")) return;
        m_busy = Spawn({"pacat", "--playback", "--device=bench", "--latency-msec=10", Rate(), "--channels=4",
                        "--channel-map=" + std::string(kMap), "--format=s16le", "--raw"},
                       "/dev/null", "", "/dev/zero");
        m_running = m_busy > 0;
    }
    ~PulseServer() {
        Kill(m_player);
        Kill(m_recorder);
        Kill(m_busy);
        Kill(m_pid);
        for (auto& [name, value] : m_saved)
            value ? setenv(name, value->c_str(), 1) : unsetenv(name);
        std::error_code ignored;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
    }
    static constexpr int kChannels = 4;
    static constexpr const char* kMap = "front-left,front-right,rear-left,rear-right";
    bool Running() const { return m_running; }

    // ALSA devices on the sink's channels, with these display names.
    static std::string AlsaDevices() {
        return Pcm("mouth", "mouth", "Mouth microphone") + Pcm("quiet", "quiet", "Quiet microphone") +
               Pcm("ear", "ear", "Ear speaker") + Pcm("aside", "aside", "Aside speaker");
    }

    // Records `seconds` of the four channels (mouth and ear first) into a WAVE file.
    bool StartRecorder(const std::string& path, int seconds) {
        m_recorder = Spawn({"timeout", "-s", "INT", std::to_string(seconds), "parecord", "--device=bench.monitor",
                            "--latency-msec=10", Rate(), "--channels=4", "--channel-map=" + std::string(kMap), "--no-remix", "--format=s16le",
                            "--file-format=wav", path});
        // Nothing played before the recorder is connected is recorded: wait for its first samples.
        for (int i = 0; i < 300 && m_recorder > 0; ++i) {
            std::error_code missing;
            if (std::filesystem::file_size(path, missing) > 1024 && !missing) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void WaitRecorder() {
        if (m_recorder > 0) waitpid(m_recorder, nullptr, 0);
        m_recorder = -1;
    }
    // Starts the click train on the mouth channel: a 10 ms 1000 Hz burst every 1.5 s for a minute.
    bool StartClicks() {
        std::vector<short> samples(60 * 8000);
        for (size_t at = 0; at + 80 <= samples.size(); at += 12000)
            for (size_t i = 0; i < 80; ++i) samples[at + i] = static_cast<short>(16000 * std::sin(M_PI * i / 4.0));
        std::string raw = m_dir + "/clicks.raw";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
        m_player = Spawn({"pacat", "--playback", "--device=clicks", "--latency-msec=10", "--rate=8000",
                          "--channels=1", "--format=s16le", "--raw"},
                         "/dev/null", "", raw);
        return m_player > 0;
    }
    // A steady tone on the mouth channel for a minute, at the sink's rate.
    bool StartTone(double hz) {
        std::vector<short> samples(static_cast<size_t>(60 * m_rate));
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<short>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / m_rate));
        std::string raw = m_dir + "/tone.raw";
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
        m_player = Spawn({"pacat", "--playback", "--device=clicks", "--latency-msec=10", Rate(), "--channels=1",
                          "--format=s16le", "--raw"},
                         "/dev/null", "", raw);
        return m_player > 0;
    }

private:
    std::string Rate() const { return "--rate=" + std::to_string(m_rate); }
    static std::string Remap(const std::string& kind, const std::string& name, const std::string& master,
                             const std::string& channel) {
        return "load-module module-remap-" + kind + " " + kind + "_name=" + name + " master=" + master +
               " channels=1 master_channel_map=" + channel + " channel_map=" + channel + " remix=no\n";
    }
    static std::string Pcm(const std::string& name, const std::string& device, const std::string& description) {
        return "pcm." + name + " {\n  type pulse\n  device \"" + device + "\"\n  hint { show on description \"" +
               description + "\" }\n}\n";
    }
    static bool WaitUntil(const std::string& probe) {
        for (int i = 0; i < 100; ++i) {
            if (std::system(probe.c_str()) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static void Kill(pid_t& pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    int m_rate;
    std::string m_dir;
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
    pid_t m_pid = -1, m_busy = -1, m_recorder = -1, m_player = -1;
    bool m_running = false;
};
