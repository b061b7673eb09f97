#pragma once
// The capture device: one camera open at a time, its pictures thinned to at
// most 14 a second, converted into frames and delivered on the user-agent
// thread. Nothing is delivered during the first second after opening.
//
//   closed --Open--> open (silent) --1 s--> delivering --Close / camera gone--> closed

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>

#include "runtime/CKivRunnableUILib.h"
#include "runtime/CKivTimerTickLib.h"
#include "video/CVideoCapture.h"
#include "video/CVideoFrame.h"

class CVideoDeviceHandler {
public:
    virtual void OnVideoFrame(const CVideoFrame& frame) = 0;

protected:
    ~CVideoDeviceHandler() = default;
};

// Picture pacing: which samples of a second are kept, and the rate frames carry.
class CCapturePacing {
public:
    static constexpr int kMaxPerSecond = 14;
    void Reset();
    // A sample arrived: whether it is delivered.
    bool Keep();
    // The second is over.
    void Second();
    int FrameRate() const { return m_frameRate; }

private:
    int m_samples = 0, m_kept = 0, m_nextKeep = 0;
    double m_step = 1;
    bool m_decimate = false;
    bool m_stopping = true;
    int m_frameRate = 15;
};

class CVideoDevice final : private CKivRunnableUILib, private CKivTimerTickLib, private CVideoCaptureSink {
public:
    static constexpr int kPacingTimer = 1;
    static constexpr size_t kMaxPendingFrames = 4;
    struct Size {
        int width, height;
    };
    static constexpr Size kSizes[] = {{352, 288}, {432, 240}, {640, 480}, {704, 576}, {800, 600}, {1920, 1080}};

    CVideoDevice(CVideoDeviceHandler& handler, std::unique_ptr<CVideoCaptureSystem> system);
    ~CVideoDevice() override;

    int Total() const { return static_cast<int>(m_names.size()); }
    // Enumerates again; empty outside the list.
    CKivString Name(int index);
    // On the user-agent thread. Size mode: 2 640x480, 3 800x600, 4 1920x1080 and
    // smaller, others 352x288 and larger; -1 means 1.
    bool Open(int index, int sizeMode);
    void Close();
    bool IsOpen() const { return m_capture != nullptr; }
    int OpenIndex() const { return m_index; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    void OnCaptureSample(const uint8_t* first, int pitch) override;
    void OnCaptureEnded() override;
    void OnRunnable(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) override;
    void OnTimerTick(int id) override;

    CVideoDeviceHandler& m_handler;
    std::unique_ptr<CVideoCaptureSystem> m_system;
    std::vector<CKivString> m_names;
    std::unique_ptr<CVideoCapture> m_capture;
    int m_index = -1;
    int m_width = 0, m_height = 0;
    CCaptureLayout m_layout = CCaptureLayout::kRgb32;
    std::mutex m_lock;  // pacing and pending frames: shared with the capture thread
    CCapturePacing m_pacing;
    std::deque<CVideoFrame> m_pending;
    std::atomic<int64_t> m_generation{0};  // which opening a capture thread's report is about
};
