/*
 * Turns media callbacks into event records and hands each finished record to the event sink, which
 * takes ownership. Per-line callbacks start from LineRecord, which fills in line and account; the
 * device callbacks build bare records. Audio and picture bytes are copied into the record, so it
 * does not depend on the caller's buffer. Recorded RTP packets are the exception: they go back
 * into the media engine instead of to the application.
 */
#include "sip/CMediaRTP.h"

#include <cstring>

#include "sip/CLinePoolSIP.h"
#include "runtime/KivErrorCodes.h"
#include "sip/KivEventCodes.h"

// A hidden recording line is reported as its user line: 0x3FFFFFFF becomes 3, and the account is
// looked up for 3 as well. Without a lookup installed, text[0] is left as it was created.
std::unique_ptr<CKivEventRecord> CMediaRTP::LineRecord(int code, int line) {
    auto record = std::make_unique<CKivEventRecord>(code);
    record->line = CLinePoolSIP::UserLine(line);
    if (m_accountOfLine) record->text[0] = m_accountOfLine(record->line);
    return record;
}

void CMediaRTP::OnAudioSessionLost(int line) {
    auto record = LineRecord(kivevt::kAudioSessionLost, line);
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnDigitDTMF(int line, const char* digit) {
    auto record = LineRecord(kivevt::kDigitDtmf, line);
    record->text[1] = digit;
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnPlayWaveDone(int line) {
    auto record = LineRecord(kivevt::kPlayWaveDone, line);
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnAudioRecordedPCM(int line, const char* data, int size, int type) {
    auto record = LineRecord(kivevt::kAudioRecordedPcm, line);
    record->buffer = std::make_unique<char[]>(static_cast<size_t>(size));
    memcpy(record->buffer.get(), data, static_cast<size_t>(size));
    record->value[1] = size;
    record->value[2] = type;
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnDetectedAMD(int line, int result) {
    auto record = LineRecord(kivevt::kDetectedAmd, line);
    record->value[0] = result;
    m_events.Raise(std::move(record));
}

// As an asynchronous error (36, "Failed to write sound file") with the reason.
void CMediaRTP::OnRecordingStopped(int line, const char* reason) {
    // Built without LineRecord, so the error carries neither line nor account, only the code and
    // the reason.
    auto record = std::make_unique<CKivEventRecord>(kivevt::kError);
    record->value[0] = kiverr::kSoundFileWrite;
    record->text[2] = reason;
    (void)line;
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

void CMediaRTP::OnRecordPacketRTP(int line, int direction, int codec, const unsigned char* data, int length) {
    Main().ForwardToRecorder(CLinePoolSIP::RecordingLine(line), direction, codec, data, length);
}

void CMediaRTP::OnVideoRemoteStarted(int line) { m_events.Raise(LineRecord(kivevt::kVideoRemoteStarted, line)); }

void CMediaRTP::OnVideoRemoteEnded(int line) { m_events.Raise(LineRecord(kivevt::kVideoRemoteEnded, line)); }

void CMediaRTP::OnVideoRemoteFrameRGB(int line, const uint8_t* bgra, int size, int width, int height) {
    // Remote and device pictures share one count: at 7 a picture still passes and makes it 8, and
    // the next is dropped before anything is copied.
    if (*m_picturesQueued >= kMaxQueuedPictures || size <= 0) return;
    auto record = LineRecord(kivevt::kVideoRemoteFrame, line);
    record->buffer = std::make_unique<char[]>(static_cast<size_t>(size));
    memcpy(record->buffer.get(), bgra, static_cast<size_t>(size));
    record->value[0] = size;
    record->value[1] = width;
    record->value[2] = height;
    auto ticket = std::make_unique<CKivVideoFrameObject>();
    // The ticket holds no pixels here, only a share of the counter. Shared ownership keeps the
    // counter valid even if a record outlives this object.
    ticket->inFlight = m_picturesQueued;
    ++*m_picturesQueued;
    record->object = std::move(ticket);
    m_events.Raise(std::move(record));
}

void CMediaRTP::OnVideoDeviceFrameRGB(int device, const uint8_t* bgra, int size, int width, int height) {
    if (*m_picturesQueued >= kMaxQueuedPictures || size <= 0) return;
    auto record = std::make_unique<CKivEventRecord>(kivevt::kVideoDeviceFrame);
    auto frame = std::make_unique<CKivVideoFrameObject>();
    frame->device = device;
    // Unlike remote pictures, the pixels and dimensions travel inside the object, and the record's
    // own buffer and values stay unused.
    frame->data = std::make_unique<unsigned char[]>(static_cast<size_t>(size));
    memcpy(frame->data.get(), bgra, static_cast<size_t>(size));
    frame->size = size;
    frame->width = width;
    frame->height = height;
    frame->inFlight = m_picturesQueued;
    ++*m_picturesQueued;
    record->object = std::move(frame);
    m_events.Raise(std::move(record));
}
