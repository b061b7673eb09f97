/*
 * Drives the audio of the lines in 10 ms ticks: the microphone frame is processed, muted or
 * amplified and handed to the lines, then what they received is mixed for the speaker and fed back
 * for conferences. A tick comes from the sound device through OnCaptureFrame or, without one, from
 * the software tick; AttachLineAudio opens that source with the first user and DetachLineAudio
 * closes it with the last. Lines are created on first use and stay in the table until
 * UnInitializeMedia. The shared state has no lock, so calls must come from one thread.
 */
#include "media/CKivMainRTP.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/KivErrorCodes.h"

namespace {
// Saturates instead of wrapping: 40000 becomes 32767, where a plain cast would turn it into a loud
// negative sample.
short Clamp(int value) { return static_cast<short>(value > 32767 ? 32767 : value < -32768 ? -32768 : value); }

}  // namespace

// The speaker volume of a line: 100 unchanged, 0 silent, each step below 100
// half a decibel quieter (1 is -49.5 dB): a monotonic law over the whole range.
short CKivMainRTP::LineVolume(short sample, int volume) {
    if (volume >= 100) return sample;
    if (volume <= 0) return 0;
    // Volume 80 is 20 steps down, so -10 dB or a factor of 0.316: a sample of 10000 becomes 3162.
    return Clamp(static_cast<int>(std::lround(sample * std::pow(10.0, (volume - 100) * 0.5 / 20.0))));
}

CKivLibRTP::CKivLibRTP() : m_main(std::make_unique<CKivMainRTP>(*this)) {}
// Defaulted here, where CKivMainRTP is a complete type, as unique_ptr needs to delete it.
// Callbacks made while m_main is torn down reach the empty base versions, because the derived
// facade is already gone.
CKivLibRTP::~CKivLibRTP() = default;

CKivMainRTP::CKivMainRTP(CKivLibRTP& facade) : m_facade(facade) {}

CKivMainRTP::~CKivMainRTP() { UnInitializeMedia(); }

bool CKivMainRTP::InitializeMedia() {
    // A second call starts over: lines, users and devices of the first are dropped. Of the device
    // controls only the two volumes go back to 0; mutes and the voice changer stay as set.
    UnInitializeMedia();
    m_micVolume = m_spkVolume = 0;
    m_initialized = true;
    return true;
}

void CKivMainRTP::UnInitializeMedia() {
    m_users.RemoveAll();
    // The tick sources stop before the lines go, so that no tick runs over a table being emptied.
    // The users were cleared directly, so no zero levels are reported as in DetachLineAudio.
    CloseDevices();
    m_secondary.reset();
    m_initialized = false;
    StopAll();
    ForEachLine([](CLine& line) { line.CloseLineMedia(); });
    m_lines.RemoveAll();
}

void CKivMainRTP::SetLineRecorder(int line, bool on) {
    if (CLine* media = Line(line)) media->SetRecorder(on);
}

void CKivMainRTP::SetLineRelay(int line, bool on) {
    if (auto* found = m_lines.Lookup(line)) (*found)->SetRelay(on);
}

void CKivMainRTP::ForwardToRecorder(int recordingLine, int direction, int codec, const unsigned char* data,
                                    int length) {
    // Never creates the line: a relay whose recording line is gone sends nothing.
    if (auto* found = m_lines.Lookup(recordingLine)) (*found)->ForwardToRecorder(direction, codec, data, length);
}

// The pointer stays valid until UnInitializeMedia, the one place that removes lines. Callers that
// must not create a line use m_lines.Lookup instead.
CLine* CKivMainRTP::Line(int number) {
    if (number == -1) return nullptr;
    if (auto* found = m_lines.Lookup(number)) return found->get();
    auto line = std::make_unique<CLine>(number, static_cast<CLineEvents*>(this));
    CLine* raw = line.get();
    // SetRecordingRate reaches only lines that exist at that moment, so a new one is given the
    // stored rate here.
    raw->SetRecordingRate(m_recordingRate);
    m_lines.Insert(number, std::move(line));
    return raw;
}

void CKivMainRTP::SetRecordingRate(int rate) {
    m_recordingRate = rate;
    ForEachLine([&](CLine& line) { line.SetRecordingRate(rate); });
}

bool CKivMainRTP::SendDigitRFC2833(int number, int payloadType, int code) {
    if (!m_initialized) {
        m_lastError = kiverr::kNotOnline;
        return false;
    }
    CLine* line = Line(number);
    if (line) line->SendDigitRFC2833(payloadType, code);
    // True says that the line exists, not that the digit went out.
    return line != nullptr;
}

