#pragma once
// The media root: the line table, the 10 ms audio tick with microphone
// processing and speaker mixing, device-wide controls and the media timer.
// User-agent thread only. CKivLibRTP is the facade the SIP core holds; its
// virtual callbacks report media happenings.

#include <functional>
#include <memory>

#include "media/CAudioProcessing.h"
#include "media/CKivLevelMeter.h"
#include "media/CKivSoftwareTick.h"
#include "media/CPitchShift.h"
#include "media/CPlayTone.h"
#include "media/CKivSoundDevice.h"
#include "media/CLine.h"
#include "runtime/CKivHash.h"
#include "runtime/CKivTimerTickLib.h"

class CKivMainRTP;

class CKivLibRTP {
public:
    CKivLibRTP();
    virtual ~CKivLibRTP();
    CKivLibRTP(const CKivLibRTP&) = delete;
    CKivLibRTP& operator=(const CKivLibRTP&) = delete;

    CKivMainRTP& Main() { return *m_main; }

    virtual void OnDigitDTMF(int /*line*/, const char* /*digit*/) {}
    virtual void OnPlayWaveDone(int /*line*/) {}
    virtual void OnAudioSessionLost(int /*line*/) {}
    virtual void OnAudioRecordedPCM(int /*line*/, const char* /*data*/, int /*size*/, int /*type*/) {}
    virtual void OnDetectedAMD(int /*line*/, int /*result*/) {}
    virtual void OnRecordingStopped(int /*line*/, const char* /*reason*/) {}
    virtual void OnAudioDeviceMicVU(int /*level*/) {}
    virtual void OnAudioDeviceSpkVU(int /*level*/) {}
    // A datagram of a line with relay on, for the line's recording line.
    virtual void OnRecordPacketRTP(int /*line*/, int /*direction*/, int /*codec*/, const unsigned char* /*data*/,
                                   int /*length*/) {}

private:
    std::unique_ptr<CKivMainRTP> m_main;
};

class CKivMainRTP final : private CKivTimerTickLib, private CKivSoundDeviceSink, private CLineEvents {
public:
    static constexpr int kSessionTimer = 1001;
    // Lets go of ports closed lines keep (CLine::CloseLineMedia) once they are
    // old enough: the tick stops with the last call.
    static constexpr int kKeptPortsTimer = 1002;
    static constexpr uint32_t kKeptPortsCheckMs = 1000;

    explicit CKivMainRTP(CKivLibRTP& facade);
    ~CKivMainRTP() override;

    bool InitializeMedia();
    void UnInitializeMedia();
    bool IsInitialized() const { return m_initialized; }
    int GetMediaError() const { return m_lastError; }

    // The line's media object, created on first use; null for -1.
    CLine* Line(int number);
    bool OpenLineSocket(int line, const char* listenIP, const char* sdpAddress, int audioPort);
    // DTMF on a line's stream: RFC 2833 events or in-band tones.
    bool SendDigitRFC2833(int line, int payloadType, int code);
    bool SendDigitInBand(int line, int code);
    bool CloseLineMedia(int line);
    // Closes ports a closed line keeps for its next call (CLine::CloseLineMedia).
    void ReleaseLinePorts(int line);
    // Recording-server calls: the line becomes a recording line, or hands its
    // datagrams up for one; a recording line sends what it is handed.
    void SetLineRecorder(int line, bool on);
    void SetLineRelay(int line, bool on);
    void ForwardToRecorder(int recordingLine, int direction, int codec, const unsigned char* data, int length);
    // Call recordings to files: 0 at each call's rate, 8000 always at 8 kHz.
    void SetRecordingRate(int rate);

    // Audio users: lines whose audio runs through the devices. The first user
    // opens them (index -2: no device, the software tick instead); 0 or 14/15/29.
    int AttachLineAudio(int line, int inputDevice, int outputDevice);
    void DetachLineAudio(int line);
    bool IsAudioUser(int line) const { return m_users.Lookup(line) != nullptr; }
    bool SoftwareTickRunning() const { return m_softwareTick.IsRunning(); }
    bool DevicesOpen() const { return m_device != nullptr; }
    // Where sound devices come from (the platform binding, or a test's).
    void SetSoundSystem(std::unique_ptr<CKivSoundSystem> system) { m_soundSystem = std::move(system); }
    CKivSoundSystem* SoundSystem() const { return m_soundSystem.get(); }
    // Device lists: counts (-1 without a sound system) and names (empty outside the list).
    int DeviceCount(bool input) const;
    CKivString DeviceName(bool input, int index) const;
    // A second output receiving every frame the primary output gets; false
    // for an index outside the output list or a stream that cannot open.
    bool OpenSecondary(int outputIndex);
    void CloseSecondary() { m_secondary.reset(); }
    bool SecondaryOpen() const { return m_secondary != nullptr; }
    // The dial-ring and busy-ring players mixed into the speaker.
    CPlayTone& DialRing() { return m_dialRing; }
    CPlayTone& BusyRing() { return m_busyRing; }

