#pragma once
// The engine's sound devices on ALSA: device lists from ALSA's hints, the
// primary device, and plain output streams (secondary output, DTMF feedback).

#include "media/CKivSoundDevice.h"

class CAlsaSoundSystem final : public CKivSoundSystem {
public:
    std::vector<CKivSoundDeviceEntry> Devices(bool input) override;
    std::unique_ptr<CKivSoundDevice> CreateDevice() override;
    std::unique_ptr<CKivSoundOutput> OpenOutput(int index, int channels, int rate) override;
};
