// kivphone: a command-line softphone on the kivsip engine.
//
//   kivphone [OPTIONS] [COMMAND ...]    run the commands, then leave (exit status: 0 all done)
//   kivphone [OPTIONS] --script FILE    the same with commands from a file, one per line
//   kivphone [OPTIONS]                  interactive prompt
//   kivphone --demo                     two phones calling each other on this machine

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Demo.h"
#include "KivPhone.h"
#include "Session.h"

namespace {
// Called only for --help. The options are spelled out here, while Session::PrintHelp appends the
// command list to the same stream, so an option added to main's parsing loop needs its text here
// by hand.
void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: kivphone [OPTIONS] [COMMAND ...]\n"
                 "       kivphone [OPTIONS] --script FILE\n"
                 "       kivphone --demo\n"
                 "\n"
                 "Without commands or a script, kivphone shows a prompt. Each COMMAND argument is one\n"
                 "command (quote it when it has spaces); kivphone runs them in order and stops at the\n"
                 "first failure. Exit status: 0 everything done, 1 the engine or a wait failed,\n"
                 "2 a wrong option, command or file, 130/143 ended by SIGINT/SIGTERM.\n"
                 "Ctrl-C (or SIGTERM) ends the calls and unregisters before leaving (5 s at most);\n"
                 "a second Ctrl-C leaves at once.\n"
                 "\n"
                 "Options:\n"
                 "  --server HOST[:PORT]    SIP server (registrar and proxy); adds the account \"main\"\n"
                 "  --user USER             user name (also the login unless --login)\n"
                 "  --password PW           password (visible to other users in ps: prefer --config,\n"
                 "                          KIVPHONE_PASSWORD or --ask-password)\n"
                 "  --ask-password          read the password from the terminal without echo (from\n"
                 "                          standard input's first line when it is not a terminal)\n"
                 "  --login LOGIN           authentication name\n"
                 "  --domain DOMAIN         SIP domain (default: the server)\n"
                 "  --transport udp|tcp|tls (default udp)\n"
                 "  --listen IP[:PORT]      local address (default: any)\n"
                 "  --display NAME          display name\n"
                 "  --stun HOST[:PORT]      STUN server: calls offer the public address of their audio\n"
                 "  --ice                   calls use ICE (candidates from the STUN and TURN servers)\n"
                 "  --turn HOST[:PORT]      TURN server for ICE, with --turn-user and --turn-password\n"
                 "                          (better in --config: the password is then not on the command line)\n"
                 "  --config FILE           settings, one \"key = value\" per line, keys as the long options\n"
                 "                          (server ... turn-password, srtp, codecs, tls-ca, tls-cert)\n"
                 "  --srtp off|optional|mandatory  off: plain RTP only, SRTP offers refused; optional:\n"
                 "                          offer SRTP, take plain RTP when offered or answered;\n"
                 "                          mandatory: SRTP or no call (default: plain RTP offered,\n"
                 "                          SRTP taken when the peer offers it)\n"
                 "  --codecs LIST           audio codecs in order of preference, from pcmu, pcma, gsm,\n"
                 "                          ilbc, g729, g722, opus (e.g. opus,g729,pcma)\n"
                 "  --tls-ca PATH           CA file or folder TLS servers must chain to (default: the system's)\n"
                 "  --tls-cert FILE         PEM certificate and key of our TLS side\n"
                 "  --auto-answer SECONDS   answer every incoming call after SECONDS (0: at once)\n"
                 "  --answer-play FILE      with --auto-answer: play this WAVE file once answered\n"
                 "  --answer-record DIR     with --auto-answer: record each caller to DIR/call-TIME-LINE.wav\n"
                 "  --stats SECONDS         print call statistics every SECONDS while calls are up\n"
                 "  --user-agent TEXT       User-Agent header (default: kivphone/VERSION (Linux))\n"
                 "  --json                  events and output as one JSON object per line\n"
                 "  --device-rate 8000|16000  the rate sound devices are opened at (default 16000:\n"
                 "                          G.722 and Opus calls heard whole)\n"
                 "  --in DEVICE, --out DEVICE  sound devices: none, default, an index or a name\n"
                 "                          (default: the system's default devices, none if they fail)\n"
                 "  --timeout SECONDS       how long waiting commands wait (default 10)\n"
                 "  --script FILE           run the commands in FILE (# starts a comment)\n"
                 "  --demo                  the loopback demo (no network, server or sound card needed)\n"
                 "  --help                  this text\n"
                 "\n"
                 "Commands:\n");
    Session::PrintHelp(out);
}

