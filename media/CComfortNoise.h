#pragma once
// Comfort noise (RFC 3389). Receiving: a CN payload gives the level of the
// background the peer stopped sending; spandsp's noise generator plays it
// until speech comes back. Sending: the level of what we stop sending, in
// the payload's -dBov.

#include <cstdint>
#include <optional>

#include "media/CLineFrame.h"

struct noise_state_s;

class CComfortNoise {
public:
    static constexpr int kPayloadType = 13;  // CN/8000 (RFC 3551 6)

    CComfortNoise();
    ~CComfortNoise();
    CComfortNoise(const CComfortNoise&) = delete;
    CComfortNoise& operator=(const CComfortNoise&) = delete;

    // A received CN payload (the level byte, then spectral values we do not
    // use) with its RTP timestamp; false for an empty one, which changes nothing.
    bool Received(const unsigned char* payload, int length, uint32_t timestamp);
    // The tick's received frame: decoded audio stays and, once it is speech
    // from after the silence began (by the packet timestamp played), ends the
    // noise; without audio, noise fills the frame. True when the frame holds sound.
    bool Play(bool decoded, std::optional<uint32_t> playedTimestamp, short* frame, int count);
    bool Play(bool decoded, std::optional<uint32_t> playedTimestamp, CAudioFrame& frame) {
        return Play(decoded, playedTimestamp, frame.data(), static_cast<int>(frame.size()));
    }
    bool Active() const { return m_active; }
    int Level() const { return m_level; }  // -dBov
    // Speech is back, or the stream ended.
    void Stop() { m_active = false; }
    // Samples of noise at the received level (white: as loud at any rate).
    void Generate(short* out, int count);

    // The level byte for a frame we suppress: 0 (full scale) .. 127 (silence), -dBov.
    static unsigned char LevelOf(const short* samples, int count);

private:
    noise_state_s* m_noise = nullptr;
    bool m_active = false;
    uint32_t m_timestamp = 0;
    int m_level = 127;
    int m_seed = 1;
};
