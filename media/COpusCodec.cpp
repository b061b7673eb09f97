/*
 * Turns 20 ms of mono PCM into Opus packets and packets back into PCM, with one libopus encoder
 * and one decoder that hold state between calls. Packet bytes pass PacketSamples before they reach
 * the decoder, so a malformed packet leaves its state alone. Decode remembers the length it
 * produced, and Conceal fills a loss of that length. SettingsFor turns a peer's fmtp into
 * settings, which Configure stores and Apply hands to the encoder.
 */
#include "media/COpusCodec.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <opus/opus.h>
#include <string>

void COpusCodec::EncoderFree::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
void COpusCodec::DecoderFree::operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }

namespace {
// libopus's default (10) costs 1.8 times as much per line and tick (82
// against 46 us in the media benchmark): a hundred Opus calls would take
// most of the 10 ms tick.
constexpr int kComplexity = 5;

int ValidRate(int rate) { return rate == 8000 || rate == 16000 || rate == 48000 ? rate : 48000; }

// The peer's rate is rounded up to the next bandwidth: 16000 gives wideband, 16001 already
// superwideband.
opus_int32 Bandwidth(int maxPlaybackRate) {
    if (maxPlaybackRate <= 8000) return OPUS_BANDWIDTH_NARROWBAND;
    if (maxPlaybackRate <= 12000) return OPUS_BANDWIDTH_MEDIUMBAND;
    if (maxPlaybackRate <= 16000) return OPUS_BANDWIDTH_WIDEBAND;
    if (maxPlaybackRate <= 24000) return OPUS_BANDWIDTH_SUPERWIDEBAND;
    return OPUS_BANDWIDTH_FULLBAND;
}

// Samples at `rate` of a whole, well-formed packet (RFC 6716 3.4: framing,
// frame lengths, padding, at most 120 ms); 0 for anything else.
int PacketSamples(const unsigned char* data, int length, int rate) {
    if (!data || length <= 0 || length > 1275 * 48) return 0;
    unsigned char toc = 0;
    const unsigned char* frames[48];
    opus_int16 sizes[48];
    // The sample count below is read from the packet's first bytes alone; this parse is what
    // checks the frame lengths against the real size.
    if (opus_packet_parse(data, length, &toc, frames, sizes, nullptr) <= 0) return 0;
    int samples = opus_packet_get_nb_samples(data, length, rate);
    return samples > 0 && samples <= rate * 120 / 1000 ? samples : 0;
}
}  // namespace

namespace kivopus {
// Counts at 48000 whatever rate the PCM runs at, so a 20 ms packet gives 960.
uint32_t ClockSamples(const unsigned char* data, int length) {
    return static_cast<uint32_t>(PacketSamples(data, length, 48000));
}

COpusSettings SettingsFor(int bitRate, const char* peerFmtp) {
    COpusSettings settings;
    settings.bitRate = std::clamp(bitRate, COpusSettings::kMinBitRate, COpusSettings::kMaxBitRate);
    std::map<std::string, long> values;
    std::string text = peerFmtp ? peerFmtp : "";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find(';', at);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(at, end - at);
        at = end + 1;
        size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        auto trim = [](std::string v) {
            size_t first = v.find_first_not_of(" \t"), last = v.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : v.substr(first, last - first + 1);
        };
        std::string name = trim(item.substr(0, equals)), value = trim(item.substr(equals + 1));
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        char* stop = nullptr;
        long number = strtol(value.c_str(), &stop, 10);
        // The number must fill the whole value: "20000x" or an empty value drops the parameter.
        if (value.empty() || *stop) continue;
        // emplace leaves an existing key alone, which makes the first of two equal names win.
        values.emplace(name, number);
    }
    auto flag = [&](const char* name) {
        auto it = values.find(name);
        return it != values.end() && it->second == 1;
    };
    settings.fec = flag("useinbandfec");
    settings.dtx = flag("usedtx");
    // The peer can lower our rate but not raise it: with 32000 of ours, 20000 gives 20000 and
    // 64000 stays 32000.
    if (auto it = values.find("maxaveragebitrate"); it != values.end() && it->second >= 6000 && it->second <= 510000)
        settings.bitRate = std::max(COpusSettings::kMinBitRate, std::min(settings.bitRate, static_cast<int>(it->second)));
    if (auto it = values.find("maxplaybackrate"); it != values.end() && it->second >= 8000 && it->second <= 48000)
        settings.maxPlaybackRate = static_cast<int>(it->second);
    return settings;
}
}  // namespace kivopus

