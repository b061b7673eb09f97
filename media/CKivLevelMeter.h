#pragma once
// Short-term energy of 16-bit audio as a 0..100 level: DC removed by
// differencing, energy tracked with a fast rise and a slow fall, the level
// read from the lowest energy of each 40-sample block. A level that is read
// more than ten times without new audio falls to 0.

#include <cstdint>

class CKivLevelMeter {
public:
    void Reset();
    void Feed(const short* samples, int count);
    int ReadLevel();

private:
    int m_previous = 0;
    int64_t m_energy = 10000;
    bool m_rising = false;
    int m_level = 58;  // the stored dB value; |58| and beyond read as 0
    int m_readCounter = 0;
};