bool CKivMainRTP::SendDigitInBand(int number, int code) {
    if (!m_initialized) {
        m_lastError = kiverr::kNotOnline;
        return false;
    }
    CLine* line = Line(number);
    if (line) line->SendDigitInBand(code);
    return line != nullptr;
}

bool CKivMainRTP::OpenLineSocket(int number, const char* listenIP, const char* sdpAddress, int audioPort) {
    if (!m_initialized) {
        m_lastError = kiverr::kNotOnline;
        return false;
    }
    CLine* line = Line(number);
    if (!line) return false;
    // Zero means success; another value is kept for GetMediaError.
    if (int error = line->OpenLineSocket(listenIP, sdpAddress, audioPort)) {
        m_lastError = error;
        return false;
    }
    return true;
}

bool CKivMainRTP::CloseLineMedia(int number) {
    if (!m_initialized) {
        m_lastError = kiverr::kNotOnline;
        return false;
    }
    CLine* line = Line(number);
    if (!line) return false;
    line->CloseLineMedia();
    // The line stays in the table and may hold on to its ports. A running timer is left alone,
    // since setting it again on each close would keep putting off the check.
    if (line->PortsKept() && !IsTimerSet(kKeptPortsTimer)) SetTimer(kKeptPortsTimer, kKeptPortsCheckMs);
    return true;
}

void CKivMainRTP::ReleaseLinePorts(int number) {
    if (auto* found = m_lines.Lookup(number)) (*found)->ReleasePorts();
}

void CKivMainRTP::AudioSessionLost(int seconds) {
    SetTimer(kSessionTimer, static_cast<uint32_t>(seconds <= 0 ? 10 : seconds) * 1000u);
}

void CKivMainRTP::OnTimerTick(int id) {
    if (id == kKeptPortsTimer) {
        uint64_t now = kivmedia::NowMs();
        bool kept = false;
        for (auto* node = m_lines.First(); node; node = m_lines.Next(node)) {
            node->value->ReleaseExpiredPorts(now);
            // Asked after the release, so ports that have just expired do not keep the timer alive
            // for another round.
            kept = kept || node->value->PortsKept();
        }
        if (!kept) KillTimer(kKeptPortsTimer);
        return;
    }
    if (id != kSessionTimer) return;
    ForEachLine([this](CLine& line) {
        if (line.SessionLostCheck()) m_facade.OnAudioSessionLost(line.Number());
    });
}

// Walks a snapshot of the table, so a visit may create lines, for instance from a facade callback;
// those are not visited in this round. A visit must not remove lines, as the collected raw
// pointers would dangle.
void CKivMainRTP::ForEachLine(const std::function<void(CLine&)>& visit) {
    std::vector<CLine*> lines;
    for (auto* node = m_lines.First(); node; node = m_lines.Next(node)) lines.push_back(node->value.get());
    for (CLine* line : lines) visit(*line);
}

void CKivMainRTP::ApplyGain(short* samples, int count, int volume) {
    if (volume == 0) return;
    // Volume 50 gives 1.041^50, about 7.46, so a sample of 5000 would reach some 37000 and is held
    // at 32767. Volume -40 gives 0.6, turning 1000 into 600.
    double gain = volume > 0 ? std::pow(1.041, volume) : volume == -100 ? 0.0 : (volume + 100) / 100.0;
    for (int i = 0; i < count; ++i) {
        double value = std::round(samples[i] * gain);  // half away from zero
        samples[i] = static_cast<short>(value > 32767 ? 32767 : value < -32768 ? -32768 : value);
    }
}

void CKivMainRTP::VoiceChanger(int mode) {
    // A change of mode gets a new shifter below, so nothing of the old pitch's state carries over.
    // DeviceTick takes the null pointer as off.
    m_pitchShift.reset();
    if (mode == -1) {
        m_voiceMode = -1;
        return;
    }
    // Only -1 turns the changer off; other values are brought into range, -5 to 0 and 25 to 20.
    m_voiceMode = mode < 0 ? 0 : mode > 20 ? 20 : mode;
    m_pitchShift = std::make_unique<CPitchShift>();
}

