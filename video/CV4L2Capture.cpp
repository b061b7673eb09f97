/*
 * Finds the capture devices under /dev, agrees an exact size and layout with one of them, and
 * streams its pictures to a sink from a polling thread. Open must succeed before Start, which maps
 * the driver's buffers, queues them and switches streaming on. The thread then takes a filled
 * buffer, passes its memory to the sink and queues it again. The capture system at the end turns
 * list positions into cameras.
 */
#include "video/CV4L2Capture.h"
#include "runtime/KivSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "video/CTestPatternCapture.h"

namespace {
// Retries while a signal interrupts the call, so a -1 that reaches the caller has a cause other
// than EINTR.
int Ioctl(int fd, unsigned long request, void* arg) {
    int r;
    do r = v4l2_ioctl(fd, request, arg);
    while (r == -1 && errno == EINTR);
    return r;
}

struct LayoutOf {
    uint32_t fourcc;
    CCaptureLayout layout;
};
// Our layouts in order of preference; libv4l2 offers BGR24 for any camera it can convert.
constexpr LayoutOf kLayouts[] = {{V4L2_PIX_FMT_ABGR32, CCaptureLayout::kRgb32},
                                 {V4L2_PIX_FMT_BGR24, CCaptureLayout::kRgb24},
                                 {V4L2_PIX_FMT_NV12, CCaptureLayout::kNv12},
                                 {V4L2_PIX_FMT_YUYV, CCaptureLayout::kYuy2}};
}  // namespace

std::vector<std::pair<CKivString, CKivString>> CV4L2Capture::Enumerate() {
    std::vector<std::pair<CKivString, CKivString>> found;
    std::vector<std::string> paths;
    if (DIR* dir = opendir("/dev")) {
        while (dirent* e = readdir(dir))
            if (strncmp(e->d_name, "video", 5) == 0) paths.push_back(std::string("/dev/") + e->d_name);
        closedir(dir);
    }
    // Directory order is unspecified; sorting keeps list positions stable between calls. The order
    // is textual, so video10 comes before video2.
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        if (ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            // The device_caps field describes this node alone, while capabilities covers the whole
            // device and would also let through a camera's metadata node.
            uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if ((caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING))
                found.emplace_back(path.c_str(), reinterpret_cast<const char*>(cap.card));
        }
        close(fd);
    }
    return found;
}

CV4L2Capture::~CV4L2Capture() {
    // The thread must have ended first, since it reads the mapped buffers and the descriptor that
    // CloseDevice releases.
    Stop();
    CloseDevice();
}

void CV4L2Capture::CloseDevice() {
    for (Buffer& b : m_buffers)
        if (b.start) v4l2_munmap(b.start, b.length);
    m_buffers.clear();
    if (m_fd >= 0) v4l2_close(m_fd);
    m_fd = -1;
}

