/*
 * Turns the engine's callbacks into event texts that are printed and kept, so a command can wait
 * for an event by the start of its text. Each callback goes through Print, which formats the
 * arguments, writes a plain or JSON line and appends the text to a bounded queue. WaitFor scans
 * that queue from a mark and pumps the engine between scans, so events arriving meanwhile join the
 * queue it reads. Callers take Mark before they start an action; a mark taken afterwards could lie
 * past the answer. Some callbacks also run a hook once their line is out.
 */
#include "KivPhone.h"

#include <thread>

namespace {
// One start time for the whole process, so lines from two engines can be compared. The steady
// clock keeps the times from jumping when the system time is changed.
const auto kStart = std::chrono::steady_clock::now();

// Quotes are left out when events are matched, so scripts need not nest them.
std::string Unquoted(const std::string& text) {
    // For example OnDigitDTMF("main", 0, "5") becomes OnDigitDTMF(main, 0, 5). WaitFor applies
    // this to both the pattern and the event, so either spelling matches.
    std::string out;
    for (char c : text)
        if (c != '"') out += c;
    return out;
}
}  // namespace

KivPhone::KivPhone(std::string prefix, FILE* out) : m_prefix(std::move(prefix)), m_out(out) {}

double KivPhone::Elapsed() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart).count();
}

// Reports whatever failure the engine recorded last, so call it right after the call that failed
// and before another engine call.
std::string KivPhone::LastError() {
    std::string message = GetKivErrorMsg();
    return message + " (code " + std::to_string(GetKivErrorCode()) + ")";
}

// Expects figures as name=value lines. A missing name shows as "?" and does not stop the summary,
// except that the ICE part is dropped altogether when there is no ice figure.
std::string KivPhone::Summary(const std::string& figures) {
    auto value = [&](const std::string& name) {
        // The newline put in front of both texts lets the first line match like the others, and
        // ties the name to the start of a line.
        std::string key = "\n" + name + "=", text = "\n" + figures;  // whole names only: not video.sent.packets
        size_t at = text.find(key);
        if (at == std::string::npos) return std::string("?");
        at += key.size();
        // On a last line without a newline find gives npos; the huge length that results is cut by
        // substr to the end of the text.
        return text.substr(at, text.find('\n', at) - at);
    };
    // An rtt of -1 means that no round trip was measured, so it is shown as "unknown" and not as
    // -1 ms.
    std::string rtt = value("rtt");
    return value("codec") + ", " + value("sent.packets") + " packets sent, " + value("received.packets") +
           " received, loss " + value("received.loss") + " % (peer: " +
           (value("peer.reported") == "1" ? value("peer.loss") + " %" : std::string("no report")) + "), jitter " +
           value("received.jitter") + " ms, round trip " + (rtt == "-1" ? std::string("unknown") : rtt + " ms") +
           ", MOS " + value("mos") + (value("ice") == "?" ? std::string() : ", ICE " + value("ice"));
}

// A JSON string: quotes, backslashes and control characters escaped, and
// bytes that are not UTF-8 (a peer's text may hold any) as U+FFFD.
void KivPhone::PutJson(std::ostringstream& out, const char* text) {
    // A null text is written as an empty JSON string. Plain ASCII is copied or escaped byte by
    // byte, and longer UTF-8 sequences are checked and then copied whole.
    out << '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    while (*p) {
        unsigned char c = *p;
        // The number of bytes that must follow the first one: 0 for ASCII, 1 to 3 for a UTF-8 lead
        // byte, -1 for a byte that cannot start a character. 0xC3 gives 1, 0xE2 gives 2, and a
        // stray 0x82 gives -1.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 && c >= 0xC2 ? 1 : (c & 0xF0) == 0xE0 ? 2
                  : (c & 0xF8) == 0xF0 && c <= 0xF4 ? 3 : -1;
        bool valid = extra >= 0;
        // The closing zero byte is not a continuation byte, so a sequence cut off by the end of
        // the text stops the loop there and nothing past the end is read.
        for (int i = 1; valid && i <= extra; ++i) valid = (p[i] & 0xC0) == 0x80;
        // Only one byte is skipped, so a good character right after a broken one is kept. The
        // bytes E2 82 41 come out as two replacement characters and then "A".
        if (!valid) {
            out << "\ufffd";
            ++p;
            continue;
        }
        if (extra > 0) {
            out.write(reinterpret_cast<const char*>(p), extra + 1);
            p += extra + 1;
            continue;
        }
        switch (c) {
        case '"': out << "\\\""; break;
        case '\\': out << "\\\\"; break;
        case '\n': out << "\\n"; break;
        case '\r': out << "\\r"; break;
        case '\t': out << "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out << escaped;
            } else {
                out << static_cast<char>(c);
            }
        }
        ++p;
    }
    out << '"';
}

