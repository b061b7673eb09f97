// Concealment of lost packets against repetition, on speech sent between two
// media roots over loopback with a relay that drops packets: 5 % and 15 %,
// random and in bursts, for G.711, GSM, G.729, iLBC and G.722. The received speech
// is compared with what was sent over the frames the losses touched, by
// segmental SNR (concealment, each codec's own or spandsp's PLC, must come
// closer than repeating the last packet) and by log-spectral distance
// (reported beside it).

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "EchoRoom.h"
#include "RtpSink.h"
#include "SpeechDistance.h"
#include "media/CKivMainRTP.h"
#include "media/COpusCodec.h"
#include "support/NetTestSupport.h"

namespace {
struct LossPattern {
    const char* name;
    double rate;
    bool bursty;  // Gilbert-Elliott losses averaging three packets a burst
};

std::vector<bool> Losses(size_t packets, const LossPattern& p, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<bool> lost(packets, false);
    bool bad = false;
    const double leave = 1.0 / 3, enter = p.rate / (1 - p.rate) * leave;
    for (size_t i = 10; i < packets; ++i) {  // the first packets fill the jitter buffer
        if (p.bursty) {
            bad = bad ? u(random) >= leave : u(random) < enter;
            lost[i] = bad;
        } else {
            lost[i] = u(random) < p.rate;
        }
    }
    return lost;
}

struct Heard {
    std::vector<short> audio;     // B's speaker, left channel
    std::vector<bool> lostSamples;  // per sent sample: its packet was dropped
    int concealed = 0;
    int recovered = 0;  // lost packets decoded from the next one's FEC
};

// A plays the speech into its line 1 towards the relay; the relay passes each
// packet to B's line 1 unless `lost` drops it; B plays what it gets.
Heard Call(int codec, int payload, const std::vector<short>& speech, const std::vector<bool>& lost, bool repeat,
           const COpusSettings& opus = {}) {
    OwnerThread owner;
    CKivLibRTP a, b;
    RtpSink relay;
    owner.Invoke([&] {
        for (CKivLibRTP* root : {&a, &b}) {
            ASSERT_TRUE(root->Main().InitializeMedia());
            ASSERT_TRUE(root->Main().OpenLineSocket(1, "127.0.0.1", "127.0.0.1", -1));
        }
        CLineAudioStart sending{{{codec, payload}}, "127.0.0.1", relay.port, true, false, "", ""};
        sending.opus = opus;
        a.Main().Line(1)->StartLineAudio(sending);
        b.Main().Line(1)->StartLineAudio({{{codec, payload}}, "127.0.0.1", relay.port, false, true, "", ""});
        b.Main().Line(1)->JitterBuffer().SetRepeatOnLoss(repeat);
    });
    CAudioCodecLib codecs;
    const int ticksPerPacket = codecs.GetFramePCMBytes(codec) / 160;
    Heard h;
    h.lostSamples.assign(speech.size(), false);
    size_t packet = 0, sentSamples = 0;
    int ticks = static_cast<int>(speech.size() / 80);
    for (int t = 0; t < ticks + 30; ++t) {
        owner.Invoke([&] {
            CAudioFrame mic{};
            for (size_t i = 0; i < 80; ++i) {
                size_t n = static_cast<size_t>(t) * 80 + i;
                mic[i] = n < speech.size() ? speech[n] : 0;
            }
            short stereo[160];
            a.Main().DeviceTick(mic, stereo);
        });
        // Every packet is relayed in the tick it was sent in: the timing is the same in every run.
        bool due = (t + 1) % ticksPerPacket == 0;
        std::vector<unsigned char> datagram = due ? relay.Next(200) : std::vector<unsigned char>();
        bool pass = false;
        if (!datagram.empty()) {
            size_t samples = kivaudio::RtpSamplesOf(codec, datagram.data() + 12, static_cast<int>(datagram.size()) - 12) *
                             8000 / static_cast<size_t>(kivaudio::ClockRate(codec));
            bool drop = packet < lost.size() && lost[packet];
            for (size_t i = sentSamples; i < sentSamples + samples && i < speech.size(); ++i) h.lostSamples[i] = drop;
            sentSamples += samples;
            pass = !drop;
            ++packet;
        }
        owner.Invoke([&] {
            if (pass) b.Main().Line(1)->ReceiveDatagram(datagram.data(), static_cast<int>(datagram.size()));
            short stereo[160];
            b.Main().DeviceTick(CAudioFrame{}, stereo);
            for (int i = 0; i < 80; ++i) h.audio.push_back(stereo[2 * i]);
        });
    }
    owner.Invoke([&] {
        h.concealed = b.Main().Line(1)->JitterBuffer().Concealed();
        h.recovered = b.Main().Line(1)->JitterBuffer().Recovered();
        a.Main().UnInitializeMedia();
        b.Main().UnInitializeMedia();
    });
    return h;
}
}  // namespace

