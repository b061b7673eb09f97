// kivphone, the command-line softphone, run as a program: its demo, scripted
// sessions against sipp (registration with digest, a call with audio, a
// message) and the one-line errors and exit statuses of wrong input.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls/TwoPhones.h"
#include "integration/Sipp.h"
#include "media/ToneShare.h"
#include "support/LoopbackSocket.h"
#include "support/Spawn.h"

namespace {
struct Outcome {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out, err;
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs kivphone with the arguments; kills it after the deadline. Runs at the
// same time need different tags.
Outcome Kivphone(std::vector<std::string> args, int deadlineSeconds = 30, const std::string& tag = "",
                 const std::string& input = "/dev/null") {
    args.insert(args.begin(), KIVPHONE_PATH);
    std::string out = TempPath("kivphone" + tag + ".out"), err = TempPath("kivphone" + tag + ".err");
    pid_t pid = Spawn(args, out, err, input);
    Outcome outcome;
    if (pid > 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (status != -1 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    }
    outcome.out = Slurp(out);
    outcome.err = Slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return outcome;
}

std::string Account(int port) { return "127.0.0.1:" + std::to_string(port); }

class KivphoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access("/usr/bin/sipp", X_OK) != 0) GTEST_SKIP() << "sipp (sip-tester) is not installed";
    }
};
}  // namespace

