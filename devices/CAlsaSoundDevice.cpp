#include "devices/CAlsaSoundDevice.h"

#include <algorithm>

#include "devices/CAlsaDeviceList.h"
#include "runtime/KivErrorCodes.h"

namespace {
constexpr int kWatchTimer = 1;
const std::string kDefault = "default";

bool Listed(const std::vector<CKivSoundDeviceEntry>& list, const std::string& id) {
    return id == kDefault ||
           std::any_of(list.begin(), list.end(), [&](const CKivSoundDeviceEntry& e) { return e.id == id; });
}

std::unique_ptr<CAlsaPcm> OpenPcm(const std::string& id, bool capture, int rate) {
    auto pcm = std::make_unique<CAlsaPcm>();
    return pcm->Open(id, capture, capture ? 1 : 2, rate) ? std::move(pcm) : nullptr;
}
}  // namespace

int CAlsaSoundDevice::Open(int inputIndex, int outputIndex, int rate, CKivSoundDeviceSink& sink) {
    Close();
    m_rate = rate;
    std::vector<CKivSoundDeviceEntry> inputs = kivalsa::ListDevices(true);
    std::vector<CKivSoundDeviceEntry> outputs = kivalsa::ListDevices(false);
    // An index that names no device is the caller's mistake.
    std::string inputId = kivalsa::DeviceId(inputs, inputIndex);
    if (inputId.empty()) return kiverr::kSoundInput;
    std::string outputId = kivalsa::DeviceId(outputs, outputIndex);
    if (outputId.empty()) return kiverr::kSoundOutput;
    // A machine with a speaker and no working microphone (or the reverse)
    // still calls: the missing side is silence. With neither there is no device.
    m_output = OpenPcm(outputId, false, rate);
    std::unique_ptr<CAlsaPcm> input = OpenPcm(inputId, true, rate);
    if (!m_output && !input) return kiverr::kSoundInput;
    if (!m_output) outputId.clear();
    if (!input) inputId.clear();
    m_sink = &sink;
    if (!m_capture.Start(std::move(input), rate, sink)) {
        m_output.reset();
        return kiverr::kSoundInput;
    }
    m_inputId = inputId;
    m_outputId = outputId;
    m_inputCount = inputs.size();
    m_outputCount = outputs.size();
    SetTimer(kWatchTimer, kWatchPeriodMs);
    return 0;
}

void CAlsaSoundDevice::Close() {
    StopAll();
    m_capture.Stop();
    m_output.reset();
    m_sink = nullptr;
    m_inputId.clear();
    m_outputId.clear();
}

void CAlsaSoundDevice::Render(const short* stereo) {
    // A full buffer drops the frame; a failed device is left to the watch.
    if (m_output) m_output->Write(stereo, m_rate / 100);
}

void CAlsaSoundDevice::OnTimerTick(int) { FollowDeviceChanges(); }

void CAlsaSoundDevice::FollowDeviceChanges() {
    if (!m_sink) return;
    std::vector<CKivSoundDeviceEntry> inputs = kivalsa::ListDevices(true);
    std::vector<CKivSoundDeviceEntry> outputs = kivalsa::ListDevices(false);
    bool inputAppeared = inputs.size() > m_inputCount, outputAppeared = outputs.size() > m_outputCount;
    m_inputCount = inputs.size();
    m_outputCount = outputs.size();

    // A stream left closed by a failed reopen is tried again on "default" at every look.
    bool outputLost = !m_output || m_output->Failed() || !Listed(outputs, m_outputId);
    if (outputLost || (m_outputId == kDefault && outputAppeared)) ReopenOutput(kDefault);
    bool inputLost = m_inputId.empty() || m_capture.Failed() || !Listed(inputs, m_inputId);
    if (inputLost || (m_inputId == kDefault && inputAppeared)) ReopenInput(kDefault);
}

void CAlsaSoundDevice::ReopenOutput(const std::string& id) {
    m_output.reset();
    m_output = OpenPcm(id, false, m_rate);
    m_outputId = m_output ? id : "";
}

void CAlsaSoundDevice::ReopenInput(const std::string& id) {
    m_capture.Stop();
    std::unique_ptr<CAlsaPcm> input = OpenPcm(id, true, m_rate);
    m_inputId = input ? id : "";
    // Without a microphone the ticks continue on silent frames.
    m_capture.Start(std::move(input), m_rate, *m_sink);
}
