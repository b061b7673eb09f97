// Call recording: the WAVE file (new, continued, restarted) checked by its
// bytes and by sox, and the blocks handed to the application per format.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "StreamingLine.h"
#include "media/CRecordCall.h"
#include "media/CKivWaveWriter.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

namespace {
// Gives a name only and creates no file. The process id keeps parallel test runs apart and the
// counter, shared by the tags, keeps calls within one run apart: tag "w" in process 4711 may give
// kivsip-rec-4711-w1.wav.
std::string TempPath(const char* tag) {
    static int count = 0;
    return "/tmp/kivsip-rec-" + std::to_string(getpid()) + "-" + tag + std::to_string(++count) + ".wav";
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<unsigned char> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

// Reads a little-endian size: E8 03 00 00 gives 1000. The top byte is made unsigned before the
// shift, as a value of 0x80 or more would not fit a signed int. The caller must make sure that
// four bytes exist at the offset.
uint32_t Le32(const std::vector<unsigned char>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

struct Recorded : CKivLibRTP {};
}  // namespace

TEST(CKivWaveWriter, NewFileThenContinuedThenRestarted) {
    std::string path = TempPath("w");
    std::vector<short> samples(800, 1234);
    {
        CKivWaveWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
        // Write counts bytes, not samples: 1000 bytes are the first 500 of the 800 samples.
        writer.Write(samples.data(), 1000);
    }  // closing flushes
    std::vector<unsigned char> b = Bytes(path);
    // The header is 12 bytes of RIFF and WAVE, 8 + 18 of fmt chunk and 8 of data chunk head, 46 in
    // all. The RIFF size leaves out its own first 8 bytes, which gives the 38 added below.
    ASSERT_EQ(b.size(), 46u + 1000u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(Le32(b, 4), 1000u + 38u);
    // The length is given because the text starts with zero bytes, which would otherwise end it at
    // once. Those two are the fmt chunk's extra-size field.
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 42), std::string("\0\0data", 6));
    EXPECT_EQ(Le32(b, 42), 1000u);
    EXPECT_EQ(Le32(b, 16), 18u) << "fmt chunk with its extra-size field";
    {
        CKivWaveWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str())) << "an existing file is continued";
        writer.Write(samples.data(), 1600);
    }
    b = Bytes(path);
    EXPECT_EQ(Le32(b, 42), 1000u + 1600u);
    EXPECT_EQ(Le32(b, 4), 1000u + 1638u);
    // sox --i -s prints the number of samples, here expected as 2600 bytes / 2 = 1300. The test
    // needs sox on the path.
    std::string soxLength = "sox --i -s " + path + " > " + path + ".len";
    ASSERT_EQ(std::system(soxLength.c_str()), 0) << "sox reads what we wrote";
    std::ifstream len(path + ".len");
    long samplesBySox = 0;
    len >> samplesBySox;
    EXPECT_EQ(samplesBySox, 1300);
    {
        CKivWaveWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
        // Restart must drop the recorded data and leave a bare header, also when the file was
        // opened to be continued.
        ASSERT_TRUE(writer.Restart());
    }
    EXPECT_EQ(Bytes(path).size(), 46u);
    // The temporary stream is closed at the end of the statement, so the five bytes are on file
    // before Open looks at them.
    std::ofstream(path, std::ios::binary) << "short";
    CKivWaveWriter refused;
    EXPECT_FALSE(refused.Open(path.c_str())) << "shorter than a header";
    EXPECT_EQ(Bytes(path), std::vector<unsigned char>({'s', 'h', 'o', 'r', 't'})) << "and left as it was";
    EXPECT_FALSE(refused.Open("/nonexistent-dir/x.wav"));
    unlink(path.c_str());
    unlink((path + ".len").c_str());
}

