/*
 * Loads a sound file into m_pcm by one of two routes. At 8 kHz the RIFF walk comes first and
 * leaves formats it does not decode to the converter; at other rates the converter comes first,
 * and its failure falls back to an 8 kHz read that is then upsampled. Failures go through Fail,
 * which empties m_pcm and records the code, so a caller does not see half-read audio.
 */
#include "media/CKivWaveFile.h"

#include "media/CResampler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sndfile.h>
extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "media/CAudioCodecLib.h"
#include "runtime/KivErrorCodes.h"

namespace {
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The top byte is widened to unsigned before the shift, because a value of 128 or more shifted by
// 24 would not fit in an int.
uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Format {
    uint16_t tag = 0, channels = 0, blockAlign = 0, bits = 0;
    uint32_t rate = 0, byteRate = 0;
};

bool IsNativePcm(const Format& f) {
    // Each field has to agree, since the samples are then copied without conversion; 8000 samples
    // of 2 bytes make the 16000 bytes a second.
    return f.tag == 1 && f.channels == 1 && f.rate == 8000 && f.byteRate == 16000 && f.blockAlign == 2 && f.bits == 16;
}
bool IsWav49(const Format& f) {
    // A 65-byte block holds 320 samples, or 40 ms, so 25 blocks a second give the 1625 bytes.
    return f.tag == 0x31 && f.channels == 1 && f.rate == 8000 && f.byteRate == 1625 && f.blockAlign == 65;
}
}  // namespace

int CKivWaveFile::Read(const char* path, int rate) {
    m_pcm.clear();
    m_lastError = 0;
    if (!path || !*path) return Fail(kiverr::kWaveFileAccess);
    if (rate != 8000) {
        // The error left by a failed conversion does not last: the nested Read below starts by
        // resetting m_lastError.
        if (ReadConverted(path, rate) == 0) return 0;
        // What libsndfile cannot read (GSM WAV49) is read at 8 kHz and converted.
        if (int result = Read(path, 8000); result != 0) return result;
        std::vector<short> narrow = std::move(m_pcm);
        CResampler up(8000, rate);
        // The first resize makes room for the estimate, the second cuts the vector to the samples
        // really produced.
        m_pcm.resize(static_cast<size_t>(up.OutputFor(static_cast<int>(narrow.size()))));
        m_pcm.resize(static_cast<size_t>(up.Process(narrow.data(), static_cast<int>(narrow.size()), m_pcm.data())));
        return m_pcm.empty() ? Fail(kiverr::kSoundFileRead) : 0;
    }
    bool native = false;
    int result = ReadNative(path, native);
    // Zero with native still false means a well-formed WAVE in some other format, the one case
    // that goes on to the converter.
    if (native || result != 0) return result;
    return ReadConverted(path, 8000);
}

// Walks the RIFF chunks; native is set when the format is one we decode ourselves.
int CKivWaveFile::ReadNative(const char* path, bool& native) {
    File file(fopen(path, "rb"));
    if (!file) return Fail(kiverr::kWaveFileAccess);
    unsigned char riff[12];
    if (fread(riff, 1, 12, file.get()) != 12 || memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0)
        return Fail(kiverr::kWaveFileAccess);
    if (fseek(file.get(), 0, SEEK_END) != 0) return Fail(kiverr::kWaveFileAccess);
    long fileSize = ftell(file.get());
    fseek(file.get(), 12, SEEK_SET);
    Format format;
    bool haveFormat = false;
    long dataAt = -1;
    uint32_t dataSize = 0;
    // The walk ends at the first data chunk, so a format chunk placed after it is not found and
    // the file is refused.
    for (long at = 12; at + 8 <= fileSize && dataAt < 0;) {
        unsigned char header[8];
        if (fseek(file.get(), at, SEEK_SET) != 0 || fread(header, 1, 8, file.get()) != 8) break;
        uint32_t size = Le32(header + 4);
        if (memcmp(header, "fmt ", 4) == 0) {
            unsigned char fmt[16];
            if (size < 16 || fread(fmt, 1, 16, file.get()) != 16) return Fail(kiverr::kWaveFileAccess);
            // The initialisers follow the order of the struct, not of the file: block size and bit
            // depth at offsets 12 and 14 come before the rates at 4 and 8.
            format = {Le16(fmt), Le16(fmt + 2), Le16(fmt + 12), Le16(fmt + 14), Le32(fmt + 4), Le32(fmt + 8)};
            haveFormat = true;
        } else if (memcmp(header, "data", 4) == 0) {
            dataAt = at + 8;
            // A size beyond the end of the file is cut to what the file holds.
            dataSize = static_cast<uint32_t>(std::min<long>(size, fileSize - dataAt));
        }
        // Chunks are padded to an even length that the size field leaves out: a chunk of 5 bytes
        // moves the walk on by 8 + 5 + 1 = 14.
        at += 8 + static_cast<long>(size) + (size & 1);
    }
    if (!haveFormat || dataAt < 0 || format.channels == 0) return Fail(kiverr::kWaveFileAccess);
    if (!IsNativePcm(format) && !IsWav49(format)) return 0;  // for the converter
    native = true;
    // Never more than the longest content we keep, whatever the file holds.
    dataSize = std::min<uint32_t>(dataSize, IsWav49(format) ? kMaxPcmBytes / 640 * 65 : kMaxPcmBytes);
    if (dataSize == 0) return Fail(kiverr::kSoundFileRead);
    std::vector<unsigned char> data(dataSize);
    if (fseek(file.get(), dataAt, SEEK_SET) != 0 || fread(data.data(), 1, dataSize, file.get()) != dataSize)
        return Fail(kiverr::kSoundFileRead);
    if (IsNativePcm(format)) {
        // An odd last byte is half a sample and is left off.
        size_t bytes = std::min<size_t>(dataSize & ~1u, kMaxPcmBytes);
        m_pcm.resize(bytes / 2);
        for (size_t i = 0; i < m_pcm.size(); ++i) m_pcm[i] = static_cast<short>(Le16(&data[2 * i]));
        return m_pcm.empty() ? Fail(kiverr::kSoundFileRead) : 0;
    }
    CAudioCodecLib codecs;
    // A partial last block is ignored. The cap is 57600000 / 640 = 90000 blocks of 40 ms, which is
    // one hour.
    size_t blocks = std::min<size_t>(dataSize / 65, kMaxPcmBytes / 640);
    m_pcm.resize(blocks * 320);
    for (size_t b = 0; b < blocks; ++b) {
        int pcmBytes = 0;
        if (!codecs.Decode(kivaudio::kGsmWav49, &data[b * 65], 65, &m_pcm[b * 320], &pcmBytes) || pcmBytes != 640)
            return Fail(kiverr::kSoundFileRead);
    }
    return m_pcm.empty() ? Fail(kiverr::kSoundFileRead) : 0;
}

