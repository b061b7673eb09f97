#pragma once
// The engine's video: a video line per phone line that has one, the camera,
// the video codec list offered in SDP and the bit-rate table. Every camera
// picture goes to every running line, then to the application. User-agent
// thread only.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "video/CVideoDevice.h"
#include "video/CVideoLine.h"

// What the video reports to the application side.
class CVideoEvents {
public:
    virtual void OnVideoRemoteStarted(int line) = 0;
    virtual void OnVideoRemoteEnded(int line) = 0;
    virtual void OnVideoRemoteFrameRGB(int line, const uint8_t* bgra, int size, int width, int height) = 0;
    virtual void OnVideoDeviceFrameRGB(int device, const uint8_t* bgra, int size, int width, int height) = 0;

protected:
    ~CVideoEvents() = default;
};

class CVideoMain final : private CVideoDeviceHandler, private CVideoLineEvents {
public:
    static constexpr int kDefaultBitRate = 15000;

    CVideoMain(CVideoEvents& events, std::unique_ptr<CVideoCaptureSystem> system);
    ~CVideoMain();

    // The line's video, null when it has none open.
    CVideoLine* Line(int line);
    // Opens the line's video socket (port -1/0: any); 0 or 11.
    int OpenLine(int line, const char* listenIP, int port);
    void CloseLine(int line);
    void CloseAll();
    // The application's switches of a line, kept across calls.
    void SetLineVideo(int line, bool send, bool display);

    // The codec list: (codec, payload type); only VP8 (0, 96) exists.
    bool SelectCodec(int codec);
    void DeselectCodec(int codec);
    void SelectAllCodecs() { m_codecs = {{kivvideo::kVp8, kivvideo::kVp8Payload}}; }
    void DeselectAllCodecs() { m_codecs.clear(); }
    const std::vector<std::pair<int, int>>& Codecs() const { return m_codecs; }
    // Level 0 5000, 2 20000, 3 30000, 4 35000, others 15000 kbit/s.
    void SetBitRate(int codec, int level);
    int BitRate(int codec) const;

    CVideoDevice& Device() { return m_device; }

private:
    void OnVideoFrame(const CVideoFrame& frame) override;
    void OnVideoRemoteStarted(int line) override { m_events.OnVideoRemoteStarted(line); }
    void OnVideoRemoteEnded(int line) override { m_events.OnVideoRemoteEnded(line); }
    void OnVideoRemoteFrameRGB(int line, const uint8_t* bgra, int size, int width, int height) override {
        m_events.OnVideoRemoteFrameRGB(line, bgra, size, width, height);
    }

    CVideoEvents& m_events;
    std::map<int, std::unique_ptr<CVideoLine>> m_lines;
    std::map<int, std::pair<bool, bool>> m_switches;  // line -> (send, display)
    std::vector<std::pair<int, int>> m_codecs{{kivvideo::kVp8, kivvideo::kVp8Payload}};
    std::map<int, int> m_bitRates;
    CVideoDevice m_device;
};
