/*
 * Runs encoding and decoding on two worker threads and brings the results back as jobs.
 * EncodeFrame and DecodeFrame start a codec when needed and submit a work command; the worker runs
 * it in OnThreadCommand and passes the output to m_results, whose OnRunnable calls the sink. Start
 * and stop commands are waited for, so the codec's state is settled when they return, while work
 * commands are not. The encoder shares a locked frame queue with its thread, whereas the decoder
 * sends each buffer along with its command and shares just a counter.
 */
#include "video/CVideoCodecExLib.h"

namespace {
constexpr int kStart = 100, kStop = 101, kWork = 102;
constexpr int kDecodedJob = 100, kEncodedJob = 101;

// Lives on the stack of StartCodec, which works because the start command is waited for: the
// worker has written result before the caller reads it.
struct StartRecord {
    int codec = 0, width = 0, height = 0, bitRate = 0;
    bool result = false;
};

struct FrameData final : public CKivRunnableNodeUI {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0;
};
}  // namespace

// ---- results on the user-agent thread -------------------------------------------------

void CVideoCodecMM::PostDecoded(std::vector<uint8_t> bgra, int width, int height) {
    auto* data = new FrameData;
    data->bytes = std::move(bgra);
    data->width = width;
    data->height = height;
    Post(kDecodedJob, 0, nullptr, data);
}

void CVideoCodecMM::PostEncoded(std::vector<uint8_t> bytes) {
    auto* data = new FrameData;
    data->bytes = std::move(bytes);
    Post(kEncodedJob, 0, nullptr, data);
}

void CVideoCodecMM::OnRunnable(int code, int64_t, void*, CKivRunnableNodeUI* node) {
    auto* data = static_cast<FrameData*>(node);
    if (!data) return;
    int size = static_cast<int>(data->bytes.size());
    if (code == kDecodedJob) m_sink.OnDecodedFrame(0, data->bytes.data(), size, data->width, data->height);
    else if (code == kEncodedJob) m_sink.OnEncodedFrame(0, data->bytes.data(), size);
}

// ---- encoder thread ---------------------------------------------------------------------

CVideoCodecEncodeThreadMM::~CVideoCodecEncodeThreadMM() { StopCodec(); }

bool CVideoCodecEncodeThreadMM::StartCodec(int codec, int width, int height, int bitRateKbps) {
    StopCodec();
    if (!Start("xVideoCodecEncodeThreadMM")) return false;
    StartRecord record{codec, width, height, bitRateKbps, false};
    SubmitCommand(kStart, &record, 0, true);
    m_running = record.result;
    // A thread whose codec failed to initialise is ended at once, so m_running is true only after
    // a successful start.
    if (!m_running) Stop();
    return m_running;
}

void CVideoCodecEncodeThreadMM::StopCodec() {
    if (IsRunning()) {
        // Destroy runs on the codec's own thread, so this command has to finish before Stop ends
        // that thread.
        SubmitCommand(kStop, nullptr, 0, true);
        Stop();
    }
    m_running = false;
    std::lock_guard<std::mutex> guard(m_lock);
    // Frames left from this run must not reach the next encoder, which may be set up for another
    // size.
    m_pending.clear();
}

void CVideoCodecEncodeThreadMM::Submit(const CVideoFrame& frame) {
    if (!m_running) return;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // With A and B waiting, C pushes out A and leaves B and C. A's work command stays queued,
        // so three commands meet two frames and the last one finds the deque empty.
        if (m_pending.size() >= kMaxPendingFrames) {
            m_pending.pop_front();
            ++m_dropped;
        }
        m_pending.push_back(frame);
    }
    SubmitCommand(kWork, nullptr, 0, false);
}

void CVideoCodecEncodeThreadMM::RequestKeyframe() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_keyframe = true;
}

void CVideoCodecEncodeThreadMM::OnThreadCommand(int code, void* record, int64_t) {
    if (code == kStart) {
        auto* start = static_cast<StartRecord*>(record);
        start->result = start->codec == 0 && m_codec.InitEncoder(start->width, start->height, start->bitRate);
    } else if (code == kStop) {
        m_codec.Destroy();
    } else if (code == kWork) {
        CVideoFrame frame;
        bool keyframe = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_pending.empty()) return;  // dropped while it waited
            frame = std::move(m_pending.front());
            m_pending.pop_front();
            // Taken together with the frame under one lock: several requests before this point
            // yield one forced key frame, and a request made during Encode waits for the next
            // frame.
            keyframe = m_keyframe;
            m_keyframe = false;
        }
        std::vector<uint8_t> out;
        if (m_codec.Encode(frame, out, keyframe)) m_results.PostEncoded(std::move(out));
    }
}

