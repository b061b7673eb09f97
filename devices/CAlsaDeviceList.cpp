#include "devices/CAlsaDeviceList.h"

#include <alsa/asoundlib.h>

#include <algorithm>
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
        // The first line names the card, the second the use ("Front output /
        // input", "Direct hardware device..."): every PCM of a card shares the
        // first, so both are shown.
        size_t end = description.find('\n');
        std::string name = description.substr(0, end);
        if (end != std::string::npos) {
            std::string use = description.substr(end + 1);
            use = use.substr(0, use.find('\n'));
            if (!use.empty()) name += " - " + use;
        }
        list.push_back({name.empty() ? id : name, id});
    }
    snd_device_name_free_hint(hints);
    // Names still shared (the same description on several PCMs) get their PCM name.
    std::vector<bool> shared(list.size());
    for (size_t i = 0; i < list.size(); ++i)
        shared[i] = std::count_if(list.begin(), list.end(),
                                  [&](const CKivSoundDeviceEntry& e) { return e.name == list[i].name; }) > 1;
    for (size_t i = 0; i < list.size(); ++i)
        if (shared[i] && list[i].name != list[i].id) list[i].name += " (" + list[i].id + ")";
    return list;
}

std::string DeviceId(const std::vector<CKivSoundDeviceEntry>& list, int index) {
    if (index == -1) return "default";
    if (index < 0 || index >= static_cast<int>(list.size())) return "";
    return list[static_cast<size_t>(index)].id;
}
}  // namespace kivalsa
