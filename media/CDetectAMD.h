#pragma once
// Answering-machine detection on a line's received audio. After the first
// voiced packet it collects the decoded audio for the analysis length, then
// counts the silence runs in it: enough long pauses mean a recorded greeting
// (result 1), speech with short pauses a person (result 0).
//
//   disabled --enable--> waiting --audio starts--> running
//   running --first voiced packet--> collecting --length elapsed--> reported, stopped

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "media/CAudioCodecLib.h"
#include "media/CKivRtpPacket.h"

class CDetectAMD {
public:
    static constexpr int kVoicedFrom = 30;            // meter level of the first collected packet
    static constexpr int kMaxAnalysisMs = 10 * 60000;  // bounds the analysis buffer (16 bytes per ms)

    // The application's switch and parameters; detection itself starts with Start().
    void Configure(bool enable, int analysisMs, int minSilenceMs, int silenceCount);
    bool IsEnabled() const { return m_enabled; }
    bool IsRunning() const { return m_running; }
    bool VoiceStarted() const { return m_voiceStarted; }
    // Runs the detection from the beginning when it is enabled.
    void Start();
    void Stop();

    // One received audio packet of the line.
    void Collect(const CKivRtpPacket& packet);
    // 10 ms of line time; the result once the analysis length has elapsed.
    std::optional<int> Credit10ms();

    // 1 when at least `silenceCount` silence runs of `minSilenceMs` or longer
    // are found in the 10 ms frames of `pcm`.
    static int Analyse(const short* pcm, size_t samples, int minSilenceMs, int silenceCount);

private:
    struct Entry {
        std::vector<short> pcm;
        uint32_t timestamp;
    };
    void ClearCollection();
    size_t BufferBytes() const;

    bool m_enabled = false;
    bool m_running = false;
    bool m_voiceStarted = false;
    int m_analysisMs = 0;
    int m_minSilenceMs = 0;
    int m_silenceCount = 0;
    int m_elapsedMs = 0;
    size_t m_collectedBytes = 0;
    size_t m_largestBuffer = 0;
    std::deque<Entry> m_collected;
    // Its own decoders: decoding a packet twice in the line's would disturb their state.
    std::unique_ptr<CAudioCodecLib> m_codecs;
};
