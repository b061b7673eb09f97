#pragma once
// The core's side of the media facade: media happenings become application
// events, each per-line one named with the account of the call on the line.

#include <functional>

#include "media/CKivCryptoMedia.h"
#include "media/CKivMainRTP.h"
#include "sip/CKivEventRecord.h"
#include "video/CVideoMain.h"

class CMediaRTP final : public CKivLibRTP, public CVideoEvents {
public:
    explicit CMediaRTP(CKivEventSink& events) : m_events(events) {}
    // Who answers "which account's call is on this line".
    void SetAccountOfLine(std::function<CKivString(int)> lookup) { m_accountOfLine = std::move(lookup); }

    void OnAudioSessionLost(int line) override;
    void OnDigitDTMF(int line, const char* digit) override;
    void OnPlayWaveDone(int line) override;
    void OnAudioRecordedPCM(int line, const char* data, int size, int type) override;
    void OnDetectedAMD(int line, int result) override;
    void OnRecordingStopped(int line, const char* reason) override;
    void OnAudioDeviceMicVU(int level) override;
    void OnAudioDeviceSpkVU(int level) override;
    void OnRecordPacketRTP(int line, int direction, int codec, const unsigned char* data, int length) override;
    // Video: pictures beyond kMaxQueuedPictures waiting for the application are dropped.
    static constexpr int kMaxQueuedPictures = 8;
    void OnVideoRemoteStarted(int line) override;
    void OnVideoRemoteEnded(int line) override;
    void OnVideoRemoteFrameRGB(int line, const uint8_t* bgra, int size, int width, int height) override;
    void OnVideoDeviceFrameRGB(int device, const uint8_t* bgra, int size, int width, int height) override;

private:
    std::unique_ptr<CKivEventRecord> LineRecord(int code, int line);

    CKivEventSink& m_events;
    std::function<CKivString(int)> m_accountOfLine;
    std::shared_ptr<std::atomic<int>> m_picturesQueued = std::make_shared<std::atomic<int>>(0);
};
