// Voice quality: first the choice of echo canceller, WebRTC's audio
// processing (what the engine uses) against speexdsp's canceller with its
// residual-echo suppressor, on the same room and speech; then the cost per
// 10 ms frame of echo cancellation + noise suppression + gain beside a G.711
// encode of the same frame, and the cost of concealing a lost packet beside
// decoding one, for every codec.

#include <benchmark/benchmark.h>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "media/CAudioCodecLib.h"
#include "media/CAudioProcessing.h"
#include "media/EchoRoom.h"

namespace {
struct Scenario {
    std::vector<short> far, talker;
    bool ok = false;
};

const Scenario& Speech() {
    static Scenario s = [] {
        Scenario x;
        x.far = Speak("The quarterly figures are ready for review. Please send your comments to the office before "
                      "Friday, and call me if anything looks wrong.",
                      "en-us", "bench-far");
        x.talker = Speak("Yes, I have them here. The second table does not add up, I think.", "en+f3", "bench-near");
        x.ok = !x.far.empty() && !x.talker.empty();
        return x;
    }();
    return s;
}

constexpr int kTicks = 1600, kNearFrom = 1000, kFarUntil = 1400;

// The room fed with the far end as played and the near talker from 10 s;
// `cancel` turns each microphone frame (and the frame played with it) into
// what would be sent.
// jump: the devices' delay from 6 s on (0: it stays 48 ms).
template <typename Cancel>
EchoFigures RunRoom(Cancel cancel, int jump = 0) {
    const Scenario& s = Speech();
    EchoRoom room(SyntheticRoom(), 384);
    std::vector<short> echo, talker, sent;
    for (int t = 0; t < kTicks; ++t) {
        CAudioFrame played{}, mic = room.Echo();
        for (size_t i = 0; i < 80; ++i) {
            size_t n = static_cast<size_t>(t) * 80 + i;
            played[i] = t < kFarUntil ? s.far[n % s.far.size()] : 0;
            short nearSample = t >= kNearFrom ? s.talker[(n - kNearFrom * 80) % s.talker.size()] : 0;
            echo.push_back(mic[i]);
            talker.push_back(nearSample);
            mic[i] = static_cast<short>(std::max(-32768, std::min(32767, mic[i] + nearSample)));
        }
        cancel(mic, played);
        sent.insert(sent.end(), mic.begin(), mic.end());
        room.Played(played);
        if (jump && t == 600) room.SetDelay(jump);
    }
    return MeasureEcho(echo, talker, sent, 32000, kNearFrom * 80, kNearFrom * 80, kFarUntil * 80);
}

void CompareCancellers() {
    if (!Speech().ok) {
        std::printf("echo cancellers: espeak-ng or sox missing, no comparison\n");
        return;
    }
    std::printf("echo cancellers on the same room (64 ms response), far end only / double talk:\n");
    for (int jump : {0, 576}) {
        std::printf(jump ? " devices' delay 48 ms, 72 ms from 6 s on (an underrun):\n" : " devices' delay 48 ms throughout:\n");
        CAudioProcessing webrtc;
        CAudioProcessing::Settings settings;
        settings.echo = true;
        webrtc.Configure(settings);
        EchoFigures w = RunRoom(
            [&](CAudioFrame& mic, const CAudioFrame& played) {
                webrtc.Microphone(mic);
                webrtc.Played(played);
            },
            jump);
        std::printf("  WebRTC audio processing (told 40 ms, then its own estimate):    ERLE %5.1f dB, near end %4.1f dB "
                    "down, correlation %.2f\n",
                    w.erle, w.nearLoss, w.nearCorrelation);
        // speexdsp's canceller has no delay estimation of its own: the reference
        // is delayed by what the devices are believed to delay; its filter must
        // cover the rest. Shown at its best filter length for each belief.
        for (int believed : {384, 320, 0}) {
            EchoFigures best;
            int bestTaps = 0;
            for (int taps : {1024, 2048}) {
                SpeexEchoState* echo = speex_echo_state_init(80, taps);
                SpeexPreprocessState* residual = speex_preprocess_state_init(80, 8000);
                int rate = 8000;
                speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
                speex_preprocess_ctl(residual, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
                std::vector<short> reference(static_cast<size_t>(believed), 0);
                EchoFigures f = RunRoom(
                    [&](CAudioFrame& mic, const CAudioFrame& played) {
                        CAudioFrame out{};
                        reference.insert(reference.end(), played.begin(), played.end());
                        speex_echo_cancellation(echo, mic.data(), reference.data(), out.data());
                        speex_preprocess_run(residual, out.data());
                        mic = out;
                        reference.erase(reference.begin(), reference.begin() + 80);
                    },
                    jump);
                speex_preprocess_state_destroy(residual);
                speex_echo_state_destroy(echo);
                if (bestTaps == 0 || f.erle > best.erle) {
                    best = f;
                    bestTaps = taps;
                }
            }
            std::printf("  speexdsp (+ residual suppression, believed %2d ms, %d taps): ERLE %5.1f dB, near end %4.1f dB "
                        "down, correlation %.2f\n",
                        believed / 8, bestTaps, best.erle, best.nearLoss, best.nearCorrelation);
        }
    }
}

CAudioFrame Voice(int tick) {
    CAudioFrame f{};
    for (size_t i = 0; i < 80; ++i) {
        double t = (tick * 80.0 + static_cast<double>(i)) / 8000.0;
        f[i] = static_cast<short>(3000 * std::sin(2 * M_PI * 190 * t) + 1500 * std::sin(2 * M_PI * 570 * t));
    }
    return f;
}

void BM_VoiceProcessingPerFrame(benchmark::State& state) {
    CAudioProcessing processing;
    CAudioProcessing::Settings all;
    all.echo = all.noise = all.gainMic = true;
    processing.Configure(all);
    int tick = 0;
    for (auto _ : state) {
        CAudioFrame played = Voice(tick), mic = Voice(tick + 7);
        processing.Microphone(mic);
        processing.Played(played);
        benchmark::DoNotOptimize(mic);
        ++tick;
    }
}
BENCHMARK(BM_VoiceProcessingPerFrame);

void BM_G711EncodePerFrame(benchmark::State& state) {  // the baseline: what a frame costs to send anyway
    CAudioCodecLib codecs;
    CAudioFrame mic = Voice(0);
    short twoFrames[160];
    for (int i = 0; i < 160; ++i) twoFrames[i] = mic[static_cast<size_t>(i % 80)];
    unsigned char out[160];
    for (auto _ : state) {
        int bytes = 0;
        codecs.Encode(kivaudio::kPcmu, twoFrames, 320, out, &bytes);  // a 20 ms packet is two frames
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_G711EncodePerFrame);

// args: codec. Two 20 ms packets decoded (iLBC: 30 ms), or one decoded and
// the next concealed as lost: the difference is what a loss costs.
void Packet(benchmark::State& state, bool lose) {
    int codec = static_cast<int>(state.range(0));
    CAudioCodecLib codecs;
    std::vector<short> pcm(codec == kivaudio::kIlbc ? 240 : 160);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = Voice(0)[i % 80];
    unsigned char encoded[400];
    int bytes = 0;
    for (int warm = 0; warm < 5; ++warm) codecs.Encode(codec, pcm.data(), static_cast<int>(pcm.size() * 2), encoded, &bytes);
    CAudioCodecBase* decoder = codecs.Get(codec);
    short out[480];
    for (auto _ : state) {
        int produced = 0;
        codecs.Decode(codec, encoded, bytes, out, &produced);
        if (lose) {
            for (int done = 0; done < static_cast<int>(pcm.size() * 2); done += produced) decoder->Conceal(out, &produced);
        } else {
            codecs.Decode(codec, encoded, bytes, out, &produced);
        }
        benchmark::DoNotOptimize(out);
    }
}
void BM_DecodeTwoPackets(benchmark::State& state) { Packet(state, false); }
void BM_DecodeOneConcealOne(benchmark::State& state) { Packet(state, true); }
BENCHMARK(BM_DecodeTwoPackets)->Arg(kivaudio::kPcmu)->Arg(kivaudio::kGsm)->Arg(kivaudio::kG729)->Arg(kivaudio::kIlbc);
BENCHMARK(BM_DecodeOneConcealOne)->Arg(kivaudio::kPcmu)->Arg(kivaudio::kGsm)->Arg(kivaudio::kG729)->Arg(kivaudio::kIlbc);
}  // namespace

int main(int argc, char** argv) {
    CompareCancellers();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
