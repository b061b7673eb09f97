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
    case kGsm: return static_cast<uint32_t>(bytes / 33 * 160);
    case kG729: return static_cast<uint32_t>(bytes / 10 * 80);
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
    case kIlbc: return bytes % 50 == 0 || bytes % 38 == 0;
    case kG722:
    case kOpus: return true;  // Opus: the decoder reads the frames from the payload
    default: return false;
    }
}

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

CAudioCodecLib::CAudioCodecLib(int pcmRate) : m_pcmRate(pcmRate) { ResetAll(); }
CAudioCodecLib::~CAudioCodecLib() = default;

void CAudioCodecLib::ResetAll() {
    m_codecs[kivaudio::kPcmu] = std::make_unique<CG711uCodec>();
    m_codecs[kivaudio::kPcma] = std::make_unique<CG711aCodec>();
    m_codecs[kivaudio::kGsm] = std::make_unique<CG610Codec>();
    m_codecs[kivaudio::kIlbc] = std::make_unique<CiLBC>();
    m_codecs[kivaudio::kG729] = std::make_unique<CG729Codec>();
    m_codecs[kivaudio::kGsmWav49] = std::make_unique<CG610MSCodec>();
    m_codecs[kivaudio::kG722] = std::make_unique<CG722Codec>(m_pcmRate);
    auto opus = std::make_unique<COpusCodec>(m_pcmRate);
    if (m_opus) opus->Configure(m_opus->Settings());  // a call's settings outlive a reset
    m_opus = opus.get();
    m_codecs[kivaudio::kOpus] = std::move(opus);
}

CAudioCodecBase* CAudioCodecLib::Get(int codec) {
    return codec >= 0 && codec < kivaudio::kCodecCount ? m_codecs[static_cast<size_t>(codec)].get() : nullptr;
}

bool CAudioCodecLib::IsAvailable(int codec) const {
    return codec >= 0 && codec < kivaudio::kCodecCount && m_codecs[static_cast<size_t>(codec)];
}

int CAudioCodecLib::GetFramePCMBytes(int codec) {
    CAudioCodecBase* c = Get(codec);
    return c ? c->GetFramePCMBytes() : 0;
}

int CAudioCodecLib::GetDecodedSize(int codec, int bytes) {
    CAudioCodecBase* c = Get(codec);
    return c ? c->GetDecodedSize(bytes) : 0;
}

bool CAudioCodecLib::Encode(int codec, const short* pcm, int pcmBytes, unsigned char* out, int* encodedBytes) {
    CAudioCodecBase* c = Get(codec);
    if (!c) {
        *encodedBytes = 0;
        return false;
    }
    return c->Encode(pcm, pcmBytes, out, encodedBytes);
}

bool CAudioCodecLib::Decode(int codec, const unsigned char* data, int length, short* pcm, int* pcmBytes) {
    CAudioCodecBase* c = Get(codec);
    if (!c) {
        *pcmBytes = 0;
        return false;
    }
    return c->Decode(data, length, pcm, pcmBytes);
}
