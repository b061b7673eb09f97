// The WAVE reader on files made by sox in many formats and on hostile files
// made byte by byte, and the ring players that loop what it reads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "media/CKivWaveFile.h"
#include "media/CPlayTone.h"
#include "ToneShare.h"

namespace {
// A unique directory for one test, removed with everything in it when the test ends. An empty
// `path` means it could not be created. The tests assert on that before they write files, and the
// destructor then removes nothing.
struct TempDir {
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array.
        // After success `name` itself holds the path.
        char name[] = "/tmp/kivsip-wave-XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf " + path).c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// Appends the value with its lowest byte first, as RIFF stores numbers: 16 becomes the bytes 10 00
// 00 00 in hex.
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}
void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
}

// A PCM WAVE file with the given header fields and `samples` samples of a 1 kHz tone.
std::string WaveBytes(uint16_t channels, uint32_t dataSizeField, int samples, bool withData = true) {
    // The RIFF size stays 0 even in files that must read successfully, so the reader may not
    // depend on it.
    std::string s = "RIFF";
    Put32(s, 0);
    s += "WAVEfmt ";
    // The 16 bytes of the fmt chunk: format 1 (PCM), channels, 8000 samples and 16000 bytes a
    // second, 2 bytes a block, 16 bits a sample. Only the channel count varies.
    Put32(s, 16);
    Put16(s, 1);
    Put16(s, channels);
    Put32(s, 8000);
    Put32(s, 16000);
    Put16(s, 2);
    Put16(s, 16);
    if (!withData) return s;
    s += "data";
    // Written as given and not derived from `samples`, so that a test can declare more data than
    // the file holds.
    Put32(s, dataSizeField);
    // Eight samples make one period. The cast goes through short first, so negative samples keep
    // their two's complement bits.
    for (int i = 0; i < samples; ++i) Put16(s, static_cast<uint16_t>(static_cast<short>(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0))));
    return s;
}

std::string Write(const TempDir& dir, const std::string& name, const std::string& bytes) {
    std::string path = dir.File(name);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a reader opens the returned path.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}
}  // namespace

TEST(CKivWaveFile, ReadsEveryFormatAsEightKilohertzMono) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    struct Case {
        const char* name;
        const char* soxOptions;
    };
    // The rows vary rate, channel count, sample width and codec, while the expected result stays
    // the same: 0.5 s of a 1 kHz tone at half level.
    for (Case c : {Case{"pcm8k", "-r 8000 -c 1 -b 16"}, Case{"gsm", "-r 8000 -c 1 -e gsm-full-rate"},
                   Case{"stereo44k", "-r 44100 -c 2 -b 16"}, Case{"pcm24", "-r 16000 -c 1 -b 24"},
                   Case{"float48k", "-r 48000 -c 1 -e floating-point -b 32"}, Case{"ulaw", "-r 8000 -c 1 -e u-law"},
                   Case{"alaw", "-r 8000 -c 1 -e a-law"}, Case{"adpcm", "-r 8000 -c 1 -e ima-adpcm"},
                   Case{"u8", "-r 11025 -c 1 -b 8"}}) {
        SCOPED_TRACE(c.name);
        std::string path = dir.File(std::string(c.name) + ".wav");
        std::string command = std::string("sox -n ") + c.soxOptions + " " + path + " synth 0.5 sine 1000 vol 0.5";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        CKivWaveFile wave;
        ASSERT_EQ(wave.Read(path.c_str()), 0);
        double seconds = static_cast<double>(wave.Pcm().size()) / 8000;
        // The tolerance is 240 samples, which leaves room for codecs that pad to whole blocks and
        // for resampling.
        EXPECT_NEAR(seconds, 0.5, 0.03);
        EXPECT_GT(ToneShare(wave.Pcm(), 1000), 0.8) << "the tone keeps its frequency";
        // A sine with a peak of 0.5 has an RMS of about 11585 here, so roughly 9085 to 14085
        // passes.
        EXPECT_NEAR(Rms(wave.Pcm()), 0.5 * 32767 / std::sqrt(2.0), 2500) << "and its level";
    }
}

