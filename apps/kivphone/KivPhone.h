#pragma once
// kivphone's engine: every callback is printed as one timestamped line and
// kept, so commands can wait for what the engine reports.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kivsip/KivSIPUserAgentLib.h"

class KivPhone : public CKivSIPUserAgentLib {
public:
    // prefix: printed before each event (e.g. "A " in the demo); out: where lines go (null: nowhere).
    explicit KivPhone(std::string prefix = "", FILE* out = stdout);

    // Events seen so far, oldest first (at most the last 1000).
    const std::deque<std::string>& Events() const { return m_events; }
    // Index the next event will get (to wait only for events after a command).
    size_t Mark() const { return m_seen; }
    // Pumps events until one, from mark on, starts with one of the prefixes
    // (double quotes left out of both);
    // returns it (and its index in found), or an empty text after timeoutMs.
    // alsoPump runs between pumps (another engine's events, in the demo).
    std::string WaitFor(const std::vector<std::string>& prefixes, size_t mark, int timeoutMs,
                        const std::function<void()>& alsoPump = {}, size_t* found = nullptr);
    // Milliseconds since the program started.
    static double Elapsed();
    // Events (and Output lines) as one JSON object per line instead of text.
    void SetJson(bool json) { m_json = json; }
    bool Json() const { return m_json; }
    // A line of command output: as it is, or {"time":..., "output":"..."} in JSON mode.
    void Output(const std::string& text);
    // The command echo of scripts: "> dial 200", or {"time":..., "command":"dial 200"}.
    void Echo(const std::string& command);
    // SIGINT or SIGTERM seen (its number; 0: none). Waits return at once once it is set.
    static int Interrupted() { return s_interrupt.load(); }
    static void Interrupt(int signal) { s_interrupt.store(signal); }
    // What the session acts on, besides printing: calls coming in, connecting and
    // ending; `idle` runs between event pumps of every wait.
    std::function<void(const std::string& callId)> onIncoming, onIncomingEnded;
    std::function<void(int line)> onConnected, onHungup;
    std::function<void()> idle;
    // The engine's last failure as "message (code N)".
    std::string LastError();
    // One line from GetCallStatistics' figures: codec, packets, loss, jitter, round trip, MOS.
    static std::string Summary(const std::string& figures);
    // That line, for the call that just ended on line (nothing when it carried no media).
    void PrintCallSummary(int line);

private:
    template <typename... Args>
    void Print(const char* name, Args... args);
    static void Put(std::ostringstream& out, const char* text) { out << '"' << (text ? text : "") << '"'; }
    static void Put(std::ostringstream& out, char*) { out << "<data>"; }
    static void Put(std::ostringstream& out, unsigned char*) { out << "<data>"; }
    template <typename T>
    static void Put(std::ostringstream& out, T value) { out << value; }
    static void PutJson(std::ostringstream& out, const char* text);
    static void PutJson(std::ostringstream& out, char*) { out << "null"; }
    static void PutJson(std::ostringstream& out, unsigned char*) { out << "null"; }
    template <typename T>
    static void PutJson(std::ostringstream& out, T value) { out << value; }
    void Emit(const char* key, const std::string& text);
    void WriteJson(const std::string& fields);

