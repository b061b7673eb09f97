// Comfort noise (RFC 3389) on a line: what voice activity suppresses goes
// out as CN packets of the background's level when the peer takes CN, and a
// peer's CN is played as noise of its level until its speech returns.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "RtpSink.h"
#include "media/CComfortNoise.h"
#include "media/CG711Codec.h"
#include "media/CKivMainRTP.h"
#include "support/NetTestSupport.h"

namespace {
struct CnLine {
    explicit CnLine(int comfortNoise, bool vad) {
        owner.Invoke([&] {
            ASSERT_TRUE(root.Main().InitializeMedia());
            ASSERT_TRUE(root.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
            CLineAudioStart start{{{kivaudio::kPcmu, 0}}, "127.0.0.1", sink.port, true, true, "", ""};
            start.comfortNoise = comfortNoise;
            root.Main().Line(1)->StartLineAudio(start);
            root.Main().Line(1)->VoiceActivity().Enable(vad);
        });
    }
    ~CnLine() {
        owner.Invoke([&] { root.Main().UnInitializeMedia(); });
    }
    // Ticks with `mic` giving each tick's frame; the speaker's left channel is kept.
    template <typename Mic>
    void Ticks(int count, Mic mic) {
        owner.Invoke([&] {
            short stereo[160];
            for (int t = 0; t < count; ++t, ++tick) {
                root.Main().DeviceTick(mic(tick), stereo);
                for (int i = 0; i < 80; ++i) heard.push_back(stereo[2 * i]);
            }
        });
    }
    std::vector<std::vector<unsigned char>> Sent() {
        std::vector<std::vector<unsigned char>> packets;
        for (auto p = sink.NextRtp(100); !p.empty(); p = sink.NextRtp(20)) packets.push_back(std::move(p));
        return packets;
    }
    void Receive(const std::vector<unsigned char>& datagram) {
        owner.Invoke([&] { root.Main().Line(1)->ReceiveDatagram(datagram.data(), static_cast<int>(datagram.size())); });
    }

    OwnerThread owner;
    CKivLibRTP root;
    RtpSink sink;
    int tick = 0;
    std::vector<short> heard;
};

CAudioFrame Tone(int tick) {
    CAudioFrame f{};
    for (size_t i = 0; i < 80; ++i) f[i] = static_cast<short>(8000 * std::sin(2 * M_PI * 700 * (tick * 80.0 + i) / 8000));
    return f;
}

std::vector<unsigned char> Rtp(int payloadType, uint16_t sequence, uint32_t timestamp, const std::vector<unsigned char>& payload) {
    std::vector<unsigned char> p = {0x80, static_cast<unsigned char>(payloadType), static_cast<unsigned char>(sequence >> 8),
                                    static_cast<unsigned char>(sequence), static_cast<unsigned char>(timestamp >> 24),
                                    static_cast<unsigned char>(timestamp >> 16), static_cast<unsigned char>(timestamp >> 8),
                                    static_cast<unsigned char>(timestamp), 0, 0, 0, 9};
    for (unsigned char b : payload) p.push_back(b);
    return p;
}

double Rms(const std::vector<short>& v, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += double(v[i]) * v[i];
    return std::sqrt(e / static_cast<double>(to - from));
}
}  // namespace

// Speech, then a quiet background: a CN packet with the background's level
// when the silence starts and about every second after, nothing else, the
// sequence unbroken; speech after it starts a talk spurt (marker). A peer
// without CN gets nothing in the silence, as before.
TEST(ComfortNoise, SentWhereVoiceActivityStopsTheAudio) {
    std::mt19937 random(5);
    std::normal_distribution<double> hiss(0, 30);
    auto mic = [&](int tick) {
        if (tick < 100 || tick >= 800) return Tone(tick);
        CAudioFrame f{};
        for (short& s : f) s = static_cast<short>(hiss(random));
        return f;
    };
    for (int cn : {13, -1}) {
        SCOPED_TRACE(cn < 0 ? "peer without CN" : "peer with CN");
        CnLine line(cn, true);
        line.Ticks(900, mic);
        auto sent = line.Sent();
        int voice = 0, comfort = 0, markers = 0;
        uint16_t last = 0;
        bool first = true, contiguous = true, silenceSeen = false;
        uint32_t start = sent.empty() ? 0 : Timestamp(sent.front());
        for (const auto& p : sent) {
            if (!first && static_cast<uint16_t>(last + 1) != Sequence(p)) contiguous = false;
            first = false;
            last = Sequence(p);
            int pt = p[1] & 0x7F;
            if (pt == 13) {
                ++comfort;
                silenceSeen = true;
                ASSERT_EQ(p.size(), 13u) << "a level byte and no spectrum";
                // Voice activity notices speech coming back up to 40 ms late; what it holds back then is not background.
                if (Timestamp(p) - start < 63000) {
                    EXPECT_NEAR(p[12], 61, 2) << "noise of 30 rms is about -61 dBov";
                }
            } else {
                ++voice;
                if ((p[1] & 0x80) && silenceSeen) ++markers;
            }
        }
        EXPECT_TRUE(contiguous) << "CN packets take the sequence numbers that voice would";
        if (cn < 0) {
            EXPECT_EQ(comfort, 0);
        } else {
            EXPECT_GE(comfort, 3) << "at the start of the silence and then about every second";
            EXPECT_LE(comfort, 8);
            EXPECT_EQ(markers, 1) << "speech after comfort noise starts a talk spurt";
        }
        EXPECT_LT(voice, 350) << "the background was not sent as audio";
    }
}

// A peer's CN (level 40) after its speech: noise at -40 dBov fills the
// silence until speech comes back, then speech plays.
TEST(ComfortNoise, PeersLevelIsPlayedUntilItsSpeechReturns) {
    CnLine line(13, false);
    auto silence = [](int) { return CAudioFrame{}; };
    uint16_t sequence = 100;
    uint32_t timestamp = 8000;
    auto speak = [&](int packets) {
        for (int i = 0; i < packets; ++i) {
            std::vector<unsigned char> ulaw(160);
            CAudioFrame a = Tone(2 * i), b = Tone(2 * i + 1);
            for (size_t s = 0; s < 80; ++s) {
                ulaw[s] = kivg711::LinearToUlaw(a[s] / 4);
                ulaw[80 + s] = kivg711::LinearToUlaw(b[s] / 4);
            }
            line.Receive(Rtp(0, sequence++, timestamp, ulaw));
            timestamp += 160;
            line.Ticks(2, silence);
        }
    };
    speak(30);
    line.Receive(Rtp(13, sequence++, timestamp, {}));  // empty: no level, ignored
    line.Receive(Rtp(13, sequence++, timestamp, {40}));
    timestamp += 8000;
    line.Ticks(100, silence);
    size_t noiseFrom = line.heard.size() - 60 * 80, noiseTo = line.heard.size();
    speak(30);
    double noise = Rms(line.heard, noiseFrom, noiseTo);
    double expected = 32768 * std::pow(10.0, -40 / 20.0);
    EXPECT_NEAR(20 * std::log10(noise / expected), 0.0, 3.0) << noise;
    double speech = Rms(line.heard, line.heard.size() - 20 * 80, line.heard.size());
    EXPECT_GT(speech, 3000) << "the tone again, not noise";
    int lost = -1;
    line.owner.Invoke([&] { lost = line.root.Main().Line(1)->TakeLostPackets(); });
    EXPECT_EQ(lost, 0) << "the CN packets' sequence numbers are no loss";
}

TEST(ComfortNoise, LevelOfAFrame) {
    CAudioFrame full{}, quiet{}, none{};
    for (size_t i = 0; i < 80; ++i) {
        full[i] = i % 2 ? 32767 : -32767;
        quiet[i] = i % 2 ? 33 : -33;
    }
    EXPECT_EQ(CComfortNoise::LevelOf(full.data(), 80), 0);
    EXPECT_EQ(CComfortNoise::LevelOf(quiet.data(), 80), 60);
    EXPECT_EQ(CComfortNoise::LevelOf(none.data(), 80), 127);
}
