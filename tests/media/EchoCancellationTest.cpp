// Echo cancellation on the engine's own microphone path: a line receives the
// far end's speech as RTP and plays it; the room sends it back into the
// microphone (DeviceTick, as the sound device drives it) with the near-end
// talker; what the line sends is decoded and measured.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "EchoRoom.h"
#include "RtpSink.h"
#include "media/CG711Codec.h"
#include "media/CKivMainRTP.h"
#include "support/NetTestSupport.h"

namespace {
constexpr int kTicks = 1600;        // 16 s
constexpr int kFarUntil = 1400;     // the far end talks for 14 s
constexpr int kNearFrom = 1000;     // the near end from 10 s
constexpr size_t kConverged = 32000;  // 4 s in

std::vector<unsigned char> PcmuPacket(const short* pcm, uint16_t sequence, uint32_t timestamp) {
    std::vector<unsigned char> p(12 + 160);
    p[0] = 0x80;
    p[2] = static_cast<unsigned char>(sequence >> 8);
    p[3] = static_cast<unsigned char>(sequence);
    for (int i = 0; i < 4; ++i) p[4 + static_cast<size_t>(i)] = static_cast<unsigned char>(timestamp >> (24 - 8 * i));
    p[11] = 0x42;
    for (size_t i = 0; i < 160; ++i) p[12 + i] = kivg711::LinearToUlaw(pcm[i] / 4);
    return p;
}

struct Signals {
    std::vector<short> echo, nearEnd, sent, heard;  // heard: the speaker's left channel
};

// One 16 s call through the room with the given processing. noise: the
// standard deviation of white noise added to the microphone.
// delayJump: the devices' delay from 6 s on, in samples (0: 48 ms throughout).
Signals RunCall(const std::vector<short>& far, const std::vector<short>& talker, const CAudioProcessing::Settings& settings,
                double noise = 0, int delayJump = 0) {
    OwnerThread owner;
    CKivLibRTP root;
    RtpSink sink;
    owner.Invoke([&] {
        ASSERT_TRUE(root.Main().InitializeMedia());
        ASSERT_TRUE(root.Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
        root.Main().Line(1)->StartLineAudio({{{kivaudio::kPcmu, 0}}, "127.0.0.1", sink.port, true, true, "", ""});
        root.Main().Processing().Configure(settings);
    });
    EchoRoom room(SyntheticRoom(), 384);  // 48 ms of device buffers
    std::mt19937 random(3);
    std::normal_distribution<double> hiss(0.0, noise > 0 ? noise : 1.0);
    Signals s;
    std::vector<short> farFrame(160);
    for (int from = 0; from < kTicks; from += 50) {
        owner.Invoke([&] {
            short stereo[160];
            for (int t = from; t < from + 50; ++t) {
                if (t % 2 == 0 && t < kFarUntil && !far.empty()) {
                    size_t packet = static_cast<size_t>(t / 2);
                    for (size_t i = 0; i < 160; ++i) farFrame[i] = far[(packet * 160 + i) % far.size()];
                    auto datagram = PcmuPacket(farFrame.data(), static_cast<uint16_t>(packet), static_cast<uint32_t>(packet * 160));
                    root.Main().Line(1)->ReceiveDatagram(datagram.data(), static_cast<int>(datagram.size()));
                }
                CAudioFrame echo = room.Echo(), mic{};
                for (size_t i = 0; i < 80; ++i) {
                    size_t n = static_cast<size_t>(t) * 80 + i;
                    short nearSample = t >= kNearFrom && !talker.empty() ? talker[(n - kNearFrom * 80) % talker.size()] : 0;
                    double sample = echo[i] + nearSample + (noise > 0 ? hiss(random) : 0.0);
                    mic[i] = static_cast<short>(std::max(-32768.0, std::min(32767.0, sample)));
                    s.echo.push_back(echo[i]);
                    s.nearEnd.push_back(nearSample);
                }
                root.Main().DeviceTick(mic, stereo);
                CAudioFrame played{};
                for (size_t i = 0; i < 80; ++i) {
                    played[i] = static_cast<short>((stereo[2 * i] + stereo[2 * i + 1]) / 2);
                    s.heard.push_back(stereo[2 * i]);
                }
                room.Played(played);
                if (delayJump && t == 600) room.SetDelay(delayJump);
            }
        });
        for (auto p = sink.Next(50); !p.empty(); p = sink.Next(5))
            for (size_t i = 12; i < p.size(); ++i) s.sent.push_back(kivg711::UlawToLinear(p[i]));
    }
    owner.Invoke([&] { root.Main().UnInitializeMedia(); });
    return s;
}
}  // namespace

// ERLE where only the far end talks, once the canceller has converged, and
// the near-end talker in double talk, also when the devices' delay grows by
// 24 ms in the middle (an underrun); without cancellation the same room gives
// no enhancement at all, which shows the measure can fail.
TEST(EchoCancellation, RemovesTheRoomsEchoAndKeepsTheNearTalker) {
    std::vector<short> far = Speak("The quarterly figures are ready for review. Please send your comments to the "
                                   "office before Friday, and call me if anything looks wrong.",
                                   "en-us", "far");
    std::vector<short> talker = Speak("Yes, I have them here. The second table does not add up, I think.", "en+f3", "near");
    if (far.empty() || talker.empty()) GTEST_SKIP() << "espeak-ng or sox missing; scripts/setup installs them";
    size_t doubleFrom = kNearFrom * 80, doubleTo = kFarUntil * 80;
    Signals plain = RunCall(far, talker, {});
    EchoFigures none = MeasureEcho(plain.echo, plain.nearEnd, plain.sent, kConverged, doubleFrom, doubleFrom, doubleTo);
    EXPECT_LT(none.erle, 3.0) << "without cancellation the echo goes out as it came";
    CAudioProcessing::Settings echoOn;
    echoOn.echo = true;
    for (int jump : {0, 576}) {
        SCOPED_TRACE(jump ? "delay 48 ms, then 72 ms" : "delay 48 ms");
        Signals cancelled = RunCall(far, talker, echoOn, 0, jump);
        ASSERT_GE(cancelled.sent.size(), cancelled.echo.size() - 400) << "every microphone frame was sent";
        EchoFigures on = MeasureEcho(cancelled.echo, cancelled.nearEnd, cancelled.sent, kConverged, doubleFrom,
                                     doubleFrom, doubleTo);
        std::printf("echo (%s): ERLE %.1f dB (without: %.1f dB); double talk: near end %.1f dB down, correlation %.2f "
                    "(without: %.2f)\n",
                    jump ? "delay 48 then 72 ms" : "delay 48 ms", on.erle, none.erle, on.nearLoss, on.nearCorrelation,
                    none.nearCorrelation);
        EXPECT_GE(on.erle, 25.0);
        EXPECT_LT(on.nearLoss, 10.0) << "the near-end talker is kept in double talk";
        EXPECT_GT(on.nearCorrelation, 0.5);
    }
}

// The canceller at the devices' wideband rate: 16 kHz frames of far speech
// played into the same room (scaled to 16 kHz) and back into the
// microphone, the near end joining late; the processing on its own, without lines.
TEST(EchoCancellation, WorksOnWidebandFrames) {
    std::vector<short> far = Speak("The quarterly figures are ready for review. Please send your comments to the "
                                   "office before Friday, and call me if anything looks wrong.",
                                   "en-us", "far16", 16000);
    std::vector<short> talker =
        Speak("Yes, I have them here. The second table does not add up, I think.", "en+f3", "near16", 16000);
    if (far.empty() || talker.empty()) GTEST_SKIP() << "espeak-ng or sox missing; scripts/setup installs them";
    auto run = [&](bool echoOn) {
        CAudioProcessing processing;
        CAudioProcessing::Settings settings;
        settings.echo = echoOn;
        processing.Configure(settings);
        EchoRoom room(SyntheticRoom(7, 16000), 768);  // 48 ms of device buffers
        Signals s;
        for (int t = 0; t < kTicks; ++t) {
            short played[160] = {}, echo[160], mic[160];
            for (size_t i = 0; i < 160 && t < kFarUntil; ++i) played[i] = far[(static_cast<size_t>(t) * 160 + i) % far.size()];
            room.Echo(echo, 160);
            for (size_t i = 0; i < 160; ++i) {
                size_t n = static_cast<size_t>(t) * 160 + i;
                short nearSample = t >= kNearFrom ? talker[(n - kNearFrom * 160) % talker.size()] : 0;
                mic[i] = static_cast<short>(std::max(-32768, std::min(32767, echo[i] + nearSample)));
                s.echo.push_back(echo[i]);
                s.nearEnd.push_back(nearSample);
            }
            processing.Microphone(mic, 160);
            s.sent.insert(s.sent.end(), mic, mic + 160);
            processing.Played(played, 160);
            room.Played(played, 160);
        }
        return MeasureEcho(s.echo, s.nearEnd, s.sent, 2 * kConverged, kNearFrom * 160, kNearFrom * 160,
                           kFarUntil * 160, 400);
    };
    EchoFigures none = run(false), on = run(true);
    std::printf("echo at 16 kHz: ERLE %.1f dB (without: %.1f dB); double talk: near end %.1f dB down, correlation %.2f\n",
                on.erle, none.erle, on.nearLoss, on.nearCorrelation);
    EXPECT_LT(none.erle, 3.0);
    EXPECT_GE(on.erle, 25.0);
    EXPECT_LT(on.nearLoss, 10.0);
    EXPECT_GT(on.nearCorrelation, 0.5);
}

namespace {
double Rms(const std::vector<short>& v, size_t from, size_t to) {
    double e = 0;
    size_t n = 0;
    for (size_t i = from; i < to && i < v.size(); ++i, ++n) e += double(v[i]) * v[i];
    return std::sqrt(e / std::max<size_t>(n, 1));
}
double Db(double a, double b) { return 20 * std::log10(std::max(a, 1e-3) / std::max(b, 1e-3)); }

std::vector<short> Scaled(std::vector<short> v, double gain) {
    for (short& s : v) s = static_cast<short>(s * gain);
    return v;
}
}  // namespace

// Noise suppression takes a steady hiss down where nobody talks and keeps
// the talker; microphone gain lifts a quiet talker; speaker gain lifts a
// quiet far end. Each compared with the same call without it.
TEST(VoiceProcessing, NoiseSuppressionAndGainControl) {
    std::vector<short> talker = Speak("One two three four five six seven eight nine ten.", "en+f3", "talker");
    std::vector<short> far = Speak("This is the far end speaking rather softly today.", "en-us", "softfar");
    if (talker.empty() || far.empty()) GTEST_SKIP() << "espeak-ng or sox missing; scripts/setup installs them";
    const size_t quietFrom = 2 * 8000, quietTo = 9 * 8000;     // before the near end talks (it starts at 10 s)
    const size_t talkFrom = 11 * 8000, talkTo = 15 * 8000;

    CAudioProcessing::Settings noise;
    noise.noise = true;
    Signals hissy = RunCall({}, talker, {}, 600), cleaned = RunCall({}, talker, noise, 600);
    double hissDown = Db(Rms(hissy.sent, quietFrom, quietTo), Rms(cleaned.sent, quietFrom, quietTo));
    double talkKept = Db(Rms(hissy.sent, talkFrom, talkTo), Rms(cleaned.sent, talkFrom, talkTo));

    CAudioProcessing::Settings gainMic;
    gainMic.gainMic = true;
    std::vector<short> quietTalker = Scaled(talker, 0.05);
    Signals soft = RunCall({}, quietTalker, {}), lifted = RunCall({}, quietTalker, gainMic);
    double micUp = Db(Rms(lifted.sent, talkFrom, talkTo), Rms(soft.sent, talkFrom, talkTo));

    CAudioProcessing::Settings gainSpeaker;
    gainSpeaker.gainSpeaker = true;
    std::vector<short> quietFar = Scaled(far, 0.05);
    Signals faint = RunCall(quietFar, {}, {}), louder = RunCall(quietFar, {}, gainSpeaker);
    double speakerUp = Db(Rms(louder.heard, quietFrom, quietTo), Rms(faint.heard, quietFrom, quietTo));

    std::printf("noise suppression: hiss %.1f dB down, talker %.1f dB down; gain: microphone +%.1f dB, speaker +%.1f dB\n",
                hissDown, talkKept, micUp, speakerUp);
    EXPECT_GT(hissDown, 10.0);
    EXPECT_LT(talkKept, 6.0);
    EXPECT_GT(micUp, 6.0);
    EXPECT_GT(speakerUp, 6.0);
}
