#pragma once
// The core's side of the media facade: media happenings become application
// events. (Lines carry no call identity yet; the call layer adds it.)

#include "media/CKivCryptoMedia.h"
#include "media/CKivMainRTP.h"
#include "sip/CKivEventRecord.h"

class CMediaRTP final : public CKivLibRTP {
public:
    explicit CMediaRTP(CKivEventSink& events) : m_events(events) {}

    void OnAudioSessionLost(int line) override;
    void OnDigitDTMF(int line, const char* digit) override;
    void OnPlayWaveDone(int line) override;
    void OnAudioRecordedPCM(int line, const char* data, int size, int type) override;
    void OnDetectedAMD(int line, int result) override;
    void OnAudioDeviceMicVU(int level) override;
    void OnAudioDeviceSpkVU(int level) override;

private:
    CKivEventSink& m_events;
};
