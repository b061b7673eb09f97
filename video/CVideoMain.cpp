/*
 * Keeps the lines by number, owns the camera device and passes each camera picture to the lines
 * and to the application. The send and display switches are stored apart from the lines, so they
 * can be set before a line opens and survive its closing.
 */
#include "video/CVideoMain.h"

CVideoMain::CVideoMain(CVideoEvents& events, std::unique_ptr<CVideoCaptureSystem> system)
    : m_events(events), m_device(*this, std::move(system)) {}

CVideoMain::~CVideoMain() {
    // The camera stops first, so no picture is delivered while the lines go away.
    m_device.Close();
    CloseAll();
}

CVideoLine* CVideoMain::Line(int line) {
    auto it = m_lines.find(line);
    return it == m_lines.end() ? nullptr : it->second.get();
}

int CVideoMain::OpenLine(int line, const char* listenIP, int port) {
    auto& slot = m_lines[line];
    if (!slot) slot = std::make_unique<CVideoLine>(line, static_cast<CVideoLineEvents&>(*this));
    if (int error = slot->Open(listenIP, port)) {
        // A line that fails to open is removed, even one that was open before; slot must not be
        // used after this.
        m_lines.erase(line);
        return error;
    }
    auto it = m_switches.find(line);
    if (it != m_switches.end()) slot->SetLineVideo(it->second.first, it->second.second);
    return 0;
}

void CVideoMain::CloseLine(int line) { m_lines.erase(line); }

void CVideoMain::CloseAll() { m_lines.clear(); }

void CVideoMain::SetLineVideo(int line, bool send, bool display) {
    m_switches[line] = {send, display};
    if (CVideoLine* video = Line(line)) video->SetLineVideo(send, display);
}

bool CVideoMain::SelectCodec(int codec) {
    if (codec != kivvideo::kVp8) return false;
    // Replaces the list, so selecting twice still leaves one entry.
    m_codecs = {{kivvideo::kVp8, kivvideo::kVp8Payload}};
    return true;
}

void CVideoMain::DeselectCodec(int codec) {
    std::erase_if(m_codecs, [codec](const std::pair<int, int>& c) { return c.first == codec; });
}

void CVideoMain::SetBitRate(int codec, int level) {
    // Level 1 and levels outside 0 to 4 get kDefaultBitRate.
    int rate = level == 0 ? 5000 : level == 2 ? 20000 : level == 3 ? 30000 : level == 4 ? 35000 : kDefaultBitRate;
    m_bitRates[codec] = rate;
}

int CVideoMain::BitRate(int codec) const {
    auto it = m_bitRates.find(codec);
    return it == m_bitRates.end() ? kDefaultBitRate : it->second;
}

void CVideoMain::OnVideoFrame(const CVideoFrame& frame) {
    // Each line is offered the picture; SendVideoFrame ignores it where the stream or sending is
    // off.
    for (auto& [number, line] : m_lines) line->SendVideoFrame(frame, BitRate(kivvideo::kVp8));
    if (frame.HasBgra())
        m_events.OnVideoDeviceFrameRGB(frame.deviceIndex, frame.bgra.data(), frame.bgraSize, frame.width, frame.height);
}
