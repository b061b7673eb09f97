/*
 * Maps codec numbers to RTP payload types, clock rates and frame sizes, and runs the codecs for
 * callers whose PCM is at one path rate, 8000 or 16000. Get builds a codec and its resamplers on
 * first use and keeps them until ResetAll, so their state carries over between packets. Encode
 * converts to the codec's rate before encoding, while Decode, Conceal and Recover share
 * AtPathRate, which converts the codec's output back to the path rate.
 */
#include "media/CAudioCodecLib.h"

#include "media/CG610Codec.h"
#include "media/CG711Codec.h"
#include "media/CG722Codec.h"
#include "media/CG729Codec.h"
#include "media/COpusCodec.h"
#include "media/CiLBC.h"

namespace kivaudio {
uint32_t SamplesOf(int codec, int bytes) {
    switch (codec) {
    case kPcmu:
    case kPcma: return static_cast<uint32_t>(bytes);
    // The division comes first, so a partial frame counts for nothing: 65 bytes give 1 frame, 160
    // samples.
    case kGsm: return static_cast<uint32_t>(bytes / 33 * 160);
    case kG729: return static_cast<uint32_t>(bytes / 10 * 80);
    // iLBC packs 240 samples in 50 bytes or 160 in 38. The 50-byte form is tested first, so 950
    // bytes, a multiple of both, count as 19 frames or 4560 samples.
    case kIlbc: return static_cast<uint32_t>(bytes % 50 == 0 ? bytes / 50 * 240 : bytes / 38 * 160);
    case kG722: return static_cast<uint32_t>(bytes);  // 8000 Hz clock, one byte per tick (RFC 3551 4.5.2)
    default: return 0;
    }
}

uint32_t RtpSamplesOf(int codec, const unsigned char* data, int bytes) {
    return codec == kOpus ? kivopus::ClockSamples(data, bytes) : SamplesOf(codec, bytes);
}

int ClockRate(int codec) { return codec == kOpus ? 48000 : 8000; }

bool CarriesWholeFrames(int codec, int bytes) {
    if (bytes <= 0) return false;
    switch (codec) {
    case kPcmu:
    case kPcma: return true;
    case kGsm: return bytes % 33 == 0;
    case kG729: return bytes % 10 == 0;
    // Frames of the two sizes cannot be mixed: 88 bytes (50 + 38) are refused.
    case kIlbc: return bytes % 50 == 0 || bytes % 38 == 0;
    case kG722:
    case kOpus: return true;  // Opus: the decoder reads the frames from the payload
    default: return false;
    }
}

// Keep in step with CodecOfPayload. 97 and 111 are in RTP's dynamic range, so both ends must have
// agreed on them. kGsmWav49 has no payload type and yields -1.
int PayloadType(int codec) {
    switch (codec) {
    case kPcmu: return 0;
    case kPcma: return 8;
    case kGsm: return 3;
    case kIlbc: return 97;
    case kG729: return 18;
    case kG722: return 9;
    case kOpus: return 111;
    default: return -1;
    }
}

bool IsImplemented(int codec) { return codec >= kPcmu && codec < kCodecCount; }

int CodecOfPayload(int payloadType) {
    switch (payloadType) {
    case 0: return kPcmu;
    case 8: return kPcma;
    case 3: return kGsm;
    case 97: return kIlbc;
    case 18: return kG729;
    case 9: return kG722;
    case 111: return kOpus;
    default: return -1;
    }
}
}  // namespace kivaudio

CAudioCodecLib::CAudioCodecLib(int pcmRate) : m_pcmRate(pcmRate == 16000 ? 16000 : 8000) { ResetAll(); }
CAudioCodecLib::~CAudioCodecLib() = default;

void CAudioCodecLib::SetPcmRate(int pcmRate) {
    int rate = pcmRate == 16000 ? 16000 : 8000;
    // An unchanged rate must not reach ResetAll, which would discard the running codec states.
    if (rate == m_pcmRate) return;
    m_pcmRate = rate;
    ResetAll();
}

void CAudioCodecLib::ResetAll() {
    // Settings are copied out before the loop below destroys the codec m_opus points into; the
    // next Make applies them.
    if (m_opus) m_opusSettings = std::make_unique<COpusSettings>(m_opus->Settings());
    m_opus = nullptr;
    for (auto& codec : m_codecs) codec.reset();
    for (auto& resampler : m_down) resampler.reset();
    for (auto& resampler : m_up) resampler.reset();
}

std::unique_ptr<CAudioCodecBase> CAudioCodecLib::Make(int codec) {
    switch (codec) {
    case kivaudio::kPcmu: return std::make_unique<CG711uCodec>();
    case kivaudio::kPcma: return std::make_unique<CG711aCodec>();
    case kivaudio::kGsm: return std::make_unique<CG610Codec>();
    case kivaudio::kIlbc: return std::make_unique<CiLBC>();
    case kivaudio::kG729: return std::make_unique<CG729Codec>();
    case kivaudio::kGsmWav49: return std::make_unique<CG610MSCodec>();
    case kivaudio::kG722: return std::make_unique<CG722Codec>(m_pcmRate);
    case kivaudio::kOpus: {
        auto opus = std::make_unique<COpusCodec>(m_pcmRate);
        if (m_opusSettings) opus->Configure(*m_opusSettings);
        // A borrowed pointer: m_codecs owns the object, so ResetAll clears both together.
        m_opus = opus.get();
        return opus;
    }
    default: return nullptr;
    }
}

