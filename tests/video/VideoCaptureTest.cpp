// The capture device: pacing to 14 pictures a second, the four camera layouts
// into frames, and the test-pattern camera delivering on the owner's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/CKivTimerService.h"
#include "support/NetTestSupport.h"
#include "video/CTestPatternCapture.h"
#include "video/CVideoDevice.h"
#include "video/KivFrameConvert.h"
#include "video/KivTestPattern.h"

// For each camera rate the test plays three seconds: the first is silent, the second passes
// everything because no rate has been measured, and the third is thinned. At 30 a second the kept
// counts are 0, 30 and 14, and the rate reported afterwards is 14; at 10 a second they are 0, 10
// and 10, and the rate is 10.
TEST(CapturePacing, ThinsToFourteenAndCarriesLastSecondsRate) {
    struct Case {
        int perSecond;
        int keptSecondSecond;  // delivered in the second second
        int rate;              // the rate frames carry in the third
    } cases[] = {{30, 14, 14}, {15, 14, 14}, {14, 14, 14}, {10, 10, 10}, {60, 14, 14}, {1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perSecond);
        CCapturePacing pacing;
        pacing.Reset();
        int kept = 0;
        // Keep() answers for one picture, and its result counts as 0 or 1 in the sum.
        for (int i = 0; i < c.perSecond; ++i) kept += pacing.Keep();
        EXPECT_EQ(kept, 0) << "the first second is silent";
        // Until a second has been completed there is no measured rate, and 15 is reported.
        EXPECT_EQ(pacing.FrameRate(), 15);
        // Second() marks the end of a second. The test calls it by hand, so no real time passes.
        pacing.Second();
        kept = 0;
        for (int i = 0; i < c.perSecond; ++i) kept += pacing.Keep();
        EXPECT_EQ(kept, c.perSecond) << "nothing known yet to thin by";
        pacing.Second();
        kept = 0;
        for (int i = 0; i < c.perSecond; ++i) kept += pacing.Keep();
        EXPECT_EQ(kept, c.keptSecondSecond);
        pacing.Second();
        // The rate is what was kept in the second just ended, not what the camera offered: 60
        // offered and 14 kept gives 14.
        EXPECT_EQ(pacing.FrameRate(), c.rate);
    }
}

