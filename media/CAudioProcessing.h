#pragma once
// Voice processing on the device path, by WebRTC's audio processing module:
// acoustic echo cancellation and noise suppression and gain control on the
// microphone, with what the speaker played as the echo reference; gain
// control on the speaker. Frames are the tick's 10 ms at 8000 or 16000 Hz
// (a change of rate sets the module up again).
// User-agent thread only.
//
//   speaker mix --Speaker()--> (gain) --> played --Played()--> echo reference
//   microphone  --Microphone()--> echo removed, noise suppressed, gain --> lines

#include <memory>

#include "media/CLineFrame.h"

namespace webrtc {
class AudioProcessing;
}

class CAudioProcessing {
public:
    struct Settings {
        bool echo = false;
        bool noise = false;
        bool gainMic = false;
        bool gainSpeaker = false;
    };

    CAudioProcessing();
    ~CAudioProcessing();
    CAudioProcessing(const CAudioProcessing&) = delete;
    CAudioProcessing& operator=(const CAudioProcessing&) = delete;

    void Configure(const Settings& settings);
    const Settings& Current() const { return m_settings; }
    // The time from a frame being played to its echo reaching the microphone
    // that the canceller starts from; it follows the real delay by itself.
    void SetDeviceDelay(int ms) { m_delayMs = ms; }

    // The speaker frame (stereo, `count` pairs) before it is played: its gain.
    void Speaker(short* stereo, int count = 80);
    // What was played this tick (mono): the echo to expect.
    void Played(const short* mono, int count);
    void Played(const CAudioFrame& mono) { Played(mono.data(), static_cast<int>(mono.size())); }
    // The microphone frame of this tick, processed in place.
    void Microphone(short* frame, int count);
    void Microphone(CAudioFrame& frame) { Microphone(frame.data(), static_cast<int>(frame.size())); }

private:
    void Build();

    Settings m_settings;
    int m_delayMs = 40;
    std::unique_ptr<webrtc::AudioProcessing> m_capture;  // echo, noise, microphone gain
    std::unique_ptr<webrtc::AudioProcessing> m_speaker;  // speaker gain
};