// Hands the given code straight back, so callers report and leave in a single return statement.
// The text goes to stderr, which keeps error messages out of the events and JSON lines a script
// may be reading from stdout.
int Error(const std::string& text, int code) {
    std::fprintf(stderr, "kivphone: error: %s\n", text.c_str());
    return code;
}

// Settings of the phone rather than of an account.
struct PhoneSettings {
    // An empty string means the setting was not given; ApplyPhoneSettings then leaves the engine's
    // own default for it alone.
    std::string srtp, codecs, tlsCa, tlsCert;
    // Keys are the long option names without their dashes, so the command line and the config file
    // share this one lookup. False means the key is not one of these four and nothing was stored;
    // a key set twice keeps the later value.
    bool Set(const std::string& key, const std::string& value) {
        std::string* field = key == "srtp" ? &srtp : key == "codecs" ? &codecs : key == "tls-ca" ? &tlsCa
                           : key == "tls-cert" ? &tlsCert : nullptr;
        if (field) *field = value;
        return field != nullptr;
    }
};

// Fills both settings objects line by line and stops at the first bad line, with a "path:number:
// reason" text in error. Values from the lines before it stay set, which does no harm because main
// leaves on false. Options are handled in the order given, so for the phone settings a later
// option replaces what the file said, and the reverse.
bool ReadConfig(const std::string& path, AccountSettings& s, PhoneSettings& phone, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The comment is cut off before '=' is searched for, so "# server = x" counts as a blank
        // line, and "codecs = opus # wide" gives the value "opus".
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        size_t eq = line.find('=');
        // On a string of blanks only, find_first_not_of returns npos and the first erase empties
        // it; the second search then returns npos too, npos + 1 wraps to 0, and erase(0) on the
        // empty string is valid. Taking off '\r' lets files with CRLF line ends work.
        auto trim = [](std::string t) {
            t.erase(0, t.find_first_not_of(" \t\r"));
            t.erase(t.find_last_not_of(" \t\r") + 1);
            return t;
        };
        // Blank lines have to be passed over before the check for '=', or each would be reported
        // as an error.
        if (trim(line).empty()) continue;
        if (eq == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": expected key = value";
            return false;
        }
        // The first '=' alone separates key from value, so a value may hold more of them:
        // "password = a=b" gives "a=b".
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        // The account is asked first, and the phone settings see just the keys it refuses. An
        // unknown key is an error rather than skipped, so a misspelt setting cannot go unnoticed.
        if (!s.Set(key, value) && !phone.Set(key, value)) {
            error = path + ":" + std::to_string(number) + ": unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

// Runs command lines in order; stops at the first failure.
int RunCommands(Session& session, KivPhone& phone, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        // Leaving the loop here returns 0, but main sees the same signal afterwards and replaces
        // the status with 128 plus its number.
        if (KivPhone::Interrupted()) break;
        phone.Echo(line);
        CommandResult r = session.Execute(line);
        // Handles events already waiting without blocking, so that they come out before the next
        // command is echoed and even when this one failed.
        phone.ProcessEvents(0);
        // This test must precede the general one below: codes above 2 mean a signal ended the
        // wait, and they are passed on without an error line.
        if (r.exitCode > 2) return r.exitCode;  // interrupted: said by the handler
        if (r.exitCode) return Error(r.error, r.exitCode);
        if (r.quit) break;
    }
    return 0;
}

// The prompt: commands from standard input while events keep printing.
int Interactive(Session& session, KivPhone& phone) {
    bool tty = isatty(STDIN_FILENO);
    phone.Output(std::string("kivphone ") + phone.GetVersionFile() + " - type help for the commands, quit to leave");
    // Input received but not yet run. A read may end in the middle of a line or bring several
    // lines, so the text is kept across reads and cut at each newline.
    std::string pending;
    for (;;) {
        if (tty) {
            std::printf("kivphone> ");
            std::fflush(stdout);
        }
        bool lineReady = false;
        while (!lineReady) {
            if (KivPhone::Interrupted()) return 0;
            // Standard input and the engine's event descriptor are watched together, so events
            // print while the user is still typing. Input is taken with read() and not through a
            // buffered stream, which could hold complete lines where poll() does not see them.
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {phone.GetEventFd(), POLLIN, 0}};
            // The 200 ms limit makes the loop turn about five times a second even when nothing
            // arrives, which keeps session.Poll() running and the interrupt flag checked.
            int ready = poll(fds, 2, 200);
            session.Poll();
            // A failed poll(), for instance one cut short by a signal, says nothing about the
            // descriptors, so revents is not looked at; the next turn checks for the interrupt
            // first.
            if (ready < 0) continue;
            if (fds[1].revents) phone.ProcessEvents(0);
            if (!fds[0].revents) continue;
            char buffer[1024];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) return 0;  // end of input
            pending.append(buffer, static_cast<size_t>(n));
            lineReady = pending.find('\n') != std::string::npos;
        }
        size_t end;
        // Runs all complete lines before the next prompt, so pasting three lines runs three
        // commands. An unfinished rest stays in pending.
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            CommandResult r = session.Execute(line);
            phone.ProcessEvents(0);
            std::fflush(stdout);
            if (r.exitCode > 2) return 0;  // interrupted
            if (r.exitCode) std::fprintf(stderr, "kivphone: error: %s\n", r.error.c_str());
            if (r.quit) return 0;
        }
    }
}
// Counts SIGINT and SIGTERM together, so one of each also makes two. It is atomic because the
// handler can run on any thread that has the signal unblocked.
std::atomic<int> g_signals{0};

