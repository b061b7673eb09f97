/*
 * Runs one libnice agent on a private GLib context that is turned only from Pump, on the session's
 * timer, and from Stop. Start builds agent and stream and begins gathering. From then on the
 * static callbacks, which get the session as their user pointer, move m_state or hand datagrams to
 * m_received. That state gates the rest: LocalAttributes is empty until gathering ends, SetRemote
 * needs a started session, and Send works only in kReady. Stop undoes everything and also serves
 * as the cleanup of a Start that failed halfway.
 */
#include "media/CIceSession.h"

#include <nice/agent.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>

namespace {
constexpr unsigned kComponent = 1;
constexpr int kPumpLimit = 64;  // dispatches per tick: a flood cannot hold the thread

const char* TypeName(NiceCandidateType type) {
    switch (type) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
    }
    return "";
}

// rfind with position 0 can match only at the very start, so the rest of the text is not searched.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Length and digits are checked before the conversion, so std::stoull meets no sign or space and,
// with the at most 10 digits used here, cannot overflow. For a port, "70000" passes the five-digit
// limit and fails the range; "123456" fails on length alone.
bool Number(const std::string& text, size_t maxDigits, unsigned long long low, unsigned long long high) {
    if (text.empty() || text.size() > maxDigits || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long value = std::stoull(text);
    return value >= low && value <= high;
}

// A candidate line by RFC 8839 5.1's grammar, with the ranges RFC 8445 gives
// (component 1..256, priority 1..2^31-1) and a real port: libnice's own
// parser clamps an absurd priority and wraps a port above 65535.
bool WellFormedCandidate(const std::string& line) {
    // The caller must have matched the ten-character prefix already: substr throws on a shorter
    // line. Whatever follows the type, such as raddr and rport, is not looked at.
    std::istringstream in(line.substr(10));  // after "candidate:"
    std::string foundation, component, transport, priority, address, port, typ, type;
    if (!(in >> foundation >> component >> transport >> priority >> address >> port >> typ >> type)) return false;
    // The cast matters because std::isalnum is undefined for negative char values.
    bool iceChars = foundation.size() <= 32 && std::all_of(foundation.begin(), foundation.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
    // Transport and address are not judged here; the agent's parser and the filter in SetRemote
    // deal with them.
    return iceChars && Number(component, 3, 1, 256) && Number(priority, 10, 1, 0x7FFFFFFF) &&
           Number(port, 5, 1, 65535) && typ == "typ" &&
           (type == "host" || type == "srflx" || type == "prflx" || type == "relay");
}
}  // namespace

CIceSession::CIceSession() = default;

CIceSession::~CIceSession() {
    Stop();
    StopAll();
}

bool CIceSession::Start(bool controlling, int port, const CIceServers& servers, Gathered gathered, Received received) {
    // libnice warns on standard error (a TURN allocation left to expire when an agent goes
    // away, for one); the engine reports through its own events, and stderr is the application's.
    static const unsigned quiet = g_log_set_handler("libnice", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    (void)quiet;
    // A second Start ends the running session first; its pending gathered callback is dropped
    // without being called.
    Stop();
    m_context = g_main_context_new();
    m_agent = nice_agent_new_full(m_context, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (!m_agent) {
        Stop();
        return false;
    }
    // No UPnP (it waits on the network for routers) and UDP only: what RTP needs.
    g_object_set(m_agent, "controlling-mode", controlling ? TRUE : FALSE, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
    // Checks through a relay wait for the peer's permissions and for holes the
    // other side punches: RFC 8489's retransmissions (RTO 500 ms, 7 requests)
    // instead of the library's two seconds.
    g_object_set(m_agent, "stun-initial-timeout", 500u, "stun-max-retransmissions", 7u, nullptr);
    // An address that does not parse fails the whole Start instead of falling back to every local
    // address.
    if (!servers.localAddress.empty()) {
        NiceAddress local;
        nice_address_init(&local);
        if (!nice_address_set_from_string(&local, servers.localAddress.c_str()) || !nice_agent_add_local_address(m_agent, &local)) {
            Stop();
            return false;
        }
    }
    // Stream ids start at 1. Zero means failure here, and in m_stream it tells Stop that there is
    // no stream to remove.
    m_stream = nice_agent_add_stream(m_agent, 1);
    if (m_stream == 0) {
        Stop();
        return false;
    }
    if (servers.turn.GetKind() != CSocketAddr::kUnspecified)
        nice_agent_set_relay_info(m_agent, m_stream, kComponent, servers.turn.ToText().GetBuffer(),
                                  static_cast<unsigned>(servers.turn.GetPort()), servers.turnUser.c_str(),
                                  servers.turnPassword.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    // Lowest and highest port are the same, so the agent has no other port to turn to, and
    // gathering fails if this one cannot be bound. With port 0 or below the agent chooses.
    if (port > 0) nice_agent_set_port_range(m_agent, m_stream, kComponent, static_cast<unsigned>(port), static_cast<unsigned>(port));
    // Handlers are connected before gathering starts so that no signal is missed. Passing this as
    // user data is also what lets Stop find and disconnect them.
    g_signal_connect(m_agent, "candidate-gathering-done", G_CALLBACK(&CIceSession::OnGatheringDone), this);
    g_signal_connect(m_agent, "component-state-changed", G_CALLBACK(&CIceSession::OnStateChanged), this);
    g_signal_connect(m_agent, "new-selected-pair-full", G_CALLBACK(&CIceSession::OnSelectedPair), this);
    nice_agent_attach_recv(m_agent, m_stream, kComponent, m_context,
                           reinterpret_cast<NiceAgentRecvFunc>(&CIceSession::OnReceive), this);
    m_gathered = std::move(gathered);
    m_received = std::move(received);
    m_reflexive = servers.reflexive;
    // Set before gathering is requested, because OnGatheringDone ignores the signal in any other
    // state.
    m_state = State::kGathering;
    if (!nice_agent_gather_candidates(m_agent, m_stream)) {
        Stop();
        return false;
    }
    SetTimer(kPumpTimer, kPumpMs);
    return true;
}

// Works on a session in any stage and may be called twice, since each resource is tested before
// release. The receive function and signal handlers are detached before the agent is released and
// the context drained, so those last turns cannot call back into this object.
void CIceSession::Stop() {
    KillTimer(kPumpTimer);
    if (m_agent) {
        if (m_stream) {
            nice_agent_attach_recv(m_agent, m_stream, kComponent, m_context, nullptr, nullptr);
            nice_agent_remove_stream(m_agent, m_stream);
        }
        g_signal_handlers_disconnect_by_data(m_agent, this);
        g_object_unref(m_agent);
    }
    if (m_context) {
        // What the agent left behind (closing sockets, timers) is dispatched and freed here.
        while (g_main_context_iteration(m_context, FALSE)) {}
        g_main_context_unref(m_context);
    }
    m_agent = nullptr;
    m_context = nullptr;
    m_stream = 0;
    m_state = State::kIdle;
    m_gathered = nullptr;
    m_received = nullptr;
    // With the old credentials gone, a later session cannot mistake a peer's identical ones for a
    // repeat in SetRemote.
    m_remoteUfrag.clear();
    m_remotePassword.clear();
    m_localType.clear();
    m_remoteType.clear();
    m_reflexive = CSocketAddr();
}

void CIceSession::Pump() {
    if (!m_context) return;
    // FALSE makes each turn return at once when nothing is due. m_context is read again every time
    // round because Stop sets it to null.
    for (int i = 0; i < kPumpLimit && m_context && g_main_context_iteration(m_context, FALSE); ++i) {}
    // Any state past gathering counts, so a session that has already failed still reports once.
    if (m_state != State::kGathering && m_gathered) {
        // Moving the callback out first makes it run once only, and keeps the function object
        // alive if it calls Stop, which clears m_gathered.
        Gathered gathered = std::move(m_gathered);
        m_gathered = nullptr;
        gathered();  // may stop the session: nothing of it is touched after
    }
}

std::vector<std::string> CIceSession::LocalAttributes() const {
    std::vector<std::string> out;
    if (!m_agent || m_state == State::kGathering || m_state == State::kIdle) return out;
    gchar *ufrag = nullptr, *password = nullptr;
    if (nice_agent_get_local_credentials(m_agent, m_stream, &ufrag, &password)) {
        out.push_back(std::string("ice-ufrag:") + ufrag);
        out.push_back(std::string("ice-pwd:") + password);
    }
    // g_free accepts null, so both strings are released whether or not the credentials were
    // obtained.
    g_free(ufrag);
    g_free(password);
    // The returned list and its candidates are copies owned by the caller, hence the full free
    // below.
    GSList* candidates = nice_agent_get_local_candidates(m_agent, m_stream, kComponent);
    for (GSList* it = candidates; it; it = it->next) {
        gchar* line = nice_agent_generate_local_candidate_sdp(m_agent, static_cast<NiceCandidate*>(it->data));
        if (line) {
            std::string text = line;
            out.push_back(StartsWith(text, "a=") ? text.substr(2) : text);
        }
        g_free(line);
    }
    if (m_reflexive.GetKind() != CSocketAddr::kUnspecified) {
        // RFC 8445 5.1.2.1: type preference 100, local preference 65535, component 1.
        constexpr uint32_t kPriority = (100u << 24) | (65535u << 8) | 255u;
        CSocketAddr base;
        std::string related;
        // Without an IPv4 host candidate the raddr and rport part is left out, and the line is
        // still offered.
        if (HostOnPort(base)) related = " raddr " + std::string(base.ToText().GetBuffer()) + " rport " + std::to_string(base.GetPort());
        // kPriority comes to 1677721600 + 16776960 + 255 = 1694498815; the last term is 256 minus
        // the component number.
        out.push_back("candidate:kivsrflx 1 UDP " + std::to_string(kPriority) + " " + m_reflexive.ToText().GetBuffer() +
                      " " + std::to_string(m_reflexive.GetPort()) + " typ srflx" + related);
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return out;
}

// Takes the first IPv4 host candidate that Assign accepts; one it refuses does not end the search.
// Needs a live agent, which LocalAttributes has checked.
bool CIceSession::HostOnPort(CSocketAddr& out) const {
    GSList* candidates = nice_agent_get_local_candidates(m_agent, m_stream, kComponent);
    bool found = false;
    for (GSList* it = candidates; it && !found; it = it->next) {
        auto* c = static_cast<const NiceCandidate*>(it->data);
        if (c->type != NICE_CANDIDATE_TYPE_HOST || nice_address_ip_version(&c->addr) != 4) continue;
        char text[NICE_ADDRESS_STRING_LEN] = "";
        nice_address_to_string(&c->addr, text);
        found = out.Assign(text, static_cast<int>(nice_address_get_port(&c->addr)));
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return found;
}

bool CIceSession::DefaultCandidate(CSocketAddr& out) const {
    if (!m_agent) return false;
    // The address learned by the line itself wins over anything the agent gathered.
    if (m_reflexive.GetKind() != CSocketAddr::kUnspecified) {
        out = m_reflexive;
        return true;
    }
    GSList* candidates = nice_agent_get_local_candidates(m_agent, m_stream, kComponent);
    const NiceCandidate* best = nullptr;
    auto rank = [](const NiceCandidate* c) {
        // A peer without ICE sends to the default: the mapping of the line's port, else the port itself.
        int family = nice_address_ip_version(&c->addr) == 4 ? 0 : 10;
        // Lowest wins: IPv4 gives 0 for server-reflexive, 1 for host and 5 otherwise, and IPv6
        // adds 10. Thus an IPv4 host (1) beats an IPv6 server-reflexive candidate (10).
        return family + (c->type == NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE ? 0 : c->type == NICE_CANDIDATE_TYPE_HOST ? 1 : 5);
    };
    for (GSList* it = candidates; it; it = it->next) {
        auto* c = static_cast<const NiceCandidate*>(it->data);
        if (c->type == NICE_CANDIDATE_TYPE_RELAYED) continue;
        // On equal rank the earlier candidate stays. best points into the list, so the list is
        // freed only after its address is read.
        if (!best || rank(c) < rank(best)) best = c;
    }
    bool found = false;
    if (best) {
        char text[NICE_ADDRESS_STRING_LEN] = "";
        nice_address_to_string(&best->addr, text);
        found = out.Assign(text, static_cast<int>(nice_address_get_port(&best->addr)));
    }
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    return found;
}

bool CIceSession::SetRemote(const std::vector<std::string>& attributes) {
    if (!m_agent || m_state == State::kIdle) return false;
    std::string ufrag, password;
    GSList* candidates = nullptr;
    // Credentials are collected in a pass of their own, since candidate lines may come before
    // them. If one is repeated, the last counts.
    for (const std::string& a : attributes) {
        if (StartsWith(a, "ice-ufrag:")) ufrag = a.substr(10);
        else if (StartsWith(a, "ice-pwd:")) password = a.substr(8);
    }
    if (ufrag.empty() || password.empty()) return false;
    if (ufrag == m_remoteUfrag && password == m_remotePassword) return true;  // a refresh or hold: no restart
    for (const std::string& a : attributes) {
        if (!StartsWith(a, "candidate:") || !WellFormedCandidate(a)) continue;
        NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(m_agent, m_stream, ("a=" + a).c_str());
        if (!c) continue;  // TCP candidates, other components' and damaged lines are not ours
        // Kept candidates belong to the list and are freed with it; a rejected one must be freed
        // here.
        if (c->component_id == kComponent && c->transport == NICE_CANDIDATE_TRANSPORT_UDP)
            candidates = g_slist_append(candidates, c);
        else
            nice_candidate_free(c);
    }
    // An empty list fails before the agent is touched. Credentials go in ahead of the candidates,
    // and at least one candidate must be accepted.
    bool set = candidates && nice_agent_set_remote_credentials(m_agent, m_stream, ufrag.c_str(), password.c_str()) &&
               nice_agent_set_remote_candidates(m_agent, m_stream, kComponent, candidates) > 0;
    g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    if (!set) return false;
    // Remembered only on success, so the same description can be tried again after a failure.
    m_remoteUfrag = ufrag;
    m_remotePassword = password;
    // A ready session stays ready, so Send is not refused while new credentials are being taken
    // in.
    if (m_state != State::kReady) m_state = State::kChecking;
    return true;
}

// A datagram counts as sent only if the agent reports its full size; an error or a shorter count
// gives false.
bool CIceSession::Send(const unsigned char* data, size_t size) {
    if (!m_agent || m_state != State::kReady) return false;
    return nice_agent_send(m_agent, m_stream, kComponent, static_cast<unsigned>(size), reinterpret_cast<const gchar*>(data)) ==
           static_cast<int>(size);
}

void CIceSession::OnGatheringDone(_NiceAgent*, unsigned, void* self) {
    auto* s = static_cast<CIceSession*>(self);
    // The test keeps a late signal from setting back a state that has already moved on.
    if (s->m_state == State::kGathering) s->m_state = State::kGathered;  // Pump reports it
}

// Other component states leave m_state alone, so a ready session that goes back to connecting
// still sends. A failed one becomes ready if a pair works later.
void CIceSession::OnStateChanged(_NiceAgent*, unsigned, unsigned component, unsigned state, void* self) {
    auto* s = static_cast<CIceSession*>(self);
    if (component != kComponent) return;
    // Connected: a pair works and carries media while the checks go on; ready: nominated.
    if (state == NICE_COMPONENT_STATE_READY || state == NICE_COMPONENT_STATE_CONNECTED) s->m_state = State::kReady;
    else if (state == NICE_COMPONENT_STATE_FAILED) s->m_state = State::kFailed;
}

void CIceSession::OnSelectedPair(_NiceAgent*, unsigned, unsigned component, void* local, void* remote, void* self) {
    auto* s = static_cast<CIceSession*>(self);
    if (component != kComponent) return;
    // Only the type names are copied; no pointer to the agent's candidates is kept.
    s->m_localType = TypeName(static_cast<NiceCandidate*>(local)->type);
    s->m_remoteType = TypeName(static_cast<NiceCandidate*>(remote)->type);
}

// Runs inside a turn of the context and passes the agent's buffer on without copying, so the
// receiver must copy what it wants to keep. Empty datagrams are dropped.
void CIceSession::OnReceive(_NiceAgent*, unsigned, unsigned component, unsigned size, char* data, void* self) {
    auto* s = static_cast<CIceSession*>(self);
    if (component == kComponent && s->m_received && size > 0)
        s->m_received(reinterpret_cast<const unsigned char*>(data), size);
}
