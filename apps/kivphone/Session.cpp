/*
 * Runs the phone's text commands against one KivPhone. Execute splits a line into words, finds the
 * command in Table and calls its handler, which returns exit code 0 for success, 1 for a failed
 * action and 2 for wrong use. Commands that need an answer take a mark, call the engine and then
 * wait for the matching event text. Hooks set in the constructor note ringing calls and queue
 * automatic answers, which Poll carries out while a wait is pumping events. Shutdown ends the
 * calls and unregisters what CmdRegister had registered.
 */
#include "Session.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {
// Splits at white space outside double quotes and drops the quotes themselves. The line msg bob
// "two words" gives three words, the last being: two words.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // any tells an empty quoted word from no word at all, so "" counts as a word while a run of
    // spaces adds none.
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    // The last word has no space after it to push it. A quote left open simply runs to the end of
    // the line.
    if (any) words.push_back(word);
    return words;
}

// Takes a whole decimal number from -1000000 to 1000000. On failure value is left as it was, which
// lets callers set a default first; SetDevice relies on this.
bool ToInt(const std::string& text, int& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Anything left after the digits, as in "5x", is refused. The range is checked on the long,
    // before the cast to int.
    if (*end != '\0' || v < -1000000 || v > 1000000) return false;
    value = static_cast<int>(v);
    return true;
}

