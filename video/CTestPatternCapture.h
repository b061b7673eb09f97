#pragma once
// A camera without hardware: the test pattern (moving bars, the picture's
// number written in it) at any size of the table, in RGB32, from a thread of
// its own at a set rate. For tests, and for users without a camera.

#include <atomic>
#include <thread>

#include "video/CVideoCapture.h"

class CTestPatternCapture final : public CVideoCapture {
public:
    static constexpr const char* kName = "Test pattern camera";
    explicit CTestPatternCapture(int picturesPerSecond = 30) : m_rate(picturesPerSecond) {}
    ~CTestPatternCapture() override { Stop(); }
    bool Open(int width, int height, CCaptureLayout& layout) override;
    bool Start(CVideoCaptureSink& sink) override;
    void Stop() override;

private:
    int m_rate;
    int m_width = 0, m_height = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};
