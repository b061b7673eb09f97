#pragma once
// Two engines on loopback, each account's proxy pointing at the other, driven
// through the public class as an application would: events pumped by
// ProcessEvents, no sound devices (-2), audio played from and recorded to
// WAVE files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/RecordingPhone.h"
#include "support/LoopbackSocket.h"

// A port that was free a moment ago.
inline int FreePort(int type = SOCK_DGRAM) {
    int port = 0;
    int fd = BindLoopback(type, port);
    close(fd);
    return port;
}

// Samples of a 16-bit mono WAVE file (after its "data" chunk header).
inline std::vector<short> ReadWaveSamples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string text(bytes.begin(), bytes.end());
    size_t at = text.find("data");
    std::vector<short> samples;
    if (at == std::string::npos) return samples;
    for (size_t i = at + 8; i + 1 < bytes.size(); i += 2)
        samples.push_back(static_cast<short>(static_cast<unsigned char>(bytes[i]) | bytes[i + 1] << 8));
    return samples;
}

// The sample rate a WAVE file's header states (0 when it has none).
inline int ReadWaveRate(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[28] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
    return h[24] | h[25] << 8 | h[26] << 16 | h[27] << 24;
}

// A recording's samples at 8 kHz: a wideband call's is brought down by sox.
inline std::vector<short> ReadWaveSamples8k(const std::string& path) {
    if (ReadWaveRate(path) == 8000) return ReadWaveSamples(path);
    std::string narrow = path + ".8k.wav";
    if (std::system(("sox " + path + " -r 8000 " + narrow).c_str()) != 0) return {};
    std::vector<short> samples = ReadWaveSamples(narrow);
    std::remove(narrow.c_str());
    return samples;
}

inline std::string TempPath(const std::string& name) {
    return "/tmp/kivsip-" + std::to_string(getpid()) + "-" + name;
}

// Plays the file into the line and returns what the phone receives on that
// line meanwhile (recording starts 300 ms in, once the far end hears us).
inline std::vector<short> PlayAndListen(RecordingPhone& phone, int line, const std::string& wave, int ms = 1500) {
    EXPECT_EQ(phone.PlayWaveOpen(line, wave.c_str()), 1);
    EXPECT_EQ(phone.PlayWaveStart(line, 0), 1);
    std::string rec = TempPath("listen-" + std::to_string(line) + ".wav");
    phone.Pump(300);
    EXPECT_EQ(phone.StartRecording(line, rec.c_str(), 1, 0), 1);
    phone.Pump(ms);
    EXPECT_EQ(phone.StopRecording(line), 1);
    auto heard = ReadWaveSamples8k(rec);
    std::remove(rec.c_str());
    return heard;
}

struct TwoPhones {
    TwoPhones(int transport = 0) {
        int portA = FreePort(transport ? SOCK_STREAM : SOCK_DGRAM), portB = FreePort(transport ? SOCK_STREAM : SOCK_DGRAM);
        EXPECT_EQ(a.Initialize(), 1);
        EXPECT_EQ(b.Initialize(), 1);
        EXPECT_EQ(a.AddAccountSIP("a", transport, "127.0.0.1", static_cast<unsigned>(portA), "Alice", "alice", "alice",
                                  "pa", "127.0.0.1", "127.0.0.1", static_cast<unsigned>(portB)), 1);
        EXPECT_EQ(b.AddAccountSIP("b", transport, "127.0.0.1", static_cast<unsigned>(portB), "Bob", "bob", "bob", "pb",
                                  "127.0.0.1", "127.0.0.1", static_cast<unsigned>(portA)), 1);
    }
    ~TwoPhones() {
        a.UnInitialize();
        b.UnInitialize();
    }

    // Pumps both event queues until the condition holds (false after the time).
    bool Until(const std::function<bool()>& condition, int timeoutMs = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            Pump();
            if (condition()) return true;
        }
        Pump();
        return condition();
    }
    void Pump() {
        a.ProcessEvents(5);
        b.ProcessEvents(5);
        for (auto& l : a.Take()) logA.push_back(l);
        for (auto& l : b.Take()) logB.push_back(l);
    }
    void Wait(int ms) { Until([] { return false; }, ms); }
    static bool Has(const std::vector<std::string>& log, const std::string& prefix) {
        for (auto& l : log)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    static int Count(const std::vector<std::string>& log, const std::string& prefix) {
        int n = 0;
        for (auto& l : log) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    // A dials B, B answers from its incoming-call event; both lines 0.
    bool Connect() {
        if (a.DialCall("a", -1, "", "", "bob", -2, -2) != 1) return false;
        if (!Until([&] { return Has(logB, "OnIncomingCallStarted"); })) return false;
        if (b.AcceptCall(-1, "", -2, -2) != 1) return false;
        return Until([&] { return Has(logA, "OnConnectedCall") && Has(logB, "OnConnectedCall"); });
    }

    RecordingPhone a, b;
    std::vector<std::string> logA, logB;
};
