// Lines joining and leaving the sound devices, the software tick, and the
// device-driven tick through a sound device fed from memory.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "media/CKivMainRTP.h"
#include "support/NetTestSupport.h"

namespace {
// A sound device whose microphone is fed by the test and whose speaker output is kept.
class MemorySoundDevice : public CKivSoundDevice {
public:
    // The engine creates its devices itself through CreateDevice, so the test reaches the open one
    // through these statics. Open sets current and Close clears it, so it may be used only while
    // the devices are open.
    static inline MemorySoundDevice* current = nullptr;
    static inline int opens = 0;
    static inline int failWith = 0;
    static inline int openedRate = 0;

    int Open(int, int, int rate, CKivSoundDeviceSink& sink) override {
        // A failing open returns before anything is recorded: opens, current and openedRate keep
        // their earlier values.
        if (failWith) return failWith;
        m_sink = &sink;
        m_rate = openedRate = rate;
        current = this;
        ++opens;
        return 0;
    }
    void Close() override {
        m_sink = nullptr;
        // Closing an older device must not drop the pointer to one opened after it.
        if (current == this) current = nullptr;
    }
    // A tick is rate / 100 stereo pairs, so rate / 50 shorts: 320 at 16000, 160 at 8000. The
    // caller's buffer must hold that many.
    void Render(const short* stereo) override { rendered.insert(rendered.end(), stereo, stereo + m_rate / 50); }
    // 10 ms of silence at the rate the device was opened at.
    void Capture() {
        if (m_sink) m_sink->OnCaptureFrame(CPcmFrame(m_rate));
    }
    std::vector<short> rendered;

private:
    CKivSoundDeviceSink* m_sink = nullptr;
    int m_rate = 0;
};

class MemorySoundSystem : public CKivSoundSystem {
public:
    std::vector<CKivSoundDeviceEntry> Devices(bool) override { return {}; }
    std::unique_ptr<CKivSoundDevice> CreateDevice() override { return std::make_unique<MemorySoundDevice>(); }
    std::unique_ptr<CKivSoundOutput> OpenOutput(int, int, int) override { return nullptr; }
};

class CountingFacade : public CKivLibRTP {
public:
    // Atomic because the test body reads them directly, not through owner.Invoke.
    std::atomic<int> micZero{0}, spkZero{0};
    void OnAudioDeviceMicVU(int level) override { micZero += level == 0; }
    void OnAudioDeviceSpkVU(int level) override { spkZero += level == 0; }
};

struct AudioUsers : ::testing::Test {
    void SetUp() override {
        // Statics outlive a test, and the first test leaves failWith at 14.
        MemorySoundDevice::opens = 0;
        MemorySoundDevice::failWith = 0;
        owner.Invoke([&] {
            root.Main().InitializeMedia();
            root.Main().SetSoundSystem(std::make_unique<MemorySoundSystem>());
            for (int n : {1, 2}) root.Main().OpenLineSocket(n, "127.0.0.1", "127.0.0.1", -1);
        });
    }
    void TearDown() override {
        owner.Invoke([&] { root.Main().UnInitializeMedia(); });
    }
    int Attach(int line, int in, int out) {
        int rc = -1;
        // rc is captured by reference and returned next, so this relies on Invoke returning only
        // after the lambda has run.
        owner.Invoke([&] { rc = root.Main().AttachLineAudio(line, in, out); });
        return rc;
    }

    // Declared before root, so it is destroyed after it and the owner thread outlives the engine.
    OwnerThread owner;
    CountingFacade root;
};
}  // namespace

