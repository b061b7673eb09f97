/*
 * Collects decoded audio from the first loud enough packet on and judges it by its pauses. Start
 * arms the detector, Collect stores packets in timestamp order, and Credit10ms is the clock, which
 * advances only once voice has started. At the analysis length Credit10ms joins the stored audio,
 * stops the detection and returns the verdict of Analyse; another verdict needs a new Start.
 */
#include "media/CDetectAMD.h"

#include <algorithm>
#include <cstring>

#include "media/CKivLevelMeter.h"

// Ends a detection in progress as well. Disabling frees the decoders; enabling again while enabled
// keeps them.
void CDetectAMD::Configure(bool enable, int analysisMs, int minSilenceMs, int silenceCount) {
    m_enabled = enable;
    m_voiceStarted = false;
    m_running = false;
    if (enable) {
        m_analysisMs = std::clamp(analysisMs, 0, kMaxAnalysisMs);
        m_minSilenceMs = minSilenceMs;
        m_silenceCount = silenceCount;
        if (!m_codecs) m_codecs = std::make_unique<CAudioCodecLib>();
    } else {
        m_codecs.reset();
    }
    ClearCollection();
}

void CDetectAMD::Start() {
    if (!m_enabled) return Stop();
    m_running = true;
    m_voiceStarted = false;
    ClearCollection();
}

void CDetectAMD::Stop() {
    m_running = false;
    m_voiceStarted = false;
    ClearCollection();
}

void CDetectAMD::ClearCollection() {
    m_elapsedMs = 0;
    m_collectedBytes = 0;
    m_collected.clear();
}

size_t CDetectAMD::BufferBytes() const {
    // 8 samples of 2 bytes make 16 bytes per ms: 3000 ms need 48000 bytes.
    return std::max(m_largestBuffer, static_cast<size_t>(m_analysisMs) * 16);
}

void CDetectAMD::Collect(const CKivRtpPacket& packet) {
    if (!m_enabled || !m_running || !m_codecs) return;
    // Audio beyond the buffer is never analysed; a flood must not grow memory.
    if (m_collectedBytes >= 2 * BufferBytes()) return;
    short pcm[4096];
    int length = packet.PayloadLength(), pcmBytes = 0;
    // Checked before decoding because Decode is not told that pcm holds only 8192 bytes.
    if (length <= 0 || m_codecs->GetDecodedSize(packet.codec, length) > static_cast<int>(sizeof pcm)) return;
    if (!m_codecs->Decode(packet.codec, packet.Payload(), length, pcm, &pcmBytes) || pcmBytes <= 0) return;
    size_t samples = static_cast<size_t>(pcmBytes) / sizeof(short);
    if (!m_voiceStarted) {
        CKivLevelMeter meter;
        meter.Feed(pcm, static_cast<int>(samples));
        if (meter.ReadLevel() < kVoicedFrom) return;
        m_voiceStarted = true;
    }
    Entry entry{std::vector<short>(pcm, pcm + samples), packet.Timestamp()};
    // A late packet moves to its place by timestamp; one with an equal timestamp goes after those
    // already stored.
    auto at = std::upper_bound(m_collected.begin(), m_collected.end(), entry.timestamp,
                               [](uint32_t ts, const Entry& e) { return ts < e.timestamp; });
    m_collected.insert(at, std::move(entry));
    m_collectedBytes += samples * sizeof(short);
}

std::optional<int> CDetectAMD::Credit10ms() {
    if (!m_enabled || !m_voiceStarted) return std::nullopt;
    m_elapsedMs += 10;
    if (m_elapsedMs < m_analysisMs) return std::nullopt;
    m_voiceStarted = false;
    m_running = false;
    m_largestBuffer = BufferBytes();
    std::vector<short> buffer(m_largestBuffer / sizeof(short), 0);
    size_t filled = 0;
    for (const Entry& e : m_collected) {
        size_t n = std::min(e.pcm.size(), buffer.size() - filled);
        std::copy_n(e.pcm.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += n;
        if (filled == buffer.size()) break;
    }
    ClearCollection();
    return Analyse(buffer.data(), buffer.size(), m_minSilenceMs, m_silenceCount);
}

// A run counts 10 ms less than its silent frames cover: 21 silent frames in a row give 200 ms and
// just meet a minSilenceMs of 200.
int CDetectAMD::Analyse(const short* pcm, size_t samples, int minSilenceMs, int silenceCount) {
    CKivLevelMeter meter;
    bool inSilence = false;
    int run = 0, longRuns = 0;
    auto record = [&] {
        if (run >= minSilenceMs) ++longRuns;
        run = 0;
    };
    for (size_t at = 0; at + 80 <= samples; at += 80) {
        meter.Feed(pcm + at, 80);
        bool silent = meter.ReadLevel() == 0;
        if (silent) {
            if (inSilence) run += 10;  // the first silent frame only opens the run
            inSilence = true;
        } else if (inSilence) {
            inSilence = false;
            // A lone silent frame leaves run at 0 and is not recorded, even with minSilenceMs 0.
            if (run != 0) record();
        }
    }
    // Silence that lasts to the end has no later voiced frame to close it.
    if (run != 0) record();
    return longRuns >= silenceCount ? 1 : 0;
}
