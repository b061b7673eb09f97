/*
 * Holds a tone as 8 kHz samples and gives it out in 10 ms frames from a byte queue, which is
 * filled with the whole content again once it has run dry.
 */
#include "media/CPlayTone.h"

#include <algorithm>

#include "media/CKivWaveFile.h"

int CPlayTone::Enable(bool enable, const char* waveFile) {
    if (!enable) {
        m_content.clear();
        m_loop.Clear();
        return 0;
    }
    CKivWaveFile file;
    if (int error = file.Read(waveFile)) return error;
    SetContent(file.Pcm());
    return 0;
}

void CPlayTone::SetContent(std::vector<short> pcm) {
    m_content = std::move(pcm);
    Refill();
}

void CPlayTone::Start() {
    // A second start must not rewind a tone that is already sounding.
    if (m_playing) return;
    Refill();
    m_playing = true;
}

void CPlayTone::Refill() {
    m_loop.Clear();
    m_loop.Write(m_content.data(), m_content.size() * sizeof(short));
}

bool CPlayTone::NextFrame(CAudioFrame& frame) {
    if (!m_playing || m_content.empty()) return false;
    // Refilled only when empty, so the loop's end is padded, not joined to its beginning: 200
    // samples give 80, 80, then 40 and 40 zeros.
    if (m_loop.IsEmpty()) Refill();
    frame.fill(0);  // the very end of the content is zero-padded
    m_loop.Read(frame.data(), sizeof(short) * frame.size());
    return true;
}

bool CPlayTone::NextFrame(CPcmFrame& frame) {
    CAudioFrame narrow{};
    if (!NextFrame(narrow)) return false;
    if (frame.rate == 8000) {
        std::copy(narrow.begin(), narrow.end(), frame.data());
        return true;
    }
    CResampler::Kept(m_up, 8000, frame.rate).Process(narrow.data(), static_cast<int>(narrow.size()), frame.data());
    return true;
}