std::string Lower(std::string text) {
    // The lambda takes an unsigned char because tolower is undefined for negative values, which
    // plain char may hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool FileReadable(const std::string& path) {
    // True for regular files only, also through a symbolic link, so a directory or a missing path
    // is turned down before the engine is asked to open it.
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "host:port" or "[v6]:port" or a bare host.
void SplitHostPort(const std::string& text, std::string& host, unsigned& port) {
    // port is written only when the text holds one; otherwise the caller's value stays as the
    // default.
    host = text;
    size_t colon = text.rfind(':');
    bool bracketed = !text.empty() && text[0] == '[';
    // A colon starts a port if it follows the closing bracket, or if it is the only colon.
    // "[::1]:5080" gives ::1 and 5080, while a bare "::1" has two colons and stays a host as a
    // whole.
    if (colon != std::string::npos && (bracketed ? text[colon - 1] == ']' : text.find(':') == colon)) {
        host = text.substr(0, colon);
        port = static_cast<unsigned>(std::atoi(text.c_str() + colon + 1));
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

// The position in this list is the status number CmdStatus hands to the engine, so the order must
// not change.
const char* kStatusNames[] = {"online", "offline", "away", "on-the-phone", "busy"};

// printf into one line of command output (text, or JSON with --json).
template <typename... Args>
std::string Format(const char* format, Args... args) {
    // Output longer than 1023 characters is cut off, not overrun. Strings must be passed as const
    // char*, since the arguments go straight to snprintf.
    char text[1024];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// The exit code follows the shell's custom of 128 plus the signal number: Ctrl-C is signal 2 and
// gives 130.
CommandResult Interrupted() {
    return {128 + KivPhone::Interrupted(), "interrupted by signal " + std::to_string(KivPhone::Interrupted())};
}
}  // namespace

// The hooks hold this session's address, so the session must not be moved while they are set, and
// the phone must outlive it because the destructor uses it.
Session::Session(KivPhone& phone) : m_phone(phone) {
    m_phone.onIncoming = [this](const std::string& callId) {
        // Remembered even without automatic answering, so that Shutdown can turn down calls that
        // are still ringing.
        m_ringing.insert(callId);
        // A negative delay means calls are not answered automatically. Without a call id, Poll
        // could not name the call to accept.
        if (m_autoAnswer.delaySeconds < 0 || callId.empty()) return;
        // A delay of 1.5 seconds becomes 1500 ms. The call is only queued here, inside the
        // engine's callback; Poll accepts it later.
        auto delay = std::chrono::milliseconds(static_cast<int>(m_autoAnswer.delaySeconds * 1000));
        m_pendingAnswers.push_back({callId, std::chrono::steady_clock::now() + delay});
    };
    m_phone.onIncomingEnded = [this](const std::string& callId) { m_ringing.erase(callId); };
    m_phone.onConnected = [this](int line) {
        std::string callId = m_phone.GetCallId(line);
        m_ringing.erase(callId);
        // Greeting and recording are meant for calls Poll has answered. erase returns 0 for a call
        // that was dialled or answered by hand, and it also makes sure that one call is handled
        // once.
        if (!m_autoAnswered.erase(callId)) return;
        // A greeting that fails to play is reported but does not stop the recording below, and the
        // call stays up.
        if (!m_autoAnswer.play.empty() &&
            !(m_phone.PlayWaveOpen(line, m_autoAnswer.play.c_str()) && m_phone.PlayWaveStart(line, 0)))
            m_phone.Output("kivphone: cannot play " + m_autoAnswer.play + ": " + m_phone.LastError());
        if (!m_autoAnswer.recordDir.empty()) {
            // Named by time and line only: nothing the caller sends ends up in a path.
            char name[64];
            std::snprintf(name, sizeof name, "/call-%lld-%d.wav",
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()),
                          line);
            std::string path = m_autoAnswer.recordDir + name;
            // Mode 1 is the received side, as in CmdRecord, so the file holds the caller and not
            // the greeting.
            if (m_phone.StartRecording(line, path.c_str(), 1, 0)) m_phone.Output("kivphone: recording the caller to " + path);
            else m_phone.Output("kivphone: cannot record to " + path + ": " + m_phone.LastError());
        }
    };
    m_phone.idle = [this] { Poll(); };
}

// Clears the hooks this class has set, since they would otherwise call into a destroyed session at
// the phone's next event.
Session::~Session() {
    m_phone.onIncoming = nullptr;
    m_phone.onIncomingEnded = nullptr;
    m_phone.onConnected = nullptr;
    m_phone.idle = nullptr;
}

// Accepts the queued calls whose time has come. WaitFor runs it through idle between pumps, so an
// answer can come a little after its due time, depending on how long a pump takes.
void Session::Poll() {
    auto now = std::chrono::steady_clock::now();
    // The index moves on only past entries that are not yet due; after an erase the next entry has
    // slid into the same place.
    for (size_t i = 0; i < m_pendingAnswers.size();) {
        if (m_pendingAnswers[i].due > now) {
            ++i;
            continue;
        }
        std::string callId = m_pendingAnswers[i].callId;
        // Taken off the queue before the attempt, so a call that cannot be answered is reported
        // once and not tried again at every poll.
        m_pendingAnswers.erase(m_pendingAnswers.begin() + static_cast<long>(i));
        // If no sound device can be opened, the call is accepted a second time with -2 for both
        // directions, which means none.
        bool answered = m_phone.AcceptCall(-1, callId.c_str(), m_input, m_output) ||
                        (GoWithoutDevices("answering") && m_phone.AcceptCall(-1, callId.c_str(), -2, -2));
        // This mark lets the onConnected hook tell the call from one that was answered by hand.
        if (answered) m_autoAnswered.insert(callId);
        else m_phone.Output("kivphone: cannot answer " + callId + ": " + m_phone.LastError());
    }
}

// Ends the calls and unregisters within about boundMs. Returns true when each unregistration that
// was sent got a success event, and also when there was none to wait for.
bool Session::Shutdown(int boundMs) {
    // Otherwise Poll, which runs during the waits below, could answer a call while the phone is
    // leaving.
    m_pendingAnswers.clear();
    KivPhone::Interrupt(0);  // the waits below must wait
    // Taken before any request goes out and used for all accounts. An answer for the second
    // account that comes during the wait for the first stays in the queue and is found on its
    // turn.
    size_t mark = m_phone.Mark();
    // A ringing incoming call is turned down; a call being set up is
    // cancelled, an established one ended with BYE: sent at once.
    for (const std::string& callId : m_ringing) m_phone.RejectCall(callId.c_str());
    m_ringing.clear();
    for (int line = 0; line < 64; ++line)
        if (m_phone.IsLineBusy(line)) m_phone.DisconnectCall(line);
    // Lists only the accounts whose request was accepted, as there is no answer to wait for on the
    // others.
    std::vector<std::string> accounts;
    for (const std::string& account : m_registered)
        if (m_phone.UnRegisterAccountSIP(account.c_str())) accounts.push_back(account);
    m_registered.clear();
    // Each unregistration answered, or the bound passed.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    bool confirmed = true;
    for (const std::string& account : accounts) {
        // The accounts share one deadline. When it has passed, the wait still gets 1 ms, which is
        // enough to find an answer that is already in the queue.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        std::string seen = m_phone.WaitFor({"OnSuccessToUnRegister(\"" + account, "OnFailToUnRegister(\"" + account},
                                           mark, std::max(1, static_cast<int>(left.count())));
        // A timeout gives an empty text and a refusal another event name, so both turn the result
        // to false. The remaining accounts are still waited for.
        confirmed = confirmed && seen.rfind("OnSuccessToUnRegister", 0) == 0;
    }
    // One last pump for requests and events that nothing above has waited for, such as those of
    // the calls just ended.
    m_phone.ProcessEvents(50);
    return confirmed;
}

// Stores one setting by its name and returns false for an unknown name, leaving everything
// unchanged. The value is not checked here; AddAccount does that for the transport and ice.
bool AccountSettings::Set(const std::string& key, const std::string& value) {
    std::string* field = key == "server"      ? &server
                         : key == "user"      ? &user
                         : key == "password"  ? &password
                         : key == "login"     ? &login
                         : key == "domain"    ? &domain
                         : key == "transport" ? &transport
                         : key == "listen"    ? &listen
                         : key == "display"   ? &display
                         : key == "stun"      ? &stun
                         : key == "ice"       ? &ice
                         : key == "turn"      ? &turn
                         : key == "turn-user" ? &turnUser
                         : key == "turn-password" ? &turnPassword
                         : key == "account"   ? &name
                                              : nullptr;
    if (field) *field = value;
    return field != nullptr;
}

// The one list behind both Execute and PrintHelp, so a new command needs an entry here and a
// handler. The final true marks a command that needs a current account; its handler may then use
// the account without testing for an empty name.
const std::vector<Session::Command>& Session::Table() {
    static const std::vector<Command> table = {
        {"help", "help", "this list", &Session::CmdHelp},
        {"account", "account add NAME server=HOST[:PORT] user=USER [password=PW] [login=L] [domain=D] "
                    "[transport=udp|tcp|tls] [listen=IP[:PORT]] [display=NAME] | account remove NAME",
         "add or remove a SIP account (the last added is the current one)", &Session::CmdAccount},
        {"use", "use ACCOUNT", "make an account the current one", &Session::CmdUse},
        {"register", "register [EXPIRES]", "register the current account and wait for the answer",
         &Session::CmdRegister, true},
        {"unregister", "unregister", "unregister the current account and wait for the answer", &Session::CmdUnregister, true},
        {"dial", "dial NUMBER|URI [LINE]", "call (LINE -1 or none: a free line)", &Session::CmdDial, true},
        {"answer", "answer [LINE]", "answer the oldest ringing call", &Session::CmdAnswer},
        {"reject", "reject", "reject the oldest ringing call", &Session::CmdReject},
        {"hangup", "hangup LINE", "end the call on a line", &Session::CmdHangup},
        {"hold", "hold LINE", "put a call on hold", &Session::CmdHold},
        {"resume", "resume LINE", "take a call off hold", &Session::CmdResume},
        {"transfer", "transfer LINE TARGET", "blind transfer", &Session::CmdTransfer},
        {"consult", "consult LINE OTHER-LINE", "consultative transfer to the party on the other line",
         &Session::CmdConsult},
        {"dtmf", "dtmf LINE DIGITS [rfc2833|info|inband]", "send digits", &Session::CmdDtmf},
        {"mute", "mute mic|spk on|off", "mute the microphone or the speaker", &Session::CmdMute},
        {"volume", "volume mic|spk -100..100 | volume line LINE 0..100",
         "device volume, or the speaker volume of one call (100 unchanged, 0 silent)", &Session::CmdVolume},
        {"play", "play LINE FILE.wav", "play a WAVE file into a call", &Session::CmdPlay},
        {"record", "record LINE FILE.wav [sent|received|both]", "record a call (default: both sides)",
         &Session::CmdRecord},
        {"stoprecord", "stoprecord LINE", "stop recording", &Session::CmdStopRecord},
        {"msg", "msg CONTACT TEXT...", "send an instant message and wait until it is delivered", &Session::CmdMessage, true},
        {"typing", "typing CONTACT", "tell a contact you are typing", &Session::CmdTyping, true},
        {"contact", "contact add|remove CONTACT", "presence contacts (subscribed to when registered)",
         &Session::CmdContact, true},
        {"status", "status online|offline|away|on-the-phone|busy", "your presence status", &Session::CmdStatus, true},
        {"lamp", "lamp add|remove|show CONTACT", "busy lamp field contacts", &Session::CmdLamp, true},
        {"devices", "devices", "list sound devices", &Session::CmdDevices},
        {"device", "device in|out none|default|INDEX|NAME [LINE]",
         "sound devices for the next calls; with LINE, that call moves to them now", &Session::CmdDevice},
        {"lines", "lines", "show the lines in use", &Session::CmdLines},
        {"stats", "stats LINE", "call quality on a line: packets, loss, jitter, round trip, MOS (the last call's once "
                               "it ended)",
         &Session::CmdStats},
        {"wait", "wait EVENT [SECONDS]",
         "wait for an event whose text starts with EVENT, quotes optional (e.g. OnDigitDTMF(main, 0, 5))",
         &Session::CmdWait},
        {"sleep", "sleep SECONDS", "let time pass (events keep printing)", &Session::CmdSleep},
        {"run", "run [SECONDS]", "keep running (answering calls with --auto-answer) until Ctrl-C or the time is up",
         &Session::CmdRun},
        {"quit", "quit", "leave (calls are ended)", &Session::CmdQuit},
    };
    return table;
}

void Session::PrintHelp(FILE* out) {
    for (const Command& c : Table()) std::fprintf(out, "  %-44s %s\n", c.usage, c.help);
    std::fprintf(out, "  Text with spaces goes in double quotes. Events print as they arrive:\n"
                      "  SECONDS event OnName(arguments).\n");
}

// Must come straight after the engine call that failed, since LastError reads the latest error the
// engine holds.
CommandResult Session::Fail(const std::string& what) { return {1, what + ": " + m_phone.LastError()}; }

CommandResult Session::Usage(const Command& command) { return {2, std::string("usage: ") + command.usage}; }

// Waits up to m_timeoutMs for one of the event prefixes. Success means only that an event came:
// when the list holds both a success and a failure event, the caller has to look at seen to know
// which.
CommandResult Session::Wait(const std::vector<std::string>& prefixes, size_t mark, const std::string& what,
                            std::string* seen, size_t* found) {
    std::string event = m_phone.WaitFor(prefixes, mark, m_timeoutMs, {}, found);
    // An empty text stands for both a signal and a timeout, so the signal is checked first to give
    // the right exit code.
    if (event.empty() && KivPhone::Interrupted()) return Interrupted();
    // to_string writes six decimals and four characters are kept, so 1500 ms reads as "1.50 s".
    if (event.empty())
        return {1, "timed out after " + std::to_string(m_timeoutMs / 1000.0).substr(0, 4) + " s waiting for " + what};
    if (seen) *seen = event;
    return {};
}

// Tells a caller whether to try again without sound. Both directions are then set to none for the
// session, so later calls do not run into the same error.
bool Session::GoWithoutDevices(const char* doing) {
    int code = m_phone.GetKivErrorCode();
    // Only error codes 14 and 15 count here, and they must still be the latest error, so call this
    // right after the failed attempt. Devices chosen by the user are not replaced silently, and
    // since the choice is marked below, the switch happens at most once.
    if (m_devicesChosen || (code != 14 && code != 15)) return false;
    // No sound card here: as "device in none / device out none" would.
    m_phone.Output(Format("kivphone: no sound device could be opened; %s without one", doing));
    m_input = m_output = -2;
    m_devicesChosen = true;
    return true;
}

// -1 is let through because dial and answer take it as "a free line"; commands that need a real
// line test for negative numbers themselves.
bool Session::Line(const std::string& text, int& line) { return ToInt(text, line) && line >= -1 && line < 1000; }

// Exit code 2 covers unknown commands, missing accounts and wrong arguments, while 1 is left for
// actions that were tried and failed.
CommandResult Session::Execute(const std::string& text) {
    Words words = Split(text);
    // Empty lines and lines whose first word starts with # succeed without doing anything, so
    // scripts can hold comments.
    if (words.empty() || words[0][0] == '#') return {};
    for (const Command& c : Table())
        if (words[0] == c.name) {
            if (c.needsAccount && m_account.empty())
                return {2, words[0] + " needs an account (--server and --user, or: account add)"};
            CommandResult result = (this->*c.handler)(words);
            // Handlers return code 2 with an empty error to ask for the usage line; a code 2 with
            // its own text is passed on as it is.
            if (result.exitCode == 2 && result.error.empty()) return Usage(c);
            return result;
        }
    return {2, "unknown command '" + words[0] + "' (try help)"};
}

// Checks the settings, fills in defaults and adds the account to the engine, then sets up STUN,
// TURN and ICE, which refer to the account by name and so need it to exist.
CommandResult Session::AddAccount(const AccountSettings& s) {
    if (s.server.empty()) return {2, "an account needs a server"};
    if (s.user.empty() && s.login.empty()) return {2, "an account needs a user"};
    int transport = s.transport == "tcp" ? 1 : s.transport == "tls" ? 2 : s.transport == "udp" ? 0 : -1;
    if (transport < 0) return {2, "unknown transport '" + s.transport + "' (udp, tcp or tls)"};
    std::string listenHost;
    // 0 stays when the listen setting names no port, and an empty setting gives an empty host as
    // well.
    unsigned listenPort = 0;
    SplitHostPort(s.listen, listenHost, listenPort);
    std::string host;
    unsigned port = s.port;
    SplitHostPort(s.server, host, port);
    // A port in the server text wins over s.port. If both are missing, the standard SIP ports are
    // used: 5061 for TLS and 5060 for UDP and TCP.
    if (port == 0) port = transport == 2 ? 5061 : 5060;
    // User and login stand in for each other. The check above has made sure that at least one is
    // given, so neither ends up empty.
    std::string login = s.login.empty() ? s.user : s.login;
    std::string user = s.user.empty() ? login : s.user;
    if (!m_phone.AddAccountSIP(s.name.c_str(), transport, listenHost.c_str(), listenPort, s.display.c_str(),
                               user.c_str(), login.c_str(), s.password.c_str(), s.domain.c_str(), host.c_str(), port))
        return Fail("cannot add account " + s.name);
    // The new account becomes the current one as soon as the engine has it, before the optional
    // servers are set.
    m_account = s.name;
    if (!s.stun.empty() && !m_phone.SetStunServer(s.name.c_str(), s.stun.c_str()))
        return Fail("cannot use the STUN server " + s.stun);
    if (!s.turn.empty() &&
        !m_phone.SetTurnServer(s.name.c_str(), s.turn.c_str(), s.turnUser.c_str(), s.turnPassword.c_str()))
        return Fail("cannot use the TURN server " + s.turn);
    if (s.ice != "on" && s.ice != "off") return {2, "ice is on or off, not '" + s.ice + "'"};
    if (s.ice == "on" && !m_phone.SetIce(s.name.c_str(), 1)) return Fail("cannot turn ICE on");
    return {};
}

// Accepts none, default, an index or part of a device name, tried in that order, so a device whose
// name is just a number can be reached only by its index.
CommandResult Session::SetDevice(bool input, const std::string& choice) {
    // -100 stands for "nothing found yet"; it lies outside the valid values, which start at -2.
    int index = -100;
    if (choice == "none") index = -2;
    else if (choice == "default") index = -1;
    else if (!ToInt(choice, index)) {
        int total = input ? m_phone.GetAudioInDevTotal() : m_phone.GetAudioOutDevTotal();
        // The first device whose name contains the choice wins, ignoring case. With "Built-in" and
        // "USB Audio", the choice "usb" gives 1.
        for (int i = 0; i < total && index == -100; ++i) {
            std::string name = input ? m_phone.GetAudioInDevName(i) : m_phone.GetAudioOutDevName(i);
            if (Lower(name).find(Lower(choice)) != std::string::npos) index = i;
        }
        if (index == -100) return {2, std::string("no sound ") + (input ? "input" : "output") + " device matches '" + choice + "'"};
    }
    int total = input ? m_phone.GetAudioInDevTotal() : m_phone.GetAudioOutDevTotal();
    // -2 and -1 pass even with no devices at all. max keeps a negative total from shutting out -1.
    if (index < -2 || index >= std::max(total, 0))
        return {2, std::string("no sound ") + (input ? "input" : "output") + " device " + choice + " (see devices)"};
    (input ? m_input : m_output) = index;
    // Marks a choice by the user, after which GoWithoutDevices no longer falls back to silence.
    m_devicesChosen = true;
    return {};
}

// ---- commands ------------------------------------------------------------------

CommandResult Session::CmdHelp(const Words&) {
    PrintHelp(stdout);
    return {};
}

CommandResult Session::CmdAccount(const Words& w) {
    if (w.size() == 3 && w[1] == "remove") {
        m_phone.RemoveAccountSIP(w[2].c_str());
        // Without this, later commands would pass the needsAccount check with an account that is
        // gone.
        if (m_account == w[2]) m_account.clear();
        return {};
    }
    if (w.size() < 3 || w[1] != "add") return {2, ""};
    AccountSettings s;
    s.name = w[2];
    for (size_t i = 3; i < w.size(); ++i) {
        // Split at the first equals sign only, so a password may contain others: password=a=b sets
        // a=b.
        size_t eq = w[i].find('=');
        if (eq == std::string::npos) return {2, "expected key=value, got '" + w[i] + "'"};
        std::string key = w[i].substr(0, eq), value = w[i].substr(eq + 1);
        // Set knows the key account as well, but here the name has already been given as the third
        // word, so it is refused.
        if (key == "account" || !s.Set(key, value)) return {2, "unknown account setting '" + key + "'"};
    }
    return AddAccount(s);
}

CommandResult Session::CmdUse(const Words& w) {
    if (w.size() != 2) return {2, ""};
    m_account = w[1];
    return {};
}

CommandResult Session::CmdRegister(const Words& w) {
    // -1 is passed on when no time is given, leaving the choice to the engine.
    int expires = -1;
    if (w.size() > 2 || (w.size() == 2 && !ToInt(w[1], expires))) return {2, ""};
    // Taken before the request, so an answer that arrives while the engine call is still running
    // is not missed.
    size_t mark = m_phone.Mark();
    if (!m_phone.RegisterAccountSIP(Account().c_str(), expires)) return Fail("cannot register " + Account());
    std::string event;
    CommandResult r = Wait({"OnSuccessToRegister(\"" + Account(), "OnFailToRegister(\"" + Account()}, mark,
                           "the registration of " + Account(), &event);
    // A timeout or a signal ends it here, before event is looked at, as it is filled only when an
    // event came.
    if (r.exitCode) return r;
    if (event.rfind("OnFailToRegister", 0) == 0) return {1, "registration of " + Account() + " failed: " + event};
    // Remembered only after a success, so that Shutdown unregisters it.
    m_registered.insert(Account());
    return {};
}

CommandResult Session::CmdUnregister(const Words& w) {
    if (w.size() != 1) return {2, ""};
    size_t mark = m_phone.Mark();
    if (!m_phone.UnRegisterAccountSIP(Account().c_str())) return Fail("cannot unregister " + Account());
    // Taken off the list as soon as the request is out, so Shutdown does not send it a second
    // time.
    m_registered.erase(Account());
    return Wait({"OnSuccessToUnRegister(\"" + Account(), "OnFailToUnRegister(\"" + Account()}, mark,
                "the unregistration of " + Account());
}

// Starts the call and returns without waiting for an answer from the other side; a script that
// needs the connection follows up with a wait for OnConnectedCall.
CommandResult Session::CmdDial(const Words& w) {
    int line = -1;
    if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && !Line(w[2], line))) return {2, ""};
    const std::string& target = w[1];
    // Spaces, angle brackets and quotes have a meaning of their own in SIP address headers, so a
    // target holding them is refused before it reaches the engine.
    if (target.empty() || target.find_first_of(" <>\"") != std::string::npos)
        return {2, "not a number or SIP URI: " + target};
    if (m_phone.DialCall(Account().c_str(), line, "", "", target.c_str(), m_input, m_output)) return {};
    // Reached only if the first attempt failed. It dials again without sound when the missing
    // device was the reason; for other errors it falls through to the report below.
    if (GoWithoutDevices("calling") && m_phone.DialCall(Account().c_str(), line, "", "", target.c_str(), -2, -2))
        return {};
    return Fail("cannot dial " + target);
}

