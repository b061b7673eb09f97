#pragma once
// Opus (RFC 6716) through libopus, mono, 20 ms packets, at the PCM rate the
// audio path runs (8000, 16000 or 48000; the RTP clock is always 48000,
// RFC 7587 4.1). What the peer's fmtp asks of our encoder is applied by
// Configure; a lost packet is rebuilt from the next one's in-band FEC when
// it has some, else concealed by the decoder.

#include <cstdint>
#include <memory>

#include "media/CAudioCodecBase.h"

struct OpusEncoder;
struct OpusDecoder;

// The encoder's settings for one call: ours, capped by the peer's fmtp (RFC 7587 6.1).
struct COpusSettings {
    static constexpr int kDefaultBitRate = 32000;
    static constexpr int kMinBitRate = 6000;
    static constexpr int kMaxBitRate = 128000;  // 320 bytes per 20 ms packet, the most a packet may take here
    int bitRate = kDefaultBitRate;
    bool fec = false;  // the peer decodes in-band FEC (useinbandfec=1)
    bool dtx = false;  // the peer takes discontinuous transmission (usedtx=1)
    int maxPlaybackRate = 48000;
    bool operator==(const COpusSettings&) const = default;
};

class COpusCodec final : public CAudioCodecBase {
public:
    static constexpr int kMaxPacketBytes = 320;

    explicit COpusCodec(int pcmRate = 8000);
    ~COpusCodec() override;

    void Configure(const COpusSettings& settings);
    const COpusSettings& Settings() const { return m_settings; }

    // Encoded size varies: these give the most a 20 ms packet may take.
    int GetFrameBytes() const override { return kMaxPacketBytes; }
    int GetFramePCMBytes() const override { return m_rate / 50 * 2; }
    void Reset() override;
    int GetEncodedSize(int /*pcmBytes*/) const override { return kMaxPacketBytes; }
    // The longest packet Opus has, 120 ms.
    int GetDecodedSize(int /*encodedBytes*/) override { return m_rate * 120 / 1000 * 2; }
    bool Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) override;
    bool Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) override;
    bool Conceal(short* pcm, int* pcmBytes) override;
    int DecodedSamples(const unsigned char* data, int length) override;
    bool Recover(const unsigned char* next, int length, int samples, short* pcm, int* pcmBytes) override;
    int PcmRate() const override { return m_rate; }

    // A packet of at most two bytes: nothing to send in a silence (DTX).
    static bool IsSilenceFrame(int encodedBytes) { return encodedBytes <= 2; }
    // Frames rebuilt from FEC so far.
    int Recovered() const { return m_recovered; }

private:
    void Create();
    void Apply();

    int m_rate;
    COpusSettings m_settings;
    struct EncoderFree {
        void operator()(OpusEncoder* e) const;
    };
    struct DecoderFree {
        void operator()(OpusDecoder* d) const;
    };
    std::unique_ptr<OpusEncoder, EncoderFree> m_encoder;
    std::unique_ptr<OpusDecoder, DecoderFree> m_decoder;
    int m_lastSamples;  // of the last packet decoded: what concealment stands in for
    int m_recovered = 0;
};

namespace kivopus {
// The RTP timestamp step (48 kHz) of a payload, 0 when it is no valid Opus packet.
uint32_t ClockSamples(const unsigned char* data, int length);
// Our encoder's settings from our bit rate and the peer's fmtp parameters
// ("useinbandfec=1;maxaveragebitrate=20000..."): a parameter given twice
// counts once, as first given; values out of their range are ignored.
COpusSettings SettingsFor(int bitRate, const char* peerFmtp);
}  // namespace kivopus
