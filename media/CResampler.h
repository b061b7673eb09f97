#pragma once
// One direction of rate conversion of 16-bit mono audio (speexdsp's
// resampler, quality 5: 5 ms of delay at 8 <-> 16 kHz). Between rates of a
// whole ratio every call gives exactly in * out / in samples, which the
// frame-by-frame paths rely on; libswresample, 2.5 times faster here, holds
// its filter's delay back from the first call instead.

#include <memory>

struct SpeexResamplerState_;

class CResampler {
public:
    CResampler(int inRate, int outRate);
    ~CResampler();
    CResampler(const CResampler&) = delete;
    CResampler& operator=(const CResampler&) = delete;

    // The converter kept in `slot`, made anew when it is missing or converts between other rates.
    static CResampler& Kept(std::unique_ptr<CResampler>& slot, int inRate, int outRate);

    int InRate() const { return m_in; }
    int OutRate() const { return m_out; }
    // Samples `count` input samples become (rounded down).
    int OutputFor(int count) const { return static_cast<int>(static_cast<long long>(count) * m_out / m_in); }
    // Converts `count` samples into `out` (room for OutputFor(count)); the samples written.
    int Process(const short* in, int count, short* out);
    void Reset();

private:
    struct Free {
        void operator()(SpeexResamplerState_* s) const;
    };
    int m_in, m_out;
    std::unique_ptr<SpeexResamplerState_, Free> m_state;
};
