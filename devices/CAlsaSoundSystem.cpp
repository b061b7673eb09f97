/*
 * Lists ALSA devices, creates the still-closed primary device, and hands out plain output streams
 * only once their PCM has opened.
 */
#include "devices/CAlsaSoundSystem.h"

#include "devices/CAlsaDeviceList.h"
#include "devices/CAlsaPcm.h"
#include "devices/CAlsaSoundDevice.h"

namespace {
class CAlsaOutput final : public CKivSoundOutput {
public:
    // Room for a whole digit of feedback written at once (800 frames); it
    // still starts after two periods.
    bool Open(const std::string& id, int channels, int rate) {
        // 30 periods of 10 ms ask for 300 ms, 2400 frames at 8 kHz.
        return m_pcm.Open(id, false, channels, rate, CAlsaPcm::kPeriodMs, 30);
    }
    // The result is dropped, so callers see neither a full buffer nor a failed device.
    void Write(const short* samples, int frames) override { m_pcm.Write(samples, frames); }

private:
    CAlsaPcm m_pcm;
};
}  // namespace

std::vector<CKivSoundDeviceEntry> CAlsaSoundSystem::Devices(bool input) { return kivalsa::ListDevices(input); }

std::unique_ptr<CKivSoundDevice> CAlsaSoundSystem::CreateDevice() { return std::make_unique<CAlsaSoundDevice>(); }

std::unique_ptr<CKivSoundOutput> CAlsaSoundSystem::OpenOutput(int index, int channels, int rate) {
    // The index is resolved against a fresh playback list, which may differ from one fetched
    // earlier.
    std::string id = kivalsa::DeviceId(kivalsa::ListDevices(false), index);
    if (id.empty()) return nullptr;
    auto output = std::make_unique<CAlsaOutput>();
    return output->Open(id, channels, rate) ? std::move(output) : nullptr;
}
