#pragma once
// The local feedback of a dialled digit: 100 ms of its tone at the DTMF
// volume, played on a sound output of its own. Without an output the
// feedback is silently absent; the volume never touches what goes on a line.

#include <functional>
#include <vector>

class CSysSoundDTMF {
public:
    static constexpr int kFeedbackSamples = 800;
    // Receives the feedback samples (8000 Hz mono); the sound-device layer provides it.
    using Output = std::function<void(const short* samples, int count)>;

    void SetOutput(Output output) { m_output = std::move(output); }
    void SetVolume(int value) { m_volume = value < -100 ? -100 : value > 100 ? 100 : value; }
    int Volume() const { return m_volume; }

    // The feedback tone of a code at the current volume; empty for codes without a tone.
    std::vector<short> FeedbackTone(int code) const;
    void PlayDigitLocal(int code);

private:
    Output m_output;
    int m_volume = 0;
};
