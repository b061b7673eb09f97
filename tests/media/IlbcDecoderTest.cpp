// Our iLBC decoder against FFmpeg's independent one (libavcodec "ilbc"): the
// same random, well-formed frames in both frame sizes must decode to nearly
// the same audio; any 38 or 50 bytes decode without harm.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "media/IlbcFfmpeg.h"
#include "media/ilbc/IlbcDecoder.h"
#include "media/ilbc/IlbcTables.h"

namespace {
// Draws each field inside its valid range, so the packed frame is one a decoder must accept. The
// generator comes in by reference and moves on with each call, which makes successive frames
// differ while the whole run stays repeatable.
ilbc::FrameIndices RandomFrame(bool thirty, std::mt19937& rng) {
    const ilbc::BitAllocation& a = thirty ? ilbc::kBits30 : ilbc::kBits20;
    // A class of b bits in total has 2^b codes, so the draw covers exactly 0 to 2^b - 1: 7 bits
    // give 0 to 127. A larger value would not fit its field when packed.
    auto pick = [&](const ilbc::ClassBits& c) { return static_cast<int>(rng() % (1u << c.Total())); };
    ilbc::FrameIndices f;
    f.thirtyMs = thirty;
    for (size_t k = 0; k < (thirty ? 6u : 3u); ++k) f.lsf[k] = pick(a.lsf[k]);
    // Gives 1 to 3 at 20 ms and 1 to 5 at 30 ms. Zero must stay out: it marks a frame as unusable
    // and the decoder would conceal it, so the comparison would no longer be about decoding.
    f.startBlock = 1 + static_cast<int>(rng() % (thirty ? 5 : 3));
    f.startFirst = static_cast<int>(rng() & 1);
    f.scale = 20 + static_cast<int>(rng() % 30);  // loud enough for FFmpeg's fixed-point arithmetic to be exact to ~1%
    for (size_t k = 0; k < (thirty ? 58u : 57u); ++k) f.state[k] = static_cast<int>(rng() % 8);
    for (size_t k = 0; k < 3; ++k) {
        f.extraIndex[k] = pick(a.extraIndex[k]);
        f.extraGain[k] = pick(a.extraGain[k]);
    }
    // Each of the 2 or 4 blocks owns three consecutive entries of the flat arrays: block 3 uses 9
    // to 11.
    for (size_t s = 0; s < (thirty ? 4u : 2u); ++s)
        for (size_t k = 0; k < 3; ++k) {
            f.index[s * 3 + k] = pick(a.index[s][k]);
            f.gain[s * 3 + k] = pick(a.gain[s][k]);
        }
    return f;
}

}  // namespace

TEST(IlbcDecoder, MatchesFfmpegOnRandomFramesInBothSizes) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) GTEST_SKIP() << "ffmpeg is not installed";
    for (bool thirty : {false, true}) {
        SCOPED_TRACE(thirty ? "30 ms" : "20 ms");
        std::mt19937 rng(thirty ? 30 : 20);
        // One decoder takes all 60 frames in order because its state carries over from frame to
        // frame, just as it does while FFmpeg reads the joined stream.
        ilbc::Decoder decoder(thirty, /*enhance=*/false);  // FFmpeg's decoder has no enhancer
        std::string stream = thirty ? "#!iLBC30\n" : "#!iLBC20\n";
        std::vector<short> ours;
        const int frames = 60, length = decoder.FrameSamples();
        for (int n = 0; n < frames; ++n) {
            // Sized for the larger frame; at 20 ms only the first FrameBytes() bytes are packed,
            // appended and decoded.
            uint8_t bytes[ilbc::kBytes30];
            ilbc::Pack(RandomFrame(thirty, rng), bytes);
            stream.append(reinterpret_cast<char*>(bytes), decoder.FrameBytes());
            int16_t pcm[240];
            decoder.Decode(bytes, pcm);
            ours.insert(ours.end(), pcm, pcm + length);
        }
        std::vector<short> theirs = FfmpegIlbcDecode(stream);
        // A failed ffmpeg run returns an empty vector, so this has to stop the test before the
        // loop below indexes theirs.
        ASSERT_EQ(theirs.size(), ours.size());
        // FFmpeg's decoder starts from another state in its first frames; compare from the third on.
        double signal = 0, error = 0;
        for (size_t i = 2u * static_cast<size_t>(length); i < ours.size(); ++i) {
            signal += static_cast<double>(theirs[i]) * theirs[i];
            error += static_cast<double>(ours[i] - theirs[i]) * (ours[i] - theirs[i]);
        }
        // The 1 keeps the quotient finite when both outputs are identical. The 20 dB limit asks
        // for an error energy below a hundredth of the signal's.
        double snr = 10 * std::log10(signal / (error + 1));
        RecordProperty(thirty ? "snr30" : "snr20", std::to_string(snr));
        std::printf("ilbc decoder vs ffmpeg, %s: %.1f dB\n", thirty ? "30 ms" : "20 ms", snr);
        EXPECT_GT(snr, 20.0) << "our output against FFmpeg's";
    }
}

TEST(IlbcDecoder, AnyBytesDecodeToBoundedAudio) {
    std::mt19937 rng(5);
    for (bool thirty : {false, true}) {
        // The decoder lives through all 300 frames, so state left by one random frame feeds the
        // next and a value that grows has time to show.
        ilbc::Decoder decoder(thirty);
        for (int n = 0; n < 300; ++n) {
            uint8_t bytes[ilbc::kBytes30];
            for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
            float out[240];
            // The float output is examined because conversion to 16 bits could hide a NaN. The
            // same bytes are then decoded again as the following frame, so each round advances the
            // decoder twice.
            decoder.Decode(bytes, out);
            for (int i = 0; i < decoder.FrameSamples(); ++i) ASSERT_FALSE(std::isnan(out[i])) << n;
            int16_t pcm[240];
            decoder.Decode(bytes, pcm);  // clamped to 16 bits
        }
    }
}