TEST(LossConcealment, BeatsRepetitionForEveryCodecAtFiveAndFifteenPercent) {
    std::vector<short> speech = Speak("Packet loss on a busy wireless network breaks words apart. A good receiver fills "
                                      "the gaps with something that sounds like the talker, not a stutter of the last "
                                      "few milliseconds.",
                                      "en-us", "loss");
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing; scripts/setup installs them";
    struct Codec {
        const char* name;
        int codec, payload;
    } codecs[] = {{"PCMU", kivaudio::kPcmu, 0},
                  {"GSM", kivaudio::kGsm, 3},
                  {"G.729", kivaudio::kG729, 18},
                  {"iLBC", kivaudio::kIlbc, 97},
                  {"G.722", kivaudio::kG722, 9}};  // spandsp's PLC on the call's 16 kHz audio
    const LossPattern patterns[] = {
        {"5 % random", 0.05, false}, {"5 % bursts", 0.05, true}, {"15 % random", 0.15, false}, {"15 % bursts", 0.15, true}};
    SpeechDistance distance;
    std::printf("over the frames losses touched, concealment / repetition: log-spectral distance dB (lower is "
                "closer), segmental SNR dB (higher is closer)\n");
    std::printf("%-8s", "");
    for (const LossPattern& p : patterns) std::printf("  %-30s", p.name);
    std::printf("\n");
    for (const Codec& c : codecs) {
        std::printf("%-8s", c.name);
        Heard clean = Call(c.codec, c.payload, speech, {}, false);
        long lag = SpeechDistance::BestLag(speech, clean.audio, 8000, 8000, 0, 3000, 4);
        lag = SpeechDistance::BestLag(speech, clean.audio, 8000, 8000, lag - 4, lag + 4);
        for (const LossPattern& p : patterns) {
            SCOPED_TRACE(std::string(c.name) + ", " + p.name);
            // Several loss draws: a few bursts in 8 s of speech say little on their own.
            double withConcealment = 0, withRepetition = 0, snrConcealment = 0, snrRepetition = 0;
            for (unsigned seed : {11u, 12u, 13u}) {
                std::vector<bool> lost = Losses(speech.size() / 80, p, seed);
                Heard concealed = Call(c.codec, c.payload, speech, lost, false);
                Heard repeated = Call(c.codec, c.payload, speech, lost, true);
                EXPECT_GT(concealed.concealed, 0);
                // Both runs took the same jitter-buffer decisions: one alignment serves both.
                std::vector<long> lags = SpeechDistance::Align(speech, concealed.audio, lag, 400);
                withConcealment += distance.Distance(speech, concealed.audio, lags, concealed.lostSamples) / 3;
                withRepetition += distance.Distance(speech, repeated.audio, lags, repeated.lostSamples) / 3;
                snrConcealment += distance.SegmentalSnr(speech, concealed.audio, lags, concealed.lostSamples) / 3;
                snrRepetition += distance.SegmentalSnr(speech, repeated.audio, lags, repeated.lostSamples) / 3;
            }
            std::printf("  %5.2f / %5.2f (%5.2f / %5.2f)  ", withConcealment, withRepetition, snrConcealment, snrRepetition);
            EXPECT_GT(snrConcealment, snrRepetition);
        }
        std::printf("\n");
    }
}

// Opus's in-band FEC (RFC 7587 3.1.1): at 10 % loss the receiver rebuilds lost
// packets from the next one, and what it plays is closer to what was said
// than with the same losses concealed from a stream without FEC.
TEST(LossConcealment, OpusFecRebuildsLostPacketsFromTheNextOne) {
    std::vector<short> speech = Speak("Forward error correction carries a rough copy of each packet in the next one, so "
                                      "a single lost packet costs almost nothing.",
                                      "en-us", "fec");
    if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox missing; scripts/setup installs them";
    SpeechDistance distance;
    Heard clean = Call(kivaudio::kOpus, 111, speech, {}, false);
    long lag = SpeechDistance::BestLag(speech, clean.audio, 8000, 8000, 0, 3000, 4);
    lag = SpeechDistance::BestLag(speech, clean.audio, 8000, 8000, lag - 4, lag + 4);
    const COpusSettings withFec{32000, true, false, 8000}, withoutFec{32000, false, false, 8000};
    double snrFec = 0, snrPlain = 0, lsdFec = 0, lsdPlain = 0;
    int recovered = 0, lostPackets = 0;
    for (unsigned seed : {11u, 12u, 13u}) {
        std::vector<bool> lost = Losses(speech.size() / 160, {"10 % random", 0.10, false}, seed);
        for (bool l : lost) lostPackets += l;
        Heard fec = Call(kivaudio::kOpus, 111, speech, lost, false, withFec);
        Heard plain = Call(kivaudio::kOpus, 111, speech, lost, false, withoutFec);
        recovered += fec.recovered;
        std::vector<long> lags = SpeechDistance::Align(speech, fec.audio, lag, 400);
        snrFec += distance.SegmentalSnr(speech, fec.audio, lags, fec.lostSamples) / 3;
        snrPlain += distance.SegmentalSnr(speech, plain.audio, lags, plain.lostSamples) / 3;
        lsdFec += distance.Distance(speech, fec.audio, lags, fec.lostSamples) / 3;
        lsdPlain += distance.Distance(speech, plain.audio, lags, plain.lostSamples) / 3;
    }
    std::printf("Opus at 10 %% loss, %d packets lost, %d decoded from FEC: segmental SNR %.2f dB with FEC, %.2f dB "
                "without; log-spectral distance %.2f / %.2f dB\n",
                lostPackets, recovered, snrFec, snrPlain, lsdFec, lsdPlain);
    EXPECT_GT(recovered, lostPackets / 2) << "most single losses come back from the next packet";
    EXPECT_GT(snrFec, snrPlain + 1.0);
    EXPECT_LT(lsdFec, lsdPlain);
}
