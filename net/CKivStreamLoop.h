#pragma once
// The thread that carries every connection of one TCP or TLS transport: the
// framework's epoll loop with each connection's socket in its set, so the
// number of threads stays the same whatever the number of peers.

#include <functional>

#include "runtime/CKivThreadUILib.h"

class CKivStreamLoop final : public CKivThreadUILib {
public:
    static constexpr const char* kThreadName = "xKivStreamThread";

    // onFailure runs on the loop thread when the loop ends without being stopped.
    explicit CKivStreamLoop(std::function<void()> onFailure = {}) : m_onFailure(std::move(onFailure)) {}
    ~CKivStreamLoop() override { Stop(); }

    bool Start() { return CKivThreadUILib::Start(kThreadName); }

protected:
    void OnThreadStart() override;
    void OnThreadExit() override;
    void OnThreadCommand(int, void*, int64_t) override {}

private:
    std::function<void()> m_onFailure;
};
