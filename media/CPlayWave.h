#pragma once
// What a line plays into its call: a wave file (with position, pause and
// local listening) or PCM the application hands over. The wave player has
// precedence; the PCM queue plays only in ticks where the wave gave nothing.
// Lines that play the same file (same inode, size and time) share one
// decoded copy: a prompt played on hundreds of calls is held once.

#include <memory>
#include <string>
#include <vector>

#include "media/CKivByteQueue.h"
#include "media/CLineFrame.h"

class CPlayWave {
public:
    // 0, 21 or 35; on success the content is replaced, stopped at position 0.
    int Open(const char* path);
    void Close();
    void Start(bool listen);
    void Pause() { m_playing = false; }
    void Stop();
    bool SkipTo(int milliseconds);
    int PositionMs() const { return m_loaded ? static_cast<int>(m_position * 1000 / 16000) : 0; }
    int TotalMs() const { return m_loaded ? static_cast<int>(Bytes() * 1000 / 16000) : 0; }
    bool IsPlaying() const { return m_playing; }
    bool IsLoaded() const { return m_loaded; }
    bool Listening() const { return m_listen; }

    // One tick: true with a frame when something was read; done is set when
    // the end was reached in this tick (playback then stops and rewinds).
    // wide: room for the same 10 ms at 16 kHz, read from the file at that rate
    // (when the file can no longer be read so, HasWide() turns false and
    // `frame` is what there is).
    bool NextFrame(CAudioFrame& frame, bool& done, short* wide = nullptr);
    bool HasWide() const { return !m_wideFailed; }
    // The decoded samples (shared with other players of the same file).
    const short* Samples() const { return m_content ? m_content->data() : nullptr; }

private:
    size_t Bytes() const { return m_content ? m_content->size() * sizeof(short) : 0; }

    std::shared_ptr<const std::vector<short>> m_content;
    std::shared_ptr<const std::vector<short>> m_wide;  // at 16 kHz, once a wideband call asked
    bool m_wideFailed = false;
    std::string m_path;
    size_t m_position = 0;  // in bytes
    bool m_loaded = false;
    bool m_playing = false;
    bool m_listen = false;
};

class CPlayPCM {
public:
    // Whole 16-bit samples only: a stray odd byte is dropped, so it cannot
    // shift every sample after it.
    void Add(const void* data, size_t bytes) { m_queue.Write(data, bytes & ~size_t{1}); }
    void Reset() { m_queue.Reset(kCapacity); }
    // The next 10 ms (zero-padded) when any bytes wait.
    bool NextFrame(CAudioFrame& frame);

private:
    static constexpr size_t kCapacity = 8000;
    CKivByteQueue m_queue{kCapacity};
};
