#pragma once
// kivphone's commands: one text line in, the engine driven through its public
// interface, a result out. The same table serves the prompt, scripts and the
// command line.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "KivPhone.h"

struct AccountSettings {
    std::string name = "main";
    std::string transport = "udp";
    std::string server;
    unsigned port = 0;  // 0: 5060 (5061 for TLS)
    std::string user, login, password, domain, display;
    std::string listen;  // IP[:PORT]; empty: any address, any port
    std::string stun;    // HOST[:PORT] of a STUN server; empty: none
    std::string ice = "off";  // on: calls use ICE
    std::string turn, turnUser, turnPassword;  // a TURN server for ICE's relayed candidates

    // One setting by its name (server, user, password, login, domain,
    // transport, listen, display, stun, ice, turn, turn-user, turn-password, account); false for an unknown name.
    bool Set(const std::string& key, const std::string& value);
};

// The answering machine: incoming calls answered after `delaySeconds`
// (negative: off), a greeting played and the caller recorded when set.
struct AutoAnswer {
    double delaySeconds = -1;
    std::string play;       // a WAVE file played once the call is up
    std::string recordDir;  // a folder; each call is recorded to call-TIME-LINE.wav in it
};

struct CommandResult {
    int exitCode = 0;   // 0 done, 1 the engine or a wait failed, 2 the command was wrong
    std::string error;  // one line when exitCode != 0
    bool quit = false;
};

class Session {
public:
    explicit Session(KivPhone& phone);
    ~Session();

    // Adds (and remembers as current) an account from settings.
    CommandResult AddAccount(const AccountSettings& settings);
    CommandResult Execute(const std::string& line);
    void SetTimeoutSeconds(double seconds) { m_timeoutMs = static_cast<int>(seconds * 1000); }
    // "none", "default", an index or (part of) a device name.
    CommandResult SetDevice(bool input, const std::string& choice);
    // Prints the command list.
    static void PrintHelp(FILE* out);
    void SetAutoAnswer(const AutoAnswer& settings) { m_autoAnswer = settings; }
    // After SIGINT/SIGTERM: ends every call (BYE, CANCEL, or a rejection of a
    // ringing one) and unregisters what this session registered, pumping
    // events for at most `boundMs`. True when everything was confirmed.
    bool Shutdown(int boundMs);
    // Runs between event pumps: answers the calls that are due.
    void Poll();

private:
    using Words = std::vector<std::string>;
    using Handler = CommandResult (Session::*)(const Words&);
    struct Command {
        const char* name;
        const char* usage;
        const char* help;
        Handler handler;
        bool needsAccount = false;
    };
    static const std::vector<Command>& Table();

    CommandResult Fail(const std::string& what);      // engine failure: adds its message
    // After a dial or answer failed: true when the default devices could not
    // open and were never chosen; the next calls go without devices (said once).
    bool GoWithoutDevices(const char* doing);
    static CommandResult Usage(const Command& command);
    CommandResult Wait(const std::vector<std::string>& prefixes, size_t mark, const std::string& what,
                       std::string* seen = nullptr, size_t* found = nullptr);
    bool Line(const std::string& text, int& line);
    std::string Account() const { return m_account; }

    CommandResult CmdHelp(const Words&);
    CommandResult CmdAccount(const Words&);
    CommandResult CmdUse(const Words&);
    CommandResult CmdRegister(const Words&);
    CommandResult CmdUnregister(const Words&);
    CommandResult CmdDial(const Words&);
    CommandResult CmdAnswer(const Words&);
    CommandResult CmdReject(const Words&);
    CommandResult CmdHangup(const Words&);
    CommandResult CmdHold(const Words&);
    CommandResult CmdResume(const Words&);
    CommandResult CmdTransfer(const Words&);
    CommandResult CmdConsult(const Words&);
    CommandResult CmdDtmf(const Words&);
    CommandResult CmdMute(const Words&);
    CommandResult CmdVolume(const Words&);
    CommandResult CmdPlay(const Words&);
    CommandResult CmdRecord(const Words&);
    CommandResult CmdStopRecord(const Words&);
    CommandResult CmdMessage(const Words&);
    CommandResult CmdTyping(const Words&);
    CommandResult CmdContact(const Words&);
    CommandResult CmdStatus(const Words&);
    CommandResult CmdLamp(const Words&);
    CommandResult CmdDevices(const Words&);
    CommandResult CmdDevice(const Words&);
    CommandResult CmdLines(const Words&);
    CommandResult CmdStats(const Words&);
    CommandResult CmdWait(const Words&);
    CommandResult CmdSleep(const Words&);
    CommandResult CmdRun(const Words&);
    CommandResult CmdQuit(const Words&);

    KivPhone& m_phone;
    std::string m_account;
    int m_input = -1, m_output = -1;
    bool m_devicesChosen = false;  // otherwise: the defaults, or none when there is no sound card
    int m_timeoutMs = 10000;
    size_t m_waitMark = 0;  // events before this were matched (or passed over) by an earlier wait
    std::set<std::string> m_registered;  // accounts to unregister when interrupted
    AutoAnswer m_autoAnswer;
    struct PendingAnswer {
        std::string callId;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<PendingAnswer> m_pendingAnswers;
    std::set<std::string> m_ringing;       // incoming calls not yet answered or ended
    std::set<std::string> m_autoAnswered;  // call ids answered by the machine, until connected
};
