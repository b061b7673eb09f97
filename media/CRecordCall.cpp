/*
 * Mixes the chosen sides of a call into one 10 ms frame per tick and passes it to a wave file or
 * to a callback that regroups it into blocks. Sent and played audio wait in queues at the
 * recorder's rate, while received packets wait in a jitter buffer and are read only when the mix
 * is written. The feeds drop their input until Start has made a writer.
 */
#include "media/CRecordCall.h"

#include <algorithm>

#include "media/CKivRtpPacket.h"
#include "runtime/KivErrorCodes.h"

namespace {
constexpr size_t kFrameBytes = sizeof(CAudioFrame);
constexpr size_t kMaxFrame = 160;  // 10 ms at 16 kHz

// A frame from a side's queue, silence when a whole frame is not there.
void Take(CKivByteQueue& queue, short* frame, size_t bytes) {
    // Filled first, so a short queue yields silence; its partial frame stays queued until the rest
    // arrives.
    std::fill(frame, frame + bytes / 2, short{0});
    if (queue.HasAtLeast(bytes)) queue.Read(frame, bytes);
}
}  // namespace

void CKivRecordCallback::Write(const CAudioFrame& frame) {
    m_queue.Write(frame.data(), kFrameBytes);
    struct Block {
        size_t pcmBytes;
        int codec;
    };
    // Each size is a whole number of 160-byte frames: 1280 bytes are eight (80 ms), 640 four (40
    // ms), 960 six (60 ms). Formats other than 1 and 2 are delivered as PCM with type 0.
    const Block block = m_format == 1 ? Block{1280, kivaudio::kGsmWav49}
                        : m_format == 2 ? Block{640, kivaudio::kPcma}
                                        : Block{960, -1};
    while (m_queue.HasAtLeast(block.pcmBytes)) {
        short pcm[640];
        m_queue.Read(pcm, block.pcmBytes);
        if (block.codec < 0) {
            m_deliver(reinterpret_cast<const unsigned char*>(pcm), static_cast<int>(block.pcmBytes), 0);
            continue;
        }
        unsigned char encoded[640];
        int length = 0;
        // An encoding failure drops the block.
        if (m_codecs.Encode(block.codec, pcm, static_cast<int>(block.pcmBytes), encoded, &length) && length > 0)
            m_deliver(encoded, length, m_format);
    }
}

void CRecordCall::SetRate(int rate) {
    m_nextRate = rate == 16000 ? 16000 : 8000;
    // A running recording keeps its rate because its file was opened and its queues are filled at
    // that rate.
    if (!m_active) m_rate = m_nextRate;
}

int CRecordCall::Start(const char* path, int mode, int format, CKivRecordCallback::Deliver deliver) {
    // The mode picks the sides: 0 sent, 1 received, 2 both, 3 both and the played audio. Values
    // outside are clamped, so 7 records as 3.
    m_mode = mode < 0 ? 0 : mode > 3 ? 3 : mode;
    m_rate = m_nextRate;
    m_codecs.SetPcmRate(m_rate);
    // Dropped even if the rates stay the same, since a kept converter would carry filter history
    // from the previous recording into this one.
    m_sentConverter.reset();
    m_playedConverter.reset();
    m_noiseUp.reset();
    m_callbackDown.reset();
    m_jitter.Reset();
    // The old writer goes before the new file is opened. If opening fails, no writer is left and
    // the feeds do nothing.
    m_file.reset();
    m_callback.reset();
    if (!path || !*path) {
        m_callback = std::make_unique<CKivRecordCallback>(format, std::move(deliver));
    } else {
        auto file = std::make_unique<CKivWaveWriter>();
        if (!file->Open(path, m_rate)) {
            m_active = false;
            return kiverr::kWaveFileAccess;
        }
        m_file = std::move(file);
    }
    m_received.Clear();
    m_sent.Clear();
    m_played.Clear();
    m_active = true;
    return 0;
}

void CRecordCall::Stop() {
    m_active = false;
    m_jitter.Reset();
    m_file.reset();  // flushes and closes
    m_callback.reset();
}

