#pragma once
// The capture side of the primary device: a thread that only waits for the
// microphone and hands each 10 ms frame to the user-agent thread, where the
// frame drives one audio tick. Without a working microphone (none opened, or
// it failed) the thread keeps the ticks coming with silent frames, so calls
// keep sending. Devices that deliver faster than real time (ALSA's null
// and file plugins) are paced to it.
//
//   stopped --Start--> running --Stop--> stopped    (Start/Stop on the owner thread)

#include <atomic>
#include <memory>
#include <pthread.h>

#include "devices/CAlsaPcm.h"
#include "media/CKivSoundDevice.h"
#include "runtime/CKivRunnableUILib.h"

class CAlsaCapture final : private CKivRunnableUILib {
public:
    ~CAlsaCapture() override { Stop(); }

    // Takes the stream (null: silent frames only) opened at `rate`; frames reach sink on this thread.
    bool Start(std::unique_ptr<CAlsaPcm> pcm, int rate, CKivSoundDeviceSink& sink);
    // Joins the thread and gives the stream back (null when there was none).
    std::unique_ptr<CAlsaPcm> Stop();
    bool IsRunning() const { return m_running.load(); }
    // The microphone failed while running; frames are silent since.
    bool Failed() const { return m_failed.load(); }

private:
    static void* Main(void* self);
    void Run();
    void OnRunnable(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) override;

    std::unique_ptr<CAlsaPcm> m_pcm;  // the capture thread's while running
    CKivSoundDeviceSink* m_sink = nullptr;
    int m_rate = 8000;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_failed{false};
    int m_wake = -1;  // eventfd that ends the thread's wait
    pthread_t m_thread{};
};
