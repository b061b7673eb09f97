/*
 * Runs a scripted call between two KivPhone engines in one process over the loopback interface and
 * reports whether it worked. Run goes through a fixed list of steps; most give a command to an
 * engine and then wait for the events that prove one or both sides reacted. Both engines are
 * driven from this one thread: while one is waited on, the other is pumped in turn, so that it can
 * answer. Later steps build on the accounts, the call and the recording left by earlier ones, and
 * are skipped once a step has failed.
 */
#include "Demo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "KivPhone.h"
#include "Wave.h"

namespace {
// Applies to one Seen call, not to a whole step: a step that waits for several events in a row can
// take longer than 8 s in total.
constexpr int kStepTimeoutMs = 8000;
// Used both to make the announcement and to check the recording, so the two cannot drift apart.
constexpr double kAnnouncementHz = 800;

// A UDP port free on the loopback interface right now.
int FreePort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Zeroing the structure leaves sin_port at 0, which asks the system to choose an unused port
    // in bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The chosen number is known only after bind, so it is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    // The socket is closed again because the port is meant for an engine to bind.
    close(fd);
    return ntohs(a.sin_port);
}

// Holds both engines and the score of the steps. Run is meant to be called once per object, since
// the counters and the event histories are not reset.
class Demo {
public:
    Demo() : m_a("A ", stdout), m_b("B ", stdout) {}

    int Run() {
        char folder[] = "/tmp/kivphone-demo-XXXXXX";
        // Report returns true for a failure, which becomes 1 in the int result of Run.
        if (!mkdtemp(folder)) return Report("a temporary folder", false);
        m_announcement = std::string(folder) + "/announcement.wav";
        m_recording = std::string(folder) + "/alice-recording.wav";
        std::printf("kivphone demo: Alice (A) and Bob (B), two engines on 127.0.0.1\n\n");

        Step("make the announcement (2.5 s, 800 Hz) for Bob to play", [&] {
            return kivwave::WriteTone(m_announcement, kAnnouncementHz, 2.5, 12000);
        });
        Step("start both engines", [&] { return m_a.Initialize() && m_b.Initialize(); });
        // Both ports are picked before either account is added, because each account takes its own
        // port and also the other's, as that of its server.
        int pa = FreePort(), pb = FreePort();
        Step("add the accounts (each is the other's server)", [&] {
            return m_a.AddAccountSIP("alice", 0, "127.0.0.1", pa, "Alice", "alice", "alice", "", "127.0.0.1", "127.0.0.1",
                                     pb) &&
                   m_b.AddAccountSIP("bob", 0, "127.0.0.1", pb, "Bob", "bob", "bob", "", "127.0.0.1", "127.0.0.1", pa);
        });
        Step("each adds the other as a presence contact", [&] {
            return m_a.ChatAddContact("alice", "bob", 1) && m_b.ChatAddContact("bob", "alice", 1);
        });
        Step("register both", [&] {
            // Marks are taken before the commands, so an event that arrives while a command is
            // still running is not missed.
            size_t ma = m_a.Mark(), mb = m_b.Mark();
            return m_a.RegisterAccountSIP("alice", 300) && m_b.RegisterAccountSIP("bob", 300) &&
                   Seen(m_a, "OnSuccessToRegister", ma) && Seen(m_b, "OnSuccessToRegister", mb);
        });
        Step("Bob says he is away; Alice sees it", [&] {
            size_t ma = m_a.Mark();
            return m_b.ChatSetMyStatus("bob", 2) && Seen(m_a, "OnChatContactStatus(\"alice\", \"bob\", 2)", ma);
        });
        Step("Alice sends Bob a message", [&] {
            size_t ma = m_a.Mark(), mb = m_b.Mark();
            // The expected text stops after the message, so the last argument of the event may
            // have any value.
            return m_a.ChatSendMessageText("alice", "bob", "Hi Bob, calling you now", 0, 1) &&
                   Seen(m_b, "OnChatRecvMsgText(\"bob\", \"alice\", \"Hi Bob, calling you now\"", mb) &&
                   Seen(m_a, "OnChatSendMsgTextSuccess", ma);
        });
        Step("Alice calls Bob; Bob answers", [&] {
            size_t ma = m_a.Mark(), mb = m_b.Mark();
            if (!m_a.DialCall("alice", 0, "Alice", "alice", "bob", -2, -2)) return false;
            // Bob can accept only once the call has reached him, so this wait has to come before
            // AcceptCall.
            if (!Seen(m_b, "OnIncomingCallStarted", mb)) return false;
            return m_b.AcceptCall(0, "", -2, -2) && Seen(m_a, "OnConnectedCall", ma) && Seen(m_b, "OnConnectedCall", mb);
        });
        Step("Bob plays the announcement; Alice records what she hears", [&] {
            return m_a.StartRecording(0, m_recording.c_str(), 1, 0) && m_b.PlayWaveOpen(0, m_announcement.c_str()) &&
                   m_b.PlayWaveStart(0, 0);
        });
        Step("Alice dials 1 2 3, Bob presses #", [&] {
            size_t ma = m_a.Mark(), mb = m_b.Mark();
            bool sent = true;
            for (const char* digit : {"1", "2", "3"}) {
                // After a failure the remaining digits are not sent, but the pauses still run.
                sent = sent && m_a.DigitDTMF(0, digit, 1);
                Pump(150);
            }
            sent = sent && m_b.DigitDTMF(0, "#", 1);
            return sent && Seen(m_b, "OnDigitDTMF(\"bob\", 0, \"1\")", mb) && Seen(m_b, "OnDigitDTMF(\"bob\", 0, \"2\")", mb) &&
                   Seen(m_b, "OnDigitDTMF(\"bob\", 0, \"3\")", mb) && Seen(m_a, "OnDigitDTMF(\"alice\", 0, \"#\")", ma);
        });
        // Mark 0 searches the history from its start, because the announcement may already have
        // ended while the digits were being exchanged.
        Step("the announcement ends", [&] { return Seen(m_b, "OnPlayWaveDone", 0); });
        Step("Alice puts Bob on hold and resumes", [&] {
            size_t ma = m_a.Mark(), mb = m_b.Mark();
            // Both sides must confirm the hold before it is lifted, otherwise the resume could
            // overtake it.
            if (!m_a.HoldLine(0) || !Seen(m_a, "OnSuccessToHold", ma) || !Seen(m_b, "OnHoldCall", mb)) return false;
            Pump(300);
            return m_a.UnHoldLine(0) && Seen(m_a, "OnSuccessToUnHold", ma) && Seen(m_b, "OnUnHoldCall", mb);
        });
        Step("Alice hangs up; both keep the call in their history", [&] {
            size_t ma = m_a.Mark(), mb = m_b.Mark();
            // Recording stops while the call is still up. Its result is not tested here; the next
            // step judges the file itself.
            m_a.StopRecording(0);
            return m_a.DisconnectCall(0) && Seen(m_b, "OnHungupCall", mb) &&
                   Seen(m_a, "OnAddCallHistory(\"alice\", 1, \"Alice\", \"alice\", \"bob\"", ma) &&
                   Seen(m_b, "OnAddCallHistory(\"bob\", 0", mb);
        });
        Step("check Alice's recording: the announcement's tone, long enough", [&] {
            std::vector<short> samples = kivwave::ReadPcm16(m_recording);
            // The length assumes 8000 samples per second, so 20000 samples count as 2.5 s.
            double seconds = static_cast<double>(samples.size()) / 8000;
            // The loudest half second carries the announcement.
            std::vector<short> loudest;
            // Starts below any possible level, so even a silent window is taken as the first
            // candidate.
            double best = -1;
            // Windows of 4000 samples (0.5 s) start every 800 samples (0.1 s). A recording of
            // 20000 samples gives 21 of them, the last starting at 16000; one shorter than 4000
            // gives none.
            for (size_t at = 0; at + 4000 <= samples.size(); at += 800) {
                std::vector<short> part(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at) + 4000);
                double rms = kivwave::Rms(part);
                if (rms > best) best = rms, loudest = part;
            }
            // With no window there is nothing to analyse; 0 Hz then fails the check below.
            double hz = loudest.empty() ? 0 : kivwave::DominantFrequency(loudest);
            std::printf("            recording: %.2f s, loudest part at %.0f Hz (level %.0f)\n", seconds, hz, best);
            // Accepts 790 to 810 Hz, and asks for a minimum level so that faint noise at the right
            // pitch does not pass.
            return seconds >= 2.0 && std::fabs(hz - kAnnouncementHz) <= 10 && best > 1000;
        });
        // From here on everything runs even after a failed step, so the engines are shut down and
        // the files removed either way.
        m_a.UnInitialize();
        m_b.UnInitialize();
        Pump(0);
        std::remove(m_announcement.c_str());
        std::remove(m_recording.c_str());
        // rmdir removes only an empty folder, so both files have to go first.
        rmdir(folder);

