#pragma once
// The codec set of one line (or wave reader, or recorder): one instance of
// each codec, addressed by codec number, serving an audio path at one PCM
// rate. G.722 and Opus run at that rate themselves; the narrowband codecs
// run at 8000 Hz and are resampled at their edge when the path is faster.
// Everything below counts PCM at the path's rate. Each codec is made at its
// first use: most lines use one codec, and Opus alone is tens of kilobytes.

#include <array>
#include <memory>

#include "media/CAudioCodecBase.h"
#include "media/CResampler.h"

class COpusCodec;
struct COpusSettings;

class CAudioCodecLib {
public:
    // pcmRate: 8000 or 16000.
    explicit CAudioCodecLib(int pcmRate = 8000);
    ~CAudioCodecLib();

    int PcmRate() const { return m_pcmRate; }
    // Fresh codecs for a path at another rate (nothing changes at the same rate).
    void SetPcmRate(int pcmRate);

    // The codec itself, at its own rate; null for a number without a codec.
    CAudioCodecBase* Get(int codec);
    bool IsAvailable(int codec) const;
    int GetFramePCMBytes(int codec);
    int GetDecodedSize(int codec, int bytes);
    bool Encode(int codec, const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes);
    bool Decode(int codec, const unsigned char* data, int length, short* pcm, int* pcmBytes);
    // As the codec's own (CAudioCodecBase), at the path's rate.
    bool Conceal(int codec, short* pcm, int* pcmBytes);
    int DecodedSamples(int codec, const unsigned char* data, int length);
    bool Recover(int codec, const unsigned char* next, int length, int samples, short* pcm, int* pcmBytes);
    void ResetAll();
    COpusCodec& Opus();
    // A call's Opus settings: applied now if the codec exists, else when it is made.
    void ConfigureOpus(const COpusSettings& settings);

private:
    static constexpr int kScratchBytes = 8192;  // codec-rate audio of one packet, at most, before conversion
    // What produce(codec, out, &bytes) makes at the codec's rate, into pcm at the path's rate.
    template <typename Produce>
    bool AtPathRate(int codec, short* pcm, int* pcmBytes, Produce produce);
    int Scaled(int codec, int bytes) const;  // codec-rate bytes as path-rate bytes
    std::unique_ptr<CAudioCodecBase> Make(int codec);

    int m_pcmRate;
    COpusCodec* m_opus = nullptr;
    std::unique_ptr<COpusSettings> m_opusSettings;  // a call's settings outlive a reset
    std::array<std::unique_ptr<CAudioCodecBase>, kivaudio::kCodecCount> m_codecs;
    // Per codec: path -> codec rate (encoding) and back (decoding), only where they differ.
    std::array<std::unique_ptr<CResampler>, kivaudio::kCodecCount> m_down, m_up;
};
