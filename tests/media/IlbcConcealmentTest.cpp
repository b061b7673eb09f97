// iLBC loss concealment through the whole decoder (enhancer on), in both
// frame sizes: a lost frame continues the signal at its level and pitch, long
// losses fade to silence without ever getting louder, the decoder rejoins the
// received audio within a few frames, and unusable frames are concealed
// exactly like lost ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "media/CiLBC.h"
#include "media/CG711Codec.h"
#include "media/IlbcSignals.h"
#include "media/ToneShare.h"
#include "media/ilbc/IlbcDecoder.h"
#include "media/ilbc/IlbcEncoder.h"

namespace {
using Frames = std::vector<std::vector<uint8_t>>;

Frames Encode(const std::vector<short>& pcm, bool thirty) {
    ilbc::Encoder encoder(thirty);
    Frames frames;
    const auto n = static_cast<size_t>(encoder.FrameSamples());
    for (size_t at = 0; at + n <= pcm.size(); at += n) {
        frames.emplace_back(encoder.FrameBytes());
        encoder.Encode(pcm.data() + at, frames.back().data());
    }
    return frames;
}

// Decodes every frame, concealing those in `lost`.
std::vector<short> Decode(const Frames& frames, bool thirty, const std::set<size_t>& lost = {}) {
    ilbc::Decoder decoder(thirty);
    std::vector<short> out;
    int16_t pcm[240];
    for (size_t k = 0; k < frames.size(); ++k) {
        if (lost.count(k))
            decoder.Conceal(pcm);
        else
            decoder.Decode(frames[k].data(), pcm);
        out.insert(out.end(), pcm, pcm + decoder.FrameSamples());
    }
    return out;
}

std::vector<short> Slice(const std::vector<short>& x, size_t from, size_t length) {
    return {x.begin() + static_cast<long>(from), x.begin() + static_cast<long>(std::min(from + length, x.size()))};
}

double Snr(const std::vector<short>& reference, const std::vector<short>& test) {
    double s = 0, e = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        s += static_cast<double>(reference[i]) * reference[i];
        e += static_cast<double>(reference[i] - test[i]) * (reference[i] - test[i]);
    }
    return 10 * std::log10(s / (e + 1));
}

int LargestStep(const std::vector<short>& x) {
    int step = 0;
    for (size_t i = 1; i < x.size(); ++i) step = std::max(step, std::abs(x[i] - x[i - 1]));
    return step;
}
}  // namespace

TEST(IlbcConcealment, ALostFrameContinuesTheSignalAndTheDecoderRejoins) {
    struct Case {
        const char* name;
        std::vector<short> pcm;
        double toneHz;  // 0: not a tone
    };
    const Case cases[] = {{"tone", Tone(500, 8000, 8000), 500}, {"speech-like", SpeechLike(8000), 0}};
    for (bool thirty : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (thirty ? ", 30 ms" : ", 20 ms"));
            const size_t n = thirty ? 240 : 160, delay = thirty ? 80 : 40;
            const size_t k = 4800 / n;  // a loud stretch of both signals
            Frames frames = Encode(c.pcm, thirty);
            std::vector<short> clean = Decode(frames, thirty), lossy = Decode(frames, thirty, {k});
            ASSERT_EQ(clean.size(), lossy.size());

            std::vector<short> concealed = Slice(lossy, k * n + delay, n), received = Slice(clean, k * n + delay, n);
            double levelDb = 20 * std::log10(Rms(concealed) / Rms(received));
            EXPECT_NEAR(levelDb, 0, 6.0) << "the concealed frame keeps the level";
            if (c.toneHz > 0) {
                EXPECT_GT(ToneShare(concealed, c.toneHz), 0.8);
            }
            // No click where the concealment begins and ends.
            EXPECT_LE(LargestStep(Slice(lossy, k * n, 3 * n)), 1.5 * LargestStep(clean) + 200);
            // Back on the received audio a few frames later.
            size_t from = (k + 3) * n;
            EXPECT_GT(Snr(Slice(clean, from, 5 * n), Slice(lossy, from, 5 * n)), 15.0);
            EXPECT_EQ(Slice(clean, 0, k * n), Slice(lossy, 0, k * n)) << "nothing changes before the loss";
        }
}

TEST(IlbcConcealment, LongLossesFadeToSilenceWithoutGettingLouder) {
    for (bool thirty : {false, true}) {
        SCOPED_TRACE(thirty ? "30 ms" : "20 ms");
        const size_t n = thirty ? 240 : 160, k = 4800 / n;
        std::vector<short> pcm = SpeechLike(8000 * 2);
        Frames frames = Encode(pcm, thirty);
        std::set<size_t> lost;
        for (size_t f = k; f < k + 2400 / n; ++f) lost.insert(f);  // 300 ms
        std::vector<short> out = Decode(frames, thirty, lost);
        std::vector<short> before = Slice(out, k * n - 800, 800);
        short peakBefore = *std::max_element(before.begin(), before.end());
        std::vector<short> during = Slice(out, k * n, 2400);
        for (short v : during) ASSERT_LE(std::abs(v), 1.5 * peakBefore);
        // Silent from 160 ms into the loss (the fade ends at 120 ms; filters ring a little longer).
        EXPECT_LT(Rms(Slice(out, k * n + 1280, 1120)), 0.01 * Rms(before));
        // Received audio is heard again afterwards.
        EXPECT_GT(Rms(Slice(out, (k + 2400 / n + 2) * n, 800)), 0.1 * Rms(before));
    }
}

TEST(IlbcConcealment, UnusableFramesAreConcealedLikeLostOnes) {
    for (bool thirty : {false, true}) {
        SCOPED_TRACE(thirty ? "30 ms" : "20 ms");
        Frames frames = Encode(SpeechLike(4000), thirty);
        Frames marked = frames;
        ilbc::FrameIndices f = ilbc::Unpack(marked[10].data(), thirty);
        f.emptyFrame = true;  // the sender's own "lost" mark
        ilbc::Pack(f, marked[10].data());
        ilbc::FrameIndices g = ilbc::Unpack(marked[12].data(), thirty);
        g.startBlock = 0;  // no encoder writes this
        ilbc::Pack(g, marked[12].data());
        EXPECT_EQ(Decode(marked, thirty), Decode(frames, thirty, {10, 12}));
    }
    // Nothing received yet: silence.
    ilbc::Decoder fresh;
    int16_t pcm[240];
    fresh.Conceal(pcm);
    EXPECT_TRUE(std::all_of(pcm, pcm + 160, [](int16_t v) { return v == 0; }));
}

TEST(IlbcConcealment, CodecConcealsInItsDecoderMode) {
    CiLBC codec;
    short pcm[240];
    int bytes = -1;
    ASSERT_TRUE(codec.Conceal(pcm, &bytes));
    EXPECT_EQ(bytes, 320);
    EXPECT_EQ(codec.GetDecodedSize(100), 960);  // two 30 ms frames switch the decoder
    ASSERT_TRUE(codec.Conceal(pcm, &bytes));
    EXPECT_EQ(bytes, 480);
}