TEST(CKivWaveFile, BadFilesFailWithTheirCodes) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string noChunks = "RIFF";
    Put32(noChunks, 4);
    noChunks += "WAVE";
    struct Case {
        const char* what;
        std::string path;
        int error;
    };
    // All the files are written while this list is built. Code 21 covers files that cannot be
    // opened or parsed, 35 a well-formed file without samples. The truncated one ends after 20
    // bytes, just before the fmt fields.
    for (const Case& c : {
             Case{"no name", "", 21},
             Case{"missing", dir.File("missing.wav"), 21},
             Case{"not RIFF", Write(dir, "text.wav", "hello, this is not a wave file at all"), 21},
             Case{"truncated header", Write(dir, "short.wav", WaveBytes(1, 0, 0).substr(0, 20)), 21},
             Case{"no chunks", Write(dir, "nochunks.wav", noChunks), 21},
             Case{"no data chunk", Write(dir, "nodata.wav", WaveBytes(1, 0, 0, false)), 21},
             Case{"zero channels", Write(dir, "zero.wav", WaveBytes(0, 200, 100)), 21},
             Case{"empty data", Write(dir, "empty.wav", WaveBytes(1, 0, 0)), 35},
         }) {
        CKivWaveFile wave;
        EXPECT_EQ(wave.Read(c.path.c_str()), c.error) << c.what;
        EXPECT_TRUE(wave.Pcm().empty()) << c.what;
    }
    // A data size far beyond the file is cut to what the file holds.
    CKivWaveFile lying;
    // The header claims almost 4 GiB, but only 800 bytes follow, which are 400 samples.
    ASSERT_EQ(lying.Read(Write(dir, "lying.wav", WaveBytes(1, 0xFFFFFFF0u, 400)).c_str()), 0);
    EXPECT_EQ(lying.Pcm().size(), 400u);
}

TEST(CPlayTone, LoopsItsContentWithoutGapsWhileStarted) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::string path = Write(dir, "ring.wav", WaveBytes(1, 8000, 4000));  // 0.5 s
    CPlayTone ring;
    CAudioFrame frame{};
    ASSERT_EQ(ring.Enable(true, path.c_str()), 0);
    EXPECT_FALSE(ring.NextFrame(frame)) << "loaded but not started";
    ring.Start();
    std::vector<short> heard;
    // At 80 samples a frame this takes 10000 samples from a file of 4000, so playback wraps twice.
    for (int i = 0; i < 125; ++i) {  // 1.25 s: two and a half loops
        ASSERT_TRUE(ring.NextFrame(frame));
        heard.insert(heard.end(), frame.begin(), frame.end());
    }
    CKivWaveFile wave;
    ASSERT_EQ(wave.Read(path.c_str()), 0);
    // The modulo states the loop rule: sample 4000 must be sample 0 again, with no padding at the
    // seam.
    for (size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], wave.Pcm()[i % 4000]) << i;

    EXPECT_EQ(ring.Enable(true, dir.File("missing.wav").c_str()), 21);
    EXPECT_TRUE(ring.HasContent()) << "a failed load keeps the old content";
    EXPECT_TRUE(ring.IsPlaying());
    ring.Stop();
    EXPECT_FALSE(ring.NextFrame(frame));
    ring.Start();
    ASSERT_TRUE(ring.NextFrame(frame));
    EXPECT_EQ(frame[1], wave.Pcm()[1]) << "a start plays from the beginning";
    // Disabling needs no path. It drops the content, although the ring was started.
    EXPECT_EQ(ring.Enable(false, nullptr), 0);
    EXPECT_FALSE(ring.NextFrame(frame)) << "no content, nothing to play";
}
