/*
 * Carries microphone audio from an ALSA stream to a sink in 10 ms frames. Start takes the stream
 * and launches a thread in Run, which fills one frame node at a time and posts it; OnRunnable then
 * passes the frame to the sink. The stream belongs to the thread while it runs, and Stop hands it
 * back only after the join. A stream that is missing or has failed is replaced by the clock, so
 * posting goes on.
 */
#include "devices/CAlsaCapture.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "runtime/KivSystem.h"

namespace {
struct FrameNode final : CKivRunnableNodeUI {
    CPcmFrame frame;
};

void SleepMs(int64_t ms) {
    if (ms <= 0) return;
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}
}  // namespace

bool CAlsaCapture::Start(std::unique_ptr<CAlsaPcm> pcm, int rate, CKivSoundDeviceSink& sink) {
    Stop();
    if (!Attach()) return false;
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) {
        Detach();
        return false;
    }
    m_pcm = std::move(pcm);
    m_sink = &sink;
    m_rate = rate;
    m_failed = false;
    // Set before the thread exists, because Run leaves its loop as soon as it reads false.
    m_running = true;
    int rc;
    {
        kivsys::CKivSignalShield shield;
        rc = pthread_create(&m_thread, nullptr, &CAlsaCapture::Main, this);
    }
    if (rc != 0) {
        m_running = false;
        close(m_wake);
        m_wake = -1;
        Detach();
        return false;
    }
    pthread_setname_np(m_thread, "xKivAudioCaptr");
    return true;
}

std::unique_ptr<CAlsaPcm> CAlsaCapture::Stop() {
    // When no thread runs, as after a failed pthread_create, this still returns a stream left in
    // m_pcm.
    if (!m_running.exchange(false)) return std::move(m_pcm);
    uint64_t one = 1;
    // Run never reads the eventfd, so it stays readable and ends whichever poll comes next.
    if (write(m_wake, &one, sizeof one) < 0) {
    }
    pthread_join(m_thread, nullptr);
    close(m_wake);
    m_wake = -1;
    Detach();  // frames still queued for the user-agent thread are dropped
    return std::move(m_pcm);
}

void* CAlsaCapture::Main(void* self) {
    static_cast<CAlsaCapture*>(self)->Run();
    return nullptr;
}

void CAlsaCapture::Run() {
    const uint64_t start = kivsys::MonotonicMs();
    uint64_t frames = 0;
    const int samples = m_rate / 100;
    auto node = std::make_unique<FrameNode>();
    node->frame.rate = m_rate;
    int filled = 0;
    // The stream stays the same while the thread runs: so do its descriptors.
    std::vector<pollfd> fds = m_pcm ? m_pcm->PollDescriptors() : std::vector<pollfd>{};
    const size_t pcmFds = fds.size();
    fds.push_back({m_wake, POLLIN, 0});
    while (m_running.load()) {
        CAlsaPcm* pcm = m_pcm && !m_failed.load() ? m_pcm.get() : nullptr;
        if (pcm) {
            if (poll(fds.data(), fds.size(), 100) <= 0 || !pcm->Readable(fds.data(), pcmFds)) continue;
            // A short read keeps its place: at 8000 Hz a frame is 80 samples, so after 50 the next
            // read asks for 30 at offset 50.
            int n = pcm->Read(node->frame.data() + filled, samples - filled);
            if (n < 0) {
                m_failed = true;  // from now on silent frames keep the ticks going
                continue;
            }
            filled += n;
            if (filled < samples) continue;
        } else {
            // Silent frames on the clock: one per 10 ms since the start.
            int64_t due = static_cast<int64_t>(start + (frames + 1) * 10) - static_cast<int64_t>(kivsys::MonotonicMs());
            if (due > 0) {
                pollfd wake{m_wake, POLLIN, 0};
                poll(&wake, 1, static_cast<int>(due));
                if (!m_running.load()) break;
            }
            node->frame.Clear();
        }
        filled = 0;
        // Ownership leaves with release, hence a new node for the next frame.
        Post(1, 0, nullptr, node.release());
        node = std::make_unique<FrameNode>();
        node->frame.rate = m_rate;
        ++frames;
        // A real microphone blocks for each frame; one that is always ready is held to real time.
        int64_t ahead = static_cast<int64_t>(frames * 10) - static_cast<int64_t>(kivsys::MonotonicMs() - start);
        // Five frames posted after 15 ms are 35 ms ahead, so it sleeps 25 and keeps a 10 ms lead.
        if (pcm && ahead > 20) SleepMs(ahead - 10);
    }
}

void CAlsaCapture::OnRunnable(int, int64_t, void*, CKivRunnableNodeUI* data) {
    if (m_sink && data) m_sink->OnCaptureFrame(static_cast<FrameNode*>(data)->frame);
}