// Needs m_pitchShift to be set. The shifter works on floats from -1 to 1, hence the scaling by
// 32768 both ways; mode 6 gives a factor of (4 + 6) / 10 = 1.0 and mode 20 gives 2.4.
void CKivMainRTP::ChangeVoice(CPcmFrame& mic) {
    float samples[CPcmFrame::kMaxSamples];
    const int count = mic.Count();
    for (int i = 0; i < count; ++i) samples[i] = mic[i] * (1.0f / 32768);
    m_pitchShift->Process(static_cast<float>(4 + m_voiceMode) / 10, samples, count, static_cast<float>(mic.rate));
    for (int i = 0; i < count; ++i) {
        float value = samples[i] * 32768;
        mic[i] = static_cast<short>(value > 32767 ? 32767 : value < -32768 ? -32768 : value);
    }
}

void CKivMainRTP::FeedMeter(CKivLevelMeter& meter, const CPcmFrame& frame) {
    // The meter gets 80 samples at either rate, so its block timing does not depend on the device.
    meter.Feed(LevelView(frame.data(), frame.Count()).data(), 80);
}

bool CKivMainRTP::SetDeviceRate(int rate) {
    if (rate != 8000 && rate != 16000) return false;
    if (rate == m_deviceRate) return true;
    m_deviceRate = rate;
    // Only the secondary is reopened at once; an open primary device keeps its rate until
    // OpenDevices runs again.
    if (m_secondary) OpenSecondary(m_secondaryIndex);  // played at the new rate
    return true;
}

// Without sound devices the lines still send: silence stands for the
// microphone, so a peer hears RTP from the start and the first digit is not
// the first packet it sees. What they receive is played out as with a
// speaker (conferenced lines still hear each other); otherwise every jitter
// buffer would fill up to its flood limit, call after call. Nobody listens,
// so the tick runs at the widest line's rate: narrowband calls convert nothing.
void CKivMainRTP::SoftwareTick() {
    LinesTick();
    int rate = 8000;
    for (auto* node = m_lines.First(); node; node = m_lines.Next(node)) rate = std::max(rate, node->value->Rate());
    CPcmFrame silence(rate);
    ForEachLine([&](CLine& line) { line.OutgoingFrame(silence); });
    CPcmFrame mono(rate), left(rate), right(rate);
    // The mixed frames are thrown away. The call is made for its side effects: it takes the
    // received audio out of the lines and feeds the conference.
    Mix(mono, left, right);
}

void CKivMainRTP::LinesTick() {
    ++m_ticks;
    ForEachLine([](CLine& line) { line.LineTick(); });
}

// Takes one received frame from each line and builds two mixes: one for the speaker, with line
// volume, mute and channel applied, and one for the conference, without volume. Returns whether a
// line or a ring gave audio.
bool CKivMainRTP::Mix(CPcmFrame& mono, CPcmFrame& left, CPcmFrame& right) {
    const int rate = mono.rate, count = mono.Count();
    // Sums are kept in int and clamped only at the end, so the result does not depend on the order
    // of the lines.
    int sum[CPcmFrame::kMaxSamples] = {}, monoSum[CPcmFrame::kMaxSamples] = {};
    int leftSum[CPcmFrame::kMaxSamples] = {}, rightSum[CPcmFrame::kMaxSamples] = {};
    bool hasAudio = false;
    ForEachLine([&](CLine& line) {
        CPcmFrame raw(rate);
        if (!line.ReceivedFrame(raw)) return;
        hasAudio = true;
        CPcmFrame volume(rate);
        for (int i = 0; i < count; ++i) volume[i] = LineVolume(raw[i], line.SpeakerVolume());
        // Done after the speaker copy was made: a line without ConfListen is still heard locally
        // but adds silence to the conference. The speaker mute below works the other way round and
        // leaves the conference alone.
        if (!line.ConfListen()) raw.Clear();
        if (line.SpkMuted()) volume.Clear();
        line.keptRaw = raw;
        for (int i = 0; i < count; ++i) {
            sum[i] += raw[i];
            monoSum[i] += volume[i];
            // Channel 0 plays on the left only, 1 on the right only, any other value on both.
            if (line.Channel() != 1) leftSum[i] += volume[i];
            if (line.Channel() != 0) rightSum[i] += volume[i];
        }
    });
    for (int i = 0; i < count; ++i) {
        mono[i] = Clamp(monoSum[i]);
        left[i] = Clamp(leftSum[i]);
        right[i] = Clamp(rightSum[i]);
    }
    // With line audio both rings may sound; over silence the dial ring wins.
    bool toneAdded = false;
    for (CPlayTone* tone : {&m_dialRing, &m_busyRing}) {
        // hasAudio must not change inside this loop. If the dial ring set it, the busy ring would
        // pass this test in the same tick, so toneAdded collects the result apart. Rings go to the
        // speaker sums only, not to the conference.
        if (!tone->IsPlaying() || (!hasAudio && tone == &m_busyRing && m_dialRing.IsPlaying())) continue;
        CPcmFrame frame(rate);
        if (!tone->NextFrame(frame)) continue;
        toneAdded = true;
        for (int i = 0; i < count; ++i) {
            mono[i] = Clamp(mono[i] + frame[i]);
            left[i] = Clamp(left[i] + frame[i]);
            right[i] = Clamp(right[i] + frame[i]);
        }
    }
    if (!hasAudio) hasAudio = toneAdded;
    ForEachLine([&](CLine& line) {
        CPcmFrame feed(rate);
        // Each line hears the others without itself. With three lines at 20000 the sum is 60000,
        // and minus its own part 40000, clamped to 32767; had the sum been clamped first, only
        // 12767 would be left. A line that gave no frame has nothing to take off.
        for (int i = 0; i < count; ++i) feed[i] = Clamp(sum[i] - (line.keptRaw ? (*line.keptRaw)[i] : 0));
        line.FeedConference(feed);
        // Cleared so that a line without audio in the next tick does not have this old frame
        // subtracted.
        line.keptRaw.reset();
    });
    return hasAudio;
}

