#pragma once
// A line's call recorder: one mono mix of the received, sent and played
// sides (chosen by the mode) written every tick to a WAVE file or handed to
// the application in blocks (PCM 960 bytes, GSM WAV49 130 bytes, A-law 320,
// all at 8 kHz). A file is written at the recorder's rate: the call's when
// the recording started (16 kHz on G.722 and Opus), else 8 kHz.

#include <functional>
#include <memory>

#include "runtime/CKivString.h"

#include "media/CAudioCodecLib.h"
#include "media/CComfortNoise.h"
#include "media/CKivByteQueue.h"
#include "media/CKivJitterBuffer.h"
#include "media/CKivWaveWriter.h"
#include "media/CLineFrame.h"
#include "media/CResampler.h"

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

    // The rate of recordings started from now on; one in progress keeps its own.
    void SetRate(int rate);
    int Rate() const { return m_rate; }
    // 10 ms of one side at 8 kHz, or at `rate` (80 or 160 samples).
    void FeedSent(const CAudioFrame& frame) { FeedSent(frame.data(), 8000); }
    void FeedPlayed(const CAudioFrame& frame) { FeedPlayed(frame.data(), 8000); }
    void FeedSent(const short* frame, int rate);
    void FeedPlayed(const short* frame, int rate);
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
    size_t FrameBytes() const { return static_cast<size_t>(m_rate / 50); }
    // A side's 10 ms at `rate` into `queue` at the recorder's rate.
    void Feed(CKivByteQueue& queue, std::unique_ptr<CResampler>& converter, const short* frame, int rate);

    bool m_active = false;
    CKivString m_stopReason;
    int m_mode = 0;
    std::unique_ptr<CKivWaveWriter> m_file;
    std::unique_ptr<CKivRecordCallback> m_callback;
    int m_rate = 8000, m_nextRate = 8000;
    CKivByteQueue m_received{640}, m_sent{640}, m_played{640};
    std::unique_ptr<CResampler> m_sentConverter, m_playedConverter, m_noiseUp, m_callbackDown;
    CAudioCodecLib m_codecs;
    CKivJitterBuffer m_jitter{m_codecs};
    CComfortNoise m_comfortNoise;
};
