// Starts the engine, prints what it reports and stops it again.

#include <cstdio>
#include <string>

#include "kivsip/KivSIPUserAgentLib.h"

namespace {
// Takes one engine object through its whole life on the main thread: versions, Initialize, a few
// queries, a reachability report, UnInitialize. The overrides print the events that ProcessEvents
// delivers, so main calls it after each stage that may raise some, including a failed Initialize
// and the final UnInitialize.
class DemoPhone : public CKivSIPUserAgentLib {
public:
    void OnInitialized() override { std::printf("event: OnInitialized\n"); }
    void OnUnInitialized() override { std::printf("event: OnUnInitialized\n"); }
    void OnNetworkReachability(int available) override {
        std::printf("event: OnNetworkReachability(%d)\n", available);
    }
    void OnKivErrorMsg(const char* method, const char* message, int code) override {
        std::printf("event: OnKivErrorMsg(\"%s\", \"%s\", %d)\n", method, message, code);
    }
};
}  // namespace

int main() {
    DemoPhone phone;
    // Returned texts live until the next string-returning call: copy them.
    std::string version = phone.GetVersionFile();
    std::string sdk = phone.GetVersionSDK();
    std::printf("kivsip %s (SDK %s)\n", version.c_str(), sdk.c_str());
    if (!phone.Initialize()) {
        // Events queued by the failed start are printed before the summary line.
        phone.ProcessEvents(0);
        std::printf("Initialize failed: %s\n", phone.GetKivErrorMsg());
        return 1;
    }
    std::printf("User-Agent: %s\n", phone.GetUserAgentSIP());
    std::printf("network available: %d\n", phone.IsNetworkAvailable());
    phone.NetworkReachability(1);
    phone.ProcessEvents(100);
    phone.UnInitialize();
    // Prints what the shutdown raised, before phone goes away.
    phone.ProcessEvents(0);
    return 0;
}