CommandResult Session::CmdAnswer(const Words& w) {
    int line = -1;
    if (w.size() > 2 || (w.size() == 2 && !Line(w[1], line))) return {2, ""};
    // The empty call id leaves the choice to the engine, which takes the oldest ringing call
    // according to the help; Poll, in contrast, names the call it wants.
    if (m_phone.AcceptCall(line, "", m_input, m_output)) return {};
    if (GoWithoutDevices("answering") && m_phone.AcceptCall(line, "", -2, -2)) return {};
    return Fail("cannot answer");
}

CommandResult Session::CmdReject(const Words& w) {
    if (w.size() != 1) return {2, ""};
    return m_phone.RejectCall("") ? CommandResult{} : Fail("cannot reject");
}

// Writes the handler for commands that take one line number and make one engine call. What must be
// a string literal, because it is joined to " line " by the compiler.
#define KIVPHONE_LINE_COMMAND(Name, Call, What)                                     \
    CommandResult Session::Name(const Words& w) {                                   \
        int line = 0;                                                               \
        if (w.size() != 2 || !Line(w[1], line)) return {2, ""};                     \
        return m_phone.Call(line) ? CommandResult{} : Fail(What " line " + w[1]);   \
    }
KIVPHONE_LINE_COMMAND(CmdHold, HoldLine, "cannot hold")
KIVPHONE_LINE_COMMAND(CmdResume, UnHoldLine, "cannot resume")
KIVPHONE_LINE_COMMAND(CmdStopRecord, StopRecording, "cannot stop recording on")
#undef KIVPHONE_LINE_COMMAND

