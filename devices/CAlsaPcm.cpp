#include "devices/CAlsaPcm.h"

#include <cerrno>

namespace {
// ALSA reports what it cannot open on stderr through its default handler;
// device failures are ours to report, as error codes.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

struct SilenceAlsa {
    SilenceAlsa() { snd_lib_error_set_handler(&Quiet); }
};
}  // namespace

bool CAlsaPcm::Open(const std::string& id, bool capture, int channels, int bufferMs) {
    static SilenceAlsa silence;
    Close();
    // "plug" converts rate, channels and format to whatever the device speaks.
    std::string name = "plug:\"" + id + "\"";
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                     SND_PCM_NONBLOCK) < 0)
        return false;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           static_cast<unsigned>(channels), 8000, 1, static_cast<unsigned>(bufferMs) * 1000) < 0) {
        snd_pcm_close(pcm);
        return false;
    }
    if (capture && snd_pcm_start(pcm) < 0) {
        snd_pcm_close(pcm);
        return false;
    }
    m_pcm = pcm;
    m_id = id;
    m_capture = capture;
    m_failed = false;
    return true;
}

void CAlsaPcm::Close() {
    if (!m_pcm) return;
    if (!m_capture && !m_failed) snd_pcm_drain(m_pcm);
    snd_pcm_close(m_pcm);
    m_pcm = nullptr;
}

bool CAlsaPcm::Recover(int error) {
    if (error == -EPIPE || error == -ESTRPIPE || error == -EINTR) {
        if (snd_pcm_recover(m_pcm, error, 1) == 0 && (!m_capture || snd_pcm_start(m_pcm) >= 0)) return true;
    }
    m_failed = true;
    return false;
}

template <typename Transfer>
int CAlsaPcm::Move(Transfer transfer) {
    if (!m_pcm || m_failed) return -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        snd_pcm_sframes_t n = transfer();
        if (n >= 0) return static_cast<int>(n);
        if (n == -EAGAIN) return 0;
        if (!Recover(static_cast<int>(n))) return -1;
    }
    return 0;
}

int CAlsaPcm::Write(const short* samples, int frames) {
    return Move([&] { return snd_pcm_writei(m_pcm, samples, static_cast<snd_pcm_uframes_t>(frames)); });
}

int CAlsaPcm::Read(short* samples, int frames) {
    return Move([&] { return snd_pcm_readi(m_pcm, samples, static_cast<snd_pcm_uframes_t>(frames)); });
}

std::vector<pollfd> CAlsaPcm::PollDescriptors() const {
    if (!m_pcm) return {};
    int count = snd_pcm_poll_descriptors_count(m_pcm);
    std::vector<pollfd> fds(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0) snd_pcm_poll_descriptors(m_pcm, fds.data(), static_cast<unsigned>(count));
    return fds;
}
