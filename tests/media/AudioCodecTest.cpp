/*
 * Tests the telephone codecs for exact G.711 codes, packet lengths, sound quality and a clean
 * reset. The G.711 tests compare the engine's conversions with two small reference encoders. The
 * others push PCM through CAudioCodecLib: EncodeAll cuts it into packets, DecodeAll turns the
 * bytes back, and FfmpegDecode decodes the same bytes through a temporary file for comparison.
 * Encode and Decode count PCM in bytes while the vectors count 16-bit samples, hence the divisions
 * by two. Codecs may carry state between packets, so a test that needs a clean start takes a new
 * library or resets it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/CAudioCodecLib.h"
#include "media/CG711Codec.h"
#include "ToneShare.h"

namespace {
// An independent formulation of the G.711 segment rules (exponent from the
// highest set bit, mantissa the next four bits) to check the engine's tables.
int ReferenceUlaw(int v) {
    int sign = v < 0 ? 0x80 : 0x00;  // before the final inversion
    int magnitude = std::abs(v);
    if (magnitude > 8159) magnitude = 8159;
    // The bias of 33 keeps bit 5 or a higher one set, so the search below finds an exponent even
    // for 0: 33 gives exponent 0, mantissa 0 and, inverted, 0xFF.
    magnitude += 33;
    int exponent = 0, mantissa = 0x0F;
    // Only the clipped magnitude gets here: 8159 + 33 is 8192, whose single bit lies above those
    // the loop tests. Without this branch it would end as exponent 0, mantissa 0, the code for
    // silence.
    if (magnitude > 0x1FFF) {
        exponent = 7;  // the clipped top of the range
    } else {
        for (int e = 7; e >= 0; --e)
            if (magnitude & (0x20 << e)) {
                exponent = e;
                break;
            }
        // An input of 100 is 133 after the bias. Its highest bit is 0x80, so the exponent is 2,
        // the mantissa (133 >> 3) & 15 = 0 and the code 0xDF.
        mantissa = (magnitude >> (exponent + 1)) & 0x0F;
    }
    return ~(sign | (exponent << 4) | mantissa) & 0xFF;
}

int ReferenceAlaw(int v) {
    int sign = v < 0 ? 0x00 : 0x80;
    int magnitude = std::abs(v) >> 1;
    if (magnitude > 4095) magnitude = 4095;
    int exponent = 0;
    for (int e = 7; e >= 1; --e)
        if (magnitude & (0x10 << e)) {
            exponent = e;
            break;
        }
    // Segments 0 and 1 have the same step size, so both shift by one. An input of 100 halves to
    // 50, where bit 0x20 gives exponent 1 and mantissa 25 & 15 = 9; 0x99 ^ 0x55 is 0xCC.
    int mantissa = exponent == 0 ? (magnitude >> 1) & 0x0F : (magnitude >> exponent) & 0x0F;
    return (sign | (exponent << 4) | mantissa) ^ 0x55;
}

std::vector<short> Tone(double hz, int samples, double amplitude = 8000) {
    std::vector<short> pcm(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        pcm[static_cast<size_t>(i)] = static_cast<short>(amplitude * std::sin(2 * M_PI * hz * i / 8000.0));
    return pcm;
}

// Encodes with the engine in 20 ms packets, decodes with the engine.
std::vector<unsigned char> EncodeAll(CAudioCodecLib& codecs, int codec, const std::vector<short>& pcm) {
    int packetPcm = codecs.GetFramePCMBytes(codec);
    std::vector<unsigned char> out;
    unsigned char buffer[1000];
    // Samples after the last whole packet are dropped, so the decoded length matches only for
    // whole packets: 8000 samples make 50 packets of 160.
    for (size_t at = 0; at + static_cast<size_t>(packetPcm / 2) <= pcm.size(); at += static_cast<size_t>(packetPcm / 2)) {
        int n = 0;
        EXPECT_TRUE(codecs.Encode(codec, pcm.data() + at, packetPcm, buffer, &n));
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

std::vector<short> DecodeAll(CAudioCodecLib& codecs, int codec, const std::vector<unsigned char>& data, int packet) {
    std::vector<short> out;
    short buffer[2000];
    for (size_t at = 0; at + static_cast<size_t>(packet) <= data.size(); at += static_cast<size_t>(packet)) {
        int n = 0;
        EXPECT_TRUE(codecs.Decode(codec, data.data() + at, packet, buffer, &n));
        out.insert(out.end(), buffer, buffer + n / 2);
    }
    return out;
}

// Decodes raw codec bytes with FFmpeg's own decoder; empty when ffmpeg is missing.
std::vector<short> FfmpegDecode(const std::vector<unsigned char>& data, const char* format) {
    char in[] = "/tmp/kivsip-codec-XXXXXX";
    int fd = mkstemp(in);
    if (fd < 0) return {};
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return {};
    close(fd);
    std::string out = std::string(in) + ".s16";
    std::string input = std::string(format) == "g729" ? "" : " -ar 8000 -ac 1";  // raw G.729 knows its rate
    std::string command = std::string("ffmpeg -loglevel error -y -f ") + format + input + " -i " + in +
                          " -f s16le -ar 8000 -ac 1 " + out + " 2>/dev/null";
    int rc = system(command.c_str());
    std::vector<short> pcm;
    // The output has no header, so each two bytes are one sample in the byte order of a
    // little-endian host. A failed run leaves the vector empty.
    if (rc == 0) {
        std::ifstream file(out, std::ios::binary);
        short sample;
        while (file.read(reinterpret_cast<char*>(&sample), 2)) pcm.push_back(sample);
    }
    unlink(in);
    unlink(out.c_str());
    return pcm;
}
}  // namespace

TEST(G711, WholeFourteenBitRangeFollowsTheSegmentRule) {
    EXPECT_EQ(kivg711::LinearToUlaw(0), 0xFF);
    EXPECT_EQ(kivg711::LinearToAlaw(0), 0xD5);
    for (int v = -8192; v < 8192; ++v) {
        ASSERT_EQ(kivg711::LinearToUlaw(v), ReferenceUlaw(v)) << v;
        ASSERT_EQ(kivg711::LinearToAlaw(v), ReferenceAlaw(v)) << v;
    }
    EXPECT_EQ(kivg711::AlawToLinear(0x00), -5504);
    EXPECT_EQ(kivg711::UlawToLinear(0x00), -32124);
    EXPECT_EQ(kivg711::UlawToLinear(0xFF), 0);
    // Each code decodes to a level its own input range maps back to.
    for (int c = 0; c < 256; ++c) {
        // Decoding gives 16-bit levels but encoding takes 14-bit ones, hence the division by 4.
        // µ-law has two zeros: 0x7F decodes to 0, which encodes as the other one, 0xFF.
        EXPECT_EQ(kivg711::LinearToUlaw(kivg711::UlawToLinear(static_cast<unsigned char>(c)) / 4), c == 0x7F ? 0xFF : c)
            << c;
        EXPECT_EQ(kivg711::LinearToAlaw(kivg711::AlawToLinear(static_cast<unsigned char>(c)) / 4), c) << c;
    }
}

TEST(G711, EncodeNeedsWholePacketsAndTruncatesTowardZero) {
    CAudioCodecLib codecs;
    std::vector<short> pcm(160, -3);  // -3 / 4 is 0, not -1
    unsigned char out[400];
    int n = -1;
    ASSERT_TRUE(codecs.Encode(kivaudio::kPcmu, pcm.data(), 320, out, &n));
    EXPECT_EQ(n, 160);
    EXPECT_EQ(out[0], 0xFF);
    // 100 bytes are not a whole 320-byte packet. The refusal also clears the count, so the 160
    // from the call before cannot pass for output.
    EXPECT_FALSE(codecs.Encode(kivaudio::kPcmu, pcm.data(), 100, out, &n));
    EXPECT_EQ(n, 0);
    short decoded[400];
    ASSERT_TRUE(codecs.Decode(kivaudio::kPcma, out, 7, decoded, &n)) << "decoding takes any length";
    EXPECT_EQ(n, 14);
}

TEST(AudioCodecs, FrameGeometryAndLengthChecks) {
    struct Case {
        int codec;
        int frameBytes, pcmBytes;
        // goodLength is a whole number of frames and decodedOfGood its PCM bytes: for GSM, 66 / 33
        // = 2 frames and 2 * 320 = 640.
        int goodLength, badLength, decodedOfGood;
    };
    const Case cases[] = {
        {kivaudio::kGsm, 33, 320, 66, 65, 640},
        {kivaudio::kG729, 20, 320, 100, 105, 1600},  // 100 bytes: 800 samples
        {kivaudio::kGsmWav49, 65, 640, 130, 66, 1280},
        {kivaudio::kIlbc, 38, 320, 76, 77, 640},  // two 20 ms frames
    };
    CAudioCodecLib codecs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        CAudioCodecBase* codec = codecs.Get(c.codec);
        ASSERT_NE(codec, nullptr);
        EXPECT_EQ(codec->GetFrameBytes(), c.frameBytes);
        EXPECT_EQ(codec->GetFramePCMBytes(), c.pcmBytes);
        // Real frames (GSM frames carry a signature nibble): encoded silence.
        std::vector<short> silence(4000, 0);
        // The spare 100 bytes keep the buffer longer than each badLength, so the refused call
        // still points at enough memory.
        std::vector<unsigned char> data(static_cast<size_t>(c.goodLength) + 100, 0);
        int n = 0;
        ASSERT_TRUE(codec->Encode(silence.data(), c.decodedOfGood, data.data(), &n));
        EXPECT_EQ(n, c.goodLength);
        codec->Reset();
        short pcm[4000];
        EXPECT_TRUE(codec->Decode(data.data(), c.goodLength, pcm, &n));
        EXPECT_EQ(n, c.decodedOfGood);
        EXPECT_FALSE(codec->Decode(data.data(), c.badLength, pcm, &n));
    }
    EXPECT_TRUE(codecs.IsAvailable(kivaudio::kIlbc));
    EXPECT_EQ(kivaudio::CodecOfPayload(18), kivaudio::kG729);
    EXPECT_EQ(kivaudio::CodecOfPayload(101), -1);
}

TEST(AudioCodecs, ToneSurvivesEveryCodecAndMatchesFfmpegsDecoders) {
    struct Case {
        int codec;
        const char* ffmpegFormat;
        int packet;
        double maxDifference;  // mean absolute difference to FFmpeg's decoding, in sample units
    };
    const Case cases[] = {
        {kivaudio::kPcmu, "mulaw", 160, 0.0},
        {kivaudio::kPcma, "alaw", 160, 0.0},
        {kivaudio::kGsm, "gsm", 33, 0.0},
        {kivaudio::kG729, "g729", 20, 400.0},  // two G.729 decoders differ: measured 197, 3.5 % of the RMS
    };
    std::vector<short> tone = Tone(1000, 8000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ffmpegFormat);
        CAudioCodecLib codecs;
        std::vector<unsigned char> encoded = EncodeAll(codecs, c.codec, tone);
        std::vector<short> ours = DecodeAll(codecs, c.codec, encoded, c.packet);
        ASSERT_EQ(ours.size(), tone.size());
        EXPECT_GT(ToneShare(ours, 1000, 800), 0.9) << "the 1 kHz tone dominates";
        // A sine of amplitude 8000 has an RMS of about 5657, so the level may be off by about
        // 1414.
        EXPECT_NEAR(Rms(ours, 800), Rms(tone, 800), Rms(tone, 800) * 0.25) << "and keeps its level";
        std::vector<short> theirs = FfmpegDecode(encoded, c.ffmpegFormat);
        if (theirs.empty()) {
            ADD_FAILURE() << "ffmpeg could not decode; scripts/setup installs it";
            // Only this codec is given up; an ASSERT here would leave the remaining ones untested.
            continue;
        }
        ASSERT_EQ(theirs.size(), ours.size());
        double difference = 0;
        for (size_t i = 0; i < ours.size(); ++i) difference += std::abs(ours[i] - theirs[i]);
        EXPECT_LE(difference / static_cast<double>(ours.size()), c.maxDifference);
        RecordProperty(std::string("mean_difference_") + c.ffmpegFormat, std::to_string(difference / static_cast<double>(ours.size())));
        EXPECT_GT(ToneShare(theirs, 1000, 800), 0.9);
    }
}

TEST(AudioCodecs, ResetGivesFreshStates) {
    CAudioCodecLib codecs;
    std::vector<short> tone = Tone(440, 1600);
    std::vector<unsigned char> first = EncodeAll(codecs, kivaudio::kG729, tone);
    // G.729 predicts from earlier frames, so without the reset the second pass would start from
    // where the first one ended.
    codecs.ResetAll();
    EXPECT_EQ(EncodeAll(codecs, kivaudio::kG729, tone), first) << "same input from a fresh state, same bits";
}