CommandResult Session::CmdHangup(const Words& w) {
    int line = 0;
    if (w.size() != 2 || !Line(w[1], line)) return {2, ""};
    if (!m_phone.DisconnectCall(line)) return Fail("cannot hang up line " + w[1]);
    // Gives the quality line for the call just ended, from figures that outlive it; nothing is
    // printed when no media was received.
    m_phone.PrintCallSummary(line);
    return {};
}

CommandResult Session::CmdTransfer(const Words& w) {
    int line = 0;
    if (w.size() != 3 || !Line(w[1], line)) return {2, ""};
    return m_phone.TransferCallBlind(line, w[2].c_str()) ? CommandResult{} : Fail("cannot transfer line " + w[1]);
}

CommandResult Session::CmdConsult(const Words& w) {
    int line = 0, other = 0;
    if (w.size() != 3 || !Line(w[1], line) || !Line(w[2], other)) return {2, ""};
    return m_phone.TransferCallConsult(line, other) ? CommandResult{} : Fail("cannot transfer line " + w[1]);
}

CommandResult Session::CmdDtmf(const Words& w) {
    int line = 0;
    if (w.size() < 3 || w.size() > 4 || !Line(w[1], line)) return {2, ""};
    // -1 is sent when no method is named and leaves the choice to the engine; -2 only marks an
    // unknown word and never reaches it.
    int type = -1;
    if (w.size() == 4) {
        type = w[3] == "rfc2833" ? 1 : w[3] == "info" ? 2 : w[3] == "inband" ? 3 : -2;
        if (type == -2) return {2, "unknown DTMF method '" + w[3] + "' (rfc2833, info or inband)"};
    }
    for (char c : w[2]) {
        // Each digit is checked just before it is sent, so with "12x" the 1 and the 2 have already
        // gone out when x is refused.
        std::string digit(1, c);
        if (!std::strchr("0123456789*#ABCDR", std::toupper(static_cast<unsigned char>(c))))
            return {2, "not a DTMF digit: " + digit};
        if (!m_phone.DigitDTMF(line, digit.c_str(), type)) return Fail("cannot send digit " + digit);
        m_phone.ProcessEvents(120);  // one digit after the other
    }
    return {};
}

