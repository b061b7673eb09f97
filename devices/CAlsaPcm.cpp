#include "devices/CAlsaPcm.h"

#include <algorithm>
#include <cerrno>

namespace {
// ALSA reports what it cannot open on stderr through its default handler;
// device failures are ours to report, as error codes.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

struct SilenceAlsa {
    SilenceAlsa() { snd_lib_error_set_handler(&Quiet); }
};
}  // namespace

bool CAlsaPcm::Open(const std::string& id, bool capture, int channels, int rate, int periodMs, int periods) {
    static SilenceAlsa silence;
    Close();
    // "plug" converts rate, channels and format to whatever the device speaks.
    std::string name = "plug:\"" + id + "\"";
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                     SND_PCM_NONBLOCK) < 0)
        return false;
    if (!Configure(pcm, capture, channels, rate, periodMs, periods)) {
        snd_pcm_close(pcm);
        return false;
    }
    m_pcm = pcm;
    m_id = id;
    m_capture = capture;
    m_channels = channels;
    m_rate = rate;
    m_failed = false;
    if (!Begin()) {
        snd_pcm_close(pcm);
        m_pcm = nullptr;
        return false;
    }
    return true;
}

// Small periods, a buffer of a few of them, and a start after two: the
// latency a call needs. snd_pcm_set_params would wait for a whole buffer
// before starting playback (a second here), which a real card honours.
bool CAlsaPcm::Configure(snd_pcm_t* pcm, bool capture, int channels, int rate, int periodMs, int periods) {
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, static_cast<unsigned>(channels)) < 0 ||
        snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 || snd_pcm_hw_params_set_rate(pcm, hw, static_cast<unsigned>(rate), 0) < 0)
        return false;
    unsigned period = static_cast<unsigned>(periodMs) * 1000, buffer = period * static_cast<unsigned>(periods);
    int dir = 0;
    if (snd_pcm_hw_params_set_period_time_near(pcm, hw, &period, &dir) < 0 ||
        snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer, &dir) < 0 || snd_pcm_hw_params(pcm, hw) < 0)
        return false;
    snd_pcm_uframes_t periodFrames = 0, bufferFrames = 0;
    snd_pcm_hw_params_get_period_size(hw, &periodFrames, &dir);
    snd_pcm_hw_params_get_buffer_size(hw, &bufferFrames);
    if (periodFrames == 0 || bufferFrames < periodFrames) return false;
    m_periodFrames = periodFrames;
    m_bufferFrames = bufferFrames;
    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t start = capture ? 1 : std::min(bufferFrames, 2 * periodFrames);
    return snd_pcm_sw_params_current(pcm, sw) >= 0 && snd_pcm_sw_params_set_avail_min(pcm, sw, periodFrames) >= 0 &&
           snd_pcm_sw_params_set_start_threshold(pcm, sw, start) >= 0 && snd_pcm_sw_params(pcm, sw) >= 0;
}

// A capture stream starts at once; a playback stream gets two periods of
// silence, so it starts now and keeps that small margin against late ticks.
bool CAlsaPcm::Begin() {
    if (m_capture) return snd_pcm_start(m_pcm) >= 0;
    std::vector<short> silence(2 * m_periodFrames * static_cast<size_t>(m_channels), 0);
    snd_pcm_sframes_t n = snd_pcm_writei(m_pcm, silence.data(), 2 * m_periodFrames);
    return n >= 0 || n == -EAGAIN;
}

void CAlsaPcm::Close() {
    if (!m_pcm) return;
    if (!m_capture && !m_failed) snd_pcm_drain(m_pcm);
    snd_pcm_close(m_pcm);
    m_pcm = nullptr;
}

// After an xrun the stream starts again as it was opened: the same small latency.
bool CAlsaPcm::Recover(int error) {
    if (error == -EPIPE || error == -ESTRPIPE || error == -EINTR) {
        if (snd_pcm_recover(m_pcm, error, 1) == 0 && Begin()) return true;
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

bool CAlsaPcm::Readable(pollfd* fds, size_t count) const {
    unsigned short revents = 0;
    if (!m_pcm || snd_pcm_poll_descriptors_revents(m_pcm, fds, static_cast<unsigned>(count), &revents) < 0) return true;
    return (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}
