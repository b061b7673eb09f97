// The device path at 16 kHz: media roots ticked with 16 kHz microphone
// frames, as a sound device opened wideband drives them, exchanging RTP over
// loopback. A G.722 or Opus call reaches the far speaker with its upper band;
// a narrowband call is converted at the line's edge; the mixer conferences
// calls of both kinds.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ToneShare.h"
#include "media/CKivMainRTP.h"
#include "support/NetTestSupport.h"

namespace {
CPcmFrame Tone(int rate, double hz, int tick, double amplitude = 6000) {
    CPcmFrame f(rate);
    const int n = f.Count();
    for (int i = 0; i < n; ++i) f[i] = static_cast<short>(amplitude * std::sin(2 * M_PI * hz * (tick * n + i) / rate));
    return f;
}

CPcmFrame Sum(const CPcmFrame& a, const CPcmFrame& b) {
    CPcmFrame out(a.rate);
    for (int i = 0; i < a.Count(); ++i) out[i] = static_cast<short>(a[i] + b[i]);
    return out;
}

struct Root {
    CKivLibRTP facade;
    std::vector<short> heard;  // the speaker's left channel, at the tick's rate
    CLine* Open(int number) {
        EXPECT_TRUE(facade.Main().OpenLineSocket(number, "127.0.0.1", "127.0.0.1", -1));
        return facade.Main().Line(number);
    }
    void Tick(const CPcmFrame& mic, bool keep) {
        short stereo[2 * CPcmFrame::kMaxSamples];
        facade.Main().DeviceTick(mic, stereo);
        if (keep)
            for (int i = 0; i < mic.Count(); ++i) heard.push_back(stereo[2 * i]);
    }
};

void Connect(CLine* x, CLine* y, int codec) {
    int payload = kivaudio::PayloadType(codec);
    x->StartLineAudio({{{codec, payload}}, "127.0.0.1", y->LocalAudioPort(), true, true, "", ""});
    y->StartLineAudio({{{codec, payload}}, "127.0.0.1", x->LocalAudioPort(), true, true, "", ""});
}
}  // namespace

// What the far speaker gets of a tone, by codec and by the rate the devices
// tick at: the share of the tone in what is heard, and its level beside the
// sent one (6000).
TEST(WidebandDevicePath, EachCallReachesTheSpeakerWithItsBand) {
    struct Case {
        const char* name;
        int codec, rate;
        double hz;
        bool passes;
    } cases[] = {
        {"G.722 at 16 kHz, 6 kHz", kivaudio::kG722, 16000, 6000, true},
        {"Opus at 16 kHz, 6 kHz", kivaudio::kOpus, 16000, 6000, true},
        {"PCMU at 16 kHz, 1 kHz", kivaudio::kPcmu, 16000, 1000, true},
        {"PCMU at 16 kHz, 6 kHz", kivaudio::kPcmu, 16000, 6000, false},
        {"GSM at 16 kHz, 1 kHz", kivaudio::kGsm, 16000, 1000, true},
        {"G.722 at 8 kHz, 1 kHz", kivaudio::kG722, 8000, 1000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnerThread owner;
        Root a, b;
        owner.Invoke([&] {
            for (Root* r : {&a, &b}) ASSERT_TRUE(r->facade.Main().InitializeMedia());
            Connect(a.Open(1), b.Open(1), c.codec);
        });
        for (int tick = 0; tick < 200; ++tick) {
            owner.Invoke([&] {
                a.Tick(Tone(c.rate, c.hz, tick), false);
                b.Tick(CPcmFrame(c.rate), tick >= 100);
            });
        }
        ASSERT_EQ(b.heard.size(), static_cast<size_t>(100 * c.rate / 100));
        double share = ToneShare(b.heard, c.hz, 0, c.rate), level = Rms(b.heard) * std::sqrt(2.0);
        if (c.passes) {
            EXPECT_GT(share, 0.8);
            EXPECT_GT(level, 3000);
        } else {
            EXPECT_LT(level, 300) << "the band above 4 kHz does not cross a narrowband call";
        }
        owner.Invoke([&] {
            a.facade.Main().UnInitializeMedia();
            b.facade.Main().UnInitializeMedia();
        });
    }
}

// B is in a G.722 call with A and a PCMU call with C, mixed at 16 kHz: B's
// speaker hears A's 6 kHz and C's 600 Hz; C hears A's 1 kHz through B's
// conference (A's 6 kHz stops at C's narrowband call) and A hears C's tone.
TEST(WidebandDevicePath, ConferenceMixesAWidebandAndANarrowbandCall) {
    OwnerThread owner;
    Root a, b, c;
    owner.Invoke([&] {
        for (Root* r : {&a, &b, &c}) ASSERT_TRUE(r->facade.Main().InitializeMedia());
        Connect(a.Open(1), b.Open(1), kivaudio::kG722);
        Connect(b.Open(2), c.Open(1), kivaudio::kPcmu);
    });
    for (int tick = 0; tick < 250; ++tick) {
        owner.Invoke([&] {
            bool keep = tick >= 150;
            a.Tick(Sum(Tone(16000, 6000, tick, 4000), Tone(16000, 1000, tick, 4000)), keep);
            b.Tick(CPcmFrame(16000), keep);
            c.Tick(Tone(8000, 600, tick), keep);
        });
    }
    EXPECT_GT(ToneShare(b.heard, 6000, 0, 16000), 0.15) << "A's upper band (a quarter of the power)";
    EXPECT_GT(ToneShare(b.heard, 600, 0, 16000), 0.4) << "C's tone (half of it)";
    EXPECT_GT(ToneShare(c.heard, 1000, 0, 8000), 0.6) << "A's lower tone through B";
    EXPECT_LT(ToneShare(c.heard, 600, 0, 8000), 0.05) << "C does not hear itself";
    EXPECT_GT(ToneShare(a.heard, 600, 0, 16000), 0.6) << "C's tone through B";
    owner.Invoke([&] {
        for (Root* r : {&a, &b, &c}) r->facade.Main().UnInitializeMedia();
    });
}
