#include "video/CVideoDevice.h"

#include <cmath>

namespace {
constexpr int kFrameJob = 101, kEndedJob = 102;
}

// ---- pacing -------------------------------------------------------------------------------

void CCapturePacing::Reset() { *this = CCapturePacing(); }

bool CCapturePacing::Keep() {
    if (m_stopping) return false;
    int sample = m_samples++;
    if (m_decimate && sample != m_nextKeep) return false;
    ++m_kept;
    // floor(k x step) from the count, not a running sum: summed steps fall a
    // hair short of a whole number and would keep a 15th picture.
    m_nextKeep = static_cast<int>(std::floor(m_kept * m_step + 1e-9));
    return true;
}

void CCapturePacing::Second() {
    m_stopping = false;
    if (m_kept > 0) m_frameRate = m_kept;
    m_decimate = m_samples > kMaxPerSecond;
    m_step = m_decimate ? m_samples / static_cast<double>(kMaxPerSecond) : 1;
    m_samples = m_nextKeep = m_kept = 0;
}

// ---- the device ---------------------------------------------------------------------------

CVideoDevice::CVideoDevice(CVideoDeviceHandler& handler, std::unique_ptr<CVideoCaptureSystem> system)
    : m_handler(handler), m_system(std::move(system)) {
    if (m_system) m_names = m_system->Enumerate();
}

CVideoDevice::~CVideoDevice() { Close(); }

CKivString CVideoDevice::Name(int index) {
    if (m_system) m_names = m_system->Enumerate();
    return index >= 0 && index < Total() ? m_names[static_cast<size_t>(index)] : CKivString();
}

bool CVideoDevice::Open(int index, int sizeMode) {
    Close();
    if (!m_system || !(IsAttached() || Attach())) return false;
    if (sizeMode == -1) sizeMode = 1;
    m_names = m_system->Enumerate();
    if (index < 0 || index >= Total()) return false;
    std::unique_ptr<CVideoCapture> capture = m_system->Create(index);
    if (!capture) return false;
    int start = sizeMode == 2 ? 2 : sizeMode == 3 ? 4 : sizeMode == 4 ? 5 : 0;
    int step = sizeMode == 4 ? -1 : 1;
    bool opened = false;
    for (int i = start; i >= 0 && i < static_cast<int>(std::size(kSizes)) && !opened; i += step) {
        CCaptureLayout layout;
        if (!capture->Open(kSizes[i].width, kSizes[i].height, layout)) continue;
        m_width = kSizes[i].width;
        m_height = kSizes[i].height;
        m_layout = layout;
        opened = true;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pacing.Reset();  // silent until the first second is over
        m_pending.clear();
    }
    if (!opened) return false;
    m_capture = std::move(capture);
    m_index = index;
    ++m_generation;
    if (!m_capture->Start(*this)) {
        m_capture.reset();
        m_index = -1;
        return false;
    }
    SetTimer(kPacingTimer, 1000);
    return true;
}

void CVideoDevice::Close() {
    if (m_capture) m_capture->Stop();  // no sample arrives after this
    m_capture.reset();
    m_index = -1;
    KillTimer(kPacingTimer);
    std::lock_guard<std::mutex> guard(m_lock);
    m_pending.clear();
}

void CVideoDevice::OnCaptureSample(const uint8_t* first, int pitch) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_pacing.Keep()) return;
    CVideoFrame frame;
    if (!kivvideo::ConvertCapture(m_layout, first, pitch, m_width, m_height, frame)) return;
    frame.deviceIndex = m_index;
    frame.frameRate = m_pacing.FrameRate();
    // A user-agent thread that falls behind loses the oldest pictures, not memory.
    if (m_pending.size() >= kMaxPendingFrames) m_pending.pop_front();
    m_pending.push_back(std::move(frame));
    Post(kFrameJob);
}

// The camera vanished or failed: closed on the user-agent thread, since
// closing waits for the capture thread this comes from.
void CVideoDevice::OnCaptureEnded() { Post(kEndedJob, m_generation); }

void CVideoDevice::OnRunnable(int code, int64_t value, void*, CKivRunnableNodeUI*) {
    if (code == kEndedJob) {
        if (value == m_generation) Close();  // not a camera opened since
        return;
    }
    if (code != kFrameJob) return;
    CVideoFrame frame;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_pending.empty()) return;
        frame = std::move(m_pending.front());
        m_pending.pop_front();
    }
    if (m_capture) m_handler.OnVideoFrame(frame);
}

void CVideoDevice::OnTimerTick(int) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pacing.Second();
}
