/*
 * Draws numbered pictures on a thread of its own and hands them to the sink at a steady rate, in
 * the size Open stored; without that size Start fails.
 */
#include "video/CTestPatternCapture.h"
#include "runtime/KivSystem.h"

#include <chrono>

#include "video/KivTestPattern.h"

bool CTestPatternCapture::Open(int width, int height, CCaptureLayout& layout) {
    if (width <= 0 || height <= 0) return false;
    m_width = width;
    m_height = height;
    layout = CCaptureLayout::kRgb32;
    return true;
}

bool CTestPatternCapture::Start(CVideoCaptureSink& sink) {
    Stop();
    if (m_width <= 0) return false;
    m_stop = false;
    kivsys::CKivSignalShield shield;  // the thread inherits the mask
    m_thread = std::thread([this, &sink] {
        auto period = std::chrono::microseconds(1000000 / (m_rate > 0 ? m_rate : 1));
        auto next = std::chrono::steady_clock::now();
        CVideoFrame picture;
        for (uint32_t n = 1; !m_stop; ++n) {
            kivvideo::DrawTestPattern(picture, m_width, m_height, n);
            sink.OnCaptureSample(picture.bgra.data(), m_width * 4);
            // The deadline advances from the previous deadline, not from the present time, so
            // drawing time does not add up; at 30 a second the period is 33333 microseconds.
            next += period;
            std::this_thread::sleep_until(next);
        }
    });
    return true;
}

void CTestPatternCapture::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
}