TEST(KivphoneDemo, RunsToASuccessfulEnd) {
    Outcome o = Kivphone({"--demo"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("the demo succeeded"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("B event OnDigitDTMF(\"bob\", 0, \"3\")"), std::string::npos) << "events are printed";
}

TEST_F(KivphoneTest, RegistersWithDigestThenUnregisters) {
    int port = FreeUdpTcpPort();
    Sipp registrar("register-digest.xml", port, false);
    Outcome o = Kivphone({"--server", Account(port), "--user", "100", "--password", "secret", "--domain",
                          "example.com", "register 3600", "unregister"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("event OnSuccessToRegister(\"main\")"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("event OnSuccessToUnRegister(\"main\")"), std::string::npos) << o.out;
    EXPECT_TRUE(o.err.empty()) << o.err;
    EXPECT_EQ(registrar.Wait(), 0);
}

// Settings from a config file; the registrar refuses the password.
TEST_F(KivphoneTest, WrongPasswordFailsWithOneLine) {
    int port = FreeUdpTcpPort();
    Sipp registrar("register-digest.xml", port, false);
    std::string config = TempPath("kp.conf");
    std::ofstream(config) << "# the office account\nserver = " << Account(port)
                          << "\nuser = 100\npassword = wrong\ndomain = example.com\n";
    Outcome o = Kivphone({"--config", config, "register"});
    std::remove(config.c_str());
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.err.rfind("kivphone: error: registration of main failed: OnFailToRegister(\"main\", 403", 0), 0u)
        << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

// A call to sipp, which sends our audio back: what kivphone records holds the
// tone it played.
TEST_F(KivphoneTest, CallWithAudioFromAScript) {
    int port = FreeUdpTcpPort();
    Sipp uas("uas-answer.xml", port, false, "", 1, {"-rtp_echo"});
    std::string tone = TempPath("kp-tone.wav"), heard = TempPath("kp-heard.wav"), script = TempPath("kp-call.txt");
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 3 sine 700 vol 0.5").c_str()), 0);
    std::ofstream(script) << "# a call with audio\n"
                          << "dial 200\n"
                          << "wait OnConnectedCall\n"
                          << "play 0 " << tone << "\n"
                          << "record 0 " << heard << " received\n"
                          << "sleep 1.5\n"
                          << "stoprecord 0\n"
                          << "hangup 0\n";
    Outcome o = Kivphone({"--server", Account(port), "--user", "100", "--in", "none", "--out", "none", "--script", script});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(uas.Wait(), 0) << "answered, acknowledged, hung up";
    std::vector<short> samples = ReadWaveSamples(heard);
    ASSERT_GT(samples.size(), 8000u) << o.out;
    EXPECT_GT(ToneShare(samples, 700, samples.size() / 2), 0.6) << "our tone came back from sipp";
    for (const std::string& f : {tone, heard, script}) std::remove(f.c_str());
}

TEST_F(KivphoneTest, MessageWithChallengesIsDelivered) {
    int port = FreeUdpTcpPort();
    Sipp proxy("message-challenger.xml", port, false);
    Outcome o = Kivphone({"--server", Account(port), "--user", "100", "--password", "secret", "--domain",
                          "example.com", "msg bob Lunch at noon", "typing bob", "sleep 0.5"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("OnChatSendMsgTextSuccess(\"main\", \"bob\", \"Lunch at noon\""), std::string::npos) << o.out;
    EXPECT_EQ(proxy.Wait(), 0);
}

// Two kivphones call each other: one answers from its script, the other
// holds, resumes, sends digits and hangs up.
TEST(KivphonePair, AnswerHoldResumeDigitsHangUp) {
    int alice = FreeUdpTcpPort(), bob = FreeUdpTcpPort();
    auto phone = [](int own, int other, const std::string& user) {
        return std::vector<std::string>{"--server", Account(other), "--user", user, "--listen", Account(own),
                                        "--in", "none", "--out", "none"};
    };
    Outcome answered;
    std::thread callee([&] {
        std::vector<std::string> args = phone(bob, alice, "bob");
        for (const char* c : {"wait OnIncomingCallStarted 15", "answer", "wait OnHoldCall", "wait OnUnHoldCall",
                              "wait OnDigitDTMF(main, 0, 7)", "wait OnHungupCall"})
            args.push_back(c);
        answered = Kivphone(args, 40, "-bob");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // bob listens
    std::vector<std::string> args = phone(alice, bob, "alice");
    for (const char* c : {"dial bob", "wait OnConnectedCall", "hold 0", "wait OnSuccessToHold", "resume 0",
                          "wait OnSuccessToUnHold", "dtmf 0 7", "sleep 6", "stats 0", "hangup 0", "lines"})
        args.push_back(c);
    Outcome calling = Kivphone(args, 40, "-alice");
    callee.join();
    EXPECT_EQ(calling.status, 0) << calling.out << calling.err;
    EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
    // stats: the summary and the figures; after the first RTCP report (within 5 s) the peer's.
    EXPECT_NE(calling.out.find("  line 0: PCMU, "), std::string::npos) << calling.out;
    EXPECT_NE(calling.out.find("    received.jitter="), std::string::npos) << calling.out;
    EXPECT_NE(calling.out.find("(peer: 0.00 %)"), std::string::npos) << calling.out;
    // Each side prints how its call went when it ends.
    for (const Outcome* o : {&calling, &answered}) EXPECT_NE(o->out.find("call on line 0: PCMU, "), std::string::npos) << o->out;
    EXPECT_NE(answered.out.find("event OnAddCallHistory(\"main\", 0, \"alice\", \"alice\", \"bob\""), std::string::npos)
        << answered.out;
}

// Wrong input: one line on standard error, a status a shell can test, no hang.
TEST(KivphoneErrors, OneLineAndANonZeroStatus) {
    int silent = FreeUdpTcpPort();  // nobody answers there
    std::vector<std::string> account = {"--server", Account(silent), "--user", "100"};
    std::string badConfig = TempPath("kp-bad.conf");
    std::ofstream(badConfig) << "user = 100\ncolour = blue\n";
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = account;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error;  // the start of the line after "kivphone: error: "
    } cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--server"}, 2, "--server needs a value"},
        {{"register"}, 2, "register needs an account"},
        {with({"frobnicate"}), 2, "unknown command 'frobnicate'"},
        {with({"--script", "/nonexistent/script"}), 2, "cannot read script"},
        {with({"--config", "/nonexistent/config"}), 2, "cannot read /nonexistent/config"},
        {with({"--config", badConfig}), 2, badConfig + ":2: unknown key 'colour'"},
        {with({"play 0 /nonexistent.wav"}), 2, "no such file: /nonexistent.wav"},
        {with({"dial <sip:bad>"}), 2, "not a number or SIP URI"},
        {with({"hold 3"}), 1, "cannot hold line 3: Selected line is not in Voice Session! (code 34)"},
        {with({"dtmf 0 5x"}), 2, "not a DTMF digit: x"},
        {with({"stats x"}), 2, "usage: stats LINE"},
        {with({"--in", "no-such-microphone", "lines"}), 2, "no sound input device matches"},
        {with({"--transport", "sctp", "lines"}), 2, "unknown transport 'sctp'"},
        {with({"--timeout", "1", "register"}), 1, "timed out after 1"},
        {with({"--timeout", "1", "msg bob hello"}), 1, "timed out after 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Outcome o = Kivphone(c.args, 20);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        EXPECT_EQ(o.err.rfind("kivphone: error: " + c.error, 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    std::remove(badConfig.c_str());
}

// The prompt reads commands from standard input while events print; a wrong
// command is reported and the session goes on; end of input leaves.
TEST(KivphonePrompt, CommandsFromStandardInput) {
    std::string input = TempPath("kp-input.txt");
    std::ofstream(input) << "devices\nbogus\nstatus away\nlines\n";
    Outcome o = Kivphone({}, 20, "-prompt", input);
    std::remove(input.c_str());
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("type help for the commands"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("input devices:"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("event OnUnInitialized()"), std::string::npos) << "left at the end of input";
    EXPECT_EQ(o.err, "kivphone: error: unknown command 'bogus' (try help)\n"
                     "kivphone: error: status needs an account (--server and --user, or: account add)\n");
}

TEST(KivphoneHelp, DocumentsEveryCommand) {
    Outcome o = Kivphone({"--help"});
    EXPECT_EQ(o.status, 0);
    for (const char* command : {"account add", "register", "unregister", "dial", "answer", "reject", "hangup", "hold",
                                "resume", "transfer", "consult", "dtmf", "mute", "volume", "play", "record",
                                "stoprecord", "msg", "typing", "contact", "status", "lamp", "devices", "device",
                                "lines", "stats", "wait", "sleep", "quit", "--demo", "--script", "--config"})
        EXPECT_NE(o.out.find(command), std::string::npos) << command;
}
