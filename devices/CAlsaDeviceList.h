#pragma once
// The PCM devices ALSA names (its hints), as display names and identifiers,
// capture and playback lists apart. ALSA rereads its configuration when the
// files changed, so every call is a fresh enumeration.

#include <vector>

#include "media/CKivSoundDevice.h"

namespace kivalsa {
std::vector<CKivSoundDeviceEntry> ListDevices(bool input);
}