TEST(FrameConvert, EveryCameraLayoutGivesTheSamePicture) {
    // A 4 x 2 picture: white, black, mid grey, red; then limited-range YUV of the same.
    const uint8_t bgraWant[4][3] = {{255, 255, 255}, {0, 0, 0}, {128, 128, 128}, {0, 0, 255}};
    // Each row is the Y, U, V of the colour at the same index above. Grey tones have both chroma
    // values at the neutral 128.
    const uint8_t yuv[4][3] = {{235, 128, 128}, {16, 128, 128}, {126, 128, 128}, {81, 90, 240}};
    // NV12 needs 4 * 2 luma bytes followed by 4 chroma bytes, 12 in all, and is filled by index;
    // the other buffers grow as pixels are added.
    std::vector<uint8_t> rgb32, rgb24, nv12(4 * 2 + 4, 0), yuy2;
    for (int row = 0; row < 2; ++row)
        for (int x = 0; x < 4; ++x) {
            const uint8_t* p = bgraWant[x];
            rgb32.insert(rgb32.end(), {p[0], p[1], p[2], 0});
            rgb24.insert(rgb24.end(), {p[0], p[1], p[2]});
        }
    // YUV layouts share chroma between neighbours: use pairs of equal pixels.
    const int pairs[2] = {0, 3};
    for (int row = 0; row < 2; ++row)
        for (int pair : pairs) {
            // Four bytes describe two neighbouring pixels in the order Y, U, Y, V, so both share
            // one chroma pair.
            yuy2.insert(yuy2.end(), {yuv[pair][0], yuv[pair][1], yuv[pair][0], yuv[pair][2]});
            // White fills columns 0 and 1, red columns 2 and 3; in row 1 red therefore lands at 6
            // and 7.
            nv12[row * 4 + (pair == 0 ? 0 : 2)] = yuv[pair][0];
            nv12[row * 4 + (pair == 0 ? 1 : 3)] = yuv[pair][0];
        }
    // One chroma row serves both luma rows, with U and V interleaved: first the pair for white,
    // then the pair for red.
    nv12[8] = yuv[0][1], nv12[9] = yuv[0][2], nv12[10] = yuv[3][1], nv12[11] = yuv[3][2];

    CVideoFrame f;
    ASSERT_TRUE(kivvideo::ConvertCapture(CCaptureLayout::kRgb32, rgb32.data(), 16, 4, 2, f));
    EXPECT_EQ(f.bgraSize, 32);
    // The offset of 16 skips the first output row of four 4-byte pixels, so this checks that the
    // second row was written too. The fourth byte is left out of the comparison.
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(f.bgra[static_cast<size_t>(16 + x * 4 + c)], bgraWant[x][c]);
    ASSERT_TRUE(kivvideo::ConvertCapture(CCaptureLayout::kRgb24, rgb24.data(), 12, 4, 2, f));
    for (int x = 0; x < 4; ++x) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(f.bgra[static_cast<size_t>(x * 4 + c)], bgraWant[x][c]);
        // The input has no fourth byte here, so the conversion has to fill it in as 255.
        EXPECT_EQ(f.bgra[static_cast<size_t>(x * 4 + 3)], 255);
    }
    for (CCaptureLayout layout : {CCaptureLayout::kYuy2, CCaptureLayout::kNv12}) {
        SCOPED_TRACE(layout == CCaptureLayout::kYuy2 ? "YUY2" : "NV12");
        const std::vector<uint8_t>& in = layout == CCaptureLayout::kYuy2 ? yuy2 : nv12;
        // The stride is the length of one row in bytes: YUY2 takes two bytes a pixel, giving 8,
        // and an NV12 luma row takes one, giving 4.
        ASSERT_TRUE(kivvideo::ConvertCapture(layout, in.data(), layout == CCaptureLayout::kYuy2 ? 8 : 4, 4, 2, f));
        // Going from limited-range YUV to RGB rounds, so a small difference is allowed, unlike in
        // the RGB layouts above.
        for (int x : {0, 1})
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(f.bgra[static_cast<size_t>(x * 4 + c)], 255, 1);  // white
        for (int x : {2, 3}) {
            EXPECT_NEAR(f.bgra[static_cast<size_t>(x * 4 + 2)], 255, 2);  // red
            EXPECT_NEAR(f.bgra[static_cast<size_t>(x * 4 + 1)], 0, 2);
            EXPECT_NEAR(f.bgra[static_cast<size_t>(x * 4 + 0)], 0, 2);
        }
        if (layout == CCaptureLayout::kNv12) {
            EXPECT_TRUE(f.HasPlanes()) << "planes kept for the encoder";
            EXPECT_EQ(f.yStride, 4);
            EXPECT_EQ(f.chromaStride, 2);
            // Index 1 is the chroma sample of the right-hand pair, red, and must come through
            // unchanged.
            EXPECT_EQ(f.u[1], 90);
            EXPECT_EQ(f.v[1], 240);
        }
    }
    EXPECT_FALSE(kivvideo::ConvertCapture(CCaptureLayout::kNv12, nv12.data(), 4, 3, 2, f)) << "odd width";
    // A missing picture and, below, a width of zero are refused through the return value.
    EXPECT_FALSE(kivvideo::ConvertCapture(CCaptureLayout::kRgb32, nullptr, 16, 4, 2, f));
    EXPECT_FALSE(kivvideo::ConvertCapture(CCaptureLayout::kRgb32, rgb32.data(), 16, 0, 2, f));
}

namespace {
// Offers a single camera at index 0 and returns null for any other index, which lets the test try
// to open one that does not exist.
class FakeSystem final : public CVideoCaptureSystem {
public:
    std::vector<CKivString> Enumerate() override { return {CTestPatternCapture::kName}; }
    std::unique_ptr<CVideoCapture> Create(int index) override {
        return index == 0 ? std::make_unique<CTestPatternCapture>(30) : nullptr;
    }
};

// The count is atomic because the test thread polls it directly. The plain fields are written in
// the callback on the owner's thread, so the test reads them through the owner as well.
class Frames final : public CVideoDeviceHandler {
public:
    void OnVideoFrame(const CVideoFrame& frame) override {
        count++;
        width = frame.width;
        height = frame.height;
        rate = frame.frameRate;
        number = kivvideo::ReadTestPatternNumber(frame.bgra.data(), frame.width, frame.height);
    }
    std::atomic<int> count{0};
    int width = 0, height = 0, rate = 0;
    int64_t number = -1;
};
}  // namespace