// {"time":..., <fields>, "phone":...} as one line.
void KivPhone::WriteJson(const std::string& fields) {
    // The fields must already be valid JSON members without braces, and m_out must not be null;
    // Emit and Print check that before they call. With the prefix "A " a line reads
    // {"time":1.250,"output":"hi","phone":"A "}.
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", Elapsed() / 1000.0);
    std::ostringstream line;
    line << "{\"time\":" << time << "," << fields;
    if (!m_prefix.empty()) {
        line << ",\"phone\":";
        PutJson(line, m_prefix.c_str());
    }
    std::fprintf(m_out, "%s}\n", line.str().c_str());
    // Flushed line by line, so a program reading through a pipe sees each event when it happens
    // and not when the buffer fills.
    std::fflush(m_out);
}

// The shared path of Output and Echo. These lines are not added to m_events, so WaitFor cannot
// match them. In text mode only the command echo gets a time; other output is written as it is.
void KivPhone::Emit(const char* key, const std::string& text) {
    if (!m_out) return;
    if (m_json) {
        std::ostringstream field;
        field << "\"" << key << "\":";
        PutJson(field, text.c_str());
        WriteJson(field.str());
        return;
    }
    if (std::string(key) == "command") {
        std::fprintf(m_out, "%9.3f > %s\n", Elapsed() / 1000.0, text.c_str());
    } else {
        std::fprintf(m_out, "%s\n", text.c_str());
    }
    std::fflush(m_out);
}

void KivPhone::Output(const std::string& text) { Emit("output", text); }
void KivPhone::Echo(const std::string& command) { Emit("command", command); }

// Builds name(arg, arg) with text in quotes and numbers as they are. The Put and PutJson overloads
// pick the form by argument type: const char* is text, while a plain char* is raw data and is
// shown only as <data> or null. Changing a callback's argument from one to the other therefore
// changes what is printed.
template <typename... Args>
void KivPhone::Print(const char* name, Args... args) {
    std::ostringstream line;
    line << name << "(";
    bool first = true;
    ((line << (first ? "" : ", "), Put(line, args), first = false), ...);
    line << ")";
    std::string text = line.str();
    if (m_out && m_json) {
        // The arguments are formatted a second time here, since JSON needs its own escaping; the
        // event text that is kept stays the same in both modes.
        std::ostringstream fields;
        fields << "\"event\":\"" << name << "\",\"args\":[";
        first = true;
        ((fields << (first ? "" : ","), PutJson(fields, args), first = false), ...);
        fields << "]";
        WriteJson(fields.str());
    } else if (m_out) {
        std::fprintf(m_out, "%9.3f %sevent %s\n", Elapsed() / 1000.0, m_prefix.c_str(), text.c_str());
        std::fflush(m_out);
    }
    // Kept even when m_out is null, so a silent phone can still wait for events.
    m_events.push_back(text);
    // Drops the oldest event beyond 1000, while m_seen goes on counting. An index from Mark
    // therefore keeps naming the same event after the queue has moved.
    if (m_events.size() > 1000) m_events.pop_front();
    ++m_seen;
}

