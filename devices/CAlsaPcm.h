#pragma once
// One ALSA PCM stream in the engine's format (S16, 8000 Hz, interleaved),
// opened through ALSA's conversion layer so any device accepts it, and
// non-blocking: a full playback buffer drops the frame instead of waiting.
// Under- and overruns are recovered in place.

#include <alsa/asoundlib.h>

#include <string>
#include <vector>

class CAlsaPcm {
public:
    CAlsaPcm() = default;
    ~CAlsaPcm() { Close(); }
    CAlsaPcm(const CAlsaPcm&) = delete;
    CAlsaPcm& operator=(const CAlsaPcm&) = delete;

    // bufferMs: how much audio the device may hold.
    bool Open(const std::string& id, bool capture, int channels, int bufferMs);
    void Close();
    bool IsOpen() const { return m_pcm != nullptr; }
    // True once the device failed in a way recovery cannot mend (it vanished).
    bool Failed() const { return m_failed; }
    const std::string& Id() const { return m_id; }

    // Frames written (0 when the buffer is full); -1 once failed.
    int Write(const short* samples, int frames);
    // Frames read without waiting (0 when none are ready); -1 once failed.
    int Read(short* samples, int frames);
    // The descriptors to wait on for capture data.
    std::vector<pollfd> PollDescriptors() const;

private:
    bool Recover(int error);
    // One readi/writei with recovery from an xrun: frames moved, 0, or -1 once failed.
    template <typename Transfer>
    int Move(Transfer transfer);

    snd_pcm_t* m_pcm = nullptr;
    std::string m_id;
    bool m_capture = false;
    bool m_failed = false;
};
