#pragma once
// Cameras through V4L2, opened with libv4l2 so that cameras offering only
// compressed or unusual formats are converted for us. Memory-mapped
// streaming; pictures are delivered from a thread that waits on the device.

#include <atomic>
#include <thread>
#include <vector>

#include "video/CVideoCapture.h"

class CV4L2Capture final : public CVideoCapture {
public:
    explicit CV4L2Capture(CKivString path) : m_path(std::move(path)) {}
    ~CV4L2Capture() override;
    bool Open(int width, int height, CCaptureLayout& layout) override;
    bool Start(CVideoCaptureSink& sink) override;
    void Stop() override;

    // The capture devices under /dev: (path, card name).
    static std::vector<std::pair<CKivString, CKivString>> Enumerate();

private:
    void CloseDevice();

    CKivString m_path;
    int m_fd = -1;
    int m_width = 0, m_height = 0, m_pitch = 0;
    struct Buffer {
        void* start = nullptr;
        size_t length = 0;
    };
    std::vector<Buffer> m_buffers;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};
