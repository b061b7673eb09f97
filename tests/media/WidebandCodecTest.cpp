// G.722 (spandsp) and Opus (libopus) as the engine's codecs: what each keeps
// of the band at each PCM rate, FFmpeg's decoders and encoder as independent
// judges of the bitstreams, packets a peer may send that are no audio, and
// the encoder settings a peer's fmtp asks for.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ToneShare.h"
#include "media/CAudioCodecLib.h"
#include "media/CG722Codec.h"
#include "media/CKivJitterBuffer.h"
#include "media/CKivRtpPacket.h"
#include "media/COpusCodec.h"
#include "media/CPlayWave.h"
#include "media/CRecordCall.h"

#include <opus/opus.h>

namespace {
std::vector<short> Tone(double hz, int rate, double seconds, double amplitude = 8000) {
    std::vector<short> pcm(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<short>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return pcm;
}

// Whole 20 ms packets through the codec's encoder, then its decoder.
struct RoundTrip {
    std::vector<std::vector<unsigned char>> packets;
    std::vector<short> decoded;
};
RoundTrip Through(CAudioCodecBase& codec, const std::vector<short>& pcm) {
    RoundTrip r;
    size_t frame = static_cast<size_t>(codec.GetFramePCMBytes() / 2);
    for (size_t at = 0; at + frame <= pcm.size(); at += frame) {
        unsigned char encoded[COpusCodec::kMaxPacketBytes];
        int length = 0;
        EXPECT_TRUE(codec.Encode(pcm.data() + at, static_cast<int>(frame * 2), encoded, &length));
        r.packets.emplace_back(encoded, encoded + length);
    }
    for (auto& p : r.packets) {
        std::vector<short> out(static_cast<size_t>(codec.GetDecodedSize(static_cast<int>(p.size())) / 2));
        int bytes = 0;
        EXPECT_TRUE(codec.Decode(p.data(), static_cast<int>(p.size()), out.data(), &bytes));
        out.resize(static_cast<size_t>(bytes / 2));
        r.decoded.insert(r.decoded.end(), out.begin(), out.end());
    }
    return r;
}

// An RTP datagram of the payload (SSRC 7).
std::vector<unsigned char> Datagram(int payloadType, uint16_t sequence, uint32_t timestamp, const unsigned char* payload,
                                    size_t length) {
    std::vector<unsigned char> packet = {0x80, static_cast<unsigned char>(payloadType), static_cast<unsigned char>(sequence >> 8),
                                         static_cast<unsigned char>(sequence), 0, 0, 0, 0, 0, 0, 0, 7};
    for (int i = 0; i < 4; ++i) packet[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
    packet.insert(packet.end(), payload, payload + length);
    return packet;
}

std::string Temp(const std::string& name) { return "/tmp/kivsip-wb-" + std::to_string(getpid()) + "-" + name; }

std::vector<short> ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<short> pcm;
    for (short s; in.read(reinterpret_cast<char*>(&s), 2);) pcm.push_back(s);
    return pcm;
}

// FFmpeg's G.722 decoder on a raw stream, its output at `rate`.
std::vector<short> FfmpegG722Decode(const std::vector<unsigned char>& stream, int rate) {
    std::string in = Temp("in.g722"), out = Temp("out.s16");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                              static_cast<std::streamsize>(stream.size()));
    std::string command = "ffmpeg -loglevel error -y -f g722 -i " + in + " -f s16le -ac 1 -ar " +
                          std::to_string(rate) + " " + out;
    std::vector<short> pcm = std::system(command.c_str()) == 0 ? ReadRaw(out) : std::vector<short>();
    std::remove(in.c_str());
    std::remove(out.c_str());
    return pcm;
}

// FFmpeg's G.722 encoder on 16 kHz audio.
std::vector<unsigned char> FfmpegG722Encode(const std::vector<short>& pcm16k) {
    std::string in = Temp("in.s16"), out = Temp("out.g722");
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(pcm16k.data()),
                                              static_cast<std::streamsize>(pcm16k.size() * 2));
    std::string command = "ffmpeg -loglevel error -y -f s16le -ar 16000 -ac 1 -i " + in + " -acodec g722 -f g722 " + out;
    std::vector<unsigned char> stream;
    if (std::system(command.c_str()) == 0) {
        std::ifstream file(out, std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return stream;
}

std::vector<unsigned char> Joined(const std::vector<std::vector<unsigned char>>& packets) {
    std::vector<unsigned char> all;
    for (auto& p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
}
}  // namespace

// At 16 kHz a 6 kHz tone, above narrowband's 4 kHz, survives ours and FFmpeg's
// decoder alike; at 8 kHz the codec carries the lower band, and FFmpeg still
// reads the stream. The other way FFmpeg's encoder feeds our decoder.
TEST(G722, CarriesTheBandItsRateHoldsAndFfmpegAgrees) {
    struct Case {
        int rate;
        double hz;
    } cases[] = {{16000, 6000}, {16000, 1000}, {8000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz audio, " + std::to_string(static_cast<int>(c.hz)) + " Hz tone");
        CG722Codec codec(c.rate);
        EXPECT_EQ(codec.PcmRate(), c.rate);
        EXPECT_EQ(codec.GetFramePCMBytes(), c.rate / 50 * 2);
        std::vector<short> tone = Tone(c.hz, c.rate, 1.0);
        RoundTrip r = Through(codec, tone);
        for (auto& p : r.packets) ASSERT_EQ(p.size(), 160u) << "64 kbit/s, 20 ms";
        EXPECT_EQ(kivaudio::RtpSamplesOf(kivaudio::kG722, r.packets[0].data(), 160), 160u) << "the 8 kHz clock";
        ASSERT_EQ(r.decoded.size(), tone.size());
        size_t skip = static_cast<size_t>(c.rate / 10);
        EXPECT_GT(ToneShare(r.decoded, c.hz, skip, c.rate), 0.9);
        EXPECT_NEAR(Rms(r.decoded, skip), Rms(tone, skip), Rms(tone, skip) * 0.3);
        std::vector<short> theirs = FfmpegG722Decode(Joined(r.packets), c.rate);
        ASSERT_FALSE(theirs.empty()) << "ffmpeg could not decode; scripts/setup installs it";
        EXPECT_GT(ToneShare(theirs, c.hz, skip, c.rate), 0.8);
    }
    // 16 kHz from FFmpeg's encoder, decoded by ours.
    std::vector<unsigned char> stream = FfmpegG722Encode(Tone(5000, 16000, 1.0));
    ASSERT_GE(stream.size(), 7900u) << "a second at 64 kbit/s";
    CG722Codec codec(16000);
    std::vector<short> out(stream.size() * 2);
    int bytes = 0;
    ASSERT_TRUE(codec.Decode(stream.data(), static_cast<int>(stream.size()), out.data(), &bytes));
    out.resize(static_cast<size_t>(bytes / 2));
    EXPECT_GT(ToneShare(out, 5000, 1600, 16000), 0.8);
}

// A tone above 4 kHz survives Opus where the rate carries it; every rate's
// 20 ms packets take 960 ticks of the 48 kHz RTP clock.
TEST(Opus, EachRateKeepsItsBandAndTheClockIs48kHz) {
    struct Case {
        int rate;
        double hz;
    } cases[] = {{8000, 1000}, {16000, 1000}, {16000, 6000}, {48000, 6000}, {48000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz audio, " + std::to_string(static_cast<int>(c.hz)) + " Hz tone");
        COpusCodec codec(c.rate);
        std::vector<short> tone = Tone(c.hz, c.rate, 1.0);
        RoundTrip r = Through(codec, tone);
        ASSERT_EQ(r.packets.size(), 50u);
        for (auto& p : r.packets) {
            ASSERT_GT(p.size(), 2u);
            ASSERT_LE(p.size(), static_cast<size_t>(COpusCodec::kMaxPacketBytes));
            EXPECT_EQ(kivaudio::RtpSamplesOf(kivaudio::kOpus, p.data(), static_cast<int>(p.size())), 960u);
            EXPECT_EQ(codec.DecodedSamples(p.data(), static_cast<int>(p.size())), c.rate / 50);
        }
        ASSERT_EQ(r.decoded.size(), tone.size());
        EXPECT_GT(ToneShare(r.decoded, c.hz, static_cast<size_t>(c.rate / 5), c.rate), 0.8);
    }
    // An 8 kHz stream's bandwidth is narrowband whatever the bit rate.
    COpusCodec narrow(8000);
    narrow.Configure({64000, false, false, 48000});
    RoundTrip r = Through(narrow, Tone(1000, 8000, 0.2));
    EXPECT_EQ(opus_packet_get_bandwidth(r.packets.back().data()), OPUS_BANDWIDTH_NARROWBAND);
}

// With DTX on, a silence is a trickle of one- or two-byte frames that are not sent.
TEST(Opus, DiscontinuousTransmissionSendsNothingInASilence) {
    COpusCodec codec(8000);
    codec.Configure({32000, false, true, 8000});
    std::vector<short> quiet(8000, 0);
    RoundTrip r = Through(codec, quiet);
    int silent = 0;
    for (auto& p : r.packets) silent += COpusCodec::IsSilenceFrame(static_cast<int>(p.size()));
    EXPECT_GT(silent, 30) << "of 50 packets, once the encoder has settled";
    codec.Configure({32000, false, false, 8000});
    r = Through(codec, quiet);
    silent = 0;
    for (auto& p : r.packets) silent += COpusCodec::IsSilenceFrame(static_cast<int>(p.size()));
    EXPECT_EQ(silent, 0) << "without DTX every packet carries audio";
}

// What a peer's fmtp asks of our encoder (RFC 7587 6.1): a parameter's first
// value counts, a value out of its range or no number is ignored.
TEST(Opus, PeerFmtpSettlesOurEncoder) {
    struct Case {
        const char* fmtp;
        COpusSettings expected;
    } cases[] = {
        {"", {32000, false, false, 48000}},
        {"useinbandfec=1; usedtx=1", {32000, true, true, 48000}},
        {"maxaveragebitrate=20000;maxplaybackrate=16000;stereo=0", {20000, false, false, 16000}},
        {"maxaveragebitrate=64000", {32000, false, false, 48000}},  // the peer allows more than we send
        {"useinbandfec=1;useinbandfec=0", {32000, true, false, 48000}},
        {"maxaveragebitrate=1000;maxplaybackrate=96000;useinbandfec=yes", {32000, false, false, 48000}},
        {"maxaveragebitrate=;=;;useinbandfec", {32000, false, false, 48000}},
        {"MAXPLAYBACKRATE=8000; useinbandfec = 1", {32000, true, false, 8000}},
    };
    for (const Case& c : cases) EXPECT_EQ(kivopus::SettingsFor(32000, c.fmtp), c.expected) << c.fmtp;
    EXPECT_EQ(kivopus::SettingsFor(1, nullptr).bitRate, COpusSettings::kMinBitRate);
    EXPECT_EQ(kivopus::SettingsFor(1000000, "").bitRate, COpusSettings::kMaxBitRate);
}

// Payloads a peer may send on an Opus payload number that are no Opus: the
// jitter buffer never queues them and nothing is decoded from them.
TEST(Opus, PacketsThatAreNoOpusAreDropped) {
    CAudioCodecLib codecs;
    CKivJitterBuffer jitter(codecs);
    const std::vector<std::vector<unsigned char>> bad = {
        {},                                // no TOC
        {0x03},                            // code 3 without its frame count byte
        {0x03, 0x00},                      // zero frames
        {0x03, 0x3F},                      // 63 frames of 20 ms: beyond 120 ms
        {0x03, 0x85, 0xFF, 0xFF},          // padding longer than the packet
        {0x02, 0xFC, 0xFF},                // code 2 with a first frame longer than the packet
        {0x01, 0x00},                      // code 1: two equal frames from an odd remainder
        std::vector<unsigned char>(1400, 0xFB),  // CELT 20 ms frame of more than 1275 bytes
    };
    uint16_t sequence = 1;
    for (const auto& payload : bad) {
        std::vector<unsigned char> packet = Datagram(111, sequence, sequence * 960u, payload.data(), payload.size());
        ++sequence;
        CKivRtpPacket rtp;
        if (!rtp.Parse(packet.data(), static_cast<int>(packet.size()))) continue;
        rtp.codec = kivaudio::kOpus;
        jitter.Insert(rtp);
        EXPECT_EQ(jitter.Queued(), 0) << "payload of " << payload.size() << " bytes";
        short pcm[COpusCodec::kMaxPacketBytes * 8];
        int bytes = -1;
        EXPECT_FALSE(codecs.Decode(kivaudio::kOpus, payload.data(), static_cast<int>(payload.size()), pcm, &bytes));
        EXPECT_EQ(bytes, 0);
        EXPECT_EQ(kivaudio::RtpSamplesOf(kivaudio::kOpus, payload.data(), static_cast<int>(payload.size())), 0u);
    }
}

// A 16 kHz audio path: G.722 and Opus carry a 6 kHz tone through; the
// narrowband codecs, resampled at their edge, pass 1 kHz and stop 6 kHz.
TEST(WidebandPath, NarrowbandCodecsAreResampledAtTheirEdge) {
    struct Case {
        int codec;
        bool wide;
    } cases[] = {{kivaudio::kPcmu, false}, {kivaudio::kPcma, false}, {kivaudio::kGsm, false},
                 {kivaudio::kIlbc, false}, {kivaudio::kG729, false}, {kivaudio::kG722, true},
                 {kivaudio::kOpus, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec));
        for (double hz : {1000.0, 6000.0}) {
            CAudioCodecLib codecs(16000);
            ASSERT_EQ(codecs.PcmRate(), 16000);
            int frameBytes = codecs.GetFramePCMBytes(c.codec);
            ASSERT_GT(frameBytes, 0);
            EXPECT_EQ(frameBytes % 640, 0) << "whole 20 ms at 16 kHz";
            std::vector<short> tone = Tone(hz, 16000, 1.0), decoded;
            for (size_t at = 0; at + static_cast<size_t>(frameBytes / 2) <= tone.size();
                 at += static_cast<size_t>(frameBytes / 2)) {
                unsigned char encoded[COpusCodec::kMaxPacketBytes];
                int length = 0;
                ASSERT_TRUE(codecs.Encode(c.codec, tone.data() + at, frameBytes, encoded, &length));
                EXPECT_EQ(codecs.DecodedSamples(c.codec, encoded, length), frameBytes / 2);
                std::vector<short> out(static_cast<size_t>(codecs.GetDecodedSize(c.codec, length) / 2));
                int bytes = 0;
                ASSERT_TRUE(codecs.Decode(c.codec, encoded, length, out.data(), &bytes));
                ASSERT_EQ(bytes, frameBytes);
                decoded.insert(decoded.end(), out.begin(), out.begin() + bytes / 2);
            }
            double level = Rms(decoded, 3200) / Rms(tone, 3200);
            if (hz < 4000 || c.wide) {
                EXPECT_GT(ToneShare(decoded, hz, 3200, 16000), 0.7) << hz;
                EXPECT_GT(level, 0.5) << hz;
            } else {
                EXPECT_LT(level, 0.1) << hz << " Hz is above what 8 kHz carries";
            }
        }
    }
}

// Some peers stamp G.722 with its 16 kHz audio clock instead of the 8 kHz one
// RFC 3551 fixes: the audio still plays whole, nothing concealed, no noise.
TEST(G722, AStreamAtTheWrongClockStillPlaysWhole) {
    for (uint32_t step : {160u, 320u}) {
        SCOPED_TRACE("timestamp step " + std::to_string(step));
        CAudioCodecLib sender(16000), receiver(16000);
        CKivJitterBuffer jitter(receiver);
        std::vector<short> tone = Tone(1000, 16000, 1.0), heard;
        unsigned char frame[640];
        for (int n = 0; n < 50; ++n) {
            unsigned char encoded[160];
            int length = 0;
            ASSERT_TRUE(sender.Encode(kivaudio::kG722, tone.data() + n * 320, 640, encoded, &length));
            std::vector<unsigned char> packet = Datagram(9, static_cast<uint16_t>(n), 1000 + static_cast<uint32_t>(n) * step,
                                                         encoded, static_cast<size_t>(length));
            CKivRtpPacket rtp;
            ASSERT_TRUE(rtp.Parse(packet.data(), static_cast<int>(packet.size())));
            rtp.codec = kivaudio::kG722;
            jitter.Insert(rtp);
            for (int tick = 0; tick < 2; ++tick)
                if (jitter.ReadFrame(frame))
                    heard.insert(heard.end(), reinterpret_cast<short*>(frame), reinterpret_cast<short*>(frame) + 160);
        }
        while (jitter.Queued() > 0 && jitter.ReadFrame(frame))  // what is queued, not past its end
            heard.insert(heard.end(), reinterpret_cast<short*>(frame), reinterpret_cast<short*>(frame) + 160);
        EXPECT_EQ(jitter.Concealed(), 0);
        EXPECT_EQ(jitter.TakeLost(), 0);
        EXPECT_GE(heard.size(), tone.size() - 1600) << "all but what the buffer still holds";
        EXPECT_GT(ToneShare(heard, 1000, 1600, 16000), 0.9);
    }
}

// A 16 kHz recording plays the peer's comfort noise in its silence, and
// silence once its speech came back and ended: the noise stops with speech
// as it does at 8 kHz.
TEST(WidebandPath, RecordingStopsThePeersNoiseWhenItsSpeechReturns) {
    CRecordCall recorder;
    recorder.SetRate(16000);
    std::vector<short> heard;
    ASSERT_EQ(recorder.Start("", 1, 0, [&](const unsigned char* data, int size, int) {
        heard.insert(heard.end(), reinterpret_cast<const short*>(data), reinterpret_cast<const short*>(data) + size / 2);
    }), 0);
    CAudioCodecLib sender(16000);
    std::vector<short> tone = Tone(1000, 16000, 2.0);
    uint16_t sequence = 1;
    uint32_t timestamp = 1000;
    auto packet = [&](int payloadType, const unsigned char* payload, int length) {
        std::vector<unsigned char> p = {0x80, static_cast<unsigned char>(payloadType), static_cast<unsigned char>(sequence >> 8),
                                        static_cast<unsigned char>(sequence), 0, 0, 0, 0, 0, 0, 0, 7};
        for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
        p.insert(p.end(), payload, payload + length);
        ++sequence;
        CKivRtpPacket rtp;
        EXPECT_TRUE(rtp.Parse(p.data(), static_cast<int>(p.size())));
        return rtp;
    };
    size_t at = 0;
    auto speak = [&](int packets) {
        for (int n = 0; n < packets; ++n, at += 320) {
            unsigned char encoded[160];
            int length = 0;
            ASSERT_TRUE(sender.Encode(kivaudio::kG722, tone.data() + at, 640, encoded, &length));
            CKivRtpPacket rtp = packet(9, encoded, length);
            rtp.codec = kivaudio::kG722;
            recorder.FeedReceived(rtp);
            timestamp += 160;
            recorder.WriteOut();
            recorder.WriteOut();
        }
    };
    auto rmsOfLast = [&](size_t samples) {
        double sum = 0;
        for (size_t i = heard.size() - samples; i < heard.size(); ++i) sum += double(heard[i]) * heard[i];
        return std::sqrt(sum / static_cast<double>(samples));
    };
    speak(20);
    const unsigned char level = 40;
    recorder.FeedComfortNoise(packet(13, &level, 1));
    timestamp += 8000;
    for (int tick = 0; tick < 60; ++tick) recorder.WriteOut();
    EXPECT_NEAR(20 * std::log10(rmsOfLast(2400) / (32768 * std::pow(10.0, -40 / 20.0))), 0.0, 3.0) << "noise at -40 dBov";
    speak(20);
    for (int tick = 0; tick < 60; ++tick) recorder.WriteOut();
    EXPECT_LT(rmsOfLast(2400), 20) << "silence after the speech that ended the noise";
    recorder.Stop();
}

// A file that can no longer be read at 16 kHz (gone since it was opened) is
// tried once: its 8 kHz reading plays on, for the line to convert.
TEST(WidebandPath, AWaveThatCannotBeReadAt16kHzPlaysItsNarrowbandCopy) {
    std::string path = Temp("gone.wav");
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + path + " synth 1 sine 1000 vol 0.5").c_str()), 0);
    CPlayWave wave;
    ASSERT_EQ(wave.Open(path.c_str()), 0);
    std::remove(path.c_str());
    wave.Start(false);
    CAudioFrame frame{};
    short wide[160];
    bool done = false;
    ASSERT_TRUE(wave.NextFrame(frame, done, wide));
    EXPECT_FALSE(wave.HasWide());
    EXPECT_GT(Rms(std::vector<short>(frame.begin(), frame.end())), 1000) << "the narrowband copy still plays";
}

