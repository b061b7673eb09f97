#pragma once
// The PCM devices ALSA names (its hints), as display names and identifiers,
// capture and playback lists apart. ALSA rereads its configuration when the
// files changed, so every call is a fresh enumeration.

#include <vector>

#include "media/CKivSoundDevice.h"

#include <string>

namespace kivalsa {
std::vector<CKivSoundDeviceEntry> ListDevices(bool input);
// The identifier to open for an index into a list: -1 is "default"; empty
// for an index outside the list.
std::string DeviceId(const std::vector<CKivSoundDeviceEntry>& list, int index);
}  // namespace kivalsa