void CKivMainRTP::DeviceTick(const CPcmFrame& microphone, short* stereo) {
    LinesTick();
    const int rate = microphone.rate, count = microphone.Count();
    CPcmFrame mic = microphone;
    // Runs before the mute and the volume, so the processing goes on seeing the real microphone
    // while the user is muted.
    m_processing.Microphone(mic.data(), count);  // on what the microphone heard, echo included
    if (m_micMuted) mic.Clear();
    else {
        ApplyGain(mic.data(), count, m_micVolume);
        if (m_pitchShift) ChangeVoice(mic);
    }
    ForEachLine([&](CLine& line) { line.OutgoingFrame(mic); });
    if (m_micMeter) {
        FeedMeter(*m_micMeter, mic);
        int level = m_micMeter->ReadLevel();
        // The level is stored before the callback is entered. It starts at -1, which no reading
        // equals, so the first reading is reported.
        if (level != m_micLevel) m_facade.OnAudioDeviceMicVU(m_micLevel = level);
    }

    CPcmFrame mono(rate), left(rate), right(rate);
    bool hasAudio = Mix(mono, left, right);
    if (m_processing.Current().gainSpeaker && hasAudio) {
        // Gain control sees the far end as mixed, before the user's own volume.
        short both[2 * CPcmFrame::kMaxSamples];
        // The speaker processing takes interleaved pairs, so left and right are woven together and
        // split again afterwards.
        for (int i = 0; i < count; ++i) {
            both[2 * i] = left[i];
            both[2 * i + 1] = right[i];
        }
        m_processing.Speaker(both, count);
        for (int i = 0; i < count; ++i) {
            left[i] = both[2 * i];
            right[i] = both[2 * i + 1];
        }
    }
    if (m_spkMuted) {
        mono.Clear();
        left.Clear();
        right.Clear();
    } else {
        ApplyGain(left.data(), count, m_spkVolume);
        ApplyGain(right.data(), count, m_spkVolume);
        ApplyGain(mono.data(), count, m_spkVolume);
    }
    if (m_spkMeter) {
        FeedMeter(*m_spkMeter, left);
        int level = m_spkMeter->ReadLevel();
        if (level != m_spkLevel) m_facade.OnAudioDeviceSpkVU(m_spkLevel = level);
    }
    if (!hasAudio) {
        left.Clear();
        right.Clear();
    }
    CPcmFrame played(rate);
    for (int i = 0; i < count; ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
        // The addition is done in int, so two full-scale samples, 65534 together, halve to 32767
        // without overflow.
        played[i] = static_cast<short>((left[i] + right[i]) / 2);
    }
    // Handed over last, so the processing gets what really goes to the speaker, with mute, volume
    // and rings included.
    m_processing.Played(played.data(), count);
}

// ---- devices and audio users ----------------------------------------------------

int CKivMainRTP::AttachLineAudio(int line, int inputDevice, int outputDevice) {
    if (line == -1 || !m_lines.Lookup(line)) {
        m_lastError = kiverr::kLineInvalid;
        return m_lastError;
    }
    // Must be worked out before the detach below, which removes the user and, for the sole one,
    // closes the devices. While other lines still use the devices, these stay open and the indices
    // passed in are not looked at.
    bool moving = IsAudioUser(line) && m_users.GetCount() == 1;
    int previousInput = m_inputDevice, previousOutput = m_outputDevice;
    DetachLineAudio(line);
    if (m_users.GetCount() == 0) {
        int error = OpenDevices(inputDevice, outputDevice);
        if (error != 0) {
            // A move that failed leaves the call on the devices it had.
            if (moving && OpenDevices(previousInput, previousOutput) == 0) m_users.Insert(line, line);
            m_lastError = error;
            return error;
        }
    }
    m_users.Insert(line, line);
    return 0;
}

