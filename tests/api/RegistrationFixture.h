/*
 * Gives each test a running user-agent thread, one account named "Alice" and a registrar socket
 * that the test answers by hand. Commands enter through Run, and Advance moves the virtual clock
 * and runs the due timers on that thread, so engine time passes only when a test asks for it.
 * Events collect in the spy, where WaitFor looks for them.
 */
#pragma once
// Accounts and registration on the user-agent thread, with a registrar
// played by the test over real UDP and timers on virtual time.

#include <gtest/gtest.h>

#include <atomic>

#include "api/CKivCommandRecord.h"
#include "api/CKivUserAgentThread.h"
#include "api/KivCommandCodes.h"
#include "runtime/CNetworkReachability.h"
#include "sip/CKivUserAgentMain.h"
#include "sip/KivEventCodes.h"
#include "support/EventSpy.h"
#include "support/FakeSipPeer.h"
#include "support/NetTestSupport.h"

// The probe is a plain function without context, so its answer lives in a global; it is atomic
// because test and engine run on different threads.
inline std::atomic<bool> g_network{true};
inline bool NetworkProbe() { return g_network.load(); }

// A base class is built before the members of Registration and destroyed after them, so the clock
// outlives the thread that holds its address.
struct ClockHolder {
    CKivManualClock clock{0};
};

class Registration : public ::testing::Test, protected ClockHolder {
protected:
    void SetUp() override {
        // The flag is shared by the tests of a process, and an earlier one may have left it false.
        g_network = true;
        CNetworkReachabilityLib::SetProbe(&NetworkProbe);
        ASSERT_TRUE(thread.Start(&clock));
        ASSERT_TRUE(Run(kivcmd::kInitialize).success);
        ASSERT_TRUE(AddAccount("Alice", registrar.Port()));
    }
    void TearDown() override {
        thread.Stop();
        CNetworkReachabilityLib::SetProbe(nullptr);
    }

    // The record is taken by value, filled in by the command and returned with its results.
    CKivCommandRecord Run(int code, CKivCommandRecord record = {}) {
        EXPECT_TRUE(thread.SubmitCommand(code, &record, 0, true));
        return record;
    }
    int LastError() { return Run(kivcmd::kGetLastError).r0; }
    bool AddAccount(const char* name, int proxyPort, int transport = 0, const char* proxy = "127.0.0.1") {
        CKivCommandRecord r;
        r.t[0] = name;
        r.i[0] = transport;
        r.t[1] = "127.0.0.1";
        r.t[2] = "Alice A";
        r.t[3] = "100";
        r.t[4] = "100";
        r.t[5] = "secret";
        r.t[6] = "example.com";
        r.t[7] = proxy;
        r.i[2] = proxyPort;
        return Run(kivcmd::kAddAccountSIP, r).success;
    }
    bool Register(int expiry = -1, const char* name = "alice") {
        CKivCommandRecord r;
        r.t[0] = name;
        r.i[0] = expiry;
        return Run(kivcmd::kRegisterAccountSIP, r).success;
    }
    bool Command(int code, const char* name, int a = 0, int b = 0, int c = 0) {
        CKivCommandRecord r;
        r.t[0] = name;
        r.i[0] = a;
        r.i[1] = b;
        r.i[2] = c;
        return Run(code, r).success;
    }
    void Advance(uint64_t ms) {
        // The timer service belongs to the thread, so both steps run there.
        thread.Invoke([&] {
            clock.Advance(ms);
            CKivTimerService::Current()->RunDue();
        });
    }
    int AccountPort(const char* name = "alice") {
        int port = 0;
        thread.Invoke([&] { port = thread.Core()->Accounts().Find(name)->LocalPort(); });
        return port;
    }
    // Receives the next REGISTER (skipping keep-alives).
    CSIPPacket NextRegister() {
        CSIPPacket p;
        EXPECT_TRUE(registrar.Receive(p)) << "no REGISTER arrived";
        EXPECT_TRUE(p.IsMethod("REGISTER"));
        return p;
    }
    // Counts since the test began, so a second event of one kind needs count 2.
    bool WaitFor(int code, int count = 1) {
        return Eventually([&] { return spy.Count(code) >= count; });
    }
    // Registers and answers 200 with the given extra headers.
    void RegisterOk(const std::string& extra = "Expires: 3600\r\n") {
        ASSERT_TRUE(Register());
        registrar.Respond(NextRegister(), 200, "OK", extra);
        ASSERT_TRUE(WaitFor(kivevt::kSuccessToRegister));
    }

    // Declared before the thread, so the thread is destroyed first, while the spy it refers to
    // still exists.
    FakeSipPeer registrar;
    EventSpy spy;
    CKivUserAgentThread thread{spy};
};