// ---- decoder thread ---------------------------------------------------------------------

CVideoCodecDecodeThreadMM::~CVideoCodecDecodeThreadMM() { StopCodec(); }

bool CVideoCodecDecodeThreadMM::StartCodec(int codec) {
    StopCodec();
    if (!Start("xVideoCodecDecodeThreadMM")) return false;
    StartRecord record{codec, 0, 0, 0, false};
    SubmitCommand(kStart, &record, 0, true);
    m_running = record.result;
    if (!m_running) Stop();
    return m_running;
}

void CVideoCodecDecodeThreadMM::StopCodec() {
    if (IsRunning()) {
        SubmitCommand(kStop, nullptr, 0, true);
        Stop();
    }
    m_running = false;
}

void CVideoCodecDecodeThreadMM::Submit(const uint8_t* data, int size) {
    if (!m_running || !data || size <= 0 || m_pending >= kMaxPendingFrames) return;
    auto* copy = new std::vector<uint8_t>(data, data + size);
    // Counted before the command is submitted, since the worker may take it and count down before
    // SubmitCommand returns. If the command is refused the copy is deleted here; otherwise the
    // unique_ptr in OnThreadCommand frees it.
    ++m_pending;
    if (!SubmitCommand(kWork, copy, 0, false)) {
        --m_pending;
        delete copy;
    }
}

void CVideoCodecDecodeThreadMM::OnThreadCommand(int code, void* record, int64_t) {
    if (code == kStart) {
        auto* start = static_cast<StartRecord*>(record);
        start->result = start->codec == 0 && m_codec.InitDecoder();
    } else if (code == kStop) {
        m_codec.Destroy();
    } else if (code == kWork) {
        std::unique_ptr<std::vector<uint8_t>> data(static_cast<std::vector<uint8_t>*>(record));
        --m_pending;
        std::vector<uint8_t> bgra;
        int width = 0, height = 0;
        if (data && m_codec.Decode(data->data(), static_cast<int>(data->size()), bgra, width, height))
            m_results.PostDecoded(std::move(bgra), width, height);
    }
}

// ---- the line's codec ---------------------------------------------------------------------

CVideoCodecExLib::CVideoCodecExLib(CVideoCodecLib& sink) : m_results(sink) {}

CVideoCodecExLib::~CVideoCodecExLib() { StopCodec(); }

bool CVideoCodecExLib::Attach() { return m_results.IsAttached() || m_results.Attach(); }

void CVideoCodecExLib::EncodeFrame(int codec, const CVideoFrame& frame, int bitRateKbps) {
    bool restart = false;
    // StopCodec leaves -1 in both fields, so the first frame after it differs and starts the
    // encoder.
    if (frame.width != m_width || frame.height != m_height) {
        m_width = frame.width;
        m_height = frame.height;
        m_bitRate = bitRateKbps;
        restart = true;
    } else if (bitRateKbps != m_bitRate) {
        m_bitRate = bitRateKbps;
        restart = true;
    }
    // A failed start is not retried until the size or the bit rate changes.
    if (restart && Attach()) {
        ++m_encoderStarts;
        m_encoder.StartCodec(codec, m_width, m_height, m_bitRate);
    }
    m_encoder.Submit(frame);
}

bool CVideoCodecExLib::DecodeFrame(int codec, const uint8_t* data, int size) {
    // A failed start stores -1, so the next frame tries again, unlike the encoder.
    if (codec != m_decoderCodec) m_decoderCodec = Attach() && m_decoder.StartCodec(codec) ? codec : -1;
    m_decoder.Submit(data, size);
    return true;
}

void CVideoCodecExLib::StopCodec() {
    m_width = m_height = -1;
    m_decoderCodec = -1;
    // Both threads end before m_results is detached, as they post to it until then.
    m_encoder.StopCodec();
    m_decoder.StopCodec();
    if (m_results.IsAttached()) m_results.Detach();
}
