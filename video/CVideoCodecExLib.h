#pragma once
// A line's VP8 encoder and decoder, each on a worker thread of its own so the
// user-agent thread never waits for a codec. Frames travel to the threads as
// private copies; results come back to the user-agent thread as jobs.
//
// The encoder takes at most kMaxPendingFrames frames ahead: when encoding
// falls behind the camera, the oldest waiting frame is dropped.

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/CKivRunnableUILib.h"
#include "runtime/CKivThreadUILib.h"
#include "video/CCodecVP8.h"
#include "video/CVideoFrame.h"

// What a line receives from its codec, on the user-agent thread.
class CVideoCodecLib {
public:
    virtual void OnDecodedFrame(int codec, const uint8_t* bgra, int size, int width, int height) = 0;
    virtual void OnEncodedFrame(int codec, const uint8_t* data, int size) = 0;

protected:
    ~CVideoCodecLib() = default;
};

class CVideoCodecMM;

// The encoder's thread: commands 100 (start, waited for), 101 (stop, waited
// for) and 102 (encode the oldest waiting frame).
class CVideoCodecEncodeThreadMM final : public CKivThreadUILib {
public:
    static constexpr size_t kMaxPendingFrames = 2;
    explicit CVideoCodecEncodeThreadMM(CVideoCodecMM& results) : m_results(results) {}
    ~CVideoCodecEncodeThreadMM() override;
    bool StartCodec(int codec, int width, int height, int bitRateKbps);
    void StopCodec();
    bool IsCodecRunning() const { return m_running; }
    // Queues a copy (dropping the oldest beyond the bound) for encoding.
    void Submit(const CVideoFrame& frame);
    void RequestKeyframe();
    size_t Dropped() const { return m_dropped; }

protected:
    void OnThreadCommand(int code, void* record, int64_t extra) override;

private:
    CVideoCodecMM& m_results;
    CCodecVP8 m_codec;  // touched on the codec thread only
    bool m_running = false;
    std::mutex m_lock;  // guards the hand-off of frames only
    std::deque<CVideoFrame> m_pending;
    bool m_keyframe = false;
    size_t m_dropped = 0;
};

// The decoder's thread: commands 100, 101 and 102 (decode one frame). At most
// kMaxPendingFrames wait; a peer sending faster than we decode loses frames.
class CVideoCodecDecodeThreadMM final : public CKivThreadUILib {
public:
    static constexpr int kMaxPendingFrames = 8;
    explicit CVideoCodecDecodeThreadMM(CVideoCodecMM& results) : m_results(results) {}
    ~CVideoCodecDecodeThreadMM() override;
    bool StartCodec(int codec);
    void StopCodec();
    bool IsCodecRunning() const { return m_running; }
    void Submit(const uint8_t* data, int size);

protected:
    void OnThreadCommand(int code, void* record, int64_t extra) override;

private:
    CVideoCodecMM& m_results;
    CCodecVP8 m_codec;
    bool m_running = false;
    std::atomic<int> m_pending{0};
};

// Receives the threads' results on the user-agent thread (jobs 100: a
// decoded picture, 101: an encoded frame) and hands them to the line.
class CVideoCodecMM final : public CKivRunnableUILib {
public:
    explicit CVideoCodecMM(CVideoCodecLib& sink) : m_sink(sink) {}
    // From a codec thread.
    void PostDecoded(std::vector<uint8_t> bgra, int width, int height);
    void PostEncoded(std::vector<uint8_t> data);

protected:
    void OnRunnable(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) override;

private:
    CVideoCodecLib& m_sink;
};

class CVideoCodecExLib {
public:
    explicit CVideoCodecExLib(CVideoCodecLib& sink);
    ~CVideoCodecExLib();
    CVideoCodecExLib(const CVideoCodecExLib&) = delete;
    CVideoCodecExLib& operator=(const CVideoCodecExLib&) = delete;

    // Restarts the encoder when the picture size or the bit rate changed, then
    // queues the frame; a frame offered while no encoder runs is dropped.
    void EncodeFrame(int codec, const CVideoFrame& frame, int bitRateKbps);
    // Starts the decoder for a new codec number, then queues a copy of the data.
    bool DecodeFrame(int codec, const uint8_t* data, int size);
    // The next encoded frame is a key frame.
    void RequestKeyframe() { m_encoder.RequestKeyframe(); }
    void StopCodec();
    int EncoderStarts() const { return m_encoderStarts; }
    size_t DroppedFrames() const { return m_encoder.Dropped(); }

private:
    bool Attach();

    CVideoCodecMM m_results;
    CVideoCodecEncodeThreadMM m_encoder{m_results};
    CVideoCodecDecodeThreadMM m_decoder{m_results};
    int m_width = -1, m_height = -1;
    int m_bitRate = 0;
    int m_decoderCodec = -1;
    int m_encoderStarts = 0;
};