CommandResult Session::CmdMute(const Words& w) {
    if (w.size() != 3 || (w[1] != "mic" && w[1] != "spk") || (w[2] != "on" && w[2] != "off")) return {2, ""};
    int mute = w[2] == "on";
    return (w[1] == "mic" ? m_phone.MuteMic(mute) : m_phone.MuteSpk(mute)) ? CommandResult{} : Fail("cannot mute");
}

CommandResult Session::CmdVolume(const Words& w) {
    int value = 0;
    // The four-word form is tried first. Its range is 0 to 100 for one call, while the device
    // volumes below go from -100 to 100.
    if (w.size() == 4 && w[1] == "line") {
        int line = 0;
        if (!Line(w[2], line) || line < 0 || !ToInt(w[3], value) || value < 0 || value > 100) return {2, ""};
        return m_phone.SetLineVolumeSpk(line, value) ? CommandResult{} : Fail("cannot set the volume of line " + w[2]);
    }
    if (w.size() != 3 || (w[1] != "mic" && w[1] != "spk") || !ToInt(w[2], value) || value < -100 || value > 100)
        return {2, ""};
    return (w[1] == "mic" ? m_phone.SetVolumeMic(value) : m_phone.SetVolumeSpk(value)) ? CommandResult{}
                                                                                     : Fail("cannot set the volume");
}

