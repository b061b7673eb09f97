#pragma once
// The codec set of one line (or wave reader, or recorder): one instance of
// each codec, addressed by codec number. iLBC (3) has no implementation yet:
// its operations fail, and it is never offered or selectable.

#include <array>
#include <memory>

#include "media/CAudioCodecBase.h"

class CAudioCodecLib {
public:
    CAudioCodecLib();
    ~CAudioCodecLib();

    // Null for a number without a codec.
    CAudioCodecBase* Get(int codec);
    bool IsAvailable(int codec) const;
    int GetFramePCMBytes(int codec);
    int GetDecodedSize(int codec, int bytes);
    bool Encode(int codec, const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes);
    bool Decode(int codec, const unsigned char* data, int length, short* pcm, int* pcmBytes);
    void ResetAll();

private:
    std::array<std::unique_ptr<CAudioCodecBase>, kivaudio::kCodecCount> m_codecs;
};
