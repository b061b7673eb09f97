#pragma once
// Pitch shifting by a short-time Fourier phase vocoder: each analysis frame's
// bins are moved to factor x their frequency, with the true frequency of each
// bin estimated from its phase advance between frames. Input and output queues
// persist across calls: a frame is analysed every kHop samples once kLatency
// samples are queued, and a sample is complete only when the last frame
// covering it is done, so the output lags the input by kFrame samples.

#include <array>
#include <complex>
#include <cstddef>

struct AVTXContext;

class CPitchShift {
public:
    static constexpr int kFrame = 512;
    static constexpr int kOversampling = 10;
    static constexpr int kHop = kFrame / kOversampling;  // 51
    static constexpr int kLatency = kFrame - kHop;       // 461: samples queued before a frame
    static constexpr int kDelay = kFrame;
    static constexpr int kBins = kFrame / 2 + 1;

    CPitchShift();
    ~CPitchShift();
    CPitchShift(const CPitchShift&) = delete;
    CPitchShift& operator=(const CPitchShift&) = delete;
    bool IsReady() const { return m_forward && m_inverse; }

    // Shifts `count` samples in place by `factor` (1.0 leaves the pitch alone).
    void Process(float factor, float* samples, int count, float sampleRate = 8000.0f);

private:
    void ShiftFrame(float factor, float sampleRate);

    AVTXContext* m_forward = nullptr;
    AVTXContext* m_inverse = nullptr;
    using Transform = void (*)(AVTXContext*, void*, void*, std::ptrdiff_t);
    Transform m_forwardFn = nullptr;
    Transform m_inverseFn = nullptr;
    int m_rover = kLatency;
    std::array<float, kFrame> m_window{};
    std::array<float, kFrame> m_inQueue{};
    std::array<float, kFrame> m_outQueue{};
    std::array<float, 2 * kFrame> m_accumulator{};
    std::array<float, kBins> m_lastPhase{};
    std::array<float, kBins> m_phaseSum{};
    std::array<float, kBins> m_magnitude{}, m_frequency{};
    std::array<float, kBins> m_shiftedMagnitude{}, m_shiftedFrequency{};
    alignas(64) std::array<std::complex<float>, kFrame> m_time{};
    alignas(64) std::array<std::complex<float>, kFrame> m_spectrum{};
};
