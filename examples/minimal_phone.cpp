// A minimal softphone on kivsip: registers, then calls NUMBER (if given) or
// answers the first incoming call; Enter hangs up, q quits.
//
//   g++ -std=c++20 minimal_phone.cpp $(pkg-config --cflags --libs kivsip) -o minimal_phone
//   ./minimal_phone pbx.example.com 1001 secret [NUMBER]

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <kivsip/KivSIPUserAgentLib.h>

// The callbacks run inside main's ProcessEvents calls, on the thread that constructed the object,
// so these plain fields are shared with main's loop without a lock.
class MinimalPhone : public CKivSIPUserAgentLib {
public:
    // Setting finished ends main's loop; a failed registration or a failed outgoing call does so,
    // while a remote hang-up only clears inCall and the program keeps waiting.
    bool registered = false, inCall = false, finished = false;
    std::string number;

    void OnSuccessToRegister(const char* account) override {
        std::printf("registered %s\n", account);
        registered = true;
        if (!number.empty() && !inCall) {
            // -1/-1: the default sound devices; -2/-2 would run without any.
            if (!DialCall(account, -1, "", "", number.c_str(), -1, -1))
                std::printf("cannot dial: %s\n", GetKivErrorMsg());
        }
    }
    void OnFailToRegister(const char* account, int status, const char* reason) override {
        std::printf("registration of %s failed: %d %s\n", account, status, reason);
        finished = true;
    }
    void OnDialingCall(const char*, int line, int status, const char* reason) override {
        std::printf("line %d: %d %s\n", line, status, reason);
    }
    void OnDialCallFailed(const char*, int line, int status, const char* reason, const char*) override {
        std::printf("line %d: call failed: %d %s\n", line, status, reason);
        finished = true;
    }
    void OnIncomingCallStarted(const char*, const char*, const char* name, const char* user, const char*, const char*,
                               const char*) override {
        std::printf("incoming call from %s <%s>: answering\n", name, user);
        // Line -1 lets the engine choose a free line, and the empty call id takes the oldest call
        // still ringing.
        if (!AcceptCall(-1, "", -1, -1)) std::printf("cannot answer: %s\n", GetKivErrorMsg());
    }
    void OnConnectedCall(const char*, int line, const char* address, int port) override {
        std::printf("line %d: connected (media %s:%d); Enter hangs up\n", line, address, port);
        inCall = true;
    }
    void OnHungupCall(const char*, int line) override {
        std::printf("line %d: the other side hung up\n", line);
        inCall = false;
    }
    void OnDigitDTMF(const char*, int line, const char* digit) override { std::printf("line %d: digit %s\n", line, digit); }
    void OnChatRecvMsgText(const char*, const char* contact, const char* text, int) override {
        std::printf("message from %s: %s\n", contact, text);
    }
    void OnKivErrorMsg(const char* method, const char* message, int code) override {
        std::printf("%s: %s (%d)\n", *method ? method : "engine", message, code);
    }
};

int main(int argc, char** argv) {
    // argc counts the program name too: SERVER, USER and PASSWORD make 4, and a NUMBER makes 5 and
    // sits in argv[4].
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SERVER USER PASSWORD [NUMBER]\n", argv[0]);
        return 2;
    }
    MinimalPhone phone;
    if (argc > 4) phone.number = argv[4];
    if (!phone.Initialize()) {
        std::fprintf(stderr, "cannot start: %s\n", phone.GetKivErrorMsg());
        return 1;
    }
    // UDP to SERVER:5060; empty listen address and port: any.
    if (!phone.AddAccountSIP("main", 0, "", 0, "", argv[2], argv[2], argv[3], "", argv[1], 5060) ||
        !phone.RegisterAccountSIP("main", 600)) {
        std::fprintf(stderr, "cannot register: %s\n", phone.GetKivErrorMsg());
        return 1;
    }
    // Events are delivered on this thread by ProcessEvents; wait for them and for the keyboard together.
    while (!phone.finished) {
        // Rebuilding the array on each pass starts revents at zero. With timeout -1, poll sleeps
        // until an event or a key arrives; an error, including interruption by a signal, leaves
        // the loop.
        pollfd fds[2] = {{phone.GetEventFd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) break;
        if (fds[0].revents) phone.ProcessEvents(0);
        if (fds[1].revents) {
            char key[64];
            ssize_t n = read(STDIN_FILENO, key, sizeof key);
            // A terminal in its usual line mode delivers input at Enter, so a bare Enter reads as
            // one newline and falls through to the hang-up. End of input gives 0 and quits like q.
            if (n <= 0 || key[0] == 'q') break;
            // inCall is cleared by hand because the engine reports nothing about a call after
            // DisconnectCall, so OnHungupCall would not do it.
            if (phone.inCall) phone.DisconnectCall(0), phone.inCall = false;
        }
    }
    phone.UnRegisterAccountSIP("main");
    // Waits up to half a second for events, such as the answer to the unregistration, before the
    // engine stops.
    phone.ProcessEvents(500);
    phone.UnInitialize();
    // Delivers what UnInitialize queued while the object is still whole; the destructor can no
    // longer run the derived callbacks.
    phone.ProcessEvents(0);
    return 0;
}