    // Device-wide controls.
    void SetVolumeMic(int value) { m_micVolume = Clamp100(value); }
    void SetVolumeSpk(int value) { m_spkVolume = Clamp100(value); }
    int GetVolumeMic() const { return m_micVolume; }
    int GetVolumeSpk() const { return m_spkVolume; }
    void MuteMic(bool muted) { m_micMuted = muted; }
    void MuteSpk(bool muted) { m_spkMuted = muted; }
    // Level meters of the microphone and the speaker; levels are reported on change.
    void AudioDeviceVU(bool enable, bool microphone, bool speaker);
    // Echo cancellation, noise suppression and gain control of the device path.
    CAudioProcessing& Processing() { return m_processing; }
    // Shifts the microphone's pitch by 0.4 + 0.1 x mode (mode 0..20; 6 keeps it); -1 turns it off.
    void VoiceChanger(int mode);
    int VoiceChangerMode() const { return m_voiceMode; }
    // Restarts the media timer: seconds <= 0 means 10.
    void AudioSessionLost(int seconds);

    // The rate sound devices are opened at from now on: 16000 (the default,
    // wideband calls heard whole) or 8000; false for any other.
    bool SetDeviceRate(int rate);
    int DeviceRate() const { return m_deviceRate; }

    // One tick without devices: the per-line work only, mixed at the widest line's rate.
    void SoftwareTick();
    void LinesTick();
    // Ticks run so far (either source).
    uint64_t TickCount() const { return m_ticks; }
    // One device-driven tick at the microphone frame's rate: the frame in,
    // as many interleaved stereo pairs out (80 at 8 kHz, 160 at 16 kHz).
    void DeviceTick(const CPcmFrame& microphone, short* stereo);
    void DeviceTick(const CAudioFrame& microphone, short* stereo) { DeviceTick(CPcmFrame(microphone), stereo); }

    // The gain law of the device volumes: 1.041^v above 0, (v + 100) / 100 below.
    // A line's speaker volume (0 silent .. 100 unchanged, 0.5 dB a step).
    static short LineVolume(short sample, int volume);
    static void ApplyGain(short* samples, int count, int volume);

private:
    static int Clamp100(int v) { return v < -100 ? -100 : v > 100 ? 100 : v; }
    void OnTimerTick(int id) override;
    void OnLineDigit(int line, const char* digit) override { m_facade.OnDigitDTMF(line, digit); }
    void OnLineWaveDone(int line) override { m_facade.OnPlayWaveDone(line); }
    void OnLineRecordingStopped(int line, const char* reason) override { m_facade.OnRecordingStopped(line, reason); }
    void OnLineRecorded(int line, const unsigned char* data, int size, int type) override {
        m_facade.OnAudioRecordedPCM(line, reinterpret_cast<const char*>(data), size, type);
    }
    void OnLineDetectedAMD(int line, int result) override { m_facade.OnDetectedAMD(line, result); }
    void OnLineRecordPacket(int line, int direction, int codec, const unsigned char* data, int length) override {
        m_facade.OnRecordPacketRTP(line, direction, codec, data, length);
    }
    void OnCaptureFrame(const CPcmFrame& frame) override;
    int OpenDevices(int inputDevice, int outputDevice);
    void CloseDevices();
    void ChangeVoice(CPcmFrame& mic);
    // The lines' received audio and the rings at mono.rate.
    bool Mix(CPcmFrame& mono, CPcmFrame& left, CPcmFrame& right);
    // A meter reads 8 kHz: every other sample of a 16 kHz frame.
    static void FeedMeter(CKivLevelMeter& meter, const CPcmFrame& frame);
    void ForEachLine(const std::function<void(CLine&)>& visit);

    CKivLibRTP& m_facade;
    CKivIntHash<std::unique_ptr<CLine>> m_lines{16};
    bool m_initialized = false;
    int m_lastError = 0;
    int m_micVolume = 0;
    int m_spkVolume = 0;
    bool m_micMuted = false;
    bool m_spkMuted = false;
    uint64_t m_ticks = 0;
    std::unique_ptr<CKivLevelMeter> m_micMeter, m_spkMeter;
    int m_micLevel = -1, m_spkLevel = -1;
    CKivIntHash<int> m_users{16};
    CKivSoftwareTick m_softwareTick{[this] { SoftwareTick(); }};
    std::unique_ptr<CKivSoundSystem> m_soundSystem;
    std::unique_ptr<CKivSoundDevice> m_device;
    int m_inputDevice = -2, m_outputDevice = -2;  // what the open devices were opened with
    int m_deviceRate = 16000;
    std::unique_ptr<CKivSoundOutput> m_secondary;
    int m_secondaryRate = 0, m_secondaryIndex = -1;
    CPlayTone m_dialRing, m_busyRing;
    int m_recordingRate = 0;
    int m_voiceMode = -1;
    std::unique_ptr<CPitchShift> m_pitchShift;
    CAudioProcessing m_processing;
};
