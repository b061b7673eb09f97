#pragma once
// Concealment of lost audio for codecs that have none of their own (G.711,
// GSM): spandsp's PLC keeps the recent good speech and, for a lost stretch,
// synthesises a continuation from its pitch period that fades out, then
// smooths the return of real speech.

#include <cstdint>
#include <memory>

class CPacketLossConcealer {
public:
    CPacketLossConcealer();
    ~CPacketLossConcealer();
    CPacketLossConcealer(const CPacketLossConcealer&) = delete;
    CPacketLossConcealer& operator=(const CPacketLossConcealer&) = delete;

    // Good audio as it is played; it may be smoothed in place after a loss.
    void Received(int16_t* samples, int count);
    // Audio standing in for `count` lost samples.
    void Fill(int16_t* samples, int count);
    void Reset();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
