#pragma once
// One audio codec, 16-bit mono PCM at the codec's PCM rate (8000 samples/s
// unless it says otherwise). Lengths are bytes.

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
    // The PCM samples a received payload decodes to; 0 or less: not a payload
    // of this codec. Codecs of variable packet length read it from the payload.
    virtual int DecodedSamples(const unsigned char* /*data*/, int length) { return GetDecodedSize(length) / 2; }
    // Audio standing in for a lost packet of `samples` samples, rebuilt from
    // the redundancy the next packet carries; false when the codec has none.
    virtual bool Recover(const unsigned char* /*next*/, int /*length*/, int /*samples*/, short* /*pcm*/,
                         int* pcmBytes) {
        *pcmBytes = 0;
        return false;
    }
    virtual int PcmRate() const { return 8000; }
};

// Codec numbers used across the engine.
namespace kivaudio {
constexpr int kPcmu = 0;
constexpr int kPcma = 1;
constexpr int kGsm = 2;
constexpr int kIlbc = 3;
constexpr int kG729 = 4;
constexpr int kGsmWav49 = 5;
constexpr int kG722 = 6;
constexpr int kOpus = 7;
constexpr int kCodecCount = 8;
// RTP payload type of a codec number, -1 for none; and the reverse for received audio.
int PayloadType(int codec);
// Whether the engine can encode and decode the codec.
bool IsImplemented(int codec);
int CodecOfPayload(int payloadType);
// Samples (8000 Hz) carried by an encoded payload of the codec: the RTP
// timestamp step. 0 for Opus, whose length says nothing of its duration.
uint32_t SamplesOf(int codec, int bytes);
// The RTP timestamp step of one payload, read from it where its length does not tell.
uint32_t RtpSamplesOf(int codec, const unsigned char* data, int bytes);
// The codec's RTP clock rate: 48000 for Opus (RFC 7587 4.1), 8000 for the others.
int ClockRate(int codec);
// Whether a payload of that many bytes is a whole number of the codec's frames.
bool CarriesWholeFrames(int codec, int bytes);
}  // namespace kivaudio