// m_lastSamples starts at 20 ms (160 samples at 8000), so Conceal has a length before any packet
// was decoded.
COpusCodec::COpusCodec(int pcmRate) : m_rate(ValidRate(pcmRate)), m_lastSamples(m_rate / 50) { Create(); }
COpusCodec::~COpusCodec() = default;

// A codec that fails to open leaves its pointer null, and the calls that need it then return
// false. Apply comes last because a new encoder starts with libopus's defaults, not m_settings.
void COpusCodec::Create() {
    int error = 0;
    m_encoder.reset(opus_encoder_create(m_rate, 1, OPUS_APPLICATION_VOIP, &error));
    if (error != OPUS_OK) m_encoder.reset();
    m_decoder.reset(opus_decoder_create(m_rate, 1, &error));
    if (error != OPUS_OK) m_decoder.reset();
    m_lastSamples = m_rate / 50;
    Apply();
}

// Drops the encoder's and decoder's history but keeps the settings and the recovered count.
void COpusCodec::Reset() { Create(); }

void COpusCodec::Configure(const COpusSettings& settings) {
    m_settings = settings;
    m_settings.bitRate = std::clamp(settings.bitRate, COpusSettings::kMinBitRate, COpusSettings::kMaxBitRate);
    Apply();
}

void COpusCodec::Apply() {
    // Without an encoder the settings just stay in m_settings, where a later Create picks them up.
    if (!m_encoder) return;
    OpusEncoder* e = m_encoder.get();
    opus_encoder_ctl(e, OPUS_SET_BITRATE(m_settings.bitRate));
    opus_encoder_ctl(e, OPUS_SET_MAX_BANDWIDTH(Bandwidth(m_settings.maxPlaybackRate)));
    opus_encoder_ctl(e, OPUS_SET_INBAND_FEC(m_settings.fec ? 1 : 0));
    // FEC is only coded when the encoder expects loss.
    opus_encoder_ctl(e, OPUS_SET_PACKET_LOSS_PERC(m_settings.fec ? 10 : 0));
    opus_encoder_ctl(e, OPUS_SET_DTX(m_settings.dtx ? 1 : 0));
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(e, OPUS_SET_COMPLEXITY(kComplexity));
}

bool COpusCodec::Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) {
    *encodedBytes = 0;
    // Takes exactly one 20 ms frame, 320 bytes at 8000; a shorter or longer buffer is refused.
    if (!m_encoder || pcmBytes != GetFramePCMBytes()) return false;
    opus_int32 length = opus_encode(m_encoder.get(), pcm, pcmBytes / 2, out, kMaxPacketBytes);
    if (length <= 0) return false;
    *encodedBytes = static_cast<int>(length);
    return true;
}

int COpusCodec::DecodedSamples(const unsigned char* data, int length) { return PacketSamples(data, length, m_rate); }

bool COpusCodec::Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    // The check also keeps null or empty data from opus_decode, which would take it as a request
    // for concealment.
    if (!m_decoder || DecodedSamples(data, length) <= 0) return false;
    // The frame size passed is the room in pcm, so the caller must provide 120 ms: 960 samples at
    // 8000, 5760 at 48000.
    int samples = opus_decode(m_decoder.get(), data, length, pcm, m_rate * 120 / 1000, 0);
    if (samples <= 0) return false;
    m_lastSamples = samples;
    *pcmBytes = samples * 2;
    return true;
}

bool COpusCodec::Conceal(short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    if (!m_decoder) return false;
    // Null data makes libopus extrapolate from its decoder state. m_lastSamples is left as it is,
    // so losses in a row are filled with equal lengths.
    int samples = opus_decode(m_decoder.get(), nullptr, 0, pcm, m_lastSamples, 0);
    if (samples <= 0) return false;
    *pcmBytes = samples * 2;
    return true;
}

// Call this before Decode gets the same packet: it rebuilds the audio that came before `next`, and
// the decoder's state has to advance in playing order.
bool COpusCodec::Recover(const unsigned char* next, int length, int samples, short* pcm, int* pcmBytes) {
    *pcmBytes = 0;
    // Only SILK and hybrid packets (configurations 0-15) carry redundancy.
    if (!m_decoder || DecodedSamples(next, length) <= 0 || (next[0] >> 3) >= 16) return false;
    // libopus wants the missing length in whole 2.5 ms steps, m_rate / 400 samples: at 8000 that
    // is 20, so 160 passes and 170 is refused.
    if (samples <= 0 || samples > m_rate * 120 / 1000 || samples % (m_rate / 400) != 0) return false;
    int got = opus_decode(m_decoder.get(), next, length, pcm, samples, 1);
    if (got <= 0) return false;
    ++m_recovered;
    *pcmBytes = got * 2;
    return true;
}
