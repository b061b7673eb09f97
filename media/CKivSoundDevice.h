#pragma once
// What the media root needs of sound hardware: a capture stream whose 10 ms
// frames drive the audio tick (delivered on the user-agent thread), a stereo
// render stream fed one frame per tick, both at the rate they were opened at, plain output streams (the secondary
// output, the DTMF feedback) and the device lists. The ALSA binding
// implements it; tests use devices fed from memory.

#include <memory>
#include <string>
#include <vector>

#include "media/CLine.h"

class CKivSoundDeviceSink {
public:
    // One captured frame (10 ms mono at the device's rate), on the user-agent thread.
    virtual void OnCaptureFrame(const CPcmFrame& frame) = 0;

protected:
    ~CKivSoundDeviceSink() = default;
};

// The primary pair of streams. Created, used and destroyed on the user-agent thread.
class CKivSoundDevice {
public:
    virtual ~CKivSoundDevice() = default;
    // index -1 is the default device; rate 8000 or 16000 (a card that has
    // neither is resampled by ALSA's plug). 0, or 14 (input) / 15 (output) on
    // failure, in which case nothing stays open.
    virtual int Open(int inputIndex, int outputIndex, int rate, CKivSoundDeviceSink& sink) = 0;
    virtual void Close() = 0;
    // 10 ms of interleaved stereo pairs at the open rate; dropped when the device has no room.
    virtual void Render(const short* stereo) = 0;
};

// An output stream of its own: 1 or 2 interleaved channels at the rate asked.
class CKivSoundOutput {
public:
    virtual ~CKivSoundOutput() = default;
    // Whatever does not fit in the device's buffer is dropped.
    virtual void Write(const short* samples, int frames) = 0;
};

struct CKivSoundDeviceEntry {
    std::string name;  // what a user picks from
    std::string id;    // what the sound system opens
};

class CKivSoundSystem {
public:
    virtual ~CKivSoundSystem() = default;
    // A fresh enumeration each time.
    virtual std::vector<CKivSoundDeviceEntry> Devices(bool input) = 0;
    virtual std::unique_ptr<CKivSoundDevice> CreateDevice() = 0;
    // index -1 is the default device; null when the index is outside the
    // output list or the stream cannot be opened.
    virtual std::unique_ptr<CKivSoundOutput> OpenOutput(int index, int channels, int rate) = 0;
};
