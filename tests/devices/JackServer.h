#pragma once
// A clocked sound device for a test: a private JACK server on its dummy
// driver (8000 Hz, 10 ms periods; it runs in real time and, unlike ALSA's
// file plugin, honours a stream's start threshold as a sound card does),
// reached through ALSA's jack plugin. The same four mono devices as on the
// PulseAudio server, and one recording of two channels on the server's clock:
//   channel 1 "mouth": a click every 1.5 s from jack_metro (a microphone's input)
//   channel 2 "ear":   a speaker
// "aside" plays to the driver's output, "quiet" hears the driver's silence.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/Spawn.h"

class JackServer {
public:
    JackServer() {
        if (std::system("command -v jackd >/dev/null 2>&1 && command -v jack_rec >/dev/null 2>&1") != 0) return;
        m_name = "kivsip-" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        m_pid = Spawn({"jackd", "--no-realtime", "-n", m_name, "-d", "dummy", "-r", "8000", "-p", "80"});
        m_running = m_pid > 0 && WaitFor("system:playback_1");
    }
    ~JackServer() {
        StopRecorder();
        Kill(m_metronome);
        Kill(m_pid);
    }
    static constexpr int kChannels = 2;
    bool Running() const { return m_running; }

    static std::string AlsaDevices() {
        return Pcm("mouth", "capture_ports { 0 metro:40_bpm }", "Mouth microphone") +
               Pcm("quiet", "capture_ports { 0 system:capture_1 }", "Quiet microphone") +
               Pcm("ear", "playback_ports { 0 jackrec:input2 }", "Ear speaker") +
               Pcm("aside", "playback_ports { 0 system:playback_1 }", "Aside speaker");
    }

    // Records `seconds` of the mouth and ear channels into a WAVE file.
    bool StartRecorder(const std::string& path, int seconds) {
        m_recorder = Spawn({"jack_rec", "-f", path, "-d", std::to_string(seconds), "-b", "16", "metro:40_bpm",
                            "system:capture_1"});
        return m_recorder > 0 && WaitFor("jackrec:input2");
    }
    // Starts the click train on the mouth channel (before the recorder, which connects to it).
    bool StartClicks() {
        m_metronome = Spawn({"jack_metro", "-b", "40", "-f", "1000", "-D", "10", "-A", "0.5"});
        return m_metronome > 0 && WaitFor("metro:40_bpm");
    }
    // Waits for the recorder to finish its time.
    void WaitRecorder() {
        if (m_recorder > 0) waitpid(m_recorder, nullptr, 0);
        m_recorder = -1;
    }

private:
    static std::string Pcm(const std::string& name, const std::string& ports, const std::string& description) {
        return "pcm." + name + " {\n  type jack\n  " + ports + "\n  hint { show on description \"" + description +
               "\" }\n}\n";
    }
    static void Kill(pid_t& pid) {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    void StopRecorder() { Kill(m_recorder); }
    static bool WaitFor(const std::string& port) {
        std::string probe = "jack_lsp 2>/dev/null | grep -qx '" + port + "'";
        for (int i = 0; i < 100; ++i) {
            if (std::system(probe.c_str()) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string m_name;
    pid_t m_pid = -1, m_recorder = -1, m_metronome = -1;
    bool m_running = false;
};
