// DTMF on a line: RFC 2833 packets on the audio stream's numbers, event
// reception with de-duplication, and in-band tones through the line's codec.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "StreamingLine.h"
#include "media/CGenRTPBasedDTMF.h"
#include "media/CG711Codec.h"
#include "media/CGenInBandDTMF.h"
#include "media/CKivMainRTP.h"
#include "media/CSysSoundDTMF.h"
#include "support/NetTestSupport.h"
#include "ToneShare.h"


// RFC 4733 2.5: a sequence number for every packet, one timestamp per event,
// a duration that grows by the packet interval, the marker on the first
// packet, the end bit on the final three; digits back to back and the audio
// after them never overlap.
TEST(Dtmf, Rfc4733DigitsOnTheStreamsNumbers) {
    StreamingLine line;
    auto& owner = line.owner;
    auto& root = line.root;
    line.Ticks(4);
    // Sent hands over what went out since its last call: four 10 ms ticks make two 20 ms packets.
    std::vector<std::vector<unsigned char>> before = line.Sent();
    ASSERT_EQ(before.size(), 2u);
    owner.Invoke([&] {
        // Both digits are requested before another tick runs, so the second has to wait for the
        // first.
        ASSERT_TRUE(root.Main().SendDigitRFC2833(1, 101, 5));
        ASSERT_TRUE(root.Main().SendDigitRFC2833(1, 101, 9));
    });
    line.Ticks(60);
    std::vector<std::vector<unsigned char>> after = line.Sent();
    std::vector<std::vector<unsigned char>> events, audio;
    // The low seven bits of byte 1 are the payload type and the top bit is the marker, so the mask
    // also catches the first packet of an event.
    for (auto& p : after) ((p[1] & 0x7F) == 101 ? events : audio).push_back(p);
    const size_t perDigit = CGenRTPBasedDTMF::kUpdates + 3;
    ASSERT_EQ(events.size(), 2 * perDigit);
    ASSERT_FALSE(audio.empty()) << "the microphone resumes after the hold-off";
    uint16_t s = Sequence(events[0]);
    // The casts to 16 bits let the sequence wrap from 65535 to 0.
    EXPECT_EQ(s, static_cast<uint16_t>(Sequence(before.back()) + 1));
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& e = events[i];
        size_t k = i % perDigit;  // the packet's place in its event
        const auto& first = events[i - k];
        ASSERT_EQ(e.size(), 16u);
        EXPECT_EQ(Sequence(e), static_cast<uint16_t>(s + i)) << "every packet a new sequence number";
        EXPECT_EQ(Timestamp(e), Timestamp(first)) << "one timestamp per event";
        EXPECT_EQ((e[1] & 0x80) != 0, k == 0) << "the marker on the first packet only";
        EXPECT_EQ(e[12], i < perDigit ? 5 : 9);
        bool end = k >= CGenRTPBasedDTMF::kUpdates;
        // The top bit is the end flag and the low six bits are the volume, 10 in both cases.
        EXPECT_EQ(e[13], end ? 0x8A : 0x0A);
        // Each update adds 80 samples, 10 ms at 8 kHz: 80, 160 and so on up to 80 * kUpdates,
        // which the three end packets repeat.
        uint32_t duration = 80u * static_cast<uint32_t>(end ? CGenRTPBasedDTMF::kUpdates : k + 1);
        EXPECT_EQ(static_cast<uint32_t>(e[14] << 8 | e[15]), duration) << "grows, never 0";
    }
    uint32_t end1 = Timestamp(events[0]) + 80u * CGenRTPBasedDTMF::kUpdates;
    // Timestamps may wrap, so distances from the first digit's start are compared, not the values
    // themselves.
    EXPECT_GE(Timestamp(events[perDigit]) - Timestamp(events[0]), end1 - Timestamp(events[0]))
        << "the second digit starts after the first ended";
    uint32_t end2 = Timestamp(events[perDigit]) + 80u * CGenRTPBasedDTMF::kUpdates;
    EXPECT_EQ(Sequence(audio[0]), static_cast<uint16_t>(s + 2 * perDigit));
    // The signed difference stays right across a timestamp wrap, where a plain comparison would
    // not.
    EXPECT_GE(static_cast<int32_t>(Timestamp(audio[0]) - end2), 0) << "audio after the digits does not overlap them";
    EXPECT_NE(audio[0][1] & 0x80, 0) << "and starts a talk spurt";
    EXPECT_EQ(events[0][8], before[0][8]) << "the same SSRC as the audio";
}