CAudioCodecBase* CAudioCodecLib::Get(int codec) {
    if (codec < 0 || codec >= kivaudio::kCodecCount) return nullptr;
    auto c = static_cast<size_t>(codec);
    if (!m_codecs[c]) {
        m_codecs[c] = Make(codec);
        if (!m_codecs[c]) return nullptr;
        int rate = m_codecs[c]->PcmRate();
        // A null resampler means the rates match and PCM passes straight through. For an 8000
        // codec on a 16000 path, m_down goes 16000 to 8000 and m_up 8000 to 16000.
        m_down[c] = rate != m_pcmRate ? std::make_unique<CResampler>(m_pcmRate, rate) : nullptr;
        m_up[c] = rate != m_pcmRate ? std::make_unique<CResampler>(rate, m_pcmRate) : nullptr;
    }
    return m_codecs[c].get();
}

// Get fills m_opus through Make. The reference is valid only until the next ResetAll, including
// one caused by a rate change.
COpusCodec& CAudioCodecLib::Opus() {
    Get(kivaudio::kOpus);
    return *m_opus;
}

void CAudioCodecLib::ConfigureOpus(const COpusSettings& settings) {
    // Without a live codec the settings wait in m_opusSettings until Make builds one.
    if (m_opus) m_opus->Configure(settings);
    else m_opusSettings = std::make_unique<COpusSettings>(settings);
}

// Checks the number only; unlike Get it builds nothing.
bool CAudioCodecLib::IsAvailable(int codec) const { return codec >= 0 && codec < kivaudio::kCodecCount; }

// Call after Get, which creates m_up; before that the size would come back unscaled.
int CAudioCodecLib::Scaled(int codec, int bytes) const {
    const CResampler* up = m_up[static_cast<size_t>(codec)].get();
    return up ? up->OutputFor(bytes / 2) * 2 : bytes;
}

int CAudioCodecLib::GetFramePCMBytes(int codec) {
    CAudioCodecBase* c = Get(codec);
    return c ? Scaled(codec, c->GetFramePCMBytes()) : 0;
}

int CAudioCodecLib::GetDecodedSize(int codec, int bytes) {
    CAudioCodecBase* c = Get(codec);
    return c ? Scaled(codec, c->GetDecodedSize(bytes)) : 0;
}

int CAudioCodecLib::DecodedSamples(int codec, const unsigned char* data, int length) {
    CAudioCodecBase* c = Get(codec);
    // Scaled works in bytes, hence the doubling and halving around it.
    return c ? Scaled(codec, c->DecodedSamples(data, length) * 2) / 2 : 0;
}

bool CAudioCodecLib::Encode(int codec, const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) {
    *encodedBytes = 0;
    CAudioCodecBase* c = Get(codec);
    if (!c) return false;
    CResampler* down = m_down[static_cast<size_t>(codec)].get();
    if (!down) return c->Encode(pcm, pcmBytes, out, encodedBytes);
    constexpr int kMaxSamples = 4096;
    // Bounds the stack buffer below: 8192 bytes at most, 256 ms at 16000. The limit applies only
    // when converting.
    if (pcmBytes <= 0 || pcmBytes / 2 > kMaxSamples) return false;
    short converted[kMaxSamples];
    int samples = down->Process(pcm, pcmBytes / 2, converted);
    return c->Encode(converted, samples * 2, out, encodedBytes);
}

template <typename Produce>
bool CAudioCodecLib::AtPathRate(int codec, short* pcm, int* pcmBytes, Produce produce) {
    *pcmBytes = 0;
    CAudioCodecBase* c = Get(codec);
    if (!c) return false;
    CResampler* up = m_up[static_cast<size_t>(codec)].get();
    // With equal rates the codec writes straight into the caller's buffer, and its result is
    // returned as it is.
    if (!up) return produce(*c, pcm, pcmBytes);
    short decoded[kScratchBytes / 2];
    int bytes = 0;
    // On the converting path, success without samples counts as failure.
    if (!produce(*c, decoded, &bytes) || bytes <= 0) return false;
    *pcmBytes = up->Process(decoded, bytes / 2, pcm) * 2;
    return true;
}

bool CAudioCodecLib::Decode(int codec, const unsigned char* data, int length, short* pcm, int* pcmBytes) {
    // AtPathRate hands over pcm itself when no conversion is needed, so a different pointer means
    // the scratch buffer and its size limit.
    return AtPathRate(codec, pcm, pcmBytes, [&](CAudioCodecBase& c, short* out, int* bytes) {
        // What is converted is decoded into scratch first.
        if (out != pcm && c.GetDecodedSize(length) > kScratchBytes) return false;
        return c.Decode(data, length, out, bytes);
    });
}

bool CAudioCodecLib::Conceal(int codec, short* pcm, int* pcmBytes) {
    return AtPathRate(codec, pcm, pcmBytes, [](CAudioCodecBase& c, short* out, int* bytes) { return c.Conceal(out, bytes); });
}

bool CAudioCodecLib::Recover(int codec, const unsigned char* next, int length, int samples, short* pcm, int* pcmBytes) {
    return AtPathRate(codec, pcm, pcmBytes, [&](CAudioCodecBase& c, short* out, int* bytes) {
        // The caller counts samples at the path rate, the codec at its own: 320 at 16000 become
        // 160 at 8000. The product is taken in 64 bits so it cannot overflow an int.
        int codecSamples = static_cast<int>(static_cast<long long>(samples) * c.PcmRate() / m_pcmRate);
        return c.Recover(next, length, codecSamples, out, bytes);
    });
}