TEST_F(AudioUsers, TheFirstUserOpensTheDevicesAndTheLastClosesThem) {
    EXPECT_EQ(Attach(1, -1, -1), 0);
    EXPECT_EQ(MemorySoundDevice::opens, 1);
    // Index -2 would start the software tick for a first user; here the devices are already open
    // and keep driving the ticks.
    EXPECT_EQ(Attach(2, -2, -2), 0) << "later users join what the first opened";
    owner.Invoke([&] {
        EXPECT_TRUE(root.Main().DevicesOpen());
        EXPECT_FALSE(root.Main().SoftwareTickRunning());
        EXPECT_EQ(MemorySoundDevice::openedRate, 16000) << "devices open wideband by default";
        MemorySoundDevice::current->Capture();
        EXPECT_EQ(MemorySoundDevice::current->rendered.size(), 320u) << "one stereo frame per captured frame";
        root.Main().DetachLineAudio(1);
        EXPECT_TRUE(root.Main().DevicesOpen());
        root.Main().DetachLineAudio(2);
        EXPECT_FALSE(root.Main().DevicesOpen());
        // The rate is changed while the devices are closed; the next open picks it up. A refused
        // rate leaves the setting usable.
        EXPECT_FALSE(root.Main().SetDeviceRate(44100));
        EXPECT_TRUE(root.Main().SetDeviceRate(8000));
    });
    EXPECT_EQ(Attach(1, -1, -1), 0);
    owner.Invoke([&] {
        EXPECT_EQ(MemorySoundDevice::openedRate, 8000);
        MemorySoundDevice::current->Capture();
        EXPECT_EQ(MemorySoundDevice::current->rendered.size(), 160u) << "80 pairs a tick at 8 kHz";
        root.Main().DetachLineAudio(1);
    });
    EXPECT_EQ(root.micZero, 2);
    EXPECT_EQ(root.spkZero, 2);
    EXPECT_EQ(Attach(7, -1, -1), 29) << "no media for that line";
    MemorySoundDevice::failWith = 14;
    // The device's own error code comes back from the attach, and the line must not stay
    // registered as a user.
    EXPECT_EQ(Attach(1, 3, 3), 14);
    owner.Invoke([&] { EXPECT_FALSE(root.Main().IsAudioUser(1)); });
}

TEST_F(AudioUsers, DeviceIndexMinusTwoRunsTheSoftwareTick) {
    // One index of -2 is enough, even with -1 for the other.
    EXPECT_EQ(Attach(1, -2, -1), 0);
    owner.Invoke([&] {
        EXPECT_TRUE(root.Main().SoftwareTickRunning());
        EXPECT_FALSE(root.Main().DevicesOpen());
    });
    uint64_t ticks = 0;
    auto count = [&] {
        owner.Invoke([&] { ticks = root.Main().TickCount(); });
        return ticks;
    };
    // The ticks need the owner thread, so the test polls from its own thread and leaves the owner
    // free between calls.
    EXPECT_TRUE(Eventually([&] { return count() >= 5; })) << "a tick every 10 ms on the owner thread";
    owner.Invoke([&] {
        root.Main().DetachLineAudio(1);
        EXPECT_FALSE(root.Main().SoftwareTickRunning());
    });
    EXPECT_EQ(MemorySoundDevice::opens, 0);
}

TEST(CKivTickPacer, SleepsOnScheduleAndCatchesUpBackToBackAfterAStall) {
    // Time is passed in by hand, so no real clock or sleeping is involved.
    CKivTickPacer pacer(1000);
    uint64_t now = 1000;
    for (int i = 0; i < 4; ++i) {  // on time, with jitter under one period
        ASSERT_TRUE(pacer.ShouldSleep());
        // The clock reads 1012, 1020, 1032, 1040: two ticks take 20 ms together, which ends the
        // loop with no lateness.
        now += (i % 2) ? 8 : 12;  // a late tick is made up by the next early one
        pacer.Ticked(now);
    }
    ASSERT_EQ(pacer.Lateness(), 0);
    now += 10 + 50;  // the thread was held up for 50 ms
    pacer.Ticked(now);
    int backToBack = 0;
    // Lateness starts at 50 and each immediate tick takes off 10: 40, 30, 20, 10, where sleeping
    // resumes. The limit of 100 stops a pacer that never catches up from hanging the test.
    while (!pacer.ShouldSleep() && backToBack < 100) {
        pacer.Ticked(now);  // posted immediately: no time passes
        ++backToBack;
    }
    EXPECT_EQ(backToBack, 4) << "the missed ticks are posted back to back until one period late at most";
    EXPECT_EQ(pacer.Lateness(), 10);
    // 10 late plus 3 elapsed minus a period of 10 leaves 3. The next step gives 3 + 1 - 10 = -6,
    // which is held at 0.
    now += 3;  // a clock that steps short never banks credit for later
    pacer.Ticked(now);
    EXPECT_EQ(pacer.Lateness(), 3);
    now += 1;
    pacer.Ticked(now);
    EXPECT_EQ(pacer.Lateness(), 0);
}
