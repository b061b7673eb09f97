#pragma once
// A framework thread to own sockets, a recorder of socket events, and waits
// that never hang (every wait has a deadline).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/CKivSocketNET.h"
#include "runtime/CKivThreadUILib.h"

class OwnerThread : public CKivThreadUILib {
public:
    explicit OwnerThread(CKivClock* clock = nullptr) { Start("owner", 0, false, clock); }
    ~OwnerThread() override { Stop(); }

protected:
    void OnThreadCommand(int, void*, int64_t) override {}
};

struct SocketEvent {
    std::string kind;  // accepted, connected, connect-failed, closed, received, error
    int transport = -1;
    std::string data;
    std::string peerHost;
    int peerPort = 0;
    int code = 0;
};

// Records events arriving on the owner thread; readers wait with a deadline.
class EventLog {
public:
    void Add(SocketEvent event) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    // Waits until at least count events of the kind arrived (or the deadline).
    std::vector<SocketEvent> WaitFor(const std::string& kind, size_t count,
                                     std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, deadline, [&] { return Count(kind) >= count; });
        std::vector<SocketEvent> out;
        for (auto& e : m_events)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    size_t CountOf(const std::string& kind) {
        std::lock_guard<std::mutex> guard(m_lock);
        return Count(kind);
    }

private:
    size_t Count(const std::string& kind) const {
        size_t n = 0;
        for (auto& e : m_events) n += e.kind == kind;
        return n;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<SocketEvent> m_events;
};

inline SocketEvent MakeEvent(const char* kind, int transport, const CSocketPeerRef& peer) {
    SocketEvent e;
    e.kind = kind;
    e.transport = transport;
    if (!peer.IsEmpty()) {
        e.peerHost = peer.GetPeer()->GetRemote().ToText().GetBuffer();
        e.peerPort = peer.GetPeer()->GetRemote().GetPort();
    }
    return e;
}

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}
