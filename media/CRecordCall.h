#pragma once
// A line's call recorder: one mono mix of the received, sent and played
// sides (chosen by the mode) written every tick to a WAVE file or handed to
// the application in blocks (PCM 960 bytes, GSM WAV49 130 bytes, A-law 320).

#include <functional>
#include <memory>

#include "runtime/CKivString.h"

#include "media/CAudioCodecLib.h"
#include "media/CComfortNoise.h"
#include "media/CKivByteQueue.h"
#include "media/CKivJitterBuffer.h"
#include "media/CKivWaveWriter.h"
#include "media/CLineFrame.h"

class CKivRtpPacket;

class CKivRecordCallback {
public:
    using Deliver = std::function<void(const unsigned char* data, int size, int type)>;
    CKivRecordCallback(int format, Deliver deliver) : m_format(format), m_deliver(std::move(deliver)) {}
    void Write(const CAudioFrame& frame);
    void Clear() { m_queue.Clear(); }

private:
    int m_format;
    Deliver m_deliver;
    CKivByteQueue m_queue{1280};
    CAudioCodecLib m_codecs;
};

class CRecordCall {
public:
    // 0 or 21. An empty path records to `deliver` in `format`.
    int Start(const char* path, int mode, int format, CKivRecordCallback::Deliver deliver);
    void Stop();
    void Reset();
    bool IsActive() const { return m_active; }

    void FeedSent(const CAudioFrame& frame);
    void FeedPlayed(const CAudioFrame& frame);
    void FeedReceived(const CKivRtpPacket& packet);
    // The peer's comfort noise: recorded as it is played.
    void FeedComfortNoise(const CKivRtpPacket& packet);
    // Once per line tick: one frame of the mix to the writer.
    void WriteOut();
    // Why a file recording stopped by itself since the last call (a failed
    // write, the 4 GiB WAVE limit); empty when it did not.
    CKivString TakeStopReason();

private:
    bool HasWriter() const { return m_file || m_callback; }

    bool m_active = false;
    CKivString m_stopReason;
    int m_mode = 0;
    std::unique_ptr<CKivWaveWriter> m_file;
    std::unique_ptr<CKivRecordCallback> m_callback;
    CKivByteQueue m_received{640}, m_sent{640}, m_played{640};
    CAudioCodecLib m_codecs;
    CKivJitterBuffer m_jitter{m_codecs};
    CComfortNoise m_comfortNoise;
};
