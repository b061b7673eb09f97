// kivphone, the command-line softphone, run as a program: its demo, scripted
// sessions against sipp (registration with digest, a call with audio, a
// message) and the one-line errors and exit statuses of wrong input.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "calls/TwoPhones.h"
#include "devices/AlsaTestConfig.h"
#include "integration/Sipp.h"
#include "media/ToneShare.h"
#include "support/LoopbackSocket.h"
#include "support/Spawn.h"

namespace {
// Finish fills this after the process has gone, so both texts are complete by then. The status
// also stays -1 when the process could not be started or was ended by a signal, so a test that
// expects 0 fails in those cases too.
struct Outcome {
    int status = -1;  // exit status; -1 when it had to be killed
    std::string out, err;
};

// Reads until the end of the stream and never asks for a size, so it also works on /proc entries.
// NUL bytes stay in the string, and a file that cannot be opened gives an empty string instead of
// an error.
std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A kivphone that has been started and not yet waited for. Here out and err are the paths of the
// files its output goes to, while in Outcome they are the text read from them. Hand it to Finish
// once: that collects the process and removes both files.
struct Running {
    pid_t pid = -1;
    std::string out, err;
};

// Returns as soon as the process is started, so a test can send it signals or look at it while it
// runs. The tag becomes part of both output file names. With /dev/null as input, a kivphone that
// reads standard input meets its end at once and cannot block there.
Running StartKivphone(std::vector<std::string> args, const std::string& tag = "", const std::string& input = "/dev/null") {
    // The program's own path comes first, as argv[0]. The vector was taken by value, so the
    // caller's list keeps its contents and can be used again.
    args.insert(args.begin(), KIVPHONE_PATH);
    Running r{-1, TempPath("kivphone" + tag + ".out"), TempPath("kivphone" + tag + ".err")};
    r.pid = Spawn(args, r.out, r.err, input);
    return r;
}

// Waits for it to leave; kills it after the deadline.
Outcome Finish(const Running& running, int deadlineSeconds = 30) {
    const std::string &out = running.out, &err = running.err;
    pid_t pid = running.pid;
    Outcome outcome;
    // Without a real pid nothing is waited for: waitpid(-1) would take the end of some other child
    // of the test.
    if (pid > 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
        int status = 0;
        // waitpid has no time limit of its own, so it is polled: 0 means still running, while the
        // pid or an error ends the loop.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                // After SIGKILL a blocking wait collects the child, so no zombie is left. The wait
                // status it stores is then replaced by -1, which marks the run as killed for the
                // check below.
                waitpid(pid, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A process that a signal ended did not exit by itself, so its status stays -1. This is
        // what gives the expected 130 in the interrupt tests its meaning: kivphone has to catch
        // the signal and leave with 128 + 2 itself, since simply dying of SIGINT would show up as
        // -1.
        if (status != -1 && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    }
    // Read after the process is gone, when nothing more of its output can arrive, and before the
    // files are removed.
    outcome.out = Slurp(out);
    outcome.err = Slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return outcome;
}

// Runs kivphone with the arguments; kills it after the deadline. Runs at the
// same time need different tags.
Outcome Kivphone(std::vector<std::string> args, int deadlineSeconds = 30, const std::string& tag = "",
                 const std::string& input = "/dev/null") {
    return Finish(StartKivphone(std::move(args), tag, input), deadlineSeconds);
}

// The environment of the kivphones this test starts.
class ScopedEnv {
public:
    // A child gets a copy of the environment when it starts, so the object has to be alive at that
    // moment. The 1 makes setenv replace a value that is already there.
    ScopedEnv(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
    // Kivphones started by later tests must not inherit the value, or they would find a password
    // they were not given.
    ~ScopedEnv() { unsetenv(m_name); }

private:
    // Just the pointer is kept, so the name has to outlive the object; a string literal does.
    const char* m_name;
};

std::string Account(int port) { return "127.0.0.1:" + std::to_string(port); }

// Fixture of the tests that need sipp as the far end. The tests written with plain TEST use
// kivphone alone or in pairs and also run where sipp is absent.
class KivphoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so a machine without sipp reports the
        // tests as skipped, not failed.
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

// The password from the environment: nothing on the command line, nothing said.
TEST_F(KivphoneTest, RegistersWithDigestThenUnregisters) {
    int port = FreeUdpTcpPort();
    // The registrar has to be up before kivphone sends its first REGISTER, so the Sipp object is
    // made first. The same order holds in the other tests where kivphone contacts sipp.
    Sipp registrar("register-digest.xml", port, false);
    ScopedEnv password("KIVPHONE_PASSWORD", "secret");
    // After the options each argument is one whole command with its own parameters inside the
    // string, such as "register 3600". They run in the order given, and kivphone leaves after the
    // last one.
    Outcome o = Kivphone({"--server", Account(port), "--user", "100", "--domain", "example.com", "register 3600",
                          "unregister"});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("event OnSuccessToRegister(\"main\")"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("event OnSuccessToUnRegister(\"main\")"), std::string::npos) << o.out;
    // An empty standard error shows that a password from the environment causes no warning, unlike
    // one given with --password.
    EXPECT_TRUE(o.err.empty()) << o.err;
    // Checks the exchange from the other side: the sipp scenario has to reach its end as well,
    // whatever kivphone printed.
    EXPECT_EQ(registrar.Wait(), 0);
}

// Settings from a config file; the registrar refuses the password.
TEST_F(KivphoneTest, WrongPasswordFailsWithOneLine) {
    int port = FreeUdpTcpPort();
    Sipp registrar("register-digest.xml", port, false);
    std::string config = TempPath("kp.conf");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before kivphone opens it. The other small input files of these tests are written the
    // same way.
    std::ofstream(config) << "# the office account\nserver = " << Account(port)
                          << "\nuser = 100\npassword = wrong\ndomain = example.com\n";
    Outcome o = Kivphone({"--config", config, "register"});
    std::remove(config.c_str());
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    // rfind with position 0 can match just at the very start, so a result of 0 means "begins
    // with". The text after the 403 is left open.
    EXPECT_EQ(o.err.rfind("kivphone: error: registration of main failed: OnFailToRegister(\"main\", 403", 0), 0u)
        << o.err;
    // One newline means one line: an error followed by a second message would fail here.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
}

// A call to sipp, which sends our audio back: what kivphone records holds the
// tone it played.
TEST_F(KivphoneTest, CallWithAudioFromAScript) {
    int port = FreeUdpTcpPort();
    // With -rtp_echo sipp returns the RTP packets it receives, so the test needs no second source
    // of sound.
    Sipp uas("uas-answer.xml", port, false, "", 1, {"-rtp_echo"});
    std::string tone = TempPath("kp-tone.wav"), heard = TempPath("kp-heard.wav"), script = TempPath("kp-call.txt");
    // Three seconds of a 700 Hz tone, twice the 1.5 s the script records, so the tone does not run
    // out during the recording. ASSERT stops the test here if sox fails, since the later checks
    // would mean nothing without the file.
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 3 sine 700 vol 0.5").c_str()), 0);
    // The order matters: playing and recording need a connected call, hence the wait, and the
    // recording is closed before the hangup. "received" selects the sound coming from the far end;
    // the tone can be in it just because sipp sent it back.
    std::ofstream(script) << "# a call with audio\n"
                          << "dial 200\n"
                          << "wait OnConnectedCall\n"
                          << "play 0 " << tone << "\n"
                          << "record 0 " << heard << " received\n"
                          << "sleep 1.5\n"
                          << "stoprecord 0\n"
                          << "hangup 0\n";
    // "none" for both devices lets the call run on a machine without sound hardware; the audio
    // comes from the played file.
    Outcome o = Kivphone({"--server", Account(port), "--user", "100", "--in", "none", "--out", "none", "--script", script});
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(uas.Wait(), 0) << "answered, acknowledged, hung up";
    std::vector<short> samples = ReadWaveSamples(heard);
    // At 8 kHz the 1.5 s sleep gives about 12000 samples, so asking for more than 8000 leaves
    // roughly half a second for the audio to start. ASSERT, because the tone check below needs
    // samples to work on.
    ASSERT_GT(samples.size(), 8000u) << o.out;
    EXPECT_GT(ToneShare(samples, 700, samples.size() / 2), 0.6) << "our tone came back from sipp";
    for (const std::string& f : {tone, heard, script}) std::remove(f.c_str());
}

// A password on the command line still works but is warned about and
// blanked out of the process's command line; --ask-password reads it from
// standard input when that is no terminal.
TEST_F(KivphoneTest, PasswordOnTheCommandLineIsWarnedAboutAndHidden) {
    int port = FreeUdpTcpPort();
    Sipp registrar("register-digest.xml", port, false);
    // The sleep between the two registrations keeps the process alive for the look at its command
    // line: it is read after 700 ms, well inside the 1.5 s.
    Running r = StartKivphone({"--server", Account(port), "--user", "100", "--password", "secret", "--domain",
                               "example.com", "register 3600", "sleep 1.5", "unregister"});
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // The arguments in this file are separated by NUL bytes. Slurp keeps them, so find searches
    // across all the arguments.
    std::string cmdline = Slurp("/proc/" + std::to_string(r.pid) + "/cmdline");
    Outcome o = Finish(r);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // Guards the next check: an empty or foreign command line would not contain the password
    // either, and would pass for the wrong reason. The domain is an argument that must still be
    // readable.
    EXPECT_NE(cmdline.find("example.com"), std::string::npos) << "read the right process";
    EXPECT_EQ(cmdline.find("secret"), std::string::npos) << "the password is still in /proc/PID/cmdline";
    // The warning does not change the outcome: the exit status above is still 0 and the
    // registration goes through.
    EXPECT_EQ(o.err.rfind("kivphone: warning: a password on the command line is visible", 0), 0u) << o.err;
    EXPECT_EQ(registrar.Wait(), 0);

    // The first scenario has run to its end, so the second login gets a registrar and a port of
    // its own.
    int second = FreeUdpTcpPort();
    Sipp again("register-digest.xml", second, false);
    std::string input = TempPath("kp-password.txt");
    std::ofstream(input) << "secret\n";
    // The file becomes standard input, which is then no terminal, so the password is read from its
    // line without a prompt. The empty error output checked below shows that this way brings no
    // warning.
    Outcome asked = Kivphone({"--server", Account(second), "--user", "100", "--domain", "example.com",
                              "--ask-password", "register 3600", "unregister"}, 30, "-ask", input);
    std::remove(input.c_str());
    EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
    EXPECT_TRUE(asked.err.empty()) << asked.err;
    EXPECT_EQ(again.Wait(), 0);
}

// Ctrl-C mid-call: the call ends with BYE at the far end and the binding is
// removed before kivphone leaves; the full SIP URI is dialled as it is and
// the REGISTER names kivphone (both checked by the sipp scenarios).
TEST_F(KivphoneTest, InterruptEndsTheCallAndUnregisters) {
    // Two far ends: one sipp plays the registrar of the account main, the other takes the call.
    int registrarPort = FreeUdpTcpPort(), uasPort = FreeUdpTcpPort();
    Sipp registrar("register-then-unregister.xml", registrarPort, false);
    Sipp uas("uas-answer.xml", uasPort, false);
    std::string uri = "sip:200@127.0.0.1:" + std::to_string(uasPort);
    // The call is dialled on the added account "direct", as the expected events show, while the
    // binding belongs to "main"; the interrupt has to clean up both. "run" comes last and keeps
    // kivphone going until the signal arrives.
    Running r = StartKivphone({"--server", Account(registrarPort), "--user", "100", "--in", "none", "--out", "none",
                               "register", "account add direct server=" + Account(uasPort) + " user=100",
                               "dial " + uri, "wait OnConnectedCall", "run"});
    // Time for the registration and the call to be set up. A signal that came earlier would find
    // no call to end, and the scenario waiting for its BYE would not complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    kill(r.pid, SIGINT);
    Outcome o = Finish(r, 15);
    // 128 + 2, the usual shell status for SIGINT. Finish reports it just when kivphone exits by
    // itself after its clean-up.
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_NE(o.out.find("event OnDialCallStarted(\"direct\", 0, \"\", \"\", \"" + uri + "\")"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("event OnConnectedCall(\"direct\", 0"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("event OnSuccessToUnRegister(\"main\")"), std::string::npos) << o.out;
    // The whole of standard error is compared, so a further warning or error during the clean-up
    // fails the test.
    EXPECT_EQ(o.err, "kivphone: ending calls and unregistering (again to leave at once)\n");
    EXPECT_EQ(uas.Wait(), 0) << "the call got its BYE";
    EXPECT_EQ(registrar.Wait(), 0) << "the binding was removed";
}

// A registrar that has gone away leaves the unregistration unanswered: a
// second signal leaves at once instead of waiting out the bound.
TEST_F(KivphoneTest, SecondInterruptLeavesAtOnce) {
    int port = FreeUdpTcpPort();
    // Held by pointer so that the registrar can be ended in the middle of the test, after it has
    // answered the registration.
    auto registrar = std::make_unique<Sipp>("register-then-unregister.xml", port, false);
    Running r = StartKivphone({"--server", Account(port), "--user", "100", "register", "run"});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    registrar.reset();  // killed: nobody answers the un-REGISTER
    kill(r.pid, SIGTERM);
    // Lets kivphone act on the first signal, so that the second finds it waiting for the answer to
    // its unregistration. The two signals are of different kinds on purpose: SIGINT after SIGTERM
    // has to count as the second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto before = std::chrono::steady_clock::now();
    kill(r.pid, SIGINT);
    Outcome o = Finish(r, 15);
    // Measured from just before the second signal. The limit of 3 s lies well below the 15 s at
    // which Finish would kill the process, and a killed process would show -1 instead of 130.
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(o.status, 130) << o.out << o.err;
    EXPECT_NE(o.out.find("event OnSuccessToRegister(\"main\")"), std::string::npos) << o.out;
    // Without this check the test could pass because the unregistration had been answered after
    // all, and the quick end would prove nothing about the second signal.
    EXPECT_EQ(o.out.find("OnSuccessToUnRegister"), std::string::npos) << o.out;
    EXPECT_LT(took, std::chrono::seconds(3)) << "the second signal did not end it at once";
}

// The answering machine: calls answered after the delay, the greeting
// played, the caller recorded to a file of the folder (sipp echoes the
// greeting back, so the message holds it); --json prints one JSON object per line.
TEST_F(KivphoneTest, AnsweringMachineGreetsAndRecordsTheCaller) {
    // The account needs a server address, but no command here registers, so nothing has to answer
    // on the port called unused.
    int phonePort = FreeUdpTcpPort(), callerPort = FreeUdpTcpPort(), unused = FreeUdpTcpPort();
    std::string greeting = TempPath("kp-greeting.wav"), folder = TempPath("kp-messages");
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + greeting + " synth 4 sine 700 vol 0.5").c_str()), 0);
    // The folder starts out empty, so a file found in it later comes from this run and not from an
    // earlier one.
    std::system(("rm -rf " + folder + " && mkdir " + folder).c_str());
    // The phone waits for a caller: it answers half a second after the call comes in, and the
    // single command lets it leave once that call is hung up, or give up after 20 s.
    Running machine = StartKivphone({"--server", Account(unused), "--user", "100", "--listen", Account(phonePort),
                                     "--in", "none", "--out", "none", "--auto-answer", "0.5", "--answer-play", greeting,
                                     "--answer-record", folder, "--json", "wait OnHungupCall 20"});
    // kivphone has to be listening before sipp sends its INVITE, so the caller is started a little
    // later.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    Sipp caller("uac-leaves-message.xml", callerPort, false, Account(phonePort), 1, {"-rtp_echo"});
    EXPECT_EQ(caller.Wait(), 0) << "answered, and the caller's BYE was answered";
    Outcome o = Finish(machine, 20);
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    std::string lines = TempPath("kp-json.txt");
    std::ofstream(lines) << o.out;
    // json.loads raises an exception on a line that is not valid JSON, which gives python a
    // non-zero exit status. The \n is a real line break inside the shell's single quotes, needed
    // because a for statement cannot follow the import after a semicolon.
    EXPECT_EQ(std::system(("/usr/bin/python3 -c 'import json,sys\nfor l in open(sys.argv[1]): json.loads(l)' " + lines).c_str()), 0)
        << "every line is a JSON object:\n" << o.out;
    EXPECT_NE(o.out.find("\"event\":\"OnConnectedCall\",\"args\":[\"main\",0,\"127.0.0.1\","), std::string::npos) << o.out;
    std::string message;
    // One call into an emptied folder leaves one recording, so keeping the last entry seen is
    // enough. If nothing was recorded, message stays empty and the next check stops the test.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) message = entry.path();
    ASSERT_FALSE(message.empty()) << "no message recorded:\n" << o.out;
    EXPECT_EQ(std::filesystem::path(message).filename().string().rfind("call-", 0), 0u) << message;
    std::vector<short> samples = ReadWaveSamples(message);
    ASSERT_GT(samples.size(), 8000u) << o.out;
    EXPECT_GT(ToneShare(samples, 700, samples.size() / 2), 0.6) << "the greeting came back as the message";
    std::filesystem::remove_all(folder);
    std::remove(greeting.c_str());
    std::remove(lines.c_str());
}

TEST_F(KivphoneTest, MessageWithChallengesIsDelivered) {
    int port = FreeUdpTcpPort();
    Sipp proxy("message-challenger.xml", port, false);
    // The first word after msg is the recipient and the rest of the argument is the text, blanks
    // included, as the expected event shows.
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
    // The arguments both phones share. Each one's server is the port the other listens on, so they
    // reach each other directly and need no registrar in between.
    auto phone = [](int own, int other, const std::string& user) {
        return std::vector<std::string>{"--server", Account(other), "--user", user, "--listen", Account(own),
                                        "--in", "none", "--out", "none"};
    };
    Outcome answered;
    // Kivphone blocks until its process has left, so the answering side runs on its own thread
    // while this one drives the caller. The thread writes answered, which must not be read before
    // join.
    std::thread callee([&] {
        std::vector<std::string> args = phone(bob, alice, "bob");
        // The waits follow the caller's steps: hold, resume, digit 7, hangup. If one of these does
        // not reach this side, its wait is not met and the exit status is not 0. The digit's wait
        // names the arguments too.
        for (const char* c : {"wait OnIncomingCallStarted 15", "answer", "wait OnHoldCall", "wait OnUnHoldCall",
                              "wait OnDigitDTMF(main, 0, 7)", "wait OnHungupCall"})
            args.push_back(c);
        answered = Kivphone(args, 40, "-bob");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // bob listens
    std::vector<std::string> args = phone(alice, bob, "alice");
    // The 6 s sleep is longer than the 5 s within which the first RTCP report comes, so "stats 0"
    // can already show the peer's figures. "lines" after the hangup checks that commands still
    // work when the call is over.
    for (const char* c : {"dial bob", "wait OnConnectedCall", "hold 0", "wait OnSuccessToHold", "resume 0",
                          "wait OnSuccessToUnHold", "dtmf 0 7", "sleep 6", "stats 0", "hangup 0", "lines"})
        args.push_back(c);
    // Both phones run at the same time, so each has its own tag and with it its own output files.
    Outcome calling = Kivphone(args, 40, "-alice");
    callee.join();
    EXPECT_EQ(calling.status, 0) << calling.out << calling.err;
    EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
    // stats: the summary and the figures; after the first RTCP report (within 5 s) the peer's.
    EXPECT_NE(calling.out.find("  line 0: PCMU, "), std::string::npos) << calling.out;
    EXPECT_NE(calling.out.find("    received.jitter="), std::string::npos) << calling.out;
    // This figure comes from the other phone's report, so finding it shows that a report was
    // received and read; over loopback no packet is expected to be lost.
    EXPECT_NE(calling.out.find("(peer: 0.00 %)"), std::string::npos) << calling.out;
    // Each side prints how its call went when it ends.
    for (const Outcome* o : {&calling, &answered}) EXPECT_NE(o->out.find("call on line 0: PCMU, "), std::string::npos) << o->out;
    EXPECT_NE(answered.out.find("event OnAddCallHistory(\"main\", 0, \"alice\", \"alice\", \"bob\""), std::string::npos)
        << answered.out;
}

// SRTP and codec choices between two kivphones: a phone that insists on
// SRTP cannot call one that refuses it, one that offers it optionally takes
// a plain call; the answerer picks the first codec of its list that the
// offer holds.
TEST(KivphonePair, SrtpAndCodecChoices) {
    // One row is one call between two fresh phones. In the last row the caller offers pcmu before
    // gsm, but the callee's list starts with gsm, which the offer holds, so the call runs with
    // GSM: the answerer's order decides.
    struct Case {
        std::string callerSrtp, calleeSrtp, callerCodecs, calleeCodecs;
        bool connects;
        std::string codec;  // in the caller's statistics
    } cases[] = {
        {"mandatory", "off", "pcmu", "", false, ""},
        {"mandatory", "", "pcma", "", true, "PCMA"},
        {"off", "optional", "", "g729,pcmu", true, "G729"},
        {"optional", "mandatory", "pcmu,gsm", "gsm,pcma,pcmu", true, "GSM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callerSrtp + " calling " + c.calleeSrtp + " with " + c.callerCodecs + "/" + c.calleeCodecs);
        int alice = FreeUdpTcpPort(), bob = FreeUdpTcpPort();
        std::vector<std::string> callee = {"--server", Account(alice), "--user", "bob", "--listen", Account(bob),
                                           "--in", "none", "--out", "none", "--auto-answer", "0", "wait OnHungupCall 15"};
        // An option is passed just when its field holds text; otherwise the phone keeps its own
        // default. Inserting at the front keeps the options ahead of the command at the end of the
        // list.
        if (!c.calleeSrtp.empty()) callee.insert(callee.begin(), {"--srtp", c.calleeSrtp});
        if (!c.calleeCodecs.empty()) callee.insert(callee.begin(), {"--codecs", c.calleeCodecs});
        Running answering = StartKivphone(callee, "-bob");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::vector<std::string> caller = {"--server", Account(bob), "--user", "alice", "--listen", Account(alice),
                                           "--in", "none", "--out", "none", "--srtp", c.callerSrtp, "dial bob"};
        if (!c.callerCodecs.empty()) caller.insert(caller.begin(), {"--codecs", c.callerCodecs});
        if (c.connects) {
            for (const char* step : {"wait OnConnectedCall", "volume line 0 50", "sleep 1", "stats 0", "hangup 0"})
                caller.push_back(step);
        } else {
            // In a row that must not connect, the failure is the event waited for, so the caller
            // still leaves with status 0.
            caller.push_back("wait OnDialCallFailed");
        }
        Outcome calling = Kivphone(caller, 30, "-alice");
        // Without a call the callee would sit in its wait for a hangup until the 15 s are over.
        // The interrupt ends it early, and its status is checked just for the calls that connect.
        if (!c.connects) kill(answering.pid, SIGINT);
        Outcome answered = Finish(answering, 20);
        EXPECT_EQ(calling.status, 0) << calling.out << calling.err;
        if (c.connects) {
            EXPECT_NE(calling.out.find("  line 0: " + c.codec + ", "), std::string::npos) << calling.out;
            EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
        } else {
            // 488 is SIP's "Not Acceptable Here", the answer to an offer whose media the other
            // side will not take.
            EXPECT_NE(calling.out.find("event OnDialCallFailed(\"main\", 0, 488"), std::string::npos) << calling.out;
        }
    }
}

// "device out NAME LINE" moves a call to another speaker while it runs: the
// far end's tone reaches the first speaker, then the second; the devices
// open at the 8 kHz --device-rate asks for, the rate of those speakers.
TEST(KivphonePair, DeviceMovesMidCall) {
    AlsaTestConfig alsa;
    WriteToneRaw(alsa.File("mic.raw"), 0, 30, 0);
    // kivphone finds these devices by their descriptions, the names given to --in, --out and
    // "device out". What is played on a speaker ends up in its raw file, which the test reads at
    // the end.
    alsa.Write({{"mic", "Quiet microphone", alsa.File("mic.raw"), ""},
                {"first", "First speaker", "", alsa.File("first.raw")},
                {"second", "Second speaker", "", alsa.File("second.raw")}},
               "mic", "first");
    std::string tone = TempPath("kp-move-tone.wav");
    // Six seconds of tone, while the caller listens for 1.5 s on each speaker, so it is still
    // playing after the move.
    ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -b 16 " + tone + " synth 6 sine 800 vol 0.5").c_str()), 0);
    int alice = FreeUdpTcpPort(), bob = FreeUdpTcpPort();
    Running answering = StartKivphone({"--server", Account(alice), "--user", "bob", "--listen", Account(bob), "--in",
                                       "none", "--out", "none", "--auto-answer", "0", "--answer-play", tone,
                                       "wait OnHungupCall 20"},
                                      "-bob");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The inner quotes keep the two words of the speaker's name together as one parameter; the 0
    // after them is the line to move.
    Outcome calling = Kivphone({"--server", Account(bob), "--user", "alice", "--listen", Account(alice),
                                "--device-rate", "8000", "--in", "Quiet microphone", "--out", "First speaker",
                                "dial bob", "wait OnConnectedCall", "sleep 1.5", "device out \"Second speaker\" 0",
                                "sleep 1.5", "hangup 0"},
                               30, "-alice");
    Outcome answered = Finish(answering, 20);
    std::remove(tone.c_str());
    EXPECT_EQ(calling.status, 0) << calling.out << calling.err;
    EXPECT_EQ(answered.status, 0) << answered.out << answered.err;
    for (const char* speaker : {"first.raw", "second.raw"}) {
        SCOPED_TRACE(speaker);
        std::vector<short> heard = Left(ReadRaw(alsa.File(speaker)));
        // 1.5 s at 8000 Hz would be about 12000 samples for each speaker, so more than 4000 allows
        // for the time the devices take to open and the call to move.
        ASSERT_GT(heard.size(), 4000u) << "half a second or more played there";
        EXPECT_GT(ToneShare(heard, 800, heard.size() / 2), 0.6) << "the far end's tone";
    }
}

// Wrong input: one line on standard error, a status a shell can test, no hang.
TEST(KivphoneErrors, OneLineAndANonZeroStatus) {
    // Nothing is started on this port, so requests sent there stay unanswered. The --timeout cases
    // depend on that: they have to end by their one-second limit.
    int silent = FreeUdpTcpPort();  // nobody answers there
    std::vector<std::string> account = {"--server", Account(silent), "--user", "100"};
    std::string badConfig = TempPath("kp-bad.conf");
    // The unknown key stands on the second line, which is why the expected message carries ":2:"
    // after the file name.
    std::ofstream(badConfig) << "user = 100\ncolour = blue\n";
    // Copies the account options and appends the case's own arguments, so account itself stays the
    // same for the next case.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = account;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // The expected status tells two kinds of failure apart: 2 for input that is wrong in itself,
    // such as an unknown option or an unreadable file, and 1 for a proper command that fails when
    // carried out, such as holding a line without a call or a request that times out.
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
        {with({"--srtp", "maybe", "lines"}), 2, "--srtp is off, optional or mandatory, not 'maybe'"},
        {with({"--codecs", "pcmu,amr", "lines"}), 2, "unknown codec 'amr'"},
        {with({"--codecs", ",", "lines"}), 2, "unknown codec"},
        {with({"--auto-answer", "-1"}), 2, "--auto-answer needs seconds"},
        {with({"--auto-answer", "soon"}), 2, "--auto-answer needs seconds"},
        {with({"--auto-answer", "0", "--answer-play", "/nonexistent.wav"}), 2, "--answer-play needs a readable WAVE file"},
        {with({"--auto-answer", "0", "--answer-record", "/nonexistent-folder"}), 2, "--answer-record needs a writable folder"},
        {with({"--answer-record", "/tmp", "lines"}), 2, "--answer-play and --answer-record need --auto-answer"},
        {with({"--stats", "0", "lines"}), 2, "--stats needs seconds"},
        {with({"--device-rate", "44100", "lines"}), 2, "--device-rate is 8000 or 16000"},
        {with({"--tls-ca", "/nonexistent/ca.pem", "lines"}), 2, "no such CA file or folder: /nonexistent/ca.pem"},
        {with({"--tls-cert", "/nonexistent/cert.pem", "lines"}), 2, "cannot read the certificate"},
        {with({"--ask-password", "lines"}), 2, "no password was given"},
        {with({"volume line 0 101"}), 2, "usage: volume"},
        {with({"device out none x"}), 2, "usage: device"},
        {with({"run 0"}), 2, "usage: run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The runs follow one another, so they can share the default tag. A kivphone that hangs is
        // killed after 20 s and reports -1, which matches no case.
        Outcome o = Kivphone(c.args, 20);
        EXPECT_EQ(o.status, c.status) << o.out << o.err;
        // Compares the start of the message, so a case may give a shortened text; what follows it
        // on the line is not checked.
        EXPECT_EQ(o.err.rfind("kivphone: error: " + c.error, 0), 0u) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    }
    std::remove(badConfig.c_str());
}

// The prompt reads commands from standard input while events print; a wrong
// command is reported and the session goes on; end of input leaves.
TEST(KivphonePrompt, CommandsFromStandardInput) {
    std::string input = TempPath("kp-input.txt");
    // "lines" comes after both commands that fail, so the session has to survive the errors to
    // reach it. "status away" fails because no account was given.
    std::ofstream(input) << "devices\nbogus\nstatus away\nlines\n";
    Outcome o = Kivphone({}, 20, "-prompt", input);
    std::remove(input.c_str());
    // Errors typed at the prompt do not change the exit status, whereas a wrong command given as
    // an argument ends kivphone with 1 or 2.
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("type help for the commands"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("input devices:"), std::string::npos) << o.out;
    // This event belongs to an orderly shutdown, so finding it shows that kivphone closed down
    // properly at the end of input.
    EXPECT_NE(o.out.find("event OnUnInitialized()"), std::string::npos) << "left at the end of input";
    // The complete error output: two lines in the order of the commands, and nothing from the two
    // that were right.
    EXPECT_EQ(o.err, "kivphone: error: unknown command 'bogus' (try help)\n"
                     "kivphone: error: status needs an account (--server and --user, or: account add)\n");
}

TEST(KivphoneHelp, DocumentsEveryCommand) {
    Outcome o = Kivphone({"--help"});
    EXPECT_EQ(o.status, 0);
    // The list is kept by hand, so a new command or option has to be added here as well to be
    // covered. EXPECT lets the loop go on after a missing name, so one run reports all that were
    // not found.
    for (const char* command : {"account add", "register", "unregister", "dial", "answer", "reject", "hangup", "hold",
                                "resume", "transfer", "consult", "dtmf", "mute", "volume", "play", "record",
                                "stoprecord", "msg", "typing", "contact", "status", "lamp", "devices", "device",
                                "lines", "stats", "wait", "sleep", "run", "quit", "--demo", "--script", "--config",
                                "--srtp", "--codecs", "--tls-ca", "--tls-cert", "--auto-answer", "--answer-play",
                                "--answer-record", "--stats", "--device-rate", "--json", "--ask-password", "KIVPHONE_PASSWORD"})
        EXPECT_NE(o.out.find(command), std::string::npos) << command;
}
