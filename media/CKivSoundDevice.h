#pragma once
// What the media root needs of sound hardware: a capture stream whose 10 ms
// frames drive the audio tick (delivered on the user-agent thread), and a
// stereo render stream fed one frame per tick. The ALSA binding implements
// it; tests use a device fed from memory.

#include <functional>
#include <memory>

#include "media/CLine.h"

class CKivSoundDeviceSink {
public:
    // One captured frame (80 mono samples), on the user-agent thread.
    virtual void OnCaptureFrame(const CAudioFrame& frame) = 0;

protected:
    ~CKivSoundDeviceSink() = default;
};

class CKivSoundDevice {
public:
    virtual ~CKivSoundDevice() = default;
    // index -1 is the default device. 0, or 14 (input) / 15 (output) on failure.
    virtual int Open(int inputIndex, int outputIndex, CKivSoundDeviceSink& sink) = 0;
    virtual void Close() = 0;
    // 80 interleaved stereo samples.
    virtual void Render(const short* stereo) = 0;
};

using CKivSoundDeviceFactory = std::function<std::unique_ptr<CKivSoundDevice>()>;
