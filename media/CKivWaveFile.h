#pragma once
// Reads a whole WAVE file into mono 16-bit PCM at 8000 Hz (or 16000). 8 kHz
// mono PCM and GSM 6.10 (WAV49) are read by our own RIFF walk; any other
// format, and any file read at 16 kHz, is decoded by libsndfile, down-mixed
// and resampled with libswresample.

#include <cstddef>
#include <cstdint>
#include <vector>

class CKivWaveFile {
public:
    // Longest content accepted: one hour (a file claiming more is refused, not allocated; twice the bytes at 16 kHz).
    static constexpr size_t kMaxPcmBytes = 8000u * 2u * 3600u;

    // 0, or 21 (no name, cannot open, not an accepted WAVE) / 35 (reading failed).
    int Read(const char* path, int rate = 8000);
    const std::vector<short>& Pcm() const { return m_pcm; }
    int LastError() const { return m_lastError; }

private:
    int Fail(int code) {
        m_pcm.clear();
        return m_lastError = code;
    }
    int ReadNative(const char* path, bool& native);
    int ReadConverted(const char* path, int rate);

    std::vector<short> m_pcm;
    int m_lastError = 0;
};
