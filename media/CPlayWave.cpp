#include "media/CPlayWave.h"

#include <cstring>

#include "media/CKivWaveFile.h"

int CPlayWave::Open(const char* path) {
    CKivWaveFile file;
    if (int error = file.Read(path)) return error;
    m_content = file.Pcm();
    m_loaded = true;
    m_playing = false;
    m_position = 0;
    return 0;
}

void CPlayWave::Close() {
    m_playing = m_loaded = false;
    m_content.clear();
    m_position = 0;
}

void CPlayWave::Start(bool listen) {
    if (!m_loaded || m_content.empty()) return;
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
    m_position = (ms < total ? ms : total) * 16;
    if (m_position > Bytes()) m_position = Bytes();
    return true;
}

bool CPlayWave::NextFrame(CAudioFrame& frame, bool& done) {
    done = false;
    if (!m_loaded || !m_playing) return false;
    frame.fill(0);  // zero-padded at the end of the content
    size_t take = Bytes() - m_position < sizeof frame ? Bytes() - m_position : sizeof frame;
    memcpy(frame.data(), reinterpret_cast<const char*>(m_content.data()) + m_position, take);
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