// First SIGINT/SIGTERM: waits end, calls are ended and accounts unregistered;
// the second leaves at once.
void OnSignal(int signal) {
    // fetch_add returns the count before adding: 0 for the first signal, which passes, and 1 for
    // the second, which leaves with 130 for SIGINT (128 + 2) or 143 for SIGTERM (128 + 15). _exit
    // is used because exit() would run destructors and flush stdio, which is not allowed in a
    // signal handler.
    if (g_signals.fetch_add(1) >= 1) _exit(128 + signal);
    static const char kText[] = "kivphone: ending calls and unregistering (again to leave at once)\n";
    // write() may be called in a signal handler, fprintf may not. The length leaves out the
    // terminating zero, and the result is stored only to quiet the unused-result warning.
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    KivPhone::Interrupt(signal);
}

void CatchSignals() {
    // The flags stay zero, so SA_RESTART is not set: a blocking read() fails with EINTR when a
    // signal comes instead of silently resuming, and the loops get to check
    // KivPhone::Interrupted().
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// One line from the terminal with echo off, or standard input's first line
// when it is not a terminal (a password piped in by a script).
bool ReadPassword(std::string& password) {
    bool tty = isatty(STDIN_FILENO);
    termios saved {};
    if (tty) {
        // The prompt goes to stderr so that redirected standard output holds no trace of it.
        std::fprintf(stderr, "password: ");
        std::fflush(stderr);
        // The current settings are saved whole and put back after the line is read; only the ECHO
        // bit differs in between. TCSAFLUSH also throws away anything typed before the change.
        tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    password.clear();
    char c;
    // Bytes are read one at a time so that nothing after the newline is consumed. When input is
    // piped, the second and later lines remain for the interactive loop to run as commands.
    ssize_t n;
    while ((n = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') password += c;
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (tty) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the cursor is moved to a new line here.
        std::fprintf(stderr, "\n");
    }
    // n is 1 when a newline ended the loop, so an empty line counts as an empty password. With n
    // at 0 or below, input ended or failed, and only text already read makes it a success: "abc"
    // without a newline is accepted, no input at all is not.
    return n == 1 || !password.empty();
}

// A folder must be a directory we can write to, since recordings are created in it; a file only
// has to be readable.
bool Readable(const std::string& path, bool folder) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (folder ? S_ISDIR(info.st_mode) : true) &&
           access(path.c_str(), folder ? W_OK : R_OK) == 0;
}

// The engine's codec numbers for a list like "g729,pcma"; empty on an unknown name.
std::vector<int> CodecList(const std::string& text, std::string& unknown) {
    // The position in this table is the codec number passed to the engine, so "g729,pcma" becomes
    // {4, 1}. The empty name at 5 holds that number's place and keeps g722 at 6 and opus at 7; do
    // not remove or reorder entries.
    static const char* const kNames[] = {"pcmu", "pcma", "gsm", "ilbc", "g729", "", "g722", "opus"};
    std::vector<int> codecs;
    std::stringstream in(text);
    for (std::string name; std::getline(in, name, ',');) {
        // Names must match exactly, with no trimming or change of case. An empty item, as in
        // "pcmu,,pcma", must not match the empty slot 5, hence the check on name; it is refused as
        // unknown.
        int found = -1;
        for (int i = 0; i < 8; ++i)
            if (!name.empty() && name == kNames[i]) found = i;
        if (found < 0) {
            unknown = name;
            return {};
        }
        codecs.push_back(found);
    }
    if (codecs.empty()) unknown = text;
    return codecs;
}

// The phone-wide settings applied to the engine; a wrong value is exit status 2.
int ApplyPhoneSettings(KivPhone& phone, const PhoneSettings& p) {
    if (!p.srtp.empty()) {
        if (p.srtp == "off") phone.CryptoMediaNONE(1);
        else if (p.srtp == "optional") phone.CryptoMediaSDP(0);
        else if (p.srtp == "mandatory") phone.CryptoMediaSDP(1);
        else return Error("--srtp is off, optional or mandatory, not '" + p.srtp + "'", 2);
    }
    if (!p.codecs.empty()) {
        std::string unknown;
        // The whole list is checked before the current selection is cleared, so a misspelt name
        // changes nothing in the engine. Codecs are then selected in list order, which is the
        // order of preference. A known codec that the engine refuses gives status 1, not 2.
        std::vector<int> codecs = CodecList(p.codecs, unknown);
        if (codecs.empty()) return Error("unknown codec '" + unknown + "' (pcmu, pcma, gsm, ilbc, g729, g722, opus)", 2);
        phone.DeselectAllAudioCodec();
        for (int codec : codecs)
            if (!phone.SelectAudioCodec(codec)) return Error("cannot select codec " + std::to_string(codec) + ": " + phone.LastError(), 1);
    }
    if (!p.tlsCa.empty()) {
        struct stat info {};
        // Checked here first so that a mistyped path gets its own message instead of the engine's
        // general error.
        if (stat(p.tlsCa.c_str(), &info) != 0) return Error("no such CA file or folder: " + p.tlsCa, 2);
        if (!phone.SetTlsTrustedCA(p.tlsCa.c_str())) return Error("cannot use the CA " + p.tlsCa + ": " + phone.LastError(), 2);
    }
    if (!p.tlsCert.empty()) {
        if (!Readable(p.tlsCert, false)) return Error("cannot read the certificate " + p.tlsCert, 2);
        if (!phone.SetTlsCertificate(p.tlsCert.c_str()))
            return Error("cannot use the certificate " + p.tlsCert + ": " + phone.LastError(), 2);
    }
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    AccountSettings account;
    PhoneSettings phoneSettings;
    AutoAnswer autoAnswer;
    bool haveAccount = false, demo = false, json = false, askPassword = false, passwordGiven = false;
    std::string script, inDevice, outDevice, userAgent;
    double timeout = 10;
    int statsSeconds = 0;
    int deviceRate = 0;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, which is why i is
        // captured by reference. With no argument left it returns false and leaves the target
        // untouched.
        auto value = [&](std::string& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        } else if (arg == "--demo") {
            demo = true;
        } else if (arg == "--password") {
            if (!value(v)) return Error("--password needs a value (see --help)", 2);
            // value() has already moved i onto the password, so argv[i] is the text wiped below; v
            // is a separate copy and is not affected.
            account.Set("password", v);
            passwordGiven = true;
            // Out of /proc/PID/cmdline from here on; it was visible until now.
            std::memset(argv[i], 0, std::strlen(argv[i]));
            std::fprintf(stderr, "kivphone: warning: a password on the command line is visible to other users; "
                                 "use --config, KIVPHONE_PASSWORD or --ask-password\n");
        } else if (arg == "--ask-password") {
            askPassword = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--srtp" || arg == "--codecs" || arg == "--tls-ca" || arg == "--tls-cert") {
            if (!value(v)) return Error(arg + " needs a value (see --help)", 2);
            phoneSettings.Set(arg.substr(2), v);
        } else if (arg == "--user-agent") {
            if (!value(userAgent) || userAgent.empty()) return Error("--user-agent needs a text", 2);
        } else if (arg == "--auto-answer") {
            char* end = nullptr;
            // The comma expression stores the number and then yields the check that strtod used
            // the whole text: "2.5" is accepted, while "2s" stops at the 's' and is refused.
            // Without a value the || ends the test before end is read.
            if (!value(v) || (autoAnswer.delaySeconds = std::strtod(v.c_str(), &end), *end != '\0') ||
                autoAnswer.delaySeconds < 0 || autoAnswer.delaySeconds > 3600)
                return Error("--auto-answer needs seconds (0..3600)", 2);
        } else if (arg == "--answer-play") {
            if (!value(autoAnswer.play) || !Readable(autoAnswer.play, false))
                return Error("--answer-play needs a readable WAVE file", 2);
        } else if (arg == "--answer-record") {
            if (!value(autoAnswer.recordDir) || !Readable(autoAnswer.recordDir, true))
                return Error("--answer-record needs a writable folder", 2);
        } else if (arg == "--device-rate") {
            if (!value(v) || (v != "8000" && v != "16000")) return Error("--device-rate is 8000 or 16000", 2);
            // atoi needs no error check because just the two exact texts get this far.
            deviceRate = std::atoi(v.c_str());
        } else if (arg == "--stats") {
            char* end = nullptr;
            // Without a value strtol is not called and end stays null, so !end must be tested
            // before *end below.
            long seconds = value(v) ? std::strtol(v.c_str(), &end, 10) : 0;
            if (!end || *end != '\0' || seconds < 1 || seconds > 3600) return Error("--stats needs seconds (1..3600)", 2);
            statsSeconds = static_cast<int>(seconds);
        } else if (arg == "--server" || arg == "--user" || arg == "--login" ||
                   arg == "--domain" || arg == "--transport" || arg == "--listen" || arg == "--display" ||
                   arg == "--stun" || arg == "--turn" || arg == "--turn-user" || arg == "--turn-password") {
            if (!value(v)) return Error(arg + " needs a value (see --help)", 2);
            // Dropping the two dashes gives the key a config file uses, for example "turn-user"
            // from --turn-user.
            account.Set(arg.substr(2), v);
            haveAccount = true;
        } else if (arg == "--ice") {
            account.Set("ice", "on");
        } else if (arg == "--config") {
            std::string error;
            if (!value(v)) return Error("--config needs a file", 2);
            if (!ReadConfig(v, account, phoneSettings, error)) return Error(error, 2);
            haveAccount = true;
        } else if (arg == "--in" || arg == "--out") {
            if (!value(arg == "--in" ? inDevice : outDevice)) return Error(arg + " needs a device", 2);
        } else if (arg == "--timeout") {
            // atof gives 0 for text that is not a number, so the test for 0 or less refuses that
            // as well.
            if (!value(v) || (timeout = std::atof(v.c_str())) <= 0) return Error("--timeout needs seconds", 2);
        } else if (arg == "--script") {
            if (!value(script)) return Error("--script needs a file", 2);
        } else if (arg.rfind("--", 0) == 0) {
            return Error("unknown option " + arg + " (see --help)", 2);
        } else {
            // Whatever does not start with two dashes is a command, and options may still follow
            // it.
            commands.push_back(arg);
        }
    }
    // Decided after the loop, so a wrong option beside --demo is still reported, and before any
    // password prompt or engine start.
    if (demo) return RunDemo();
    // Checked once all options are read, because they may come in any order. --auto-answer accepts
    // 0 to 3600 only, so a negative delay here means it was not given.
    if ((!autoAnswer.play.empty() || !autoAnswer.recordDir.empty()) && autoAnswer.delaySeconds < 0)
        return Error("--answer-play and --answer-record need --auto-answer", 2);
    // Sources in order: --password or a password from the config file, then --ask-password, then
    // the environment variable. The first one present wins, and the later ones are not consulted.
    if (!passwordGiven && account.password.empty()) {
        if (askPassword) {
            std::string password;
            if (!ReadPassword(password)) return Error("no password was given", 2);
            account.Set("password", password);
        } else if (const char* env = std::getenv("KIVPHONE_PASSWORD")) {
            account.Set("password", env);
        }
    }

    std::vector<std::string> lines = commands;
    // Commands from the command line run before those of the script when both are given.
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) return Error("cannot read script " + script, 2);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }

    // Declared before session, which is built on it: locals are destroyed in reverse order, so the
    // phone outlives the session.
    KivPhone phone;
    phone.SetJson(json);
    Session session(phone);
    session.SetTimeoutSeconds(timeout);
    session.SetAutoAnswer(autoAnswer);
    // Installed before the engine starts, so a signal during start-up is remembered and main still
    // takes the orderly way out below.
    CatchSignals();
    if (!phone.Initialize()) return Error("the engine did not start: " + phone.LastError(), 1);
    // After Initialize, which starts from the engine's defaults.
    if (int status = ApplyPhoneSettings(phone, phoneSettings)) return status;
    if (userAgent.empty()) userAgent = std::string("kivphone/") + phone.GetVersionFile() + " (Linux)";
    phone.SetUserAgentSIP(userAgent.c_str());
    if (statsSeconds > 0) phone.CallStatisticsInterval(statsSeconds);
    if (deviceRate) phone.SetAudioDeviceRate(deviceRate);
    int status = 0;
    CommandResult r;
    // From here on the first failure sets status and the remaining steps skip themselves, instead
    // of returning, so that the shutdown at the end still runs.
    if (haveAccount && (r = session.AddAccount(account)).exitCode) status = Error(r.error, r.exitCode);
    if (!status && !inDevice.empty() && (r = session.SetDevice(true, inDevice)).exitCode) status = Error(r.error, r.exitCode);
    if (!status && !outDevice.empty() && (r = session.SetDevice(false, outDevice)).exitCode)
        status = Error(r.error, r.exitCode);
    // The prompt appears only when neither commands nor a script were given; an empty script file
    // runs nothing and ends with 0.
    if (!status) status = lines.empty() && script.empty() ? Interactive(session, phone) : RunCommands(session, phone, lines);
    // A signal overrides whatever status the commands left. Shutdown gets 5000 ms, the 5 s
    // promised in the usage text, and has to run while the engine is still up.
    if (int signal = KivPhone::Interrupted()) {
        bool done = session.Shutdown(5000);
        if (!done) std::fprintf(stderr, "kivphone: not every account confirmed its unregistration\n");
        status = 128 + signal;
    }
    phone.UnInitialize();
    // One last pass after the engine has stopped, so events still waiting are handled before the
    // program leaves.
    phone.ProcessEvents(0);
    return status;
}
