// Playing a wave file or application PCM into a call: what goes on the wire,
// the end of playback, positions, and local listening.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "StreamingLine.h"
#include "media/CG711Codec.h"
#include "media/CPlayWave.h"

namespace {
// A 16-bit 8 kHz mono WAVE file of the given samples; removed with the object.
struct WaveOnDisk {
    // The process id and a counter keep names apart, both between parallel test runs and between
    // files of one test.
    explicit WaveOnDisk(const std::vector<short>& samples) {
        path = "/tmp/kivsip-play-" + std::to_string(getpid()) + "-" + std::to_string(++count) + ".wav";
        auto put32 = [](std::string& s, uint32_t v) { for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i)); };
        auto put16 = [](std::string& s, uint16_t v) { s += static_cast<char>(v), s += static_cast<char>(v >> 8); };
        std::string b = "RIFF";
        // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header plus the
        // data, so 4000 samples give 36 + 8000 = 8036.
        put32(b, 36 + static_cast<uint32_t>(samples.size() * 2));
        b += "WAVEfmt ";
        // The format chunk: 16 bytes long, PCM, one channel, 8000 samples and 16000 bytes a
        // second, 2 bytes per sample frame, 16 bits per sample.
        put32(b, 16), put16(b, 1), put16(b, 1), put32(b, 8000), put32(b, 16000), put16(b, 2), put16(b, 16);
        b += "data";
        put32(b, static_cast<uint32_t>(samples.size() * 2));
        for (short v : samples) put16(b, static_cast<uint16_t>(v));
        // The temporary stream closes at the end of this statement, so the file is complete before
        // a test opens it.
        std::ofstream(path, std::ios::binary) << b;
    }
    ~WaveOnDisk() { unlink(path.c_str()); }
    std::string path;
    static inline int count = 0;
};

// A ramp that survives µ-law well enough to be recognised sample by sample.
std::vector<short> Ramp(int samples) {
    std::vector<short> out(static_cast<size_t>(samples));
    // Climbs from -20000 to 19900 in steps of 100 and repeats every 400 samples, 50 ms.
    for (int i = 0; i < samples; ++i) out[static_cast<size_t>(i)] = static_cast<short>((i % 400 - 200) * 100);
    return out;
}

struct DoneCounter : CKivLibRTP {
    void OnPlayWaveDone(int line) override { done.push_back(line); }
    std::vector<int> done;
};

std::vector<short> Decode(const std::vector<std::vector<unsigned char>>& packets) {
    std::vector<short> pcm;
    for (auto& p : packets)
        for (size_t i = 12; i < p.size(); ++i) pcm.push_back(kivg711::UlawToLinear(p[i]));
    return pcm;
}
}  // namespace

TEST(CPlayWave, PositionsFollowTheContent) {
    WaveOnDisk file(Ramp(4000));  // 500 ms
    CPlayWave wave;
    EXPECT_FALSE(wave.SkipTo(100)) << "nothing loaded";
    EXPECT_EQ(wave.PositionMs(), 0);
    EXPECT_EQ(wave.Open("/nonexistent/x.wav"), 21);
    ASSERT_EQ(wave.Open(file.path.c_str()), 0);
    EXPECT_EQ(wave.TotalMs(), 500);
    struct Case {
        int skipTo, position;
    };
    // SkipTo clamps to the content instead of refusing. The order matters: the last case leaves
    // the position at 499 ms, sample 3992, so the frame read below holds samples 3992 to 3999 and
    // then zeros.
    for (Case c : {Case{120, 120}, Case{-5, 0}, Case{900, 500}, Case{499, 499}}) {
        EXPECT_TRUE(wave.SkipTo(c.skipTo));
        EXPECT_EQ(wave.PositionMs(), c.position) << c.skipTo;
    }
    wave.Start(false);
    CAudioFrame frame;
    bool done = false;
    EXPECT_TRUE(wave.NextFrame(frame, done)) << "the last 8 samples";
    EXPECT_TRUE(done);
    EXPECT_EQ(frame[7], Ramp(4000)[3999]);
    EXPECT_EQ(frame[8], 0) << "zero-padded";
    EXPECT_FALSE(wave.IsPlaying());
    EXPECT_EQ(wave.PositionMs(), 0) << "rewound at the end";
    wave.Close();
    EXPECT_EQ(wave.TotalMs(), 0);
    wave.Start(false);
    EXPECT_FALSE(wave.IsPlaying()) << "closed: nothing to start";
}

