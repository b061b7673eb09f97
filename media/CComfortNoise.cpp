/*
 * Received() sets the level and starts the noise, Play() chooses in each tick between decoded
 * audio and noise, and Generate() draws the samples from one spandsp generator, kept as long as
 * the level stays the same. LevelOf() goes the other way, from samples to a level byte, and shares
 * no state with the rest.
 */
#include "media/CComfortNoise.h"

#include <algorithm>

#include <spandsp.h>

#include <cmath>

CComfortNoise::CComfortNoise() = default;

CComfortNoise::~CComfortNoise() {
    if (m_noise) noise_free(m_noise);
}

bool CComfortNoise::Received(const unsigned char* payload, int length, uint32_t timestamp) {
    if (!payload || length < 1) return false;
    m_timestamp = timestamp;
    int level = payload[0] & 0x7F;  // the top bit is reserved (RFC 3389 3)
    if (!m_noise || level != m_level) {
        if (m_noise) noise_free(m_noise);
        m_noise = noise_init_dbov(nullptr, m_seed++, -static_cast<float>(level), NOISE_CLASS_AWGN, 0);
        m_level = level;
    }
    m_active = m_noise != nullptr;
    return true;
}

bool CComfortNoise::Play(bool decoded, std::optional<uint32_t> playedTimestamp, short* frame, int count) {
    if (decoded) {
        // The signed difference survives the timestamp's wrap: speech at 0x50 after noise at
        // 0xFFFFFFF0 counts as 96 ticks later. Late speech from before the silence leaves the
        // noise on.
        if (playedTimestamp && static_cast<int32_t>(*playedTimestamp - m_timestamp) > 0) Stop();
        return true;
    }
    if (!m_active) return false;
    Generate(frame, count);
    return true;
}

void CComfortNoise::Generate(short* out, int count) {
    if (!m_active || !m_noise) {
        std::fill(out, out + count, short{0});
        return;
    }
    for (int i = 0; i < count; ++i) out[i] = noise(m_noise);
}

unsigned char CComfortNoise::LevelOf(const short* samples, int count) {
    if (count <= 0) return 127;
    double power = 0;
    for (int i = 0; i < count; ++i) power += double(samples[i]) * samples[i];
    power /= count;
    // Also keeps zero out of the logarithm.
    if (power < 1.0) return 127;
    // dBov: 0 is a full-scale signal (RFC 3389 3; G.711 Appendix II's reference).
    double dbov = 10 * std::log10(power / (32768.0 * 32768.0));
    // A mean power of one hundredth of full scale is -20 dBov and gives 20.
    int level = static_cast<int>(std::lround(-dbov));
    return static_cast<unsigned char>(level < 0 ? 0 : level > 127 ? 127 : level);
}