// Only our own recordings are continued: any other file, WAVE or not, is
// left byte for byte as it was.
TEST(CKivWaveWriter, OtherFilesAreNeverTouched) {
    std::string path = TempPath("foreign");
    // A common 44-byte WAVE header (16-byte fmt chunk), stereo: not ours.
    std::vector<unsigned char> foreign = {'R', 'I', 'F', 'F', 40, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                          16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0,
                                          'd', 'a', 't', 'a', 4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<unsigned char> text(100, 'x');
    std::vector<unsigned char> ourHeaderOtherRate;  // our layout but 16 kHz
    {
        std::string own = TempPath("own");
        CKivWaveWriter writer;
        ASSERT_TRUE(writer.Open(own.c_str()));
        // Closed by hand because the file is read while the writer is still in scope.
        writer.Close();
        ourHeaderOtherRate = Bytes(own);
        // Byte 25 is the second byte of the little-endian sample rate. 8000 is 0x1F40, so this
        // makes it 0x3E40, or 15936: the rate alone is enough to have the file refused.
        ourHeaderOtherRate[25] = 0x3E;
        unlink(own.c_str());
    }
    for (const auto& content : {foreign, text, ourHeaderOtherRate}) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                                    static_cast<std::streamsize>(content.size()));
        CKivWaveWriter writer;
        EXPECT_FALSE(writer.Open(path.c_str()));
        EXPECT_EQ(Bytes(path), content) << "left as it was";
    }
    unlink(path.c_str());
}

// At the 32-bit WAVE size limit the recording stops instead of wrapping the
// sizes (a sparse file stands for 4 GiB of recording).
TEST(CKivWaveWriter, StopsAtTheSizeLimit) {
    std::string path = TempPath("limit");
    {
        CKivWaveWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
    }
    // Leaves room for 1000 bytes: the first write of 800 fits and the second finds only 200 left.
    const uint64_t nearLimit = CKivWaveWriter::kMaxDataBytes - 1000;
    // Only the length grows; the header still gives a data size of 0. The total expected below
    // therefore requires Open to count from the file's real length.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(46 + nearLimit)), 0);
    std::vector<short> samples(800, 7);
    {
        CKivWaveWriter writer;
        ASSERT_TRUE(writer.Open(path.c_str()));
        writer.Write(samples.data(), 800);
        EXPECT_FALSE(writer.Full());
        // The block is dropped whole, not cut to the 200 bytes left, as the file size below shows.
        // Reaching the limit sets Full but not Failed, which is kept for write errors.
        writer.Write(samples.data(), 800);  // would pass the limit
        EXPECT_TRUE(writer.Full());
        EXPECT_FALSE(writer.Failed());
    }
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 46 + nearLimit + 800);
    std::ifstream in(path, std::ios::binary);
    // Only the header is read; Bytes would load the full 4 GiB into memory.
    unsigned char header[46];
    in.read(reinterpret_cast<char*>(header), 46);
    uint32_t data = header[42] | header[43] << 8 | header[44] << 16 | static_cast<uint32_t>(header[45]) << 24;
    EXPECT_EQ(data, nearLimit + 800) << "the size is exact, not wrapped";
    unlink(path.c_str());
}

namespace {
struct StopReporter : CKivLibRTP {
    std::vector<std::string> stops;
    // The text is copied into a string so that the test can check it after the callback has
    // returned.
    void OnRecordingStopped(int, const char* reason) override { stops.emplace_back(reason); }
};
}  // namespace

// A write that fails (here the process's file size limit, as a full disk
// would) stops the recording and says so; the call goes on.
TEST(Recording, AFailedWriteStopsTheRecordingAndIsReported) {
    StreamingLineOf<StopReporter> line;
    std::string path = TempPath("fsize");
    rlimit original{};
    getrlimit(RLIMIT_FSIZE, &original);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error instead, which is the case under test.
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = original;
    // Only the soft limit is lowered, so an ordinary process may raise it again afterwards.
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    line.owner.Invoke([&] { ASSERT_EQ(line.root.Main().Line(1)->StartRecording(path.c_str(), 2, 0), 0); });
    // Each tick adds 80 samples of 2 bytes, so the first flush comes at tick 1600 and is already
    // larger than the 65,536 bytes allowed. The remaining 400 ticks must not bring a second
    // report.
    line.Ticks(2000);  // 320 KB of recording, flushed in 256,000-byte steps
    // Put back before the checks, since a failing ASSERT returns at once and would leave the limit
    // on later tests in this process.
    setrlimit(RLIMIT_FSIZE, &original);
    ASSERT_EQ(line.root.stops.size(), 1u);
    EXPECT_NE(line.root.stops[0].find("writing the file failed"), std::string::npos) << line.root.stops[0];
    // Starts as true so that the check fails if the value is never read.
    bool recording = true;
    line.owner.Invoke([&] { recording = line.root.Main().Line(1)->Recorder().IsActive(); });
    EXPECT_FALSE(recording);
    EXPECT_FALSE(line.Sent().empty()) << "the call still sends";
    unlink(path.c_str());
}