        std::printf("\n%d of %d steps done in %.1f s\n", m_done, m_steps, KivPhone::Elapsed() / 1000);
        if (m_done != m_steps) std::printf("the demo FAILED: see the steps marked FAILED above\n");
        else std::printf("the demo succeeded\n");
        return m_done == m_steps ? 0 : 1;
    }

private:
    // A step runs only while everything before it worked.
    void Step(const char* what, const std::function<bool()>& action) {
        ++m_steps;
        // m_steps already counts this step, so equality means that all earlier ones succeeded. If
        // step 4 fails, m_done stays at 3; step 5 then compares 3 with 4 and is skipped, as are
        // all after it.
        if (m_done != m_steps - 1) {
            std::printf("%9.3f   step %2d: %s: skipped\n", KivPhone::Elapsed() / 1000, m_steps, what);
            return;
        }
        std::printf("%9.3f   step %2d: %s\n", KivPhone::Elapsed() / 1000, m_steps, what);
        double start = KivPhone::Elapsed();
        bool ok = action();
        Pump(0);
        std::printf("%9.3f   step %2d: %s (%.0f ms)\n", KivPhone::Elapsed() / 1000, m_steps, ok ? "done" : "FAILED",
                    KivPhone::Elapsed() - start);
        // Adds 1 for success and 0 for failure.
        m_done += ok;
    }
    bool Report(const char* what, bool ok) {
        if (!ok) std::printf("demo: cannot make %s\n", what);
        return ok ? 0 : 1;
    }
    // Pumps both engines until phone reports an event starting with prefix (from mark on).
    bool Seen(KivPhone& phone, const std::string& prefix, size_t mark) {
        // Compared by address, since phone refers to one of the two members.
        KivPhone& other = &phone == &m_a ? m_b : m_a;
        return !phone.WaitFor({prefix}, mark, kStepTimeoutMs, [&] { other.ProcessEvents(0); }).empty();
    }
    void Pump(int ms) {
        // No event text begins with this control character, as each starts with a callback name,
        // so the wait cannot end early and lasts for the whole of ms.
        m_a.WaitFor({"\x01"}, m_a.Mark(), ms, [&] { m_b.ProcessEvents(0); });
    }

    KivPhone m_a, m_b;
    std::string m_announcement, m_recording;
    // Steps started or skipped, and steps that succeeded. They are equal at the end only if
    // nothing failed.
    int m_steps = 0, m_done = 0;
};
}  // namespace

int RunDemo() {
    Demo demo;
    return demo.Run();
}
