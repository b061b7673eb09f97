// The iLBC codec as the engine uses it (codec 3): our encoder judged by
// FFmpeg's decoder on a tone and on a speech-like signal in both frame sizes,
// our decoder against FFmpeg's on our own streams, and the mode rules that let
// a line follow a peer sending 30 ms frames.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/CiLBC.h"
#include "media/IlbcFfmpeg.h"
#include "media/IlbcSignals.h"
#include "media/ToneShare.h"
#include "media/ilbc/IlbcTables.h"

namespace {
// What a perfect iLBC would give: the input through the codec's own input and output high-pass filters.
std::vector<short> Ideal(const std::vector<short>& in) {
    double a[4] = {}, b[4] = {};
    std::vector<short> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        double x = in[i];
        double y = ilbc::kHighPassInZeros[0] * x + ilbc::kHighPassInZeros[1] * a[0] + ilbc::kHighPassInZeros[2] * a[1] -
                   ilbc::kHighPassInPoles[1] * a[2] - ilbc::kHighPassInPoles[2] * a[3];
        a[1] = a[0], a[0] = x, a[3] = a[2], a[2] = y;
        double z = ilbc::kHighPassOutZeros[0] * y + ilbc::kHighPassOutZeros[1] * b[0] + ilbc::kHighPassOutZeros[2] * b[1] -
                   ilbc::kHighPassOutPoles[1] * b[2] - ilbc::kHighPassOutPoles[2] * b[3];
        b[1] = b[0], b[0] = y, b[3] = b[2], b[2] = z;
        out[i] = static_cast<short>(std::lround(z));
    }
    return out;
}

// Mean over 20 ms segments of each segment's SNR (segments below -40 dB of full scale are skipped).
double SegmentalSnr(const std::vector<short>& reference, const std::vector<short>& test, size_t from) {
    double sum = 0;
    int count = 0;
    for (size_t at = from; at + 160 <= reference.size() && at + 160 <= test.size(); at += 160) {
        double s = 0, e = 0;
        for (size_t i = at; i < at + 160; ++i) {
            s += static_cast<double>(reference[i]) * reference[i];
            e += static_cast<double>(reference[i] - test[i]) * (reference[i] - test[i]);
        }
        if (s / 160 < 10.0 * 10.0) continue;
        sum += 10 * std::log10(s / (e + 1));
        ++count;
    }
    return count ? sum / count : 0;
}


// The strongest frequency near hz (0.1 Hz steps) and the level there (RMS).
double PeakFrequency(const std::vector<short>& pcm, size_t from, double hz) {
    double best = 0, bestHz = hz;
    std::vector<short> part(pcm.begin() + static_cast<long>(from), pcm.end());
    for (double f = hz - 5; f <= hz + 5; f += 0.1) {
        double share = ToneShare(part, f);
        if (share > best) best = share, bestHz = f;
    }
    return bestHz;
}

struct RoundTrip {
    std::vector<short> ours;   // CiLBC: enhanced, delayed by `delay` samples
    std::vector<short> plain;  // our decoder without the enhancer
    std::vector<short> theirs;
    size_t delay = 0;
};

// The enhanced output moved back in time to line up with the input.
std::vector<short> Aligned(const RoundTrip& r) {
    std::vector<short> out(r.ours.begin() + static_cast<long>(r.delay), r.ours.end());
    out.resize(r.ours.size(), 0);
    return out;
}

// Encodes with CiLBC in packets of one frame; decodes with CiLBC, with our
// decoder without the enhancer, and with FFmpeg.
RoundTrip Code(const std::vector<short>& in, bool thirty) {
    CiLBC codec;
    int pcmBytes = thirty ? 480 : 320;
    std::string stream = thirty ? "#!iLBC30\n" : "#!iLBC20\n";
    RoundTrip r;
    ilbc::Decoder plain(thirty, /*enhance=*/false);
    r.delay = thirty ? 80 : 40;
    for (size_t at = 0; at + static_cast<size_t>(pcmBytes / 2) <= in.size(); at += static_cast<size_t>(pcmBytes / 2)) {
        unsigned char frame[50];
        int bytes = 0;
        EXPECT_TRUE(codec.Encode(in.data() + at, pcmBytes, frame, &bytes));
        stream.append(reinterpret_cast<char*>(frame), static_cast<size_t>(bytes));
        short pcm[240];
        int decoded = 0;
        EXPECT_TRUE(codec.Decode(frame, bytes, pcm, &decoded));
        r.ours.insert(r.ours.end(), pcm, pcm + decoded / 2);
        plain.Decode(frame, pcm);
        r.plain.insert(r.plain.end(), pcm, pcm + plain.FrameSamples());
    }
    r.theirs = FfmpegIlbcDecode(stream);
    return r;
}
}  // namespace

