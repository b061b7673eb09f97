#include "sip/CMediaRTP.h"

#include "sip/KivEventCodes.h"

void CMediaRTP::OnAudioSessionLost(int line) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kAudioSessionLost);
    record->line = line;
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnDigitDTMF(int line, const char* digit) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kDigitDtmf);
    record->line = line;
    record->text[1] = digit;
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnPlayWaveDone(int line) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kPlayWaveDone);
    record->line = line;
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnAudioDeviceMicVU(int level) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kAudioDeviceMicVU);
    record->value[0] = level;
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnAudioDeviceSpkVU(int level) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kAudioDeviceSpkVU);
    record->value[0] = level;
    m_events.Raise(std::move(record));
}