int CKivWaveFile::ReadConverted(const char* path, int rate) {
    SF_INFO info{};
    SNDFILE* raw = sf_open(path, SFM_READ, &info);
    if (!raw) return Fail(kiverr::kWaveFileAccess);
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> sound(raw, sf_close);
    // These limits keep the read buffer bounded: 64 channels of 4096 frames take 262144 floats.
    if (info.channels <= 0 || info.channels > 64 || info.samplerate <= 0 || info.samplerate > 768000)
        return Fail(kiverr::kWaveFileAccess);
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    // Both sides are mono because the channels are averaged by hand below; the resampler changes
    // the rate alone.
    if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, rate, &mono, AV_SAMPLE_FMT_S16, info.samplerate, 0,
                            nullptr) < 0 ||
        swr_init(swr) < 0) {
        swr_free(&swr);
        return Fail(kiverr::kSoundFileRead);
    }
    // swr_free wants the address of the pointer, while unique_ptr hands its deleter the pointer
    // itself, hence the lambda.
    std::unique_ptr<SwrContext, void (*)(SwrContext*)> resampler(swr, [](SwrContext* s) { swr_free(&s); });
    // Chunks of the file are down-mixed, then resampled; the output is bounded.
    constexpr int kFrames = 4096;
    // Read as floats (-1..1 for every format, float files included) and scaled once.
    std::vector<float> interleaved(static_cast<size_t>(kFrames) * static_cast<size_t>(info.channels));
    std::vector<short> monoIn(kFrames), out;
    // One hour at either rate: 28800000 samples at 8 kHz, twice that at 16 kHz.
    const size_t maxSamples = kMaxPcmBytes / 2 * static_cast<size_t>(rate / 8000);
    for (;;) {
        sf_count_t got = sf_readf_float(sound.get(), interleaved.data(), kFrames);
        const uint8_t* in = nullptr;
        if (got > 0) {
            for (sf_count_t i = 0; i < got; ++i) {
                float sum = 0;
                for (int c = 0; c < info.channels; ++c) sum += interleaved[static_cast<size_t>(i * info.channels + c)];
                // Averaging keeps full-scale channels from overflowing: 0.5 and -0.25 give 0.125,
                // stored as 4096. The clamp is still needed, as float files may hold values beyond
                // 1.
                float v = std::round(sum / static_cast<float>(info.channels) * 32767.0f);
                monoIn[static_cast<size_t>(i)] = static_cast<short>(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
            }
            in = reinterpret_cast<const uint8_t*>(monoIn.data());
        }
        // An upper bound that counts samples still inside the resampler, so the output is grown
        // first and trimmed to the real count after the conversion.
        int room = swr_get_out_samples(resampler.get(), got > 0 ? static_cast<int>(got) : 0);
        if (room < 0) return Fail(kiverr::kSoundFileRead);
        size_t at = out.size();
        out.resize(at + static_cast<size_t>(room));
        uint8_t* dest = reinterpret_cast<uint8_t*>(out.data() + at);
        int made = swr_convert(resampler.get(), &dest, room, got > 0 ? &in : nullptr, got > 0 ? static_cast<int>(got) : 0);
        if (made < 0) return Fail(kiverr::kSoundFileRead);
        out.resize(at + static_cast<size_t>(made));
        if (out.size() > maxSamples) {
            out.resize(maxSamples);
            break;
        }
        if (got <= 0) break;  // the flush above drained the resampler
    }
    if (out.empty()) return Fail(kiverr::kSoundFileRead);
    // The result is handed over only here, so an error midway leaves nothing of it in m_pcm.
    m_pcm = std::move(out);
    return 0;
}