CommandResult Session::CmdPlay(const Words& w) {
    int line = 0;
    if (w.size() != 3 || !Line(w[1], line)) return {2, ""};
    if (!FileReadable(w[2])) return {2, "no such file: " + w[2]};
    // Opening and starting are two steps: the file must be opened on the line before it can be
    // played.
    if (!m_phone.PlayWaveOpen(line, w[2].c_str())) return Fail("cannot open " + w[2]);
    return m_phone.PlayWaveStart(line, 0) ? CommandResult{} : Fail("cannot play " + w[2]);
}

CommandResult Session::CmdRecord(const Words& w) {
    int line = 0;
    if (w.size() < 3 || w.size() > 4 || !Line(w[1], line)) return {2, ""};
    int mode = 2;  // both sides
    if (w.size() == 4) {
        // The mode numbers are those of StartRecording; the automatic recording in the constructor
        // uses 1 from this same list.
        mode = w[3] == "sent" ? 0 : w[3] == "received" ? 1 : w[3] == "both" ? 2 : -1;
        if (mode < 0) return {2, "unknown recording mode '" + w[3] + "' (sent, received or both)"};
    }
    return m_phone.StartRecording(line, w[2].c_str(), mode, 0) ? CommandResult{} : Fail("cannot record to " + w[2]);
}

