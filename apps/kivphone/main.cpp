// kivphone: a command-line softphone on the kivsip engine.
//
//   kivphone [OPTIONS] [COMMAND ...]    run the commands, then leave (exit status: 0 all done)
//   kivphone [OPTIONS] --script FILE    the same with commands from a file, one per line
//   kivphone [OPTIONS]                  interactive prompt
//   kivphone --demo                     two phones calling each other on this machine

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Demo.h"
#include "KivPhone.h"
#include "Session.h"

namespace {
void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: kivphone [OPTIONS] [COMMAND ...]\n"
                 "       kivphone [OPTIONS] --script FILE\n"
                 "       kivphone --demo\n"
                 "\n"
                 "Without commands or a script, kivphone shows a prompt. Each COMMAND argument is one\n"
                 "command (quote it when it has spaces); kivphone runs them in order and stops at the\n"
                 "first failure. Exit status: 0 everything done, 1 the engine or a wait failed,\n"
                 "2 a wrong option, command or file.\n"
                 "\n"
                 "Options:\n"
                 "  --server HOST[:PORT]    SIP server (registrar and proxy); adds the account \"main\"\n"
                 "  --user USER             user name (also the login unless --login)\n"
                 "  --password PW           password\n"
                 "  --login LOGIN           authentication name\n"
                 "  --domain DOMAIN         SIP domain (default: the server)\n"
                 "  --transport udp|tcp|tls (default udp)\n"
                 "  --listen IP[:PORT]      local address (default: any)\n"
                 "  --display NAME          display name\n"
                 "  --stun HOST[:PORT]      STUN server: calls offer the public address of their audio\n"
                 "  --ice                   calls use ICE (candidates from the STUN and TURN servers)\n"
                 "  --turn HOST[:PORT]      TURN server for ICE, with --turn-user and --turn-password\n"
                 "                          (better in --config: the password is then not on the command line)\n"
                 "  --config FILE           account settings, one \"key = value\" per line, keys as above\n"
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

int Error(const std::string& text, int code) {
    std::fprintf(stderr, "kivphone: error: %s\n", text.c_str());
    return code;
}

bool ReadConfig(const std::string& path, AccountSettings& s, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        size_t eq = line.find('=');
        auto trim = [](std::string t) {
            t.erase(0, t.find_first_not_of(" \t\r"));
            t.erase(t.find_last_not_of(" \t\r") + 1);
            return t;
        };
        if (trim(line).empty()) continue;
        if (eq == std::string::npos) {
            error = path + ":" + std::to_string(number) + ": expected key = value";
            return false;
        }
        std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (!s.Set(key, value)) {
            error = path + ":" + std::to_string(number) + ": unknown key '" + key + "'";
            return false;
        }
    }
    return true;
}

// Runs command lines in order; stops at the first failure.
int RunCommands(Session& session, KivPhone& phone, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        std::printf("%9.3f > %s\n", KivPhone::Elapsed() / 1000.0, line.c_str());
        std::fflush(stdout);
        CommandResult r = session.Execute(line);
        phone.ProcessEvents(0);
        if (r.exitCode) return Error(r.error, r.exitCode);
        if (r.quit) break;
    }
    return 0;
}

// The prompt: commands from standard input while events keep printing.
int Interactive(Session& session, KivPhone& phone) {
    bool tty = isatty(STDIN_FILENO);
    std::printf("kivphone %s - type help for the commands, quit to leave\n", phone.GetVersionFile());
    std::fflush(stdout);
    std::string pending;
    for (;;) {
        if (tty) {
            std::printf("kivphone> ");
            std::fflush(stdout);
        }
        bool lineReady = false;
        while (!lineReady) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {phone.GetEventFd(), POLLIN, 0}};
            if (poll(fds, 2, 1000) < 0) continue;
            if (fds[1].revents) phone.ProcessEvents(0);
            if (!fds[0].revents) continue;
            char buffer[1024];
            ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) return 0;  // end of input
            pending.append(buffer, static_cast<size_t>(n));
            lineReady = pending.find('\n') != std::string::npos;
        }
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            CommandResult r = session.Execute(line);
            phone.ProcessEvents(0);
            std::fflush(stdout);
            if (r.exitCode) std::fprintf(stderr, "kivphone: error: %s\n", r.error.c_str());
            if (r.quit) return 0;
        }
    }
}
}  // namespace

int main(int argc, char** argv) {
    AccountSettings account;
    bool haveAccount = false, demo = false;
    std::string script, inDevice, outDevice;
    double timeout = 10;
    std::vector<std::string> commands;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
        } else if (arg == "--server" || arg == "--user" || arg == "--password" || arg == "--login" ||
                   arg == "--domain" || arg == "--transport" || arg == "--listen" || arg == "--display" ||
                   arg == "--stun" || arg == "--turn" || arg == "--turn-user" || arg == "--turn-password") {
            if (!value(v)) return Error(arg + " needs a value (see --help)", 2);
            account.Set(arg.substr(2), v);
            haveAccount = true;
        } else if (arg == "--ice") {
            account.Set("ice", "on");
        } else if (arg == "--config") {
            std::string error;
            if (!value(v)) return Error("--config needs a file", 2);
            if (!ReadConfig(v, account, error)) return Error(error, 2);
            haveAccount = true;
        } else if (arg == "--in" || arg == "--out") {
            if (!value(arg == "--in" ? inDevice : outDevice)) return Error(arg + " needs a device", 2);
        } else if (arg == "--timeout") {
            if (!value(v) || (timeout = std::atof(v.c_str())) <= 0) return Error("--timeout needs seconds", 2);
        } else if (arg == "--script") {
            if (!value(script)) return Error("--script needs a file", 2);
        } else if (arg.rfind("--", 0) == 0) {
            return Error("unknown option " + arg + " (see --help)", 2);
        } else {
            commands.push_back(arg);
        }
    }
    if (demo) return RunDemo();

    std::vector<std::string> lines = commands;
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) return Error("cannot read script " + script, 2);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }

    KivPhone phone;
    Session session(phone);
    session.SetTimeoutSeconds(timeout);
    if (!phone.Initialize()) return Error("the engine did not start: " + phone.LastError(), 1);
    int status = 0;
    CommandResult r;
    if (haveAccount && (r = session.AddAccount(account)).exitCode) status = Error(r.error, r.exitCode);
    if (!status && !inDevice.empty() && (r = session.SetDevice(true, inDevice)).exitCode) status = Error(r.error, r.exitCode);
    if (!status && !outDevice.empty() && (r = session.SetDevice(false, outDevice)).exitCode)
        status = Error(r.error, r.exitCode);
    if (!status) status = lines.empty() && script.empty() ? Interactive(session, phone) : RunCommands(session, phone, lines);
    phone.UnInitialize();
    phone.ProcessEvents(0);
    return status;
}
