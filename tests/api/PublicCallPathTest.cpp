/*
 * Drives the library through its public methods and checks what an application sees: return
 * values, the stored error code and message, and the callbacks. A failing call typically returns a
 * neutral value, stores its code at once and queues an OnKivErrorMsg, which is delivered when the
 * constructing thread runs ProcessEvents. Initialize and UnInitialize instead deliver their own
 * events before they return. The fixture's Drain pumps the queue and takes the recorded lines,
 * while tests of synchronous delivery call Take alone. Later tests cover callbacks that call back
 * in, other threads, destruction with events queued, and unregistering against a fake registrar.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "RecordingPhone.h"
#include "support/FakeSipPeer.h"
#include "runtime/CNetworkReachability.h"

namespace {
using Lines = std::vector<std::string>;
const char* const kNotOnline = "Please make your SIP Account online first!";
const char* const kDefaultUserAgent = "KivZudurURA(WindowsOS)/v8.2.8.0";

class PublicCallPath : public ::testing::Test {
protected:
    // The probe is set through a static function and outlives the phone, so it is cleared after
    // each test; otherwise NetworkDown would make Initialize fail in the tests that follow.
    void TearDown() override { CNetworkReachabilityLib::SetProbe(nullptr); }
    // Also returns lines that were already in the log, such as those Initialize delivered by
    // itself.
    Lines Drain() {
        phone.ProcessEvents(0);
        return phone.Take();
    }
    RecordingPhone phone;
};

bool NetworkDown() { return false; }
bool NetworkUp() { return true; }
}  // namespace

TEST_F(PublicCallPath, VersionsNeedNoEngine) {
    EXPECT_STREQ(phone.GetVersionFile(), "8.2.8.0");
    EXPECT_STREQ(phone.GetVersionSDK(), "8.2");
    EXPECT_EQ(phone.GetKivErrorCode(), 0);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(PublicCallPath, FailureIsReportedOnlyWhenTheApplicationProcessesEvents) {
    EXPECT_EQ(phone.HoldLine(0), 0);
    EXPECT_TRUE(phone.log.empty()) << "never inside the failing call";
    // The code is stored during the failing call, while the callback still waits. Reading it does
    // not clear it, so the message can be fetched next.
    EXPECT_EQ(phone.GetKivErrorCode(), 10);
    EXPECT_STREQ(phone.GetKivErrorMsg(), kNotOnline);
    pollfd p{phone.GetEventFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the event descriptor is readable while events wait";
    EXPECT_EQ(phone.ProcessEvents(0), 1);
    EXPECT_EQ(phone.Take(), Lines{"OnKivErrorMsg(HoldLine|" + std::string(kNotOnline) + "|10)"});
    // Handling the last event makes the descriptor unreadable again; left readable, it would keep
    // an application's poll loop spinning.
    EXPECT_EQ(poll(&p, 1, 0), 0);
}

TEST_F(PublicCallPath, InitializeAndUnInitializeSequences) {
    phone.UnInitialize();  // before any Initialize: nothing happens
    EXPECT_TRUE(Drain().empty());

    ASSERT_EQ(phone.Initialize(), 1);
    // Take is used without ProcessEvents, because pumping here would hide an event that was queued
    // instead of delivered.
    EXPECT_EQ(phone.Take(), Lines{"OnInitialized()"}) << "delivered synchronously, before Initialize returns";
    EXPECT_STREQ(phone.GetUserAgentSIP(), kDefaultUserAgent);

    ASSERT_EQ(phone.Initialize(), 1);
    // Initializing a running phone shuts it down first, so the application sees a matched pair of
    // events.
    EXPECT_EQ(phone.Take(), (Lines{"OnUnInitialized()", "OnInitialized()"}));

    phone.UnInitialize();
    EXPECT_EQ(phone.Take(), Lines{"OnUnInitialized()"});
    phone.UnInitialize();
    EXPECT_TRUE(Drain().empty());
    // After UnInitialize the phone answers as it did before the first Initialize, with code 10.
    EXPECT_EQ(phone.HoldLine(1), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 10);
}

TEST_F(PublicCallPath, InitializeRestoresTheDefaultUserAgent) {
    ASSERT_EQ(phone.SetUserAgentSIP("custom/1.0"), 1) << "settings work before Initialize";
    EXPECT_STREQ(phone.GetUserAgentSIP(), "custom/1.0");
    ASSERT_EQ(phone.Initialize(), 1);
    // The earlier setting is overwritten, so an application that wants its own text has to set it
    // after Initialize.
    EXPECT_STREQ(phone.GetUserAgentSIP(), kDefaultUserAgent);
}

TEST_F(PublicCallPath, NetworkDownMakesInitializeFailWith46) {
    CNetworkReachabilityLib::SetProbe(&NetworkDown);
    EXPECT_EQ(phone.IsNetworkAvailable(), 0);
    EXPECT_EQ(phone.Initialize(), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 46);
    EXPECT_EQ(Drain(), Lines{"OnKivErrorMsg(Initialize|Network is not available|46)"});
    CNetworkReachabilityLib::SetProbe(&NetworkUp);
    EXPECT_EQ(phone.Initialize(), 1) << "a failed Initialize may be retried";
    // No OnUnInitialized comes first, which shows that the failed attempt did not count as
    // initialized.
    EXPECT_EQ(phone.Take(), Lines{"OnInitialized()"});
}

TEST_F(PublicCallPath, LinkRejectsAnAccountWithoutLoginOrProxy) {
    struct Case {
        const char* login;
        const char* proxy;
    };
    // Null and empty are treated alike. The phone is not initialized here, yet the code is 33 and
    // not 10, so the parameters are judged before the engine's state.
    for (Case c : {Case{"", "pbx"}, Case{nullptr, "pbx"}, Case{"100", ""}, Case{"100", nullptr}}) {
        EXPECT_EQ(phone.AddAccountSIP("a", 0, "", 0, "", "", c.login, "pw", "", c.proxy, 5060), 0);
        EXPECT_EQ(phone.GetKivErrorCode(), 33);
        EXPECT_STREQ(phone.GetKivErrorMsg(), "Function parameter is invalid!");
        EXPECT_EQ(Drain(), Lines{"OnKivErrorMsg(AddAccountSIP|Function parameter is invalid!|33)"});
    }
    phone.GetUserAgentSIP();  // the next command clears the link's own verdict
    EXPECT_EQ(phone.GetKivErrorCode(), 0);
}

TEST_F(PublicCallPath, AStringResultLivesUntilTheNextStringCall) {
    const char* first = phone.GetVersionFile();
    EXPECT_STREQ(first, "8.2.8.0");
    const char* second = phone.GetVersionSDK();
    EXPECT_STREQ(second, "8.2");
    EXPECT_STREQ(first, "8.2") << "one buffer per thread, reused";
    std::string other;
    // The lambda copies the text into a std::string before its thread ends, because the buffer it
    // came from belongs to that thread.
    std::thread([&] { other = phone.GetVersionFile(); }).join();
    EXPECT_EQ(other, "8.2.8.0");
    EXPECT_STREQ(second, "8.2") << "another thread's call leaves this thread's text alone";
}

TEST_F(PublicCallPath, EmptyTextGetterIsAFailure) {
    // Null is accepted and reads back as empty text. The getter then returns a valid empty string,
    // not null, but queues one error report for it.
    ASSERT_EQ(phone.SetUserAgentSIP(nullptr), 1);
    const char* text = phone.GetUserAgentSIP();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(Drain().size(), 1u);
    phone.SetUserAgentSIP(kDefaultUserAgent);
    EXPECT_EQ(phone.SetSubjectSDP("Talk"), 1);
    EXPECT_STREQ(phone.GetSubjectSDP(), "Talk");
    phone.SetSubjectSDP("Brellit");
}

TEST_F(PublicCallPath, NetworkPriorityNeedsInitializeAndTlsSettingsDoNot) {
    EXPECT_EQ(phone.SetNetworkPrioritySIP(1), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 10);
    EXPECT_EQ(phone.SetTlsTrustedCA("/etc/ssl/certs"), 1);
    EXPECT_EQ(phone.SetTlsCertificate(""), 1);
    // Exactly one line: the two TLS calls succeeded before Initialize without queuing anything.
    EXPECT_EQ(Drain(), Lines{"OnKivErrorMsg(SetNetworkPrioritySIP|" + std::string(kNotOnline) + "|10)"});
    ASSERT_EQ(phone.Initialize(), 1);
    EXPECT_EQ(phone.SetNetworkPrioritySIP(1), 1);
    EXPECT_EQ(phone.SetNetworkPrioritySIP(0), 1);
    phone.SetTlsTrustedCA("");
}

TEST_F(PublicCallPath, AudioControlsStoreClampedValues) {
    EXPECT_EQ(phone.EchoCancellation(1), 0) << "needs Initialize";
    EXPECT_EQ(phone.GetKivErrorCode(), 10);
    ASSERT_EQ(phone.Initialize(), 1);
    EXPECT_EQ(phone.EchoCancellation(1), 1);
    // Microphone, speaker and DTMF volumes are limited to -100..100, so 150 is stored as 100 and
    // -150 as -100. The out-of-range call still returns 1; the caller learns the stored value from
    // the getter.
    EXPECT_EQ(phone.SetVolumeMic(150), 1);
    EXPECT_EQ(phone.GetVolumeMic(), 100);
    EXPECT_EQ(phone.SetVolumeSpk(-150), 1);
    EXPECT_EQ(phone.GetVolumeSpk(), -100);
    EXPECT_EQ(phone.GetVolumeDTMF(), 0);
    EXPECT_EQ(phone.SetVolumeDTMF(-300), 1);
    EXPECT_EQ(phone.GetVolumeDTMF(), -100);
    EXPECT_EQ(phone.DialRingEnable("/nonexistent/ring.wav"), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 21);
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    std::string ring = "/tmp/kivsip-api-ring-" + std::to_string(getpid()) + ".wav";
    // Needs the sox program. 0.2 s at 8000 samples a second is 1600 samples, which is where the
    // total time of 200 ms below comes from.
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + ring + " synth 0.2 sine 425").c_str()), 0);
    EXPECT_EQ(phone.BusyRingEnable(ring.c_str()), 1);
    EXPECT_EQ(phone.BusyRingDisable(), 1);
    EXPECT_EQ(phone.PlayWaveOpen(1, ring.c_str()), 1);
    EXPECT_EQ(phone.PlayWaveTotalTime(1), 200);
    EXPECT_EQ(phone.PlayWaveSkipTo(1, 150), 1);
    EXPECT_EQ(phone.PlayWavePosition(1), 150);
    EXPECT_EQ(phone.PlayWaveOpen(1, "/nonexistent/x.wav"), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 21);
    EXPECT_EQ(phone.PlayWaveTotalTime(1), 200) << "a failed open keeps what was loaded";
    EXPECT_EQ(phone.PlayWaveClose(1), 1);
    EXPECT_EQ(phone.PlayAddPCM(1, nullptr, 320), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 33);
    char pcm[3] = {1, 2, 3};
    EXPECT_EQ(phone.PlayAddPCM(1, pcm, 3), 1) << "odd sizes are bytes like any other";
    EXPECT_EQ(phone.PlayResetPCM(1), 1);
    // The directory does not exist, so the file cannot be created. The call fails with 21 and must
    // not leave the line marked as recording.
    EXPECT_EQ(phone.StartRecording(1, "/nonexistent-dir/rec.wav", 2, 0), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 21);
    EXPECT_EQ(phone.IsLineRecording(1), 0);
    std::string rec = "/tmp/kivsip-api-rec-" + std::to_string(getpid()) + ".wav";
    EXPECT_EQ(phone.StartRecording(1, rec.c_str(), 2, 0), 1);
    EXPECT_EQ(phone.IsLineRecording(1), 1);
    EXPECT_EQ(phone.StopRecording(1), 1);
    EXPECT_EQ(phone.IsLineRecording(1), 0);
    std::remove(rec.c_str());
    EXPECT_EQ(phone.AudioVAD(1, 1), 1);
    // A first argument of -1 is refused with code 29, here and in the DetectAMD and MuteLineMic
    // calls below.
    EXPECT_EQ(phone.AudioVAD(-1, 1), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 29);
    EXPECT_EQ(phone.DetectAMD(1, 1, 3000, 500, 1), 1);
    EXPECT_EQ(phone.DetectAMD(-1, 1, 3000, 500, 1), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 29);
    EXPECT_EQ(phone.VoiceChanger(25), 1);
    EXPECT_EQ(phone.VoiceChanger(-1), 1);
    std::remove(ring.c_str());
    // A line's speaker volume has a different range from the device volumes above: 0..100, so 150
    // becomes 100 and -5 becomes 0.
    EXPECT_EQ(phone.SetLineVolumeSpk(1, 150), 1);
    EXPECT_EQ(phone.GetLineVolumeSpk(1), 100);
    EXPECT_EQ(phone.SetLineVolumeSpk(1, -5), 1);
    EXPECT_EQ(phone.GetLineVolumeSpk(1), 0);
    EXPECT_EQ(phone.LineVoiceChannelSpk(1, 3), 0);
    EXPECT_EQ(phone.LineVoiceChannelSpk(1, 0), 1);
    EXPECT_EQ(phone.MuteLineMic(-1, 1), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 29);
    EXPECT_EQ(phone.GetInboundCodec(1), -1) << "nothing received";
    EXPECT_EQ(phone.AudioSessionLost(0), 1);
    phone.Take();
}

TEST_F(PublicCallPath, IgnoredAndAsynchronousCallsNeverReport) {
    // These return 0 like a failure but queue no report; the empty Drain below checks that for the
    // whole block.
    EXPECT_EQ(phone.ActivateQosSIP(1), 0);
    EXPECT_EQ(phone.ActivateQosRTP(1, 2), 0);
    phone.DeactivateQosSIP();
    phone.DeactivateQosRTP(1);
    EXPECT_EQ(phone.CryptoMediaSDP(1), 1) << "queued without waiting, even before Initialize";
    EXPECT_EQ(phone.CryptoMediaNONE(0), 1);
    // A negative line counts as not busy and is no error, unlike the calls that answer -1 with
    // code 29.
    EXPECT_EQ(phone.IsLineBusy(-1), 0);
    EXPECT_EQ(phone.PlayWaveTotalTime(0), 0);
    phone.RemoveAccountSIP("none");
    phone.SelectAllAudioCodec();
    phone.CloseVideoDev();
    EXPECT_TRUE(Drain().empty());
    ASSERT_EQ(phone.Initialize(), 1);
    EXPECT_EQ(phone.ActivateQosSIP(1), 0);
    EXPECT_EQ(phone.Take(), Lines{"OnInitialized()"});
}

TEST_F(PublicCallPath, MethodsWithoutAnEngineYetFailThroughTheErrorPath) {
    ASSERT_EQ(phone.Initialize(), 1);
    phone.Take();
    // Each of these four calls has its own neutral result (0, -1, 0 and an empty string), so a
    // caller needs the error code to tell failure from a real value.
    EXPECT_EQ(phone.DialCall("a", -1, "n", "i", "100", -1, -1), 0);
    EXPECT_EQ(phone.GetOutboundCodec(0), -1);
    EXPECT_EQ(phone.GetCountPacketLost(0), 0);
    EXPECT_STREQ(phone.GetCallId(0), "");
    Lines lines = Drain();
    // An ASSERT, because the lines are indexed below and a shorter list would be read past its
    // end.
    ASSERT_EQ(lines.size(), 4u);
    // rfind with position 0 tests for a prefix; the message and code after the method name are
    // left open.
    EXPECT_EQ(lines[0].rfind("OnKivErrorMsg(DialCall|", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("OnKivErrorMsg(GetOutboundCodec|", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("OnKivErrorMsg(GetCountPacketLost|", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("OnKivErrorMsg(GetCallId|", 0), 0u) << lines[3];
}

// Video settings fail with their own codes and messages, not with a stale
// code of an earlier call or "Unknown Error: 0".
TEST_F(PublicCallPath, VideoSettingsFailWithTheirOwnCode) {
    ASSERT_EQ(phone.Initialize(), 1);
    EXPECT_EQ(phone.DialCall("missing", -1, "n", "i", "100", -1, -1), 0);  // leaves 48 behind
    Drain();
    EXPECT_EQ(phone.SelectVideoCodec(1), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 23);
    EXPECT_EQ(phone.OpenVideoDev(phone.GetVideoDevTotal(), 1), 0) << "one past the last camera";
    EXPECT_EQ(phone.GetKivErrorCode(), 44);
    EXPECT_STREQ(phone.GetKivErrorMsg(), "Unable to capture video device!");
    Lines lines = Drain();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("|23)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("|44)"), std::string::npos) << lines[1];
    EXPECT_EQ(phone.SelectVideoCodec(0), 1);
    EXPECT_EQ(phone.VideoCodecBitRate(0, 2), 1);
    EXPECT_EQ(phone.EnableVideo(0, 1, 1), 1) << "stored for the line's next call";
    // The built-in camera is listed last, after whatever real devices the machine has, so its
    // index is the total minus one.
    EXPECT_STREQ(phone.GetVideoDevName(phone.GetVideoDevTotal() - 1), "Test pattern camera");
}

TEST_F(PublicCallPath, CallsFromSeveralThreadsEachGetTheirOwnResult) {
    ASSERT_EQ(phone.Initialize(), 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The result is copied at once, since the next string call on this thread reuses
                // the buffer. If the threads shared one buffer, a version string could turn up
                // here in place of the user agent.
                if (std::string(phone.GetUserAgentSIP()) != kDefaultUserAgent) ++wrong;
                if (phone.IsNetworkAvailable() != 1) ++wrong;
                if (std::string(phone.GetVersionSDK()) != "8.2") ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

namespace {
// Calls public methods from inside a callback: one that returns text and one that fails. Each
// report it handles queues another, so its queue does not run empty by itself.
class ReentrantPhone : public RecordingPhone {
public:
    std::string seenInCallback;
    void OnKivErrorMsg(const char* method, const char* message, int code) override {
        RecordingPhone::OnKivErrorMsg(method, message, code);
        seenInCallback = GetVersionFile();
        HoldLine(7);  // queues a second report from inside a callback
    }
};
}  // namespace

TEST(PublicCallPathReentry, PublicMethodsWorkInsideCallbacks) {
    ReentrantPhone phone;
    phone.HoldLine(0);
    // Returns 1 because a round handles just the events that were waiting when it began. A loop
    // that ran until the queue was empty would not end with this phone.
    EXPECT_EQ(phone.ProcessEvents(0), 1);
    EXPECT_EQ(phone.seenInCallback, "8.2.8.0");
    EXPECT_EQ(phone.ProcessEvents(0), 1) << "the nested report waits for the next round";
    EXPECT_EQ(phone.log.size(), 2u);
}

TEST(PublicCallPathThreads, ProcessEventsBelongsToTheConstructingThread) {
    RecordingPhone phone;
    phone.HoldLine(0);
    int fromOther = 0;
    std::thread([&] { fromOther = phone.ProcessEvents(0); }).join();
    EXPECT_EQ(fromOther, -1);
    // The refused call from the other thread left the report queued, so the constructing thread
    // still receives it.
    EXPECT_EQ(phone.ProcessEvents(-1), 1);
}

TEST(PublicCallPathThreads, InitializeFromAnotherThreadWaitsForOnInitialized) {
    RecordingPhone phone;
    std::atomic<int> result{-1};
    // OnInitialized is delivered on the constructing thread, so this thread has to pump events
    // while the other one waits in Initialize. Joining before the loop below would hang both.
    std::thread caller([&] { result = phone.Initialize(); });
    while (phone.log.empty()) phone.ProcessEvents(50);
    caller.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(phone.log, Lines{"OnInitialized()"});
}

TEST(PublicCallPathLifetime, DestroyingWithQueuedEventsReleasesThem) {
    auto phone = std::make_unique<RecordingPhone>();
    ASSERT_EQ(phone->Initialize(), 1);
    // Both calls fail and no events are processed afterwards, so their reports are still queued
    // when the phone is destroyed.
    phone->HoldLine(12345678);
    phone->AddAccountSIP("", 0, "", 0, "", "", "", "", "", "", 0);
    phone.reset();  // un-initializes and releases the queued reports (checked by the leak detector)
}

// Runs inside a network namespace with only "lo" (see the ctest entry).
TEST(RealNetworkNamespace, InitializeFailsWithoutANetwork) {
    // This test installs no probe, so the library's own network check runs. It would fail on a
    // connected machine, hence the skip unless the variable is set.
    if (!std::getenv("KIVSIP_IN_NETNS")) GTEST_SKIP() << "needs a private network namespace (ctest runs it there)";
    RecordingPhone phone;
    EXPECT_EQ(phone.IsNetworkAvailable(), 0);
    EXPECT_EQ(phone.Initialize(), 0);
    EXPECT_EQ(phone.GetKivErrorCode(), 46);
    phone.ProcessEvents(0);
    EXPECT_EQ(phone.log, Lines{"OnKivErrorMsg(Initialize|Network is not available|46)"});
}

// UnInitialize removes the bindings first, waiting a little for the
// registrar's answer and never longer than that.
TEST(PublicCallPathLifecycle, UnInitializeUnregistersFirst) {
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "answered" : "unanswered");
        // Declared before the phone, so the registrar still exists while the phone is being
        // destroyed.
        FakeSipPeer registrar;
        RecordingPhone phone;
        ASSERT_EQ(phone.Initialize(), 1);
        ASSERT_EQ(phone.AddAccountSIP("a", 0, "127.0.0.1", 0, "", "100", "100", "pw", "example.com", "127.0.0.1",
                                      static_cast<unsigned>(registrar.Port())),
                  1);
        ASSERT_EQ(phone.RegisterAccountSIP("a", 600), 1);
        CSIPPacket request;
        ASSERT_TRUE(registrar.Receive(request));
        // Grants the registration first; UnInitialize then has a binding to remove.
        registrar.Respond(request, 200, "OK", "Expires: 600\r\n");
        ASSERT_TRUE(phone.WaitFor("OnSuccessToRegister(a)"));
        std::string expires;
        // UnInitialize blocks the main thread, so the registrar's side needs a thread of its own.
        std::thread registrarSide([&] {
            CSIPPacket removal;
            // The limit of 3000 lets join return even if no request arrives; expires then stays
            // empty and the check below fails.
            if (!registrar.Receive(removal, 3000)) return;
            expires = std::string(removal.Msg().expires);
            if (answered) registrar.Respond(removal, 200, "OK");
        });
        phone.UnInitialize();  // returns, answered or not
        registrarSide.join();
        // Read after join, so the two threads do not race on the string. In a REGISTER, Expires 0
        // asks for the binding to be removed.
        EXPECT_EQ(expires, "0");
        registrar.Drain(100);
    }
}