CommandResult Session::CmdMessage(const Words& w) {
    if (w.size() < 3) return {2, ""};
    std::string text;
    // Split has cut the text at white space, so it is put together again with single spaces.
    // Several spaces in a row survive only inside double quotes.
    for (size_t i = 2; i < w.size(); ++i) text += (i > 2 ? " " : "") + w[i];
    size_t mark = m_phone.Mark();
    if (!m_phone.ChatSendMessageText(Account().c_str(), w[1].c_str(), text.c_str(), 0, 0))
        return Fail("cannot send to " + w[1]);
    std::string event;
    CommandResult r = Wait({"OnChatSendMsgTextSuccess(", "OnChatSendMsgTextFailed("}, mark,
                           "the delivery of the message to " + w[1], &event);
    // r is about the waiting only. A message that was refused also counts as an answer, so the
    // event's name decides the result.
    if (r.exitCode) return r;
    if (event.rfind("OnChatSendMsgTextFailed", 0) == 0) return {1, "message to " + w[1] + " failed: " + event};
    return {};
}

CommandResult Session::CmdTyping(const Words& w) {
    if (w.size() != 2) return {2, ""};
    return m_phone.ChatSendMessageTyping(Account().c_str(), w[1].c_str(), 0) ? CommandResult{}
                                                                              : Fail("cannot notify " + w[1]);
}

CommandResult Session::CmdContact(const Words& w) {
    if (w.size() != 3 || (w[1] != "add" && w[1] != "remove")) return {2, ""};
    bool ok = w[1] == "add" ? m_phone.ChatAddContact(Account().c_str(), w[2].c_str(), 1)
                            : m_phone.ChatRemoveContact(Account().c_str(), w[2].c_str());
    return ok ? CommandResult{} : Fail("cannot " + w[1] + " contact " + w[2]);
}

CommandResult Session::CmdStatus(const Words& w) {
    if (w.size() != 2) return {2, ""};
    // The index of the matching name is the number sent, so away is sent as 2.
    for (int status = 0; status < 5; ++status)
        if (w[1] == kStatusNames[status])
            return m_phone.ChatSetMyStatus(Account().c_str(), status) ? CommandResult{} : Fail("cannot set the status");
    return {2, "unknown status '" + w[1] + "' (online, offline, away, on-the-phone, busy)"};
}

CommandResult Session::CmdLamp(const Words& w) {
    if (w.size() != 3) return {2, ""};
    const char* account = m_account.c_str();
    if (w[1] == "add") return m_phone.BusyLampAddContact(account, w[2].c_str()) ? CommandResult{} : Fail("cannot add");
    if (w[1] == "remove")
        return m_phone.BusyLampRemoveContact(account, w[2].c_str()) ? CommandResult{} : Fail("cannot remove");
    if (w[1] != "show") return {2, ""};
    // A negative status means the engine has none for this contact; it must be ruled out before
    // the value is used as an index below.
    int status = m_phone.BusyLampGetContactStatus(account, w[2].c_str());
    if (status < 0) return Fail("no lamp for " + w[2]);
    static const char* const kLamps[] = {"idle", "offline", "in a call", "unknown", "ringing"};
    // Numbers above 4 print as "?" together with the number, so the table is not read past its
    // end.
    m_phone.Output(Format("%s: %s (%d)", w[2].c_str(), status <= 4 ? kLamps[status] : "?", status));
    return {};
}

CommandResult Session::CmdDevices(const Words& w) {
    if (w.size() != 1) return {2, ""};
    for (bool input : {true, false}) {
        int total = input ? m_phone.GetAudioInDevTotal() : m_phone.GetAudioOutDevTotal();
        m_phone.Output(Format("%s devices:", input ? "input" : "output"));
        // The index printed here is the one the device command accepts. A negative total prints no
        // devices.
        for (int i = 0; i < total; ++i)
            m_phone.Output(Format("  %d  %s", i, input ? m_phone.GetAudioInDevName(i) : m_phone.GetAudioOutDevName(i)));
    }
    return {};
}