TEST(VideoDevice, TestPatternCameraIsSilentForASecondThenDelivers) {
    // Time for the owner's timers stands still until the test advances this clock, so the silent
    // second lasts exactly as long as the test wants.
    CKivManualClock clock{0};
    OwnerThread owner(&clock);
    Frames frames;
    std::unique_ptr<CVideoDevice> device;
    owner.Invoke([&] { device = std::make_unique<CVideoDevice>(frames, std::make_unique<FakeSystem>()); });
    // The result is carried out of the lambda because an ASSERT inside it would leave the lambda
    // and not the test.
    bool opened = false;
    owner.Invoke([&] {
        EXPECT_EQ(device->Total(), 1);
        EXPECT_STREQ(device->Name(0), CTestPatternCapture::kName);
        EXPECT_STREQ(device->Name(1), "");
        EXPECT_FALSE(device->Open(1, 2)) << "no such camera";
        opened = device->Open(0, 2);
    });
    ASSERT_TRUE(opened);
    owner.Invoke([&] {
        EXPECT_EQ(device->Width(), 640);
        EXPECT_EQ(device->Height(), 480);
    });
    // These are real milliseconds, in which the camera can produce pictures, but the manual clock
    // still stands at 0 and the silent second has not ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(frames.count, 0) << "the first second is silent";
    owner.Invoke([&] {
        // Moving the clock changes nothing by itself; the due timers are then run on the owner's
        // thread, which ends the silent second.
        clock.Advance(1000);
        CKivTimerService::Current()->RunDue();
    });
    // The camera runs in real time again from here, so the wait is real too: at most about two
    // seconds for three pictures.
    for (int i = 0; i < 200 && frames.count < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(frames.count, 3);
    owner.Invoke([&] {
        EXPECT_EQ(frames.width, 640);
        EXPECT_GT(frames.number, 0) << "the picture carries its number";
        device->Close();
    });
    // The count is taken after Close() has returned, so any later increase would be a picture
    // delivered after closing.
    int after = frames.count;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(frames.count, after) << "nothing after closing";
    owner.Invoke([&] { device.reset(); });
}

namespace {
// A camera that delivers a few pictures, then is gone (unplugged).
class VanishingCapture final : public CVideoCapture {
public:
    bool Open(int, int, CCaptureLayout& layout) override {
        layout = CCaptureLayout::kRgb32;
        return true;
    }
    bool Start(CVideoCaptureSink& sink) override {
        // The thread keeps a reference to the sink, so the sink must live until Stop() has joined
        // the thread.
        m_thread = std::thread([&sink] {
            std::vector<uint8_t> picture(352 * 288 * 4, 100);
            for (int i = 0; i < 5; ++i) sink.OnCaptureSample(picture.data(), 352 * 4);
            // This is reported from the capture thread itself. Stop() has to be called from
            // another thread, since a thread cannot join itself.
            sink.OnCaptureEnded();
        });
        return true;
    }
    void Stop() override {
        // The joinable check makes a second Stop() harmless, as happens when the destructor
        // follows an explicit call.
        if (m_thread.joinable()) m_thread.join();
    }
    ~VanishingCapture() override { Stop(); }

private:
    std::thread m_thread;
};

// Each Create() gives a fresh capture with its own thread, so the device can be opened again after
// the first one has ended.
class VanishingSystem final : public CVideoCaptureSystem {
public:
    std::vector<CKivString> Enumerate() override { return {"gone soon"}; }
    std::unique_ptr<CVideoCapture> Create(int) override { return std::make_unique<VanishingCapture>(); }
};
}  // namespace

TEST(VideoDevice, ACameraThatVanishesIsClosed) {
    OwnerThread owner;
    Frames frames;
    std::unique_ptr<CVideoDevice> device;
    owner.Invoke([&] {
        device = std::make_unique<CVideoDevice>(frames, std::make_unique<VanishingSystem>());
        ASSERT_TRUE(device->Open(0, 1));
    });
    bool closed = false;
    // The device closes some time after the capture thread reports its end, so its state is polled
    // on the owner's thread.
    for (int i = 0; i < 200 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        owner.Invoke([&] { closed = !device->IsOpen(); });
    }
    EXPECT_TRUE(closed);
    owner.Invoke([&] {
        EXPECT_TRUE(device->Open(0, 1)) << "and can be opened again";
        device.reset();
    });
}
