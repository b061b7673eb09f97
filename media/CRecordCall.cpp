#include "media/CRecordCall.h"

#include "media/CKivRtpPacket.h"
#include "runtime/KivErrorCodes.h"

namespace {
constexpr size_t kFrameBytes = sizeof(CAudioFrame);

// A frame from a side's queue, silence when a whole frame is not there.
CAudioFrame Take(CKivByteQueue& queue) {
    CAudioFrame frame{};
    if (queue.HasAtLeast(kFrameBytes)) queue.Read(frame.data(), kFrameBytes);
    return frame;
}
}  // namespace

void CKivRecordCallback::Write(const CAudioFrame& frame) {
    m_queue.Write(frame.data(), kFrameBytes);
    struct Block {
        size_t pcmBytes;
        int codec;
    };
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

int CRecordCall::Start(const char* path, int mode, int format, CKivRecordCallback::Deliver deliver) {
    m_mode = mode < 0 ? 0 : mode > 3 ? 3 : mode;
    m_jitter.Reset();
    m_file.reset();
    m_callback.reset();
    if (!path || !*path) {
        m_callback = std::make_unique<CKivRecordCallback>(format, std::move(deliver));
    } else {
        auto file = std::make_unique<CKivWaveWriter>();
        if (!file->Open(path)) {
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

void CRecordCall::FeedSent(const CAudioFrame& frame) {
    if (HasWriter() && m_mode != 1) m_sent.Write(frame.data(), kFrameBytes);
}

void CRecordCall::FeedPlayed(const CAudioFrame& frame) {
    if (HasWriter() && m_mode == 3) m_played.Write(frame.data(), kFrameBytes);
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
    CAudioFrame received{};
    bool decoded = m_jitter.ReadFrame(reinterpret_cast<unsigned char*>(received.data()));  // silence when none
    m_comfortNoise.Play(decoded, m_jitter.PlayedTimestamp(), received);
    m_received.Write(received.data(), kFrameBytes);
    CAudioFrame a = Take(m_received), b = Take(m_sent), c = Take(m_played), mix{};
    for (size_t i = 0; i < mix.size(); ++i) {
        int sum = a[i] + b[i] + c[i];
        mix[i] = static_cast<short>(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
    }
    if (m_file) {
        m_file->Write(mix.data(), kFrameBytes);
        // Stopped, and said so, rather than writing on into a broken or full file.
        if (m_file->Failed() || m_file->Full()) {
            m_stopReason = m_file->Failed() ? "Recording stopped: writing the file failed"
                                            : "Recording stopped: the WAVE file reached its 4 GiB limit";
            Stop();
        }
    }
    if (m_callback) m_callback->Write(mix);
}

CKivString CRecordCall::TakeStopReason() {
    CKivString reason = m_stopReason;
    m_stopReason = "";
    return reason;
}