TEST(CRecordCall, CallbackBlocksPerFormat) {
    struct Case {
        int format, blockBytes, everyTicks;
    };
    // A tick is 80 samples, or 160 bytes of 16-bit PCM. Format 0 thus fills 960 bytes in 6 ticks,
    // format 1 packs 640 samples into 130 bytes and format 2 takes 320 samples at one byte each.
    // The 24 ticks divide evenly by 6, 8 and 4, giving 4, 3 and 6 blocks with nothing left over.
    for (Case c : {Case{0, 960, 6}, Case{1, 130, 8}, Case{2, 320, 4}}) {
        SCOPED_TRACE(c.format);
        CRecordCall recorder;
        std::vector<std::pair<int, int>> delivered;  // size, type
        ASSERT_EQ(recorder.Start("", 0, c.format, [&](const unsigned char*, int size, int type) {
            delivered.emplace_back(size, type);
        }), 0);
        CAudioFrame frame;
        frame.fill(500);
        for (int tick = 0; tick < 24; ++tick) {
            recorder.FeedSent(frame);
            recorder.WriteOut();
        }
        ASSERT_EQ(delivered.size(), static_cast<size_t>(24 / c.everyTicks));
        for (auto& d : delivered) EXPECT_EQ(d, std::make_pair(c.blockBytes, c.format));
    }
}

TEST(Recording, ModeOneRecordsWhatTheLineReceivesOnly) {
    StreamingLine a, b;  // b streams its 1 kHz microphone to a
    std::vector<std::vector<unsigned char>> blocks;
    a.owner.Invoke([&] {
        CLine* line = a.root.Main().Line(1);
        ASSERT_EQ(line->Recorder().Start("", 1, 0, [&](const unsigned char* d, int n, int) {
            blocks.emplace_back(d, d + n);
        }), 0);
    });
    a.Ticks(30);  // a's own microphone tone is not in a mode-1 recording
    // 30 ticks at 6 per block. Blocks keep coming while nothing is received, filled with zeros, so
    // the recording keeps its timing.
    ASSERT_EQ(blocks.size(), 5u);
    for (auto& block : blocks)
        for (unsigned char byte : block) ASSERT_EQ(byte, 0);
    blocks.clear();
    // Both ports are read first, as each line is then restarted with the other as its remote end
    // in place of its own sink.
    int aPort = a.root.Main().Line(1)->LocalAudioPort(), bPort = b.root.Main().Line(1)->LocalAudioPort();
    b.owner.Invoke([&] { b.root.Main().Line(1)->StartLineAudio({{{kivaudio::kPcmu, 0}}, "127.0.0.1", aPort, true, true, "", ""}); });
    a.owner.Invoke([&] { a.root.Main().Line(1)->StartLineAudio({{{kivaudio::kPcmu, 0}}, "127.0.0.1", bPort, true, true, "", ""}); });
    // b sends first, the pause gives loopback time to deliver, then a's tick picks the audio up.
    // 60 ticks make 10 blocks.
    for (int i = 0; i < 60; ++i) {
        b.Ticks(1);
        usleep(1000);
        a.Ticks(1);
    }
    ASSERT_EQ(blocks.size(), 10u) << "960 bytes every 60 ms";
    std::vector<short> pcm;
    // The first four blocks, 240 ms, are left out as start-up, so silence there does not lower the
    // average.
    for (size_t i = 4; i < blocks.size(); ++i) {
        ASSERT_EQ(blocks[i].size(), 960u);
        const short* s = reinterpret_cast<const short*>(blocks[i].data());
        pcm.insert(pcm.end(), s, s + 480);
    }
    double energy = 0;
    for (short v : pcm) energy += static_cast<double>(v) * v;
    // This is mean power: 1e6 means a level of 1000, while b's tone with its amplitude of 6000 has
    // about 18e6. The margin allows for gaps but not for silence.
    EXPECT_GT(energy / static_cast<double>(pcm.size()), 1e6) << "what b sends is recorded";
}
