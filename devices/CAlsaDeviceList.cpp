#include "devices/CAlsaDeviceList.h"

#include <alsa/asoundlib.h>

#include <cstdlib>
#include <string>

namespace kivalsa {
namespace {
std::string TakeHint(void* hint, const char* id) {
    char* value = snd_device_name_get_hint(hint, id);
    std::string text = value ? value : "";
    free(value);
    return text;
}
}  // namespace

std::vector<CKivSoundDeviceEntry> ListDevices(bool input) {
    std::vector<CKivSoundDeviceEntry> list;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return list;
    for (void** hint = hints; *hint; ++hint) {
        std::string direction = TakeHint(*hint, "IOID");  // empty: both directions
        if (!direction.empty() && direction != (input ? "Input" : "Output")) continue;
        std::string id = TakeHint(*hint, "NAME");
        if (id.empty()) continue;
        std::string description = TakeHint(*hint, "DESC");
        // The first line names the card, the rest describes the use.
        std::string name = description.substr(0, description.find('\n'));
        list.push_back({name.empty() ? id : name, id});
    }
    snd_device_name_free_hint(hints);
    return list;
}

std::string DeviceId(const std::vector<CKivSoundDeviceEntry>& list, int index) {
    if (index == -1) return "default";
    if (index < 0 || index >= static_cast<int>(list.size())) return "";
    return list[static_cast<size_t>(index)].id;
}
}  // namespace kivalsa
