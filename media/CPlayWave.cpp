/*
 * Gives out 10 ms frames of a decoded wave file or of PCM queued by the application. One byte
 * position into the 8 kHz samples governs seeking, the end of playback and the matching place in
 * the 16 kHz reading, which is fetched only when a caller first asks for wide audio.
 */
#include "media/CPlayWave.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "media/CKivWaveFile.h"

namespace {
using FileKey = std::tuple<dev_t, ino_t, off_t, int64_t, int64_t, int>;  // device, inode, size, modification time, rate

// Decoded files still played somewhere, per thread (players live on the media thread).
std::shared_ptr<const std::vector<short>> SharedContent(const char* path, int rate, int& error) {
    // Weak references leave ownership with the players: the last one to let go frees the samples,
    // and the next lookup on this thread erases the dead entry.
    thread_local std::map<FileKey, std::weak_ptr<const std::vector<short>>> cache;
    std::erase_if(cache, [](const auto& entry) { return entry.second.expired(); });
    struct stat st {};
    bool known = path && stat(path, &st) == 0;
    // Size and modification time make a rewritten file decode anew while current players keep the
    // old samples; the rate keeps the 8 and 16 kHz readings apart.
    FileKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, rate};
    if (known) {
        auto it = cache.find(key);
        if (it != cache.end())
            if (auto content = it->second.lock()) return content;
    }
    CKivWaveFile file;
    if ((error = file.Read(path, rate)) != 0) return nullptr;
    auto content = std::make_shared<const std::vector<short>>(file.Pcm());
    if (known) cache[key] = content;
    return content;
}
}  // namespace

int CPlayWave::Open(const char* path) {
    int error = 0;
    std::shared_ptr<const std::vector<short>> content = SharedContent(path, 8000, error);
    if (!content) return error;
    m_content = std::move(content);
    m_wide.reset();
    m_wideFailed = false;
    m_path = path;
    m_loaded = true;
    m_playing = false;
    m_position = 0;
    return 0;
}

void CPlayWave::Close() {
    m_playing = m_loaded = false;
    m_content.reset();
    m_wide.reset();
    m_wideFailed = false;
    m_path.clear();
    m_position = 0;
}

void CPlayWave::Start(bool listen) {
    if (!m_loaded || Bytes() == 0) return;
    m_listen = listen;
    m_playing = true;
}

void CPlayWave::Stop() {
    if (!m_loaded) return;
    m_playing = false;
    m_position = 0;
}

bool CPlayWave::SkipTo(int milliseconds) {
    if (!m_loaded) return false;
    size_t ms = milliseconds < 0 ? 0 : static_cast<size_t>(milliseconds);
    size_t total = static_cast<size_t>(TotalMs());
    // 8000 samples of 2 bytes make 16 bytes per millisecond, so 250 ms is byte 4000 and the
    // position stays on a sample boundary.
    m_position = (ms < total ? ms : total) * 16;
    if (m_position > Bytes()) m_position = Bytes();
    return true;
}

bool CPlayWave::NextFrame(CAudioFrame& frame, bool& done, short* wide) {
    done = false;
    if (!m_loaded || !m_playing) return false;
    frame.fill(0);  // zero-padded at the end of the content
    size_t take = Bytes() - m_position < sizeof frame ? Bytes() - m_position : sizeof frame;
    memcpy(frame.data(), reinterpret_cast<const char*>(m_content->data()) + m_position, take);
    if (wide) {
        // The 16 kHz reading of the file, loaded once when first asked for, at the same place.
        int error = 0;
        // A failure is remembered until the next successful Open or Close, so an unreadable file
        // is not tried again every 10 ms.
        if (!m_wide && !m_wideFailed) m_wideFailed = !(m_wide = SharedContent(m_path.c_str(), 16000, error));
        // Twice the rate means twice the byte offset for the same moment. The wide reading may be
        // shorter than the narrow one, hence the check; what is lacking stays silent.
        size_t wideBytes = m_wide ? m_wide->size() * sizeof(short) : 0, at = m_position * 2;
        size_t wideTake = at < wideBytes ? std::min(wideBytes - at, 2 * sizeof frame) : 0;
        memset(wide, 0, 2 * sizeof frame);
        if (wideTake) memcpy(wide, reinterpret_cast<const char*>(m_wide->data()) + at, wideTake);
    }
    m_position += take;
    if (m_position >= Bytes()) {
        m_playing = false;
        m_position = 0;
        done = true;
    }
    return take > 0;
}

bool CPlayPCM::NextFrame(CAudioFrame& frame) {
    if (m_queue.IsEmpty()) {
        // Storage grown by a burst of application audio goes back to its first size.
        if (m_queue.Capacity() != kCapacity) m_queue.Reset(kCapacity);
        return false;
    }
    frame.fill(0);
    m_queue.Read(frame.data(), sizeof frame);
    return true;
}
