// Built only from the installed header and `pkg-config kivsip`: the first
// steps of an application, checked end to end.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kivsip/KivSIPUserAgentLib.h>

namespace {
// Turns each callback into one string, in order of arrival, so a check can compare the whole
// history with a single vector equality. An error becomes "OnKivErrorMsg:method:message:code",
// which puts all its arguments under the same comparison.
class Phone : public CKivSIPUserAgentLib {
public:
    std::vector<std::string> events;
    void OnInitialized() override { events.push_back("OnInitialized"); }
    void OnUnInitialized() override { events.push_back("OnUnInitialized"); }
    void OnKivErrorMsg(const char* method, const char* message, int code) override {
        events.push_back(std::string("OnKivErrorMsg:") + method + ":" + message + ":" + std::to_string(code));
    }
};

int g_failures = 0;
// Counts a failure and carries on instead of stopping, so one run reports every check; main turns
// the count into the exit code.
void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++g_failures;
}
}  // namespace

int main() {
    Phone phone;
    Check(std::string(phone.GetVersionFile()) == "8.2.8.0", "GetVersionFile is 8.2.8.0");
    Check(std::string(phone.GetVersionSDK()) == "8.2", "GetVersionSDK is 8.2");
    Check(phone.HoldLine(0) == 0, "HoldLine(0) fails before Initialize");
    Check(phone.events.empty(), "no event inside the failing call");
    // The failed HoldLine only queued its error: events was still empty after the call, and this
    // is what delivers it.
    phone.ProcessEvents(0);
    Check(phone.events == std::vector<std::string>{"OnKivErrorMsg:HoldLine:Please make your SIP Account online first!:10"},
          "OnKivErrorMsg arrives from ProcessEvents");
    phone.events.clear();
    // No ProcessEvents follows, so OnInitialized has to arrive before Initialize returns.
    Check(phone.Initialize() == 1, "Initialize");
    Check(phone.events == std::vector<std::string>{"OnInitialized"}, "OnInitialized once");
    Check(std::string(phone.GetUserAgentSIP()) == "KivZudurURA(WindowsOS)/v8.2.8.0", "default User-Agent");
    phone.events.clear();
    // A second Initialize without UnInitialize restarts the library: the old session's end is
    // reported before the new start.
    Check(phone.Initialize() == 1, "Initialize again");
    Check((phone.events == std::vector<std::string>{"OnUnInitialized", "OnInitialized"}),
          "OnUnInitialized then OnInitialized");
    phone.events.clear();
    phone.UnInitialize();
    Check(phone.events == std::vector<std::string>{"OnUnInitialized"}, "UnInitialize fires OnUnInitialized");
    std::printf("%d passed, %d failed\n", 10 - g_failures, g_failures);
    return g_failures == 0 ? 0 : 1;
}
