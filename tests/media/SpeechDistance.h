#pragma once
// How far received speech is from what was sent: the log-spectral distance
// (dB, lower is closer) of 32 ms frames, after aligning the received signal
// to the sent one window by window (a jitter buffer may shift it). Spectra
// by libavutil's real FFT.

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <vector>

class SpeechDistance {
public:
    static constexpr int kFrame = 256, kHop = 128;
    static constexpr size_t kWindow = 4000;

    SpeechDistance() {
        float scale = 1.0f;
        av_tx_init(&m_tx, &m_fft, AV_TX_FLOAT_RDFT, 0, kFrame, &scale, AV_TX_UNALIGNED);
        for (int i = 0; i < kFrame; ++i) m_window[i] = 0.5f - 0.5f * std::cos(2 * M_PI * i / kFrame);
    }
    ~SpeechDistance() { av_tx_uninit(&m_tx); }
    SpeechDistance(const SpeechDistance&) = delete;
    SpeechDistance& operator=(const SpeechDistance&) = delete;

    // The lag (samples) at which `heard` best matches `sent` around `at`, searched in [from, to].
    static long BestLag(const std::vector<short>& sent, const std::vector<short>& heard, size_t at, size_t length,
                        long from, long to, long step = 1) {
        long best = from;
        double bestScore = -2;
        for (long lag = from; lag <= to; lag += step) {
            double cross = 0, a = 0, b = 0;
            for (size_t i = at; i < at + length && i < sent.size(); ++i) {
                long j = static_cast<long>(i) + lag;
                if (j < 0 || j >= static_cast<long>(heard.size())) continue;
                cross += double(sent[i]) * heard[static_cast<size_t>(j)];
                a += double(sent[i]) * sent[i];
                b += double(heard[static_cast<size_t>(j)]) * heard[static_cast<size_t>(j)];
            }
            double score = cross / std::sqrt(std::max(a * b, 1.0));
            if (score > bestScore) {
                bestScore = score;
                best = lag;
            }
        }
        return best;
    }

    // The alignment of `heard` to `sent` for each 0.5 s window, each within
    // `slack` samples of the last (starting at `lag`): coarse steps, then fine.
    static std::vector<long> Align(const std::vector<short>& sent, const std::vector<short>& heard, long lag, long slack) {
        std::vector<long> lags;
        for (size_t start = 0; start + kWindow <= sent.size(); start += kWindow) {
            long coarse = BestLag(sent, heard, start, kWindow, lag - slack, lag + slack, 8);
            lag = BestLag(sent, heard, start, kWindow, coarse - 8, coarse + 8, 1);
            lags.push_back(lag);
        }
        return lags;
    }

    // Mean log-spectral distance over the speech frames of `sent` that touch
    // a sample with `counts` true (all frames when counts is empty).
    double Distance(const std::vector<short>& sent, const std::vector<short>& heard, const std::vector<long>& lags,
                    const std::vector<bool>& counts = {}) {
        return Mean(sent, heard, lags, counts, [&](const short* a, const short* b) { return FrameDistance(a, b); });
    }

    // Segmental SNR (dB, higher is closer) over the same frames, each frame's
    // SNR bounded to -10..35 dB as is usual.
    double SegmentalSnr(const std::vector<short>& sent, const std::vector<short>& heard, const std::vector<long>& lags,
                        const std::vector<bool>& counts = {}) {
        return Mean(sent, heard, lags, counts, [](const short* a, const short* b) {
            double signal = 0, error = 0;
            for (int i = 0; i < kFrame; ++i) {
                signal += double(a[i]) * a[i];
                error += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
            }
            return std::max(-10.0, std::min(35.0, 10 * std::log10(signal / std::max(error, 1.0))));
        });
    }

private:
    template <typename Measure>
    double Mean(const std::vector<short>& sent, const std::vector<short>& heard, const std::vector<long>& lags,
                const std::vector<bool>& counts, Measure measure) {
        double total = 0;
        int frames = 0;
        for (size_t w = 0; w < lags.size(); ++w) {
            size_t start = w * kWindow;
            for (size_t at = start; at + kFrame <= start + kWindow; at += kHop) {
                long j = static_cast<long>(at) + lags[w];
                if (j < 0 || j + kFrame > static_cast<long>(heard.size())) continue;
                if (!counts.empty() && !Touches(counts, at)) continue;
                double energy = 0;
                for (size_t i = at; i < at + kFrame; ++i) energy += double(sent[i]) * sent[i];
                if (energy < kFrame * 500.0 * 500.0) continue;  // pauses do not count
                total += measure(&sent[at], &heard[static_cast<size_t>(j)]);
                ++frames;
            }
        }
        return frames ? total / frames : 0;
    }
    static bool Touches(const std::vector<bool>& counts, size_t at) {
        for (size_t i = at; i < at + kFrame && i < counts.size(); ++i)
            if (counts[i]) return true;
        return false;
    }
    void Spectrum(const short* samples, float* power) {
        float in[kFrame];
        AVComplexFloat out[kFrame / 2 + 1];
        for (int i = 0; i < kFrame; ++i) in[i] = samples[i] * m_window[i];
        m_fft(m_tx, out, in, sizeof(float));
        for (int k = 0; k <= kFrame / 2; ++k) power[k] = out[k].re * out[k].re + out[k].im * out[k].im;
    }
    double FrameDistance(const short* a, const short* b) {
        float pa[kFrame / 2 + 1], pb[kFrame / 2 + 1];
        Spectrum(a, pa);
        Spectrum(b, pb);
        // Bins 40 dB below the sent frame's strongest one are floored: silence is not infinitely far.
        float floor = *std::max_element(pa, pa + kFrame / 2 + 1) * 1e-4f + 1.0f;
        double sum = 0;
        for (int k = 2; k < kFrame / 2; ++k) {
            double d = 10 * std::log10((pa[k] + floor) / (pb[k] + floor));
            sum += d * d;
        }
        return std::sqrt(sum / (kFrame / 2 - 2));
    }

    AVTXContext* m_tx = nullptr;
    av_tx_fn m_fft = nullptr;
    float m_window[kFrame];
};