bool CV4L2Capture::Open(int width, int height, CCaptureLayout& layout) {
    CloseDevice();
    m_fd = v4l2_open(m_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return false;
    // A driver may report success yet write back a nearby size or another format, so the returned
    // values decide: a request for 704x576 answered with 640x480 moves on to the next layout.
    for (const LayoutOf& l : kLayouts) {
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.width = static_cast<uint32_t>(width);
        format.fmt.pix.height = static_cast<uint32_t>(height);
        format.fmt.pix.pixelformat = l.fourcc;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        // Exactly this size in exactly this layout, or the next candidate.
        if (Ioctl(m_fd, VIDIOC_S_FMT, &format) != 0 || format.fmt.pix.pixelformat != l.fourcc ||
            static_cast<int>(format.fmt.pix.width) != width || static_cast<int>(format.fmt.pix.height) != height)
            continue;
        m_width = width;
        m_height = height;
        // The driver sets the distance between rows, which may include padding: 640 YUYV pixels
        // take 1280 bytes, but the pitch can be larger.
        m_pitch = static_cast<int>(format.fmt.pix.bytesperline);
        layout = l.layout;
        return true;
    }
    CloseDevice();
    return false;
}

bool CV4L2Capture::Start(CVideoCaptureSink& sink) {
    Stop();
    if (m_fd < 0) return false;
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    // The driver may grant a different number of buffers than asked for, and writes it back into
    // count. With fewer than two, none could be filled while another is being read.
    if (Ioctl(m_fd, VIDIOC_REQBUFS, &request) != 0 || request.count < 2) return false;
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (Ioctl(m_fd, VIDIOC_QUERYBUF, &buffer) != 0) return false;
        void* start = v4l2_mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buffer.m.offset);
        if (start == MAP_FAILED) return false;
        m_buffers.push_back({start, buffer.length});
        if (Ioctl(m_fd, VIDIOC_QBUF, &buffer) != 0) return false;
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (Ioctl(m_fd, VIDIOC_STREAMON, &type) != 0) return false;
    // The Stop call above left this flag set; unless it is cleared before the thread starts, the
    // loop would end at once.
    m_stop = false;
    kivsys::CKivSignalShield shield;  // the thread inherits the mask
    m_thread = std::thread([this, &sink] {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The 100 ms timeout lets the loop look at m_stop even when the camera delivers
            // nothing, so Stop is not held up by a silent device.
            int ready = poll(&p, 1, 100);
            if (ready == 0) continue;
            if (ready < 0 && errno == EINTR) continue;
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (ready < 0 || (p.revents & (POLLERR | POLLHUP)) || Ioctl(m_fd, VIDIOC_DQBUF, &buffer) != 0) {
                if (errno == EAGAIN) continue;
                // This runs on the capture thread, so the sink must not call Stop from here: the
                // thread would be joining itself.
                sink.OnCaptureEnded();  // unplugged or failed
                return;
            }
            const Buffer& b = m_buffers[buffer.index < m_buffers.size() ? buffer.index : 0];
            size_t needed = static_cast<size_t>(m_pitch) * static_cast<size_t>(m_height);
            if (buffer.index < m_buffers.size() && buffer.bytesused >= needed)
                sink.OnCaptureSample(static_cast<const uint8_t*>(b.start), m_pitch);
            // The buffer goes back even when its picture was withheld, or the driver would run out
            // of buffers. The sink must be done with the memory by now, because the driver may
            // overwrite it.
            Ioctl(m_fd, VIDIOC_QBUF, &buffer);
        }
    });
    return true;
}

// The thread is joined before streaming is switched off, so it never waits on a stream that Stop
// has already ended.
void CV4L2Capture::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_fd >= 0) {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        Ioctl(m_fd, VIDIOC_STREAMOFF, &type);
    }
}

// ---- the cameras of this machine ------------------------------------------------------------

namespace {
class PlatformCaptureSystem final : public CVideoCaptureSystem {
public:
    std::vector<CKivString> Enumerate() override {
        m_devices = CV4L2Capture::Enumerate();
        std::vector<CKivString> names;
        for (auto& [path, card] : m_devices) names.push_back(card);
        names.emplace_back(CTestPatternCapture::kName);
        return names;
    }
    // The index refers to the list from the latest Enumerate call. With two cameras found, 0 and 1
    // open them, 2 is the test pattern and 3 gives null.
    std::unique_ptr<CVideoCapture> Create(int index) override {
        if (index >= 0 && index < static_cast<int>(m_devices.size()))
            return std::make_unique<CV4L2Capture>(m_devices[static_cast<size_t>(index)].first);
        if (index == static_cast<int>(m_devices.size())) return std::make_unique<CTestPatternCapture>();
        return nullptr;
    }

private:
    std::vector<std::pair<CKivString, CKivString>> m_devices;
};
}  // namespace

std::unique_ptr<CVideoCaptureSystem> NewPlatformCaptureSystem() { return std::make_unique<PlatformCaptureSystem>(); }
