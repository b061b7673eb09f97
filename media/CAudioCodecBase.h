#pragma once
// One audio codec at 8000 samples/s, 16-bit mono PCM. Lengths are bytes.

#include <cstdint>

class CAudioCodecBase {
public:
    virtual ~CAudioCodecBase() = default;
    // Encoded and PCM bytes of one 20 ms packet.
    virtual int GetFrameBytes() const = 0;
    virtual int GetFramePCMBytes() const = 0;
    // Back to fresh encoder and decoder states.
    virtual void Reset() = 0;
    virtual int GetEncodedSize(int pcmBytes) const = 0;
    virtual int GetDecodedSize(int encodedBytes) = 0;
    // false: the input is not a whole number of frames.
    virtual bool Decode(const unsigned char* data, int length, short* pcm, int* pcmBytes) = 0;
    // *encodedBytes is 0 when the input is not a whole number of frames.
    virtual bool Encode(const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) = 0;
    // One decoder frame standing in for a lost one, from the codec's own
    // concealment; false (and no samples) when the codec has none.
    virtual bool Conceal(short* /*pcm*/, int* pcmBytes) {
        *pcmBytes = 0;
        return false;
    }
};

// Codec numbers used across the engine.
namespace kivaudio {
constexpr int kPcmu = 0;
constexpr int kPcma = 1;
constexpr int kGsm = 2;
constexpr int kIlbc = 3;
constexpr int kG729 = 4;
constexpr int kGsmWav49 = 5;
constexpr int kCodecCount = 6;
// RTP payload type of a codec number, -1 for none; and the reverse for received audio.
int PayloadType(int codec);
// Whether the engine can encode and decode the codec.
bool IsImplemented(int codec);
int CodecOfPayload(int payloadType);
// Samples (8000 Hz) carried by an encoded payload of the codec: the RTP timestamp step.
uint32_t SamplesOf(int codec, int bytes);
// Whether a payload of that many bytes is a whole number of the codec's frames.
bool CarriesWholeFrames(int codec, int bytes);
}  // namespace kivaudio