// An Opus sender in DTX (RFC 7587 3.1.3) leaves out the frames of a silence
// and sends an update now and then, sequence numbers unbroken: the receiver
// plays the decoder's comfort noise through the silence, at about the
// background's level, instead of running dry into digital silence.



TEST(Opus, DtxSilenceIsFilledWithTheDecodersComfortNoise) {
    CAudioCodecLib sender(16000), receiver(16000);
    sender.Opus().Configure({32000, false, true, 16000});
    CKivJitterBuffer jitter(receiver);
    std::vector<short> speech = Tone(440, 16000, 1.0, 8000), background(16000 * 3);
    uint32_t seed = 5;
    for (short& s : background) {
        seed = seed * 1103515245u + 12345u;
        s = static_cast<short>((static_cast<int>(seed >> 16 & 0xFF) - 128) / 4);  // a faint hiss, -65 dBov
    }
    std::vector<short> input = speech;
    input.insert(input.end(), background.begin(), background.end());
    uint16_t sequence = 0;
    int sent = 0, sentInSilence = 0, played = 0, silentTicks = 0;
    std::vector<short> heard;
    for (size_t at = 0; at + 320 <= input.size(); at += 320) {
        unsigned char encoded[COpusCodec::kMaxPacketBytes];
        int length = 0;
        ASSERT_TRUE(sender.Encode(kivaudio::kOpus, input.data() + at, 640, encoded, &length));
        if (!COpusCodec::IsSilenceFrame(length)) {  // what a line sends
            std::vector<unsigned char> packet = Datagram(111, sequence, static_cast<uint32_t>(at / 320) * 960u, encoded,
                                                         static_cast<size_t>(length));
            CKivRtpPacket rtp;
            ASSERT_TRUE(rtp.Parse(packet.data(), static_cast<int>(packet.size())));
            rtp.codec = kivaudio::kOpus;
            jitter.Insert(rtp);
            ++sequence;
            ++sent;
            sentInSilence += at >= speech.size() + 16000;
        }
        for (int tick = 0; tick < 2; ++tick) {
            short frame[160];
            bool got = jitter.ReadFrame(reinterpret_cast<unsigned char*>(frame));
            if (at >= speech.size() + 16000) {  // a second into the silence: DTX has settled
                played += got;
                ++silentTicks;
                if (got) heard.insert(heard.end(), frame, frame + 160);
            }
        }
    }
    EXPECT_LT(sentInSilence, 100 / 4) << "DTX left most of the settled silence's 100 frames out";
    EXPECT_GE(played, silentTicks * 9 / 10) << "the silence is played, not dropped";
    double level = Rms(heard), hiss = Rms(background);
    std::printf("DTX: %d of 200 packets sent; silence filled %d of %d ticks at %.0f RMS (background %.0f)\n", sent,
                played, silentTicks, level, hiss);
    EXPECT_GT(level, hiss / 10) << "comfort noise, not digital silence";
    EXPECT_LT(level, hiss * 4);
    EXPECT_EQ(jitter.TakeLost(), 0) << "left-out frames are no losses";
}
