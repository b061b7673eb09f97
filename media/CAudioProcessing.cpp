/*
 * Up to two WebRTC processors work on the 10 ms frames of a tick: one applies gain to the speaker
 * mix, the other treats the microphone. Each call copies the samples into an AudioFrame on the
 * stack; Speaker() and Microphone() copy the result back over the caller's buffer. The order
 * within a tick matters: Played() has to hand over the speaker signal before Microphone() meets
 * its echo. While no switch is on, neither processor exists and the audio passes unchanged.
 */
#include "media/CAudioProcessing.h"

#include <algorithm>
#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace {
// count: samples per channel of 10 ms, so the rate is count x 100.
void Fill(webrtc::AudioFrame& frame, const short* samples, int count, int channels) {
    // 80 samples give 8000 Hz and 160 give 16000 Hz; a count that is not 10 ms would declare a
    // wrong rate.
    frame.sample_rate_hz_ = count * 100;
    frame.num_channels_ = channels;
    frame.samples_per_channel_ = static_cast<size_t>(count);
    std::memcpy(frame.data_, samples, sizeof(short) * static_cast<size_t>(count * channels));
}
}  // namespace

CAudioProcessing::CAudioProcessing() = default;
CAudioProcessing::~CAudioProcessing() = default;

void CAudioProcessing::Configure(const Settings& settings) {
    // Compared before m_settings is overwritten. Build() discards what both processors have
    // adapted to, even if only one switch changed, so equal settings must not reach it.
    bool rebuild = settings.echo != m_settings.echo || settings.noise != m_settings.noise ||
                   settings.gainMic != m_settings.gainMic || settings.gainSpeaker != m_settings.gainSpeaker;
    m_settings = settings;
    if (rebuild) Build();
}

void CAudioProcessing::Build() {
    m_capture.reset();
    m_speaker.reset();
    if (m_settings.echo || m_settings.noise || m_settings.gainMic) {
        webrtc::Config config;
        // Room echoes longer than the default filter, and device delays nobody reports exactly.
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        m_capture.reset(webrtc::AudioProcessing::Create(config));
        webrtc::AudioProcessing& apm = *m_capture;
        apm.high_pass_filter()->Enable(true);
        // With drift compensation on, the module would want a drift value before each
        // ProcessStream().
        apm.echo_cancellation()->enable_drift_compensation(false);
        apm.echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
        apm.echo_cancellation()->Enable(m_settings.echo);
        apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        apm.noise_suppression()->Enable(m_settings.noise);
        apm.gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        // The target is given as a positive number: 3 dB below full scale. The adaptive digital
        // mode scales samples and leaves the device's own volume alone.
        apm.gain_control()->set_target_level_dbfs(3);
        apm.gain_control()->set_compression_gain_db(9);
        apm.gain_control()->enable_limiter(true);
        apm.gain_control()->Enable(m_settings.gainMic);
    }
    if (m_settings.gainSpeaker) {
        m_speaker.reset(webrtc::AudioProcessing::Create());
        m_speaker->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
        m_speaker->gain_control()->set_target_level_dbfs(3);
        m_speaker->gain_control()->set_compression_gain_db(9);
        m_speaker->gain_control()->enable_limiter(true);
        m_speaker->gain_control()->Enable(true);
    }
}

void CAudioProcessing::Speaker(short* stereo, int count) {
    if (!m_speaker) return;
    webrtc::AudioFrame frame;
    Fill(frame, stereo, count, 2);
    // On an error the caller's samples stay as they were.
    if (m_speaker->ProcessStream(&frame) == webrtc::AudioProcessing::kNoError)
        std::memcpy(stereo, frame.data_, sizeof(short) * static_cast<size_t>(count) * 2);
}

void CAudioProcessing::Played(const short* mono, int count) {
    if (!m_capture || !m_settings.echo) return;
    webrtc::AudioFrame frame;
    Fill(frame, mono, count, 1);
    m_capture->ProcessReverseStream(&frame);
}

void CAudioProcessing::Microphone(short* mic, int count) {
    if (!m_capture) return;
    webrtc::AudioFrame frame;
    Fill(frame, mic, count, 1);
    // The module forgets the delay after each frame and, with echo cancellation on, refuses a
    // frame without one, so it is set every time.
    if (m_settings.echo) m_capture->set_stream_delay_ms(m_delayMs);
    if (m_capture->ProcessStream(&frame) == webrtc::AudioProcessing::kNoError)
        std::copy(frame.data_, frame.data_ + count, mic);
}
