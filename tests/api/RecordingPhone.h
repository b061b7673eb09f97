/*
 * Turns the callbacks of the user-agent library into lines of text that a test can wait for and
 * compare. The overrides pass their arguments to Log, which formats each one through a Put
 * overload and appends the finished line to a shared vector. WaitFor and Pump drive ProcessEvents
 * and search that same vector, and Take empties it so that a later wait cannot match an old line.
 * Remote video frames leave a second trace, the picture number read from their pixels.
 */
#pragma once
// An application that writes every callback it receives as one line of text,
// e.g. OnKivErrorMsg(HoldLine|Please make your SIP Account online first!|10).

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "kivsip/KivSIPUserAgentLib.h"
#include "video/KivTestPattern.h"

// Values are joined with "|" and written without escaping, so OnHoldCall with "Alice" and 2 gives
// OnHoldCall(Alice|2), and a SIP message keeps its own line breaks inside the entry.
class RecordingPhone : public CKivSIPUserAgentLib {
public:
    // Oldest entry first. WaitFor leaves entries in place, so the same entry satisfies a second
    // wait for the same prefix unless Take ran in between.
    std::vector<std::string> log;
    // Picture numbers in order of arrival. Take does not clear them.
    std::vector<int64_t> remotePictures;

    // Pumps events until a logged line starts with the prefix (false after the time).
    bool WaitFor(const std::string& prefix, int timeoutMs = 8000) {
        // The steady clock keeps the deadline right when the system time is changed during a wait.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            // The search comes before the deadline check and before any pumping. A line that is
            // already there returns at once, and what the last ProcessEvents logged is still
            // looked at before the wait gives up.
            for (auto& l : log)
                if (l.rfind(prefix, 0) == 0) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            ProcessEvents(20);
        }
    }
    // Pumps events for that long.
    void Pump(int ms) { WaitFor("\x01never", ms); }

    // Removes and returns what was logged so far.
    // The index of the built-in test-pattern camera, -1 when not listed.
    int TestPatternCamera() {
        // The whole name has to match. The index found is valid for GetVideoDevName as long as the
        // device list stays the same.
        for (int i = 0; i < GetVideoDevTotal(); ++i)
            if (std::string(GetVideoDevName(i)) == "Test pattern camera") return i;
        return -1;
    }
    std::vector<std::string> Take() {
        std::vector<std::string> out;
        // The swap moves the lines out and leaves the log empty in one step, without copying the
        // strings.
        out.swap(log);
        return out;
    }

private:
    // Streaming a null const char* is undefined behaviour, so null gets a text of its own. It
    // stays distinct from an empty string, which leaves nothing between two separators.
    static void Put(std::ostringstream& out, const char* text) { out << (text ? text : "(null)"); }
    // A stream would print an unsigned char* as zero-terminated text and run through the pixels,
    // so only its presence is written.
    static void Put(std::ostringstream& out, unsigned char* data) { out << (data ? "data" : "null"); }
    // Chosen for a non-const char*, which here is raw audio. Text has to reach Log as const char*,
    // or it would be logged as "data".
    static void Put(std::ostringstream& out, char* data) { out << (data ? "data" : "null"); }
    template <typename T>
    static void Put(std::ostringstream& out, T value) { out << value; }

    // Taking the arguments by value keeps their pointer types, and these select the Put overload.
    // The fold runs left to right: "Alice", 1, 180, "Ringing" under OnDialingCall becomes
    // OnDialingCall(Alice|1|180|Ringing). With no arguments it expands to nothing and leaves
    // "OnInitialized()".
    template <typename... Args>
    void Log(const char* name, Args... args) {
        std::ostringstream out;
        out << name << "(";
        bool first = true;
        ((out << (first ? "" : "|"), Put(out, args), first = false), ...);
        out << ")";
        // The closing parenthesis is already in place here, so a test can include it in a prefix
        // to match the complete argument list.
        log.push_back(out.str());
    }

