#pragma once
// A headless ALSA world for a test: an asoundrc of file-backed devices (a
// microphone reading a raw file through the null plugin, speakers writing
// raw files) put in front of the system configuration with
// ALSA_CONFIG_PATH. Rewrite() swaps the file atomically, as a device
// appearing or vanishing would change the device list.

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct AlsaDevice {
    std::string name;         // PCM name
    std::string description;  // the display name (empty: no hint, not listed)
    std::string infile;       // capture data (raw S16 mono at `rate`); empty for a speaker
    std::string outfile;      // what is played; empty for a microphone
    int rate = 8000;          // the only rate the device takes: ALSA's plug converts to it
};

class AlsaTestConfig {
public:
    AlsaTestConfig() {
        char pattern[] = "/tmp/kivsip-alsa-XXXXXX";
        m_dir = mkdtemp(pattern);
        m_path = m_dir + "/asoundrc";
    }
    ~AlsaTestConfig() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    const std::string& Dir() const { return m_dir; }
    std::string File(const std::string& name) const { return m_dir + "/" + name; }

    // Writes the devices (and "default" as the given microphone and speaker) and points ALSA at them.
    void Write(const std::vector<AlsaDevice>& devices, const std::string& defaultMic, const std::string& defaultSpk) {
        std::string text;
        for (const AlsaDevice& d : devices) {
            // The file plugin takes any rate: a plug in front holds it to the device's.
            text += "pcm." + d.name + "_file {\n    type file\n    slave.pcm \"null\"\n    format \"raw\"\n";
            text += "    file \"" + (d.outfile.empty() ? std::string("/dev/null") : d.outfile) + "\"\n";
            if (!d.infile.empty()) text += "    infile \"" + d.infile + "\"\n";
            text += "}\n";
            text += "pcm." + d.name + " {\n    type plug\n    slave { pcm \"" + d.name + "_file\" rate " +
                    std::to_string(d.rate) + " }\n";
            if (!d.description.empty()) text += "    hint { show on description \"" + d.description + "\" }\n";
            text += "}\n";
        }
        text += "pcm.!default {\n    type asym\n    playback.pcm \"" + defaultSpk + "\"\n    capture.pcm \"" + defaultMic +
                "\"\n}\n";
        std::string temp = m_path + ".new";
        std::ofstream(temp) << text;
        std::rename(temp.c_str(), m_path.c_str());
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + m_path).c_str(), 1);
    }

    // Writes an asoundrc of the given text as it stands and points ALSA at it.
    void WriteText(const std::string& text) {
        std::string temp = m_path + ".new";
        std::ofstream(temp) << text;
        std::rename(temp.c_str(), m_path.c_str());
        setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + m_path).c_str(), 1);
    }

private:
    std::string m_dir, m_path;
};

// Raw S16 samples of a file (what a file-backed speaker wrote).
inline std::vector<short> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<short> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The left channel of interleaved stereo.
inline std::vector<short> Left(const std::vector<short>& stereo) {
    std::vector<short> left;
    for (size_t i = 0; i + 1 < stereo.size(); i += 2) left.push_back(stereo[i]);
    return left;
}

// seconds of a tone (0 Hz: silence) as raw S16 mono at 8000 Hz.
inline void WriteToneRaw(const std::string& path, double hz, double seconds, double amplitude = 8000,
                         double rate = 8000) {
    std::vector<short> samples(static_cast<size_t>(seconds * rate));
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<short>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                                static_cast<std::streamsize>(samples.size() * 2));
}
