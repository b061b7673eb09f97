#pragma once
// What the capture device needs of a camera framework: a list of cameras, one
// opened at a size in a layout we convert, and its pictures delivered on a
// thread of the framework's own. V4L2 and the test-pattern camera stand behind it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/CKivString.h"
#include "video/KivFrameConvert.h"

class CVideoCaptureSink {
public:
    // A picture, rows top-down from `first`, `pitch` bytes apart (capture thread).
    virtual void OnCaptureSample(const uint8_t* first, int pitch) = 0;
    // The camera stopped delivering (unplugged, failed); nothing more will come.
    virtual void OnCaptureEnded() = 0;

protected:
    ~CVideoCaptureSink() = default;
};

class CVideoCapture {
public:
    virtual ~CVideoCapture() = default;
    // Takes exactly width x height in one of our layouts; false when the camera cannot.
    virtual bool Open(int width, int height, CCaptureLayout& layout) = 0;
    // Starts delivering to the sink; false when the first picture cannot be asked for.
    virtual bool Start(CVideoCaptureSink& sink) = 0;
    // Returns once no more callbacks will come.
    virtual void Stop() = 0;
};

class CVideoCaptureSystem {
public:
    virtual ~CVideoCaptureSystem() = default;
    virtual std::vector<CKivString> Enumerate() = 0;
    virtual std::unique_ptr<CVideoCapture> Create(int index) = 0;
};

// The cameras of this machine (V4L2), followed by the test-pattern camera.
std::unique_ptr<CVideoCaptureSystem> NewPlatformCaptureSystem();