CommandResult Session::CmdDevice(const Words& w) {
    // A LINE typed by the user has to be 0 or more, so after the check a negative value can only
    // mean that none was given.
    int line = -1;
    if (w.size() < 3 || w.size() > 4 || (w[1] != "in" && w[1] != "out") ||
        (w.size() == 4 && (!Line(w[3], line) || line < 0)))
        return {2, ""};
    CommandResult r = SetDevice(w[1] == "in", w[2]);
    // The choice is already stored for the next calls at this point; only a given line goes on to
    // move a running call.
    if (r.exitCode || line < 0) return r;
    // The other direction keeps what the call has unless chosen before.
    return m_phone.ChangeMEDIA(line, m_input, m_output) ? CommandResult{} : Fail("cannot move line " + w[3]);
}

CommandResult Session::CmdLines(const Words& w) {
    if (w.size() != 1) return {2, ""};
    for (int line = 0; line < 8; ++line)
        if (m_phone.IsLineBusy(line))
            m_phone.Output(Format("  line %d: %s%s", line, m_phone.IsLineConnected(line) ? "connected" : "not connected",
                                  m_phone.IsLineHold(line) ? ", on hold" : ""));
    return {};
}

CommandResult Session::CmdStats(const Words& w) {
    int line = 0;
    if (w.size() != 2 || !Line(w[1], line) || line < 0) return {2, ""};
    std::string figures = m_phone.GetCallStatistics(line);
    if (figures.empty()) return Fail("no statistics for line " + w[1]);
    m_phone.Output(Format("  line %d: %s", line, KivPhone::Summary(figures).c_str()));
    // Walks through the figures line by line to indent each one. A newline at the very end puts at
    // on the text's size, so no empty line is printed after it.
    for (size_t at = 0, end; at < figures.size(); at = end + 1) {
        end = figures.find('\n', at);
        if (end == std::string::npos) end = figures.size();
        m_phone.Output("    " + figures.substr(at, end - at));
    }
    return {};
}

CommandResult Session::CmdWait(const Words& w) {
    if (w.size() < 2) return {2, ""};
    // The last word is the time when it is a number and more than one word came.
    size_t end = w.size();
    int saved = m_timeoutMs;
    char* rest = nullptr;
    // For wait OnDigitDTMF(main, 0, 5) the last word is "5)", which strtod does not read to its
    // end, so it stays part of the pattern. In wait OnHungupCall 10 the 10 is the time.
    double seconds = w.size() > 2 ? std::strtod(w.back().c_str(), &rest) : 0;
    if (w.size() > 2 && rest && *rest == '\0') {
        if (seconds <= 0 || seconds > 3600) return {2, "bad time: " + w.back()};
        // Wait reads its limit from this member, so it is changed for this one command and put
        // back right after the wait, whatever the result.
        m_timeoutMs = static_cast<int>(seconds * 1000);
        --end;
    }
    std::string pattern;
    for (size_t i = 1; i < end; ++i) pattern += (i > 1 ? " " : "") + w[i];
    // Any event after the one the previous wait matched counts: it may have
    // arrived while an earlier command ran.
    size_t found = 0;
    CommandResult r = Wait({pattern}, m_waitMark, pattern, nullptr, &found);
    m_timeoutMs = saved;
    // The next wait starts behind the matched event, so two equal waits need two events. After a
    // timeout the mark stays, and events that came meanwhile can still match a later wait.
    if (r.exitCode == 0) m_waitMark = found + 1;
    return r;
}

CommandResult Session::CmdSleep(const Words& w) {
    double seconds = w.size() == 2 ? std::atof(w[1].c_str()) : 0;
    // atof gives 0 for a word that is not a number, so such a word is refused by the same check.
    // The upper limit also keeps the milliseconds within an int.
    if (w.size() != 2 || seconds <= 0 || seconds > 3600) return {2, ""};
    // No event text starts with the byte 1, since each begins with a callback name, so this wait
    // ends only with the time or a signal, while events and automatic answers go on.
    m_phone.WaitFor({"\x01"}, m_phone.Mark(), static_cast<int>(seconds * 1000));
    return KivPhone::Interrupted() ? Interrupted() : CommandResult{};
}

// Serving (an answering machine, a phone waiting for calls): until a signal,
// or for the given time.
CommandResult Session::CmdRun(const Words& w) {
    double seconds = w.size() == 2 ? std::atof(w[1].c_str()) : 0;
    if (w.size() > 2 || (w.size() == 2 && (seconds <= 0 || seconds > 31536000))) return {2, ""};
    // Counted in long long because the longest time allowed, in milliseconds, does not fit in an
    // int.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    // Waits in slices of a second, since WaitFor takes its timeout as an int. Without an argument
    // only a signal ends the loop; a signal also cuts the current slice short.
    while (!KivPhone::Interrupted() && (w.size() == 1 || std::chrono::steady_clock::now() < end))
        m_phone.WaitFor({"\x01"}, m_phone.Mark(), 1000);
    return KivPhone::Interrupted() ? Interrupted() : CommandResult{};
}

CommandResult Session::CmdQuit(const Words&) {
    // Only sets the flag; calls are ended by Shutdown, not here.
    CommandResult r;
    r.quit = true;
    return r;
}