TEST(IlbcCodec, FfmpegDecodesOurStreamsCloseToTheInput) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    for (bool thirty : {false, true}) {
        SCOPED_TRACE(thirty ? "30 ms" : "20 ms");
        const size_t skip = 480;  // the filters' and the first frames' start-up

        std::vector<short> tone = Tone(1000, 8000, 8000 * 3);
        RoundTrip t = Code(tone, thirty);
        ASSERT_EQ(t.theirs.size(), t.ours.size());
        std::vector<short> ideal = Ideal(tone);
        double toneSnr = SegmentalSnr(ideal, t.theirs, skip);
        double hz = PeakFrequency(t.theirs, skip, 1000);
        double levelDb = 20 * std::log10(Rms(t.theirs, skip) / Rms(ideal, skip));
        std::printf("ilbc %s tone: segmental SNR %.1f dB via ffmpeg, %.1f Hz, level %+.2f dB\n", thirty ? "30" : "20",
                    toneSnr, hz, levelDb);
        EXPECT_GT(toneSnr, 25.0);
        EXPECT_NEAR(hz, 1000, 1.0);
        EXPECT_NEAR(levelDb, 0, 1.0);
        // The same through our decoder with its enhancer.
        std::vector<short> enhanced = Aligned(t);
        double enhancedSnr = SegmentalSnr(ideal, enhanced, skip);
        double enhancedHz = PeakFrequency(enhanced, skip, 1000);
        double enhancedDb = 20 * std::log10(Rms(enhanced, skip) / Rms(ideal, skip));
        std::printf("ilbc %s tone, our enhanced decoder: segmental SNR %.1f dB, %.1f Hz, level %+.2f dB\n",
                    thirty ? "30" : "20", enhancedSnr, enhancedHz, enhancedDb);
        EXPECT_GT(enhancedSnr, 25.0);
        EXPECT_NEAR(enhancedHz, 1000, 1.0);
        EXPECT_NEAR(enhancedDb, 0, 1.0);

        std::vector<short> speech = SpeechLike(8000 * 3);
        RoundTrip s = Code(speech, thirty);
        ASSERT_EQ(s.theirs.size(), s.ours.size());
        double speechSnr = SegmentalSnr(Ideal(speech), s.theirs, skip);
        double agreement = SegmentalSnr(s.theirs, s.plain, skip);
        double plainSnr = SegmentalSnr(Ideal(speech), s.plain, skip);
        double enhancedSpeechSnr = SegmentalSnr(Ideal(speech), Aligned(s), skip);
        std::printf("ilbc %s speech-like: segmental SNR %.1f dB via ffmpeg; our decoder vs ffmpeg's %.1f dB; "
                    "ours %.1f dB without the enhancer, %.1f dB with it\n",
                    thirty ? "30" : "20", speechSnr, agreement, plainSnr, enhancedSpeechSnr);
        EXPECT_GT(speechSnr, 9.0);
        EXPECT_GT(agreement, 25.0) << "our decoder agrees with FFmpeg's on our streams";
        // Voiced speech is what the enhancer is for: less noise between the harmonics.
        EXPECT_GT(enhancedSpeechSnr, plainSnr + 0.5);
    }
}

TEST(IlbcCodec, ModesFollowTheLengthsGiven) {
    CiLBC codec;
    EXPECT_EQ(codec.GetFrameBytes(), 38);
    EXPECT_EQ(codec.GetFramePCMBytes(), 320);
    std::vector<short> pcm = Tone(700, 5000, 480);
    unsigned char out[200];
    int n = 0;
    ASSERT_TRUE(codec.Encode(pcm.data(), 480, out, &n));
    EXPECT_EQ(n, 50) << "480 PCM bytes: one 30 ms frame";
    ASSERT_TRUE(codec.Encode(pcm.data(), 320, out, &n));
    EXPECT_EQ(n, 38);
    EXPECT_FALSE(codec.Encode(pcm.data(), 300, out, &n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(codec.GetEncodedSize(960), 100);
    EXPECT_EQ(codec.GetFramePCMBytes(), 320) << "the encoder's mode does not decide the packet size";

    // A 100-byte payload is two 30 ms frames: the decoder, and with it the packet size, switch to 30 ms.
    unsigned char two[100];
    ASSERT_TRUE(codec.Encode(Tone(700, 5000, 480).data(), 480, two, &n));
    ASSERT_TRUE(codec.Encode(Tone(700, 5000, 480).data(), 480, two + 50, &n));
    short decoded[480];
    ASSERT_TRUE(codec.Decode(two, 100, decoded, &n));
    EXPECT_EQ(n, 960);
    EXPECT_EQ(codec.GetFrameBytes(), 50);
    EXPECT_EQ(codec.GetFramePCMBytes(), 480);
    EXPECT_EQ(codec.GetDecodedSize(76), 640) << "two 20 ms frames switch it back";
    EXPECT_EQ(codec.GetFramePCMBytes(), 320);
    EXPECT_EQ(codec.GetDecodedSize(150), 1440) << "50-byte frames are tested first";
    EXPECT_FALSE(codec.Decode(two, 49, decoded, &n));
    EXPECT_EQ(codec.GetDecodedSize(49), 0);
    codec.Reset();
    EXPECT_EQ(codec.GetFramePCMBytes(), 320);
}