void CRecordCall::Reset() {
    if (!HasWriter()) return;
    m_jitter.Reset();
    if (m_file) m_file->Restart();
    if (m_callback) m_callback->Clear();
}

void CRecordCall::Feed(CKivByteQueue& queue, std::unique_ptr<CResampler>& converter, const short* frame, int rate) {
    if (rate == m_rate) {
        queue.Write(frame, FrameBytes());
        return;
    }
    short converted[kMaxFrame];
    // Each side has its own converter because the filter's memory must continue from that side's
    // previous frame.
    int n = CResampler::Kept(converter, rate, m_rate).Process(frame, rate / 100, converted);
    queue.Write(converted, static_cast<size_t>(n) * 2);
}

void CRecordCall::FeedSent(const short* frame, int rate) {
    if (HasWriter() && m_mode != 1) Feed(m_sent, m_sentConverter, frame, rate);
}

void CRecordCall::FeedPlayed(const short* frame, int rate) {
    if (HasWriter() && m_mode == 3) Feed(m_played, m_playedConverter, frame, rate);
}

void CRecordCall::FeedReceived(const CKivRtpPacket& packet) {
    if (HasWriter() && m_mode != 0) m_jitter.Insert(packet);
}

void CRecordCall::FeedComfortNoise(const CKivRtpPacket& packet) {
    if (!HasWriter() || m_mode == 0) return;
    m_jitter.NoteWithoutAudio(packet.Sequence());
    m_comfortNoise.Received(packet.Payload(), packet.PayloadLength(), packet.Timestamp());
}

void CRecordCall::WriteOut() {
    if (!HasWriter() || !m_active) return;
    const size_t bytes = FrameBytes(), samples = bytes / 2;
    // The peer's comfort noise is made at 8 kHz: at 16 kHz it is converted up.
    CAudioFrame narrow{};
    short wide[kMaxFrame] = {};
    // At 8 kHz decoded audio and comfort noise share one buffer; at 16 kHz audio is decoded
    // straight into the wide one and noise reaches it through the converter.
    short* received = m_rate == 8000 ? narrow.data() : wide;
    bool decoded = m_jitter.ReadFrame(reinterpret_cast<unsigned char*>(received));  // silence when none
    // Play is called whether or not audio was decoded, but its noise counts only when none was, so
    // it is not converted over real audio.
    bool noise = m_comfortNoise.Play(decoded, m_jitter.PlayedTimestamp(), narrow) && !decoded;
    if (noise && m_rate != 8000) CResampler::Kept(m_noiseUp, 8000, m_rate).Process(narrow.data(), 80, wide);
    m_received.Write(received, bytes);
    short a[kMaxFrame], b[kMaxFrame], c[kMaxFrame], mix[kMaxFrame];
    Take(m_received, a, bytes);
    Take(m_sent, b, bytes);
    Take(m_played, c, bytes);
    for (size_t i = 0; i < samples; ++i) {
        // Summed as int, where three 16-bit samples cannot overflow, then clamped: 30000 + 10000
        // becomes 32767 instead of wrapping to a negative value.
        int sum = a[i] + b[i] + c[i];
        mix[i] = static_cast<short>(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
    }
    if (m_file) {
        m_file->Write(mix, bytes);
        // Stopped, and said so, rather than writing on into a broken or full file.
        if (m_file->Failed() || m_file->Full()) {
            // The reason is settled before Stop, which destroys the writer being asked; a failed
            // write takes precedence over a full file.
            m_stopReason = m_file->Failed() ? "Recording stopped: writing the file failed"
                                            : "Recording stopped: the WAVE file reached its 4 GiB limit";
            Stop();
        }
    }
    if (m_callback) {
        // The application's blocks stay 8 kHz.
        CAudioFrame block{};
        if (m_rate == 8000) {
            std::copy(mix, mix + 80, block.begin());
        } else {
            CResampler::Kept(m_callbackDown, m_rate, 8000).Process(mix, static_cast<int>(samples), block.data());
        }
        m_callback->Write(block);
    }
}

CKivString CRecordCall::TakeStopReason() {
    CKivString reason = m_stopReason;
    m_stopReason = "";
    return reason;
}