TEST(Dtmf, InBandDigitsReplaceTheMicrophoneFor120Ms) {
    struct Case {
        int code;
        double low, high;  // Hz; 0 for a code without a tone
    };
    for (Case c : {Case{5, 769.6, 1335.4}, Case{12, 0, 0}}) {
        SCOPED_TRACE(c.code);
        StreamingLine line;
        line.Ticks(2);  // an even tick count leaves the packetiser empty
        line.Sent();
        line.owner.Invoke([&] { ASSERT_TRUE(line.root.Main().SendDigitInBand(1, c.code)); });
        line.Ticks(12);
        std::vector<std::vector<unsigned char>> packets = line.Sent();
        ASSERT_EQ(packets.size(), 6u) << "120 ms in 20 ms packets, the microphone held off";
        std::vector<short> pcm;
        // The RTP header takes the first 12 bytes; after it each byte is one µ-law sample.
        for (auto& p : packets)
            for (size_t i = 12; i < p.size(); ++i) pcm.push_back(kivg711::UlawToLinear(p[i]));
        if (c.low == 0) {
            for (short v : pcm) ASSERT_EQ(v, 0) << "silence";
        } else {
            EXPECT_GT(ToneShare(pcm, c.low) + ToneShare(pcm, c.high), 0.9);
            // One loud frequency could meet the sum alone, so each of the pair must also carry its
            // own part.
            EXPECT_GT(ToneShare(pcm, c.low), 0.3);
            EXPECT_GT(ToneShare(pcm, c.high), 0.3);
        }
    }
}

TEST(DtmfTone, SamplesFollowTheEightBitFormula) {
    short samples[960];
    kivdtmf::Tone(1, samples, 960);
    for (int i : {0, 1, 7, 500, 959}) {
        // The cast cuts the fraction: for i = 1 the value is about 211.99, so the byte is 211 and
        // the sample (211 - 128) * 256 = 21248. The byte stays between 2 and 254, so the sample
        // fits a short.
        int byte = static_cast<int>(63 * (std::sin(0.547145 * i) + std::sin(0.949065 * i)) + 128);
        EXPECT_EQ(samples[i], (byte - 128) * 256) << i;
        EXPECT_EQ(samples[i] % 256, 0) << "only the top byte carries the tone";
    }
    EXPECT_STREQ(kivdtmf::DigitText(16), "R");
    EXPECT_EQ(kivdtmf::DigitText(17), nullptr);
}

namespace {
struct DigitRecorder : CKivLibRTP {
    void OnDigitDTMF(int line, const char* digit) override { heard.push_back(std::to_string(line) + digit); }
    std::vector<std::string> heard;
};

// payloadLength may be at most 4, the size of the array copied from; a smaller value makes a
// truncated event.
std::vector<unsigned char> EventPacket(int code, uint32_t timestamp, bool end, int payloadLength = 4) {
    std::vector<unsigned char> p(12 + static_cast<size_t>(payloadLength));
    // The sequence number is 1 in each packet built here, so repeats of an event can't be
    // recognised by it and the timestamp has to tell them apart.
    const unsigned char header[12] = {0x80, 101, 0, 1, static_cast<unsigned char>(timestamp >> 24),
                                      static_cast<unsigned char>(timestamp >> 16), static_cast<unsigned char>(timestamp >> 8),
                                      static_cast<unsigned char>(timestamp), 0, 0, 0, 7};
    // The last two bytes are the duration: 0x0640 is 1600 samples, 200 ms at 8 kHz.
    const unsigned char payload[4] = {static_cast<unsigned char>(code), static_cast<unsigned char>(end ? 0x8A : 0x0A), 6, 0x40};
    for (size_t i = 0; i < p.size(); ++i) p[i] = i < 12 ? header[i] : payload[i - 12];
    return p;
}
}  // namespace

TEST(DtmfReception, EndPacketsReportOncePerEventAndOnlyKnownCodes) {
    OwnerThread owner;
    DigitRecorder root;
    std::vector<std::vector<unsigned char>> arriving = {
        EventPacket(5, 1000, false), EventPacket(5, 1000, false),  // starts report nothing
        EventPacket(5, 1000, true),  EventPacket(5, 1000, true),  EventPacket(5, 1000, true),
        EventPacket(5, 2000, true),                                  // a new event with a new timestamp
        EventPacket(16, 3000, true), EventPacket(17, 4000, true),   // flash; beyond the table
        EventPacket(9, 5000, true, 1),                               // a one-byte payload
        {0x80, 101, 0, 1},                                           // not RTP
    };
    owner.Invoke([&] {
        root.Main().InitializeMedia();
        ASSERT_TRUE(root.Main().OpenLineSocket(3, "127.0.0.1", "127.0.0.1", -1));
        CLine* line = root.Main().Line(3);
        line->StartLineAudio({{{kivaudio::kPcmu, 0}}, "127.0.0.1", 9, false, true, "", ""});
        // The packets are handed to the line directly, so they arrive in exactly this order
        // without using the network.
        for (auto& p : arriving) line->ReceiveDatagram(p.data(), static_cast<int>(p.size()));
        root.Main().UnInitializeMedia();
    });
    // The three end packets at 1000 give one report, the one at 2000 another and the flash the
    // third; the rest add nothing.
    EXPECT_EQ(root.heard, (std::vector<std::string>{"35", "35", "3R"}));
}