public:
    void OnInitialized() override { Log("OnInitialized"); }
    void OnUnInitialized() override { Log("OnUnInitialized"); }
    void OnConnectingToRegister(const char* a) override { Log("OnConnectingToRegister", a); }
    void OnTryingToRegister(const char* a) override { Log("OnTryingToRegister", a); }
    void OnFailToRegister(const char* a, int s, const char* r) override { Log("OnFailToRegister", a, s, r); }
    // A prefix cut at "OnSuccessToRe" would match this callback as well as the ReRegister and
    // Refresh ones, so tests need the name up to its parenthesis.
    void OnSuccessToRegister(const char* a) override { Log("OnSuccessToRegister", a); }
    void OnConnectingToReRegister(const char* a) override { Log("OnConnectingToReRegister", a); }
    void OnTryingToReRegister(const char* a) override { Log("OnTryingToReRegister", a); }
    void OnFailToReRegister(const char* a, int s, const char* r) override { Log("OnFailToReRegister", a, s, r); }
    void OnSuccessToReRegister(const char* a) override { Log("OnSuccessToReRegister", a); }
    void OnTryingToUnRegister(const char* a) override { Log("OnTryingToUnRegister", a); }
    void OnFailToUnRegister(const char* a) override { Log("OnFailToUnRegister", a); }
    void OnSuccessToUnRegister(const char* a) override { Log("OnSuccessToUnRegister", a); }
    void OnDialCallStarted(const char* a, int l, const char* n, const char* i, const char* d) override {
        Log("OnDialCallStarted", a, l, n, i, d);
    }
    void OnDialingCall(const char* a, int l, int s, const char* r) override { Log("OnDialingCall", a, l, s, r); }
    void OnDialCallFailed(const char* a, int l, int s, const char* r, const char* c) override {
        Log("OnDialCallFailed", a, l, s, r, c);
    }
    void OnConnectedCall(const char* a, int l, const char* addr, int port) override {
        Log("OnConnectedCall", a, l, addr, port);
    }
    // The number is the last value, so the prefix "OnHungupCall(Alice|1" also matches 10 to 19;
    // ending it with ")" pins it down.
    void OnHungupCall(const char* a, int l) override { Log("OnHungupCall", a, l); }
    void OnIncomingCallStarted(const char* a, const char* c, const char* dn, const char* fu, const char* tu,
                               const char* fr, const char* to) override {
        Log("OnIncomingCallStarted", a, c, dn, fu, tu, fr, to);
    }
    void OnIncomingCallEnded(const char* a, const char* c, int r) override { Log("OnIncomingCallEnded", a, c, r); }
    void OnTransferCallFailed(const char* a, int l, int s, const char* r) override {
        Log("OnTransferCallFailed", a, l, s, r);
    }
    void OnTransferCallAccepted(const char* a, int l) override { Log("OnTransferCallAccepted", a, l); }
    void OnPlayWaveDone(const char* a, int l) override { Log("OnPlayWaveDone", a, l); }
    void OnDigitDTMF(const char* a, int l, const char* d) override { Log("OnDigitDTMF", a, l, d); }
    void OnMsgNOTIFY(const char* a, const char* m) override { Log("OnMsgNOTIFY", a, m); }
    // The message text comes last, so separators or line breaks inside it cannot shift the five
    // numbers before it.
    void OnVoiceMailMsg(const char* a, int w, int n, int o, int un, int uo, const char* m) override {
        Log("OnVoiceMailMsg", a, w, n, o, un, uo, m);
    }
    void OnRingToneStarted(const char* a, const char* c) override { Log("OnRingToneStarted", a, c); }
    void OnRingToneEnded(const char* a, const char* c) override { Log("OnRingToneEnded", a, c); }
    // The message sits in the middle and may span many lines. A prefix can check its start, while
    // the address and port are found only at the end of the entry.
    void OnIncomingDiagnostic(const char* a, const char* m, const char* ad, int p) override {
        Log("OnIncomingDiagnostic", a, m, ad, p);
    }
    void OnOutgoingDiagnostic(const char* a, const char* m, const char* ad, int p) override {
        Log("OnOutgoingDiagnostic", a, m, ad, p);
    }
    void OnAudioSessionLost(const char* a, int l) override { Log("OnAudioSessionLost", a, l); }
    void OnSuccessToHold(const char* a, int l) override { Log("OnSuccessToHold", a, l); }
    void OnTryingToHold(const char* a, int l) override { Log("OnTryingToHold", a, l); }
    void OnFailToHold(const char* a, int l) override { Log("OnFailToHold", a, l); }
    void OnSuccessToUnHold(const char* a, int l) override { Log("OnSuccessToUnHold", a, l); }
    void OnTryingToUnHold(const char* a, int l) override { Log("OnTryingToUnHold", a, l); }
    void OnFailToUnHold(const char* a, int l) override { Log("OnFailToUnHold", a, l); }
    void OnTryingToRefresh(const char* a, int l) override { Log("OnTryingToRefresh", a, l); }
    void OnFailToRefresh(const char* a, int l) override { Log("OnFailToRefresh", a, l); }
    void OnSuccessToRefresh(const char* a, int l) override { Log("OnSuccessToRefresh", a, l); }
    void OnChatSubscribeSuccess(const char* a, const char* c) override { Log("OnChatSubscribeSuccess", a, c); }
    void OnChatSubscribeFailed(const char* a, const char* c, int s, const char* r) override {
        Log("OnChatSubscribeFailed", a, c, s, r);
    }
    void OnChatContactStatus(const char* a, const char* c, int s) override { Log("OnChatContactStatus", a, c, s); }
    // The 64-bit value follows the free text. If that text contains "|", splitting the entry at
    // separators miscounts, so read the value from the end.
    void OnChatSendMsgTextSuccess(const char* a, const char* c, const char* t, uint64 u) override {
        Log("OnChatSendMsgTextSuccess", a, c, t, u);
    }
    void OnChatSendMsgTextFailed(const char* a, const char* c, int s, const char* r, const char* t,
                                 uint64 u) override {
        Log("OnChatSendMsgTextFailed", a, c, s, r, t, u);
    }
    void OnChatSendMsgTypingSuccess(const char* a, const char* c, uint64 u) override {
        Log("OnChatSendMsgTypingSuccess", a, c, u);
    }
    void OnChatSendMsgTypingFailed(const char* a, const char* c, int s, const char* r, uint64 u) override {
        Log("OnChatSendMsgTypingFailed", a, c, s, r, u);
    }
    void OnChatRecvMsgText(const char* a, const char* c, const char* t, int v) override {
        Log("OnChatRecvMsgText", a, c, t, v);
    }
    void OnTransferRequested(const char* a, int l, const char* t, const char* r) override {
        Log("OnTransferRequested", a, l, t, r);
    }
    void OnCallReplaced(const char* a, int l, const char* c, const char* u) override { Log("OnCallReplaced", a, l, c, u); }
    void OnCallStatistics(const char* a, int l, const char* s) override { Log("OnCallStatistics", a, l, s); }
    void OnChatDeliveryReport(const char* a, const char* c, uint64 u, int s) override {
        Log("OnChatDeliveryReport", a, c, u, s);
    }
    void OnChatRecvMsgTypingStart(const char* a, const char* c) override { Log("OnChatRecvMsgTypingStart", a, c); }
    void OnChatRecvMsgTypingStop(const char* a, const char* c) override { Log("OnChatRecvMsgTypingStop", a, c); }
    // The samples show as "data" or "null", followed by the two numbers, so the log does not grow
    // with the audio.
    void OnAudioRecordedPCM(const char* a, int l, char* d, int s, int t) override {
        Log("OnAudioRecordedPCM", a, l, d, s, t);
    }
    void OnDetectedAMD(const char* a, int l, int r) override { Log("OnDetectedAMD", a, l, r); }
    void OnHoldCall(const char* a, int l) override { Log("OnHoldCall", a, l); }
    void OnUnHoldCall(const char* a, int l) override { Log("OnUnHoldCall", a, l); }
    void OnVideoRemoteStarted(const char* a, int l) override { Log("OnVideoRemoteStarted", a, l); }
    void OnVideoRemoteEnded(const char* a, int l) override { Log("OnVideoRemoteEnded", a, l); }
    void OnVideoDeviceFrameRGB(int d, unsigned char* p, int s, int w, int h) override {
        Log("OnVideoDeviceFrameRGB", d, p, s, w, h);
    }
    void OnVideoRemoteFrameRGB(const char* a, int l, unsigned char* p, int s, int w, int h) override {
        // Each frame is logged, but its number is read only when the size is exactly four bytes
        // per pixel, for example 307200 for 320x240. The reader gets no buffer size, so the check
        // keeps it inside the picture.
        Log("OnVideoRemoteFrameRGB", a, l, p, s, w, h);
        // The test-pattern camera's picture number, read back from what arrived.
        if (p && s == w * h * 4) remotePictures.push_back(kivvideo::ReadTestPatternNumber(p, w, h));
    }
    void OnAddCallHistory(const char* a, int o, const char* n, const char* i, const char* nr, uint64 st, uint64 en,
                          uint64 du, uint64 day, int s) override {
        Log("OnAddCallHistory", a, o, n, i, nr, st, en, du, day, s);
    }
    void OnNetworkReachability(int v) override { Log("OnNetworkReachability", v); }
    void OnAudioDeviceMicVU(int v) override { Log("OnAudioDeviceMicVU", v); }
    void OnAudioDeviceSpkVU(int v) override { Log("OnAudioDeviceSpkVU", v); }
    void OnBusyLampSubscribeSuccess(const char* a, const char* c) override { Log("OnBusyLampSubscribeSuccess", a, c); }
    void OnBusyLampSubscribeFailed(const char* a, const char* c, int s, const char* r) override {
        Log("OnBusyLampSubscribeFailed", a, c, s, r);
    }
    void OnBusyLampContactStatus(const char* a, const char* c, int s) override {
        Log("OnBusyLampContactStatus", a, c, s);
    }
    void OnKivErrorMsg(const char* m, const char* t, int c) override { Log("OnKivErrorMsg", m, t, c); }
};