// Expects the previous source to be closed. On failure nothing is stored, so m_device and the
// remembered indices change only after success. An index of -2 on either side is enough to choose
// the software tick.
int CKivMainRTP::OpenDevices(int inputDevice, int outputDevice) {
    if (inputDevice == -2 || outputDevice == -2) {
        m_softwareTick.Start();
    } else {
        std::unique_ptr<CKivSoundDevice> device = m_soundSystem ? m_soundSystem->CreateDevice() : nullptr;
        int error = device ? device->Open(inputDevice, outputDevice, m_deviceRate, *this) : kiverr::kSoundInput;
        if (error != 0) return error;
        m_device = std::move(device);
    }
    m_inputDevice = inputDevice;
    m_outputDevice = outputDevice;
    return 0;
}

void CKivMainRTP::DetachLineAudio(int line) {
    // A line that is no audio user ends here, so a repeated detach neither closes devices nor
    // reports levels.
    if (!m_users.Remove(line)) return;
    if (m_users.GetCount() == 0) {
        CloseDevices();
        m_facade.OnAudioDeviceMicVU(0);
        m_facade.OnAudioDeviceSpkVU(0);
    }
}

void CKivMainRTP::CloseDevices() {
    // Both sources are stopped without asking which one was in use, which also makes a call with
    // nothing open harmless.
    m_softwareTick.Stop();
    if (m_device) m_device->Close();
    m_device.reset();
}

void CKivMainRTP::OnCaptureFrame(const CPcmFrame& frame) {
    // Sized for the largest frame; at 8 kHz only the first 160 values, 80 pairs, are filled.
    short stereo[2 * CPcmFrame::kMaxSamples];
    DeviceTick(frame, stereo);
    if (m_device) m_device->Render(stereo);
    // The secondary plays the ticks of the rate it was opened at.
    if (m_secondary && m_secondaryRate == frame.rate) m_secondary->Write(stereo, frame.Count());
}

int CKivMainRTP::DeviceCount(bool input) const {
    return m_soundSystem ? static_cast<int>(m_soundSystem->Devices(input).size()) : -1;
}

CKivString CKivMainRTP::DeviceName(bool input, int index) const {
    if (!m_soundSystem || index < 0) return "";
    // The list is fetched anew on each call, so an index means a place in the list as it is now.
    std::vector<CKivSoundDeviceEntry> list = m_soundSystem->Devices(input);
    return index < static_cast<int>(list.size()) ? CKivString(list[static_cast<size_t>(index)].name.c_str()) : "";
}

bool CKivMainRTP::OpenSecondary(int outputIndex) {
    // The old output is closed first, so a failed open leaves no secondary at all.
    m_secondary.reset();
    if (m_soundSystem) m_secondary = m_soundSystem->OpenOutput(outputIndex, 2, m_deviceRate);
    m_secondaryRate = m_deviceRate;
    // Remembered so that SetDeviceRate can reopen the same output at a new rate.
    m_secondaryIndex = outputIndex;
    return m_secondary != nullptr;
}

void CKivMainRTP::AudioDeviceVU(bool enable, bool microphone, bool speaker) {
    // Holds references to the members, so one loop body serves both the microphone and the speaker
    // and changes the real meters.
    struct Meter {
        bool selected;
        std::unique_ptr<CKivLevelMeter>& meter;
        int& last;
        void (CKivLibRTP::*report)(int);
    };
    for (Meter m : {Meter{microphone, m_micMeter, m_micLevel, &CKivLibRTP::OnAudioDeviceMicVU},
                    Meter{speaker, m_spkMeter, m_spkLevel, &CKivLibRTP::OnAudioDeviceSpkVU}}) {
        if (!m.selected) continue;
        // Forgets the last level, so the next reading is reported even if it equals the one
        // before.
        m.last = -1;
        if (enable) {
            if (!m.meter) m.meter = std::make_unique<CKivLevelMeter>();
            // Enabling a meter that already runs keeps the object but starts its measurement
            // afresh.
            m.meter->Reset();
        } else if (m.meter) {
            m.meter.reset();
            (m_facade.*m.report)(0);
        }
    }
}
