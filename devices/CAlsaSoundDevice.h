#pragma once
// The primary sound device on ALSA: a stereo playback stream written once per
// tick and a mono microphone whose frames drive the ticks. Either may be
// missing (silence on that side), not both. While open it
// looks at the device lists every second and follows changes: a stream whose
// device vanished (or failed) moves to "default", and streams on "default"
// are reopened when a device appears. A reopen that fails leaves the stream
// closed, silently (the ticks go on with silent frames), and "default" is
// tried again at the next look.
// User-agent thread only.

#include <memory>
#include <string>
#include <vector>

#include "devices/CAlsaCapture.h"
#include "devices/CAlsaPcm.h"
#include "media/CKivSoundDevice.h"
#include "runtime/CKivTimerTickLib.h"

class CAlsaSoundDevice final : public CKivSoundDevice, private CKivTimerTickLib {
public:
    static constexpr int kWatchPeriodMs = 1000;

    ~CAlsaSoundDevice() override { Close(); }

    int Open(int inputIndex, int outputIndex, int rate, CKivSoundDeviceSink& sink) override;
    void Close() override;
    void Render(const short* stereo) override;

    // One look at the device lists (the watch timer's work).
    void FollowDeviceChanges();
    const std::string& InputId() const { return m_inputId; }
    const std::string& OutputId() const { return m_outputId; }
    bool OutputOpen() const { return m_output && m_output->IsOpen() && !m_output->Failed(); }

private:
    void OnTimerTick(int id) override;
    void ReopenOutput(const std::string& id);
    void ReopenInput(const std::string& id);

    CKivSoundDeviceSink* m_sink = nullptr;
    int m_rate = 8000;
    std::unique_ptr<CAlsaPcm> m_output;
    CAlsaCapture m_capture;
    std::string m_inputId, m_outputId;  // in use ("default" included); empty when closed
    size_t m_inputCount = 0, m_outputCount = 0;
};
