#pragma once
// The codec set of one line (or wave reader, or recorder): one instance of
// each codec, addressed by codec number.

#include <array>
#include <memory>

#include "media/CAudioCodecBase.h"

class COpusCodec;

class CAudioCodecLib {
public:
    // pcmRate: the audio rate of the path the codecs serve; narrowband codecs run at 8000 whatever it is.
    explicit CAudioCodecLib(int pcmRate = 8000);
    ~CAudioCodecLib();

    // Null for a number without a codec.
    CAudioCodecBase* Get(int codec);
    bool IsAvailable(int codec) const;
    int GetFramePCMBytes(int codec);
    int GetDecodedSize(int codec, int bytes);
    bool Encode(int codec, const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes);
    bool Decode(int codec, const unsigned char* data, int length, short* pcm, int* pcmBytes);
    void ResetAll();
    COpusCodec& Opus() { return *m_opus; }

private:
    int m_pcmRate;
    COpusCodec* m_opus = nullptr;
    std::array<std::unique_ptr<CAudioCodecBase>, kivaudio::kCodecCount> m_codecs;
};
