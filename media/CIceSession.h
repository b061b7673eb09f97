#pragma once
// One call's ICE (RFC 8445) through libnice: one stream of one component
// (RTP with RTCP multiplexed on it, RFC 5761), host, server-reflexive (STUN)
// and relayed (TURN over UDP) candidates, connectivity checks and nomination
// by the agent. libnice runs on a GLib main context of its own that the
// owning thread turns every few milliseconds (Pump): its callbacks and sockets
// stay on that thread, beside the rest of the line.
//
//   idle --Start--> gathering --done--> gathered --SetRemote--> checking --> ready | failed
//
// The host candidates take the line's own port (the line gives its socket
// up while ICE runs), so a peer that ignores ICE still reaches the line at
// the address the description names once ICE is stopped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/CSocketAddr.h"
#include "runtime/CKivTimerTickLib.h"

struct _NiceAgent;
struct _GMainContext;

struct CIceServers {
    // The address a STUN server saw the line's port at (RFC 8489, asked by
    // the line itself: libnice's own discovery sends RFC 3489 requests, which
    // servers such as coturn 4.6 leave unanswered). It is offered as a
    // server-reflexive candidate whose base is the host candidate on the
    // same port; checks go out from that base, as for any such candidate.
    CSocketAddr reflexive;
    CSocketAddr turn;  // unspecified: no relayed candidates
    std::string turnUser, turnPassword;
    std::string localAddress;  // host candidates on this address only; empty: every local address
};

class CIceSession final : private CKivTimerTickLib {
public:
    static constexpr int kPumpTimer = 104;
    static constexpr uint32_t kPumpMs = 5;
    enum class State { kIdle, kGathering, kGathered, kChecking, kReady, kFailed };
    using Gathered = std::function<void()>;
    using Received = std::function<void(const unsigned char* data, size_t size)>;

    CIceSession();
    ~CIceSession() override;
    CIceSession(const CIceSession&) = delete;
    CIceSession& operator=(const CIceSession&) = delete;

    // Gathers candidates on `port` of every local address (controlling: we
    // offered); `gathered` runs once, on the owning thread, from a later turn
    // of the context (never inside Start). False when the agent cannot be
    // made or the port not bound.
    bool Start(bool controlling, int port, const CIceServers& servers, Gathered gathered, Received received);
    void Stop();
    State GetState() const { return m_state; }
    bool Active() const { return m_state != State::kIdle; }

    // Our side for the description: "ice-ufrag:..", "ice-pwd:..", "candidate:.."
    // (without "a="), and the default candidate (server-reflexive, else host).
    std::vector<std::string> LocalAttributes() const;
    bool DefaultCandidate(CSocketAddr& out) const;

    // The peer's ufrag, password and candidates (of component 1) from its
    // description; the checks start. False when it names no credentials or
    // no candidate the agent takes. The same credentials again change nothing.
    bool SetRemote(const std::vector<std::string>& attributes);

    // RTP or RTCP over the selected pair; false before one is selected.
    bool Send(const unsigned char* data, size_t size);
    // The selected pair's candidate types ("host", "srflx", "prflx", "relay"), empty before.
    const std::string& LocalType() const { return m_localType; }
    const std::string& RemoteType() const { return m_remoteType; }

    // Turns the agent's context: timers, checks, received datagrams (every
    // kPumpMs while the session runs).
    void Pump();

private:
    void OnTimerTick(int) override { Pump(); }
    // The IPv4 host candidate (on the line's port), the base of a server-reflexive one.
    bool HostOnPort(CSocketAddr& out) const;
    static void OnGatheringDone(_NiceAgent* agent, unsigned stream, void* self);
    static void OnStateChanged(_NiceAgent* agent, unsigned stream, unsigned component, unsigned state, void* self);
    static void OnSelectedPair(_NiceAgent* agent, unsigned stream, unsigned component, void* local, void* remote,
                               void* self);
    static void OnReceive(_NiceAgent* agent, unsigned stream, unsigned component, unsigned size, char* data, void* self);

    _GMainContext* m_context = nullptr;
    _NiceAgent* m_agent = nullptr;
    unsigned m_stream = 0;
    State m_state = State::kIdle;
    Gathered m_gathered;
    Received m_received;
    std::string m_remoteUfrag, m_remotePassword;
    std::string m_localType, m_remoteType;
    CSocketAddr m_reflexive;
};