std::string KivPhone::WaitFor(const std::vector<std::string>& prefixes, size_t mark, int timeoutMs,
                              const std::function<void()>& alsoPump, size_t* found) {
    // Looks through the kept events before the first pump, so an answer that is already there is
    // returned at once, even with a timeout of 0.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::string> wanted;
    for (const std::string& prefix : prefixes) wanted.push_back(Unquoted(prefix));
    for (;;) {
        // Events m_seen - size .. m_seen - 1 are kept; look at those from mark on.
        size_t firstKept = m_seen - m_events.size();
        // With 1200 events seen and 1000 kept, firstKept is 200: a mark of 150 starts at 200, and
        // event 450 sits in slot 250. The indexes hold during the scan because nothing is pumped
        // until it ends.
        for (size_t i = std::max(mark, firstKept); i < m_seen; ++i)
            for (const std::string& prefix : wanted)
                if (Unquoted(m_events[i - firstKept]).rfind(prefix, 0) == 0) {
                    if (found) *found = i;
                    return m_events[i - firstKept];
                }
        // Time running out and a signal give the same empty text; a caller that must tell them
        // apart asks Interrupted afterwards.
        if (std::chrono::steady_clock::now() >= end || Interrupted()) return "";
        // The pump is shorter when another engine has to get its turn through alsoPump, so that
        // neither waits long for the other.
        ProcessEvents(alsoPump ? 5 : 20);
        if (alsoPump) alsoPump();
        if (idle) idle();
    }
}

// The callback names and the order of their arguments are what waits match on. Session looks for
// OnSuccessToRegister(" followed by the account name, for instance, so renaming an event or moving
// its first argument breaks the command that waits for it.
void KivPhone::OnInitialized() { Print("OnInitialized"); }
void KivPhone::OnUnInitialized() { Print("OnUnInitialized"); }
void KivPhone::OnConnectingToRegister(const char* a) { Print("OnConnectingToRegister", a); }
void KivPhone::OnTryingToRegister(const char* a) { Print("OnTryingToRegister", a); }
void KivPhone::OnFailToRegister(const char* a, int s, const char* r) { Print("OnFailToRegister", a, s, r); }
void KivPhone::OnSuccessToRegister(const char* a) { Print("OnSuccessToRegister", a); }
void KivPhone::OnConnectingToReRegister(const char* a) { Print("OnConnectingToReRegister", a); }
void KivPhone::OnTryingToReRegister(const char* a) { Print("OnTryingToReRegister", a); }
void KivPhone::OnFailToReRegister(const char* a, int s, const char* r) { Print("OnFailToReRegister", a, s, r); }
void KivPhone::OnSuccessToReRegister(const char* a) { Print("OnSuccessToReRegister", a); }
void KivPhone::OnTryingToUnRegister(const char* a) { Print("OnTryingToUnRegister", a); }
void KivPhone::OnFailToUnRegister(const char* a) { Print("OnFailToUnRegister", a); }
void KivPhone::OnSuccessToUnRegister(const char* a) { Print("OnSuccessToUnRegister", a); }
void KivPhone::OnDialCallStarted(const char* a, int l, const char* n, const char* i, const char* d) {
    Print("OnDialCallStarted", a, l, n, i, d);
}
void KivPhone::OnDialingCall(const char* a, int l, int s, const char* r) { Print("OnDialingCall", a, l, s, r); }
void KivPhone::OnDialCallFailed(const char* a, int l, int s, const char* r, const char* c) {
    Print("OnDialCallFailed", a, l, s, r, c);
}
void KivPhone::OnConnectedCall(const char* a, int l, const char* addr, int port) {
    // Printed before the hook runs, so the event stands in the output ahead of anything the hook
    // prints about the same call.
    Print("OnConnectedCall", a, l, addr, port);
    if (onConnected) onConnected(l);
}
void KivPhone::OnHungupCall(const char* a, int l) {
    Print("OnHungupCall", a, l);
    PrintCallSummary(l);
    if (onHungup) onHungup(l);
}
void KivPhone::OnCallStatistics(const char* a, int l, const char* s) {
    // The figures span many lines; condensing them keeps the event on one line. The local string
    // must live until Print returns, because only a pointer to its text is passed.
    std::string summary = Summary(s ? s : "");
    Print("OnCallStatistics", a, l, summary.c_str());
}