    std::string m_prefix;
    FILE* m_out;
    std::deque<std::string> m_events;
    size_t m_seen = 0;
    bool m_json = false;
    static inline std::atomic<int> s_interrupt{0};

public:
    void OnInitialized() override;
    void OnUnInitialized() override;
    void OnConnectingToRegister(const char* a) override;
    void OnTryingToRegister(const char* a) override;
    void OnFailToRegister(const char* a, int s, const char* r) override;
    void OnSuccessToRegister(const char* a) override;
    void OnConnectingToReRegister(const char* a) override;
    void OnTryingToReRegister(const char* a) override;
    void OnFailToReRegister(const char* a, int s, const char* r) override;
    void OnSuccessToReRegister(const char* a) override;
    void OnTryingToUnRegister(const char* a) override;
    void OnFailToUnRegister(const char* a) override;
    void OnSuccessToUnRegister(const char* a) override;
    void OnDialCallStarted(const char* a, int l, const char* n, const char* i, const char* d) override;
    void OnDialingCall(const char* a, int l, int s, const char* r) override;
    void OnDialCallFailed(const char* a, int l, int s, const char* r, const char* c) override;
    void OnConnectedCall(const char* a, int l, const char* addr, int port) override;
    void OnHungupCall(const char* a, int l) override;
    void OnIncomingCallStarted(const char* a, const char* id, const char* dn, const char* fu, const char* tu,
                               const char* furi, const char* turi) override;
    void OnIncomingCallEnded(const char* a, const char* id, int r) override;
    void OnTransferCallFailed(const char* a, int l, int s, const char* r) override;
    void OnTransferCallAccepted(const char* a, int l) override;
    void OnTransferRequested(const char* a, int l, const char* t, const char* r) override;
    void OnCallReplaced(const char* a, int l, const char* c, const char* u) override;
    void OnCallStatistics(const char* a, int l, const char* s) override;
    void OnPlayWaveDone(const char* a, int l) override;
    void OnDigitDTMF(const char* a, int l, const char* d) override;
    void OnMsgNOTIFY(const char* a, const char* m) override;
    void OnVoiceMailMsg(const char* a, int w, int n, int o, int un, int uo, const char* ma) override;
    void OnRingToneStarted(const char* a, const char* id) override;
    void OnRingToneEnded(const char* a, const char* id) override;
    void OnAudioSessionLost(const char* a, int l) override;
    void OnSuccessToHold(const char* a, int l) override;
    void OnTryingToHold(const char* a, int l) override;
    void OnFailToHold(const char* a, int l) override;
    void OnSuccessToUnHold(const char* a, int l) override;
    void OnTryingToUnHold(const char* a, int l) override;
    void OnFailToUnHold(const char* a, int l) override;
    void OnTryingToRefresh(const char* a, int l) override;
    void OnFailToRefresh(const char* a, int l) override;
    void OnSuccessToRefresh(const char* a, int l) override;
    void OnChatSubscribeSuccess(const char* a, const char* c) override;
    void OnChatSubscribeFailed(const char* a, const char* c, int s, const char* r) override;
    void OnChatContactStatus(const char* a, const char* c, int s) override;
    void OnChatSendMsgTextSuccess(const char* a, const char* c, const char* t, uint64 u) override;
    void OnChatSendMsgTextFailed(const char* a, const char* c, int s, const char* r, const char* t, uint64 u) override;
    void OnChatSendMsgTypingSuccess(const char* a, const char* c, uint64 u) override;
    void OnChatSendMsgTypingFailed(const char* a, const char* c, int s, const char* r, uint64 u) override;
    void OnChatRecvMsgText(const char* a, const char* c, const char* t, int v) override;
    void OnChatDeliveryReport(const char* a, const char* c, uint64 u, int s) override;
    void OnChatRecvMsgTypingStart(const char* a, const char* c) override;
    void OnChatRecvMsgTypingStop(const char* a, const char* c) override;
    void OnDetectedAMD(const char* a, int l, int r) override;
    void OnHoldCall(const char* a, int l) override;
    void OnUnHoldCall(const char* a, int l) override;
    void OnVideoRemoteStarted(const char* a, int l) override;
    void OnVideoRemoteEnded(const char* a, int l) override;
    void OnAddCallHistory(const char* a, int o, const char* n, const char* i, const char* d, uint64 st, uint64 et,
                          uint64 du, uint64 sd, int s) override;
    void OnNetworkReachability(int available) override;
    void OnBusyLampSubscribeSuccess(const char* a, const char* c) override;
    void OnBusyLampSubscribeFailed(const char* a, const char* c, int s, const char* r) override;
    void OnBusyLampContactStatus(const char* a, const char* c, int s) override;
    void OnIncomingDiagnostic(const char* a, const char* m, const char* addr, int port) override;
    void OnOutgoingDiagnostic(const char* a, const char* m, const char* addr, int port) override;
    void OnAudioRecordedPCM(const char* a, int l, char* data, int size, int type) override;
    void OnAudioDeviceMicVU(int level) override;
    void OnAudioDeviceSpkVU(int level) override;
    void OnKivErrorMsg(const char* m, const char* t, int c) override;
};