TEST(DtmfFeedback, VolumeScalesOnlyTheLocalTone) {
    CSysSoundDTMF feedback;
    std::vector<short> played;
    feedback.PlayDigitLocal(5);  // no output: silently nothing
    feedback.SetOutput([&](const short* s, int n) { played.assign(s, s + n); });
    feedback.PlayDigitLocal(5);
    ASSERT_EQ(played.size(), 800u) << "100 ms";
    short reference[800];
    kivdtmf::Tone(5, reference, 800);
    EXPECT_EQ(played, std::vector<short>(reference, reference + 800)) << "volume 0 leaves the tone as it is";
    feedback.SetVolume(-50);
    // The volumes tried here fit a factor of 1 + volume / 100: 0 keeps the tone, -50 halves it and
    // -100 silences it. Samples are multiples of 256, so half of one is exact.
    EXPECT_EQ(feedback.FeedbackTone(5)[3], std::round(reference[3] * 0.5));
    feedback.SetVolume(-100);
    for (short v : feedback.FeedbackTone(5)) ASSERT_EQ(v, 0);
    EXPECT_TRUE(feedback.FeedbackTone(12).empty()) << "A-D and flash have no tone";
    // Emptied first, or the samples of the earlier digit would still be there and fail the check
    // below.
    played.clear();
    feedback.PlayDigitLocal(16);
    EXPECT_TRUE(played.empty());
    // What goes on a line ignores the DTMF volume: the in-band tone is generated without it.
    CGenInBandDTMF inband;
    inband.Queue(5);
    short frame[80];
    // The feedback volume is still -100 at this point, so a shared volume would show up as silence
    // in this frame.
    inband.TakeFrame(frame);
    EXPECT_EQ(std::vector<short>(frame, frame + 80), std::vector<short>(reference, reference + 80));
}

// An independent DTMF decoder (multimon-ng) reads the digits back from the
// µ-law stream a line sends, between stretches of microphone silence.
TEST(Dtmf, InBandDigitsDecodeWithAnIndependentDetector) {
    if (std::system("command -v multimon-ng >/dev/null") != 0) GTEST_SKIP() << "multimon-ng is not installed";
    StreamingLine line;
    // With the microphone off the gaps between digits are silence, so no other sound can upset the
    // detector.
    line.micOn = false;
    std::vector<short> pcm;
    auto collect = [&] {
        for (auto& p : line.Sent())
            for (size_t i = 12; i < p.size(); ++i) pcm.push_back(kivg711::UlawToLinear(p[i]));
    };
    line.Ticks(20);
    collect();
    for (int code : {5, 11, 9}) {
        line.owner.Invoke([&] { ASSERT_TRUE(line.root.Main().SendDigitInBand(1, code)); });
        // 60 ticks are 600 ms: 120 ms of tone, then 480 ms of pause that separates this digit from
        // the next.
        line.Ticks(60);
        collect();
    }
    std::string path = "/tmp/kivsip-inband-" + std::to_string(getpid()) + ".wav";
    {
        // The inner scope closes the file, and so flushes it, before the detector opens it.
        std::ofstream out(path, std::ios::binary);
        auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
        // A 44-byte WAV header: 36 counts the header bytes after the size field and 16 the format
        // chunk, followed by PCM, one channel, 8000 samples and 16000 bytes a second. Integers go
        // out in host order, which must be little-endian for WAV.
        out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(8000), u32(16000);
        u16(2), u16(16), out.write("data", 4), u32(bytes);
        out.write(reinterpret_cast<const char*>(pcm.data()), bytes);
    }
    std::string decoded = path + ".txt";
    ASSERT_EQ(std::system(("multimon-ng -q -t wav -a DTMF " + path + " >" + decoded + " 2>/dev/null").c_str()), 0);
    std::ifstream in(decoded);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Code 11 is the # key. Comparing the whole text also catches a digit reported twice or out of
    // order.
    EXPECT_EQ(text, "DTMF: 5\nDTMF: #\nDTMF: 9\n");
    std::remove(path.c_str());
    std::remove(decoded.c_str());
}