// Players of the same file share one decoded copy; a file changed on disk is
// read afresh, and the copy goes with its last player.
TEST(CPlayWave, PlayersOfOneFileShareItsSamples) {
    WaveOnDisk file(Ramp(8000));
    std::vector<CPlayWave> lines(50);
    for (CPlayWave& line : lines) ASSERT_EQ(line.Open(file.path.c_str()), 0);
    for (CPlayWave& line : lines) EXPECT_EQ(line.Samples(), lines[0].Samples()) << "one copy for every line";
    lines[1].Start(false);
    CAudioFrame frame;
    bool done = false;
    ASSERT_TRUE(lines[1].NextFrame(frame, done));
    EXPECT_EQ(lines[0].PositionMs(), 0) << "positions stay each line's own";
    EXPECT_EQ(lines[1].PositionMs(), 10);

    std::vector<short> other = Ramp(4000);
    // The ramp holds multiples of 100, so 1234 can come from the new content alone.
    other[0] = 1234;
    WaveOnDisk changed(other);
    ASSERT_EQ(rename(changed.path.c_str(), file.path.c_str()), 0);  // the same name, new content
    // Both objects now name the one remaining file. The second destructor to run finds nothing to
    // unlink, and that result is ignored.
    changed.path = file.path;
    CPlayWave fresh;
    ASSERT_EQ(fresh.Open(file.path.c_str()), 0);
    EXPECT_NE(fresh.Samples(), lines[0].Samples());
    EXPECT_EQ(fresh.Samples()[0], 1234);
    EXPECT_EQ(fresh.TotalMs(), 500);
}

TEST(CPlayPCM, AnOddChunkDoesNotShiftWhatFollows) {
    CPlayPCM pcm;
    std::vector<short> first(80, 100), second(80, 200);
    // 159 bytes are 79 whole samples and one stray byte. The stray byte is dropped, so the second
    // chunk begins at frame[79]. That leaves 79 samples for the next frame, which is why the last
    // loop stops there.
    pcm.Add(first.data(), 159);  // the last sample cut in half
    pcm.Add(second.data(), 160);
    CAudioFrame frame{};
    ASSERT_TRUE(pcm.NextFrame(frame));
    EXPECT_EQ(frame[0], 100);
    EXPECT_EQ(frame[79], 200) << "the next chunk's samples start on a sample";
    ASSERT_TRUE(pcm.NextFrame(frame));
    for (size_t i = 0; i < 79; ++i) ASSERT_EQ(frame[i], 200) << i;
}

TEST(Playback, TheFileReplacesTheMicrophoneThenPcmFollowsAndDoneFiresOnce) {
    StreamingLineOf<DoneCounter> call;
    std::vector<short> content = Ramp(1600);  // 200 ms
    WaveOnDisk file(content);
    // Two ticks complete one microphone packet, and Sent() discards it. Playback then starts on a
    // packet boundary, with nothing else in what is decoded below.
    call.Ticks(2);
    call.Sent();
    call.owner.Invoke([&] {
        CLine* line = call.root.Main().Line(1);
        ASSERT_EQ(line->Wave().Open(file.path.c_str()), 0);
        line->Wave().Start(false);
        std::vector<short> pcm(320, 1000);  // 40 ms queued by the application
        line->Pcm().Add(pcm.data(), pcm.size() * sizeof(short));
    });
    // 24 ticks are 1920 samples, exactly the 1600 of the file plus the 320 queued.
    call.Ticks(24);
    std::vector<short> sent = Decode(call.Sent());
    ASSERT_EQ(sent.size(), 1600u + 320u) << "the file, then the PCM queue, the microphone held off";
    // µ-law steps widen with amplitude, so the tolerance does too: 16 near zero, 1266 at 20000.
    for (size_t i = 0; i < content.size(); ++i)
        ASSERT_NEAR(sent[i], content[i], std::abs(content[i]) / 16 + 16) << i;
    for (size_t i = 1600; i < sent.size(); ++i) ASSERT_NEAR(sent[i], 1000, 64) << i;
    EXPECT_EQ(call.root.done, std::vector<int>{1});
    call.owner.Invoke([&] { EXPECT_FALSE(call.root.Main().Line(1)->Wave().IsPlaying()); });
}

TEST(Playback, SkipPastTheEndEndsOnTheNextTick) {
    StreamingLineOf<DoneCounter> call;
    WaveOnDisk file(Ramp(4000));
    call.owner.Invoke([&] {
        CPlayWave& wave = call.root.Main().Line(1)->Wave();
        ASSERT_EQ(wave.Open(file.path.c_str()), 0);
        wave.Start(false);
        // Clamped to the end at 500 ms. No samples are left, so a single tick has to be enough to
        // report the end.
        ASSERT_TRUE(wave.SkipTo(10000));
        EXPECT_EQ(wave.PositionMs(), 500);
    });
    call.Ticks(1);
    EXPECT_EQ(call.root.done, std::vector<int>{1});
}

TEST(Playback, LocalListeningPutsTheFileOnTheSpeaker) {
    StreamingLine call;
    // The speaker path involves no codec, so the samples must match exactly. The file lasts 200 ms
    // and the first run 100 ms, so it is still playing when Stop is called and the silence
    // afterwards cannot come from reaching its end.
    std::vector<short> content(1600, 3000);
    WaveOnDisk file(content);
    call.owner.Invoke([&] {
        CPlayWave& wave = call.root.Main().Line(1)->Wave();
        ASSERT_EQ(wave.Open(file.path.c_str()), 0);
        wave.Start(true);
    });
    call.Ticks(10);
    ASSERT_EQ(call.heard.size(), 800u);
    for (short v : call.heard) ASSERT_EQ(v, 3000);
    // Drops the samples heard before the stop, so the last loop sees later output alone.
    call.heard.clear();
    call.owner.Invoke([&] { call.root.Main().Line(1)->Wave().Stop(); });
    call.Ticks(5);
    for (short v : call.heard) ASSERT_EQ(v, 0) << "stopped: silence again";
}
