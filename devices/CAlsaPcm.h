#pragma once
// One ALSA PCM stream in the engine's format (S16, 8 or 16 kHz, interleaved),
// opened through ALSA's conversion layer so any device accepts it, with call
// latency: 10 ms periods, a buffer of six, playback started on two periods of
// silence. Non-blocking: a full playback buffer drops the frame instead of
// waiting. Under- and overruns are recovered at the same latency.

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

class CAlsaPcm {
public:
    CAlsaPcm() = default;
    ~CAlsaPcm() { Close(); }
    CAlsaPcm(const CAlsaPcm&) = delete;
    CAlsaPcm& operator=(const CAlsaPcm&) = delete;

    static constexpr int kPeriodMs = 10;
    static constexpr int kPeriods = 6;
    // periodMs: the device's wake-up interval; the buffer holds `periods` of them.
    bool Open(const std::string& id, bool capture, int channels, int rate, int periodMs = kPeriodMs,
              int periods = kPeriods);
    void Close();
    bool IsOpen() const { return m_pcm != nullptr; }
    // True once the device failed in a way recovery cannot mend (it vanished).
    bool Failed() const { return m_failed; }
    const std::string& Id() const { return m_id; }
    int Rate() const { return m_rate; }

    // Frames written (0 when the buffer is full); -1 once failed.
    int Write(const short* samples, int frames);
    // Frames read without waiting (0 when none are ready); -1 once failed.
    int Read(short* samples, int frames);
    // The descriptors to wait on for capture data.
    std::vector<pollfd> PollDescriptors() const;
    // After poll() on the first `count` of PollDescriptors(): whether the stream has
    // frames (or an error) to read. Plugins signal through their own descriptors,
    // which only this call reads and clears.
    bool Readable(pollfd* fds, size_t count) const;
    // What the device granted, in frames.
    snd_pcm_uframes_t PeriodFrames() const { return m_periodFrames; }
    snd_pcm_uframes_t BufferFrames() const { return m_bufferFrames; }
    snd_pcm_t* Handle() const { return m_pcm; }

private:
    bool Configure(snd_pcm_t* pcm, bool capture, int channels, int rate, int periodMs, int periods);
    bool Begin();
    bool Recover(int error);
    // One readi/writei with recovery from an xrun: frames moved, 0, or -1 once failed.
    template <typename Transfer>
    int Move(Transfer transfer);

    snd_pcm_t* m_pcm = nullptr;
    std::string m_id;
    bool m_capture = false;
    bool m_failed = false;
    int m_channels = 1;
    int m_rate = 8000;
    snd_pcm_uframes_t m_periodFrames = 0, m_bufferFrames = 0;
};