void KivPhone::PrintCallSummary(int line) {
    // From the figures the engine keeps after a call ends.
    std::string figures = GetCallStatistics(line);
    // A call that ended before any media flowed has no such figure, and then nothing is printed.
    if (figures.find("received.packets=") == std::string::npos) return;
    char head[64];
    // WriteJson adds the time and the phone name itself, so in JSON mode the head leaves them out.
    if (m_json) std::snprintf(head, sizeof head, "call on line %d: ", line);
    else std::snprintf(head, sizeof head, "%9.3f %scall on line %d: ", Elapsed() / 1000.0, m_prefix.c_str(), line);
    Output(head + Summary(figures));
}
void KivPhone::OnIncomingCallStarted(const char* a, const char* id, const char* dn, const char* fu, const char* tu,
                                     const char* furi, const char* turi) {
    Print("OnIncomingCallStarted", a, id, dn, fu, tu, furi, turi);
    // Print accepts a null id, but a std::string must not be built from null, so the hook gets an
    // empty text instead.
    if (onIncoming) onIncoming(id ? id : "");
}
void KivPhone::OnIncomingCallEnded(const char* a, const char* id, int r) {
    Print("OnIncomingCallEnded", a, id, r);
    if (onIncomingEnded) onIncomingEnded(id ? id : "");
}
void KivPhone::OnTransferCallFailed(const char* a, int l, int s, const char* r) {
    Print("OnTransferCallFailed", a, l, s, r);
}
void KivPhone::OnTransferCallAccepted(const char* a, int l) { Print("OnTransferCallAccepted", a, l); }
void KivPhone::OnTransferRequested(const char* a, int l, const char* t, const char* r) {
    Print("OnTransferRequested", a, l, t, r);
}
void KivPhone::OnCallReplaced(const char* a, int l, const char* c, const char* u) { Print("OnCallReplaced", a, l, c, u); }
void KivPhone::OnPlayWaveDone(const char* a, int l) { Print("OnPlayWaveDone", a, l); }
void KivPhone::OnDigitDTMF(const char* a, int l, const char* d) { Print("OnDigitDTMF", a, l, d); }
void KivPhone::OnMsgNOTIFY(const char* a, const char* m) {
    std::string text = m ? m : "";
    Print("OnMsgNOTIFY", a, text.substr(0, text.find('\r')).c_str());  // the request line is enough here
}
void KivPhone::OnVoiceMailMsg(const char* a, int w, int n, int o, int un, int uo, const char* ma) {
    Print("OnVoiceMailMsg", a, w, n, o, un, uo, ma);
}
void KivPhone::OnRingToneStarted(const char* a, const char* id) { Print("OnRingToneStarted", a, id); }
void KivPhone::OnRingToneEnded(const char* a, const char* id) { Print("OnRingToneEnded", a, id); }
void KivPhone::OnAudioSessionLost(const char* a, int l) { Print("OnAudioSessionLost", a, l); }
void KivPhone::OnSuccessToHold(const char* a, int l) { Print("OnSuccessToHold", a, l); }
void KivPhone::OnTryingToHold(const char* a, int l) { Print("OnTryingToHold", a, l); }
void KivPhone::OnFailToHold(const char* a, int l) { Print("OnFailToHold", a, l); }
void KivPhone::OnSuccessToUnHold(const char* a, int l) { Print("OnSuccessToUnHold", a, l); }
void KivPhone::OnTryingToUnHold(const char* a, int l) { Print("OnTryingToUnHold", a, l); }
void KivPhone::OnFailToUnHold(const char* a, int l) { Print("OnFailToUnHold", a, l); }
void KivPhone::OnTryingToRefresh(const char* a, int l) { Print("OnTryingToRefresh", a, l); }
void KivPhone::OnFailToRefresh(const char* a, int l) { Print("OnFailToRefresh", a, l); }
void KivPhone::OnSuccessToRefresh(const char* a, int l) { Print("OnSuccessToRefresh", a, l); }
void KivPhone::OnChatSubscribeSuccess(const char* a, const char* c) { Print("OnChatSubscribeSuccess", a, c); }
void KivPhone::OnChatSubscribeFailed(const char* a, const char* c, int s, const char* r) {
    Print("OnChatSubscribeFailed", a, c, s, r);
}
void KivPhone::OnChatContactStatus(const char* a, const char* c, int s) { Print("OnChatContactStatus", a, c, s); }
void KivPhone::OnChatSendMsgTextSuccess(const char* a, const char* c, const char* t, uint64 u) {
    Print("OnChatSendMsgTextSuccess", a, c, t, u);
}
void KivPhone::OnChatSendMsgTextFailed(const char* a, const char* c, int s, const char* r, const char* t, uint64 u) {
    Print("OnChatSendMsgTextFailed", a, c, s, r, t, u);
}
void KivPhone::OnChatSendMsgTypingSuccess(const char* a, const char* c, uint64 u) {
    Print("OnChatSendMsgTypingSuccess", a, c, u);
}
void KivPhone::OnChatSendMsgTypingFailed(const char* a, const char* c, int s, const char* r, uint64 u) {
    Print("OnChatSendMsgTypingFailed", a, c, s, r, u);
}
void KivPhone::OnChatDeliveryReport(const char* a, const char* c, uint64 u, int s) {
    Print("OnChatDeliveryReport", a, c, u, s);
}

void KivPhone::OnChatRecvMsgText(const char* a, const char* c, const char* t, int v) {
    Print("OnChatRecvMsgText", a, c, t, v);
}
void KivPhone::OnChatRecvMsgTypingStart(const char* a, const char* c) { Print("OnChatRecvMsgTypingStart", a, c); }
void KivPhone::OnChatRecvMsgTypingStop(const char* a, const char* c) { Print("OnChatRecvMsgTypingStop", a, c); }
void KivPhone::OnDetectedAMD(const char* a, int l, int r) { Print("OnDetectedAMD", a, l, r); }
void KivPhone::OnHoldCall(const char* a, int l) { Print("OnHoldCall", a, l); }
void KivPhone::OnUnHoldCall(const char* a, int l) { Print("OnUnHoldCall", a, l); }
void KivPhone::OnVideoRemoteStarted(const char* a, int l) { Print("OnVideoRemoteStarted", a, l); }
void KivPhone::OnVideoRemoteEnded(const char* a, int l) { Print("OnVideoRemoteEnded", a, l); }
void KivPhone::OnAddCallHistory(const char* a, int o, const char* n, const char* i, const char* d, uint64 st,
                                uint64 et, uint64 du, uint64 sd, int s) {
    Print("OnAddCallHistory", a, o, n, i, d, st, et, du, sd, s);
}
void KivPhone::OnNetworkReachability(int available) { Print("OnNetworkReachability", available); }
void KivPhone::OnBusyLampSubscribeSuccess(const char* a, const char* c) { Print("OnBusyLampSubscribeSuccess", a, c); }
void KivPhone::OnBusyLampSubscribeFailed(const char* a, const char* c, int s, const char* r) {
    Print("OnBusyLampSubscribeFailed", a, c, s, r);
}
void KivPhone::OnBusyLampContactStatus(const char* a, const char* c, int s) { Print("OnBusyLampContactStatus", a, c, s); }
void KivPhone::OnIncomingDiagnostic(const char* a, const char* m, const char* addr, int port) {
    // Only the first line of the SIP message is kept, up to its carriage return. The rest would
    // spread one event over many lines; a message without a carriage return is shown whole.
    std::string text = m ? m : "";
    Print("OnIncomingDiagnostic", a, text.substr(0, text.find('\r')).c_str(), addr, port);
}
void KivPhone::OnOutgoingDiagnostic(const char* a, const char* m, const char* addr, int port) {
    std::string text = m ? m : "";
    Print("OnOutgoingDiagnostic", a, text.substr(0, text.find('\r')).c_str(), addr, port);
}
void KivPhone::OnAudioRecordedPCM(const char* a, int l, char* data, int size, int type) {
    // The samples are a char*, so they print as <data> or null and are never read as text; size
    // tells how much came.
    Print("OnAudioRecordedPCM", a, l, data, size, type);
}
void KivPhone::OnAudioDeviceMicVU(int level) { Print("OnAudioDeviceMicVU", level); }
void KivPhone::OnAudioDeviceSpkVU(int level) { Print("OnAudioDeviceSpkVU", level); }
void KivPhone::OnKivErrorMsg(const char* m, const char* t, int c) { Print("OnKivErrorMsg", m, t, c); }
