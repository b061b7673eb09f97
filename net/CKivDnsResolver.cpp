/*
 * Resolves NAPTR, SRV and address records through one c-ares channel and reports each result to a
 * callback from a posted job. A lookup tries its cache first; on a miss it hands c-ares a
 * heap-allocated Query that comes back in the answer callback, which parses, caches and defers the
 * completion. c-ares says through OnSocketState which sockets to watch, epoll events return
 * through Process, and one timer drives its timeouts. Reschedule must follow whatever can change
 * the pending lookups, or timeouts stall. The caches, watches and in-flight count are unlocked, so
 * they belong to the thread the resolver is attached to.
 */
#include "net/CKivDnsResolver.h"

#include <algorithm>
#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>

#include "runtime/CKivTimerService.h"

namespace {
constexpr int kDeliverJob = 1;

struct Completion final : CKivRunnableNodeUI {
    explicit Completion(std::function<void()> f) : run(std::move(f)) {}
    std::function<void()> run;
};

// Builds the cache key and the name sent in the query, so spellings of one name share an entry:
// "Example.COM." becomes "example.com". The cast to unsigned char matters because tolower is
// undefined for negative char values.
std::string Key(const std::string& name) {
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    while (!key.empty() && key.back() == '.') key.pop_back();
    return key;
}

// "host:port" items separated by commas, host an IPv4 address or a
// bracketed IPv6 one ("[v6]:port"), the port optional; c-ares alone lets
// through ports past 65535 and unclosed brackets.
bool IsServerList(const std::string& text) {
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(begin, end - begin);
        std::string host = item, port;
        if (!item.empty() && item.front() == '[') {
            size_t close = item.find(']');
            if (close == std::string::npos) return false;
            host = item.substr(1, close - 1);
            std::string rest = item.substr(close + 1);
            if (!rest.empty() && rest.front() != ':') return false;
            if (!rest.empty()) port = rest.substr(1);
        } else if (size_t colon = item.find(':'); colon != std::string::npos && item.find(':', colon + 1) == std::string::npos) {
            // Reached with exactly one colon, which means IPv4 with a port. Two or more colons
            // without brackets are a bare IPv6 address, kept whole as the host.
            host = item.substr(0, colon);
            port = item.substr(colon + 1);
            if (port.empty()) return false;
        }
        unsigned char raw[sizeof(in6_addr)];
        if (inet_pton(AF_INET, host.c_str(), raw) != 1 && inet_pton(AF_INET6, host.c_str(), raw) != 1) return false;
        if (!port.empty()) {
            // Five digits at most keeps stoi from overflowing; "70000" passes here and falls to
            // the range check below.
            if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
            int number = std::stoi(port);
            if (number < 1 || number > 65535) return false;
        }
        begin = end + 1;
    }
    return true;
}

uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The smallest TTL among the answer records of a type. This c-ares version's
// record parsers drop TTLs, so the answer section is walked here, names
// skipped with the library's own expansion.
uint32_t MinAnswerTtl(const unsigned char* answer, int length, int type) {
    // The DNS header is 12 bytes, with the question count at offset 4 and the answer count at 6.
    // Returning 0 here, as below, means the answer is not cached.
    if (length < 12) return 0;
    int questions = Read16(answer + 4), answers = Read16(answer + 6);
    const unsigned char* p = answer + 12;
    const unsigned char* end = answer + length;
    auto skipName = [&]() {
        // Names may end in a compression pointer, so the expanded length says nothing about the
        // space taken. `used` is the encoded length at p, for example 2 for a bare pointer, and is
        // what p must advance by.
        char* name = nullptr;
        long used = 0;
        if (ares_expand_name(p, answer, length, &name, &used) != ARES_SUCCESS) return false;
        ares_free_string(name);
        p += used;
        return p <= end;
    };
    for (int i = 0; i < questions; ++i) {
        if (!skipName() || end - p < 4) return 0;
        // Type and class, two bytes each, follow a question's name.
        p += 4;
    }
    uint32_t ttl = UINT32_MAX;
    for (int i = 0; i < answers; ++i) {
        // After its name a record has 10 fixed bytes: type, class, four of TTL (00 00 01 2C is 300
        // s) and the data length. A truncated record ends the walk, and the smallest TTL found
        // before it still counts.
        if (!skipName() || end - p < 10) break;
        uint32_t recordTtl = static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
                             static_cast<uint32_t>(p[6]) << 8 | p[7];
        int recordLength = Read16(p + 8);
        if (Read16(p) == type) ttl = std::min(ttl, recordTtl);
        p += 10;
        if (end - p < recordLength) break;
        p += recordLength;
    }
    return ttl == UINT32_MAX ? 0 : ttl;
}

// Refuses the all-zero addresses, which name no host to connect to, and families other than IPv4
// and IPv6.
bool IsUsableAddress(const sockaddr* address) {
    if (address->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr != 0;
    if (address->sa_family != AF_INET6) return false;
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return !IN6_IS_ADDR_UNSPECIFIED(&a) && !IN6_IS_ADDR_LINKLOCAL(&a);  // no zone to reach a link-local one
}
}  // namespace

// One c-ares socket in the owner thread's epoll set.
class CKivDnsResolver::Watch final : public CKivThreadNodeUI {
public:
    // Holds a plain reference, so a watch must not outlive its resolver.
    explicit Watch(CKivDnsResolver& owner) : m_owner(owner) {}
    void OnSignalled(uint32_t events) override { m_owner.Process(GetFd(), events); }

private:
    CKivDnsResolver& m_owner;
};

// Context of one lookup, owned by c-ares as a raw pointer from the Lookup call until the answer
// callback takes it back. c-ares calls back once per lookup, also on failure or when the channel
// is destroyed, so it is freed exactly once. Only the callback matching the type is filled.
struct CKivDnsResolver::Query {
    CKivDnsResolver* owner;
    std::string key;
    int type;  // ns_t_naptr, ns_t_srv, or 0 for addresses
    NaptrDone naptrDone;
    SrvDone srvDone;
    AddressDone addressDone;
};

CKivDnsResolver::CKivDnsResolver() {
    static std::once_flag once;
    // Library initialisation is process-wide, so it runs once however many resolvers exist.
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    Attach();
    OpenChannel();
}

CKivDnsResolver::~CKivDnsResolver() {
    // Must be set before the channel goes: destroying it runs the answer callbacks at once, and
    // this flag makes them drop their results instead of posting to a resolver being torn down.
    m_closing = true;
    CloseChannel();
    StopAll();
    Detach();
}

bool CKivDnsResolver::OpenChannel() {
    ares_options options{};
    options.sock_state_cb = &CKivDnsResolver::OnSocketState;
    options.sock_state_cb_data = this;
    options.timeout = kTimeoutMs;
    options.tries = 2;
    ares_channel channel = nullptr;
    // c-ares reads only the options named in this mask; ARES_OPT_TIMEOUTMS also makes the timeout
    // count in milliseconds. m_channel is written only on success.
    if (ares_init_options(&channel, &options, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) !=
        ARES_SUCCESS)
        return false;
    m_channel = channel;
    return true;
}

void CKivDnsResolver::CloseChannel() {
    if (!m_channel) return;
    ares_channel channel = m_channel;
    // Cleared first, so code reached from the callbacks during ares_destroy finds no channel to
    // use.
    m_channel = nullptr;
    ares_destroy(channel);  // lookups in flight complete with ARES_EDESTRUCTION
    for (auto& [fd, watch] : m_watches) watch->RemoveFromThread();
    m_watches.clear();
    m_retired.clear();
}

// Swaps in a new channel instead of changing the live one, so a refused list leaves the old
// channel, its lookups and the cache in service. Null or empty text keeps the servers c-ares takes
// from the system configuration.
bool CKivDnsResolver::SetServers(const char* servers) {
    std::string wanted = servers ? servers : "";
    if (!wanted.empty() && !IsServerList(wanted)) return false;
    ares_channel previous = m_channel;
    m_channel = nullptr;
    if (!OpenChannel()) {
        m_channel = previous;
        return false;
    }
    if (!wanted.empty() && ares_set_servers_ports_csv(m_channel, wanted.c_str()) != ARES_SUCCESS) {
        ares_channel rejected = m_channel;
        m_channel = previous;
        ares_destroy(rejected);
        return false;
    }
    // Lookups of the old channel fail (their completions still arrive); its answers no longer count.
    if (previous) ares_destroy(previous);
    m_servers = wanted;
    ClearCache();
    // The old channel's lookups have all called back by now, so the in-flight count has dropped
    // and the timer is stopped.
    Reschedule();
    return true;
}

void CKivDnsResolver::ClearCache() {
    m_naptrCache.clear();
    m_srvCache.clear();
    m_addressCache.clear();
}

const char* CKivDnsResolver::ErrorText(int status) { return ares_strerror(status); }

uint64_t CKivDnsResolver::NowMs() const {
    CKivTimerService* timers = CKivTimerService::Current();
    return timers ? timers->Clock().NowMs() : CKivClock::System().NowMs();
}

template <typename T>
bool CKivDnsResolver::FromCache(std::map<std::string, Cached<T>>& cache, const std::string& key, T& out) {
    auto it = cache.find(key);
    if (it == cache.end()) return false;
    // Expired entries are removed when asked for; others stay until Remember needs the room.
    if (it->second.expiresMs <= NowMs()) {
        cache.erase(it);
        return false;
    }
    out = it->second.value;
    return true;
}

template <typename T>
void CKivDnsResolver::Remember(std::map<std::string, Cached<T>>& cache, const std::string& key, const T& value,
                               uint32_t ttl) {
    // Empty results are not stored, so a name without records is asked for again each time.
    if (ttl == 0 || value.empty()) return;
    uint64_t now = NowMs();
    if (cache.size() >= kMaxCacheEntries) std::erase_if(cache, [now](const auto& e) { return e.second.expiresMs <= now; });
    // With nothing expired, the entry whose key sorts first gives way, not the oldest one.
    if (cache.size() >= kMaxCacheEntries) cache.erase(cache.begin());
    // The TTL is capped, then widened to 64 bits before scaling to milliseconds: 300 s stored at
    // 1000 ms, if under the cap, expires at 301000.
    cache[key] = Cached<T>{now + static_cast<uint64_t>(std::min(ttl, kMaxTtlSeconds)) * 1000, value};
}

// From the cache, or a failure without a channel: still completed later, never inside the call.
template <typename T, typename Done>
bool CKivDnsResolver::AnsweredAtOnce(std::map<std::string, Cached<T>>& cache, const std::string& key, Done& done) {
    T cached;
    if (FromCache(cache, key, cached)) {
        // `done` is moved from only on the paths that return true; after false the caller still
        // owns it and passes it to the Query.
        Defer([done = std::move(done), cached = std::move(cached)]() mutable { done(0, std::move(cached)); });
        return true;
    }
    if (!m_channel) {
        Defer([done = std::move(done)] { done(ARES_ENOTINITIALIZED, {}); });
        return true;
    }
    return false;
}

void CKivDnsResolver::LookupNaptr(const std::string& name, NaptrDone done) {
    std::string key = Key(name);
    if (AnsweredAtOnce(m_naptrCache, key, done)) return;
    auto* query = new Query{this, key, ns_t_naptr, std::move(done), {}, {}};
    // Counted before the call because c-ares may answer inside ares_query, and the callback
    // decrements. The query may then already be deleted, so it is not touched afterwards.
    ++m_inFlight;
    ares_query(m_channel, key.c_str(), ns_c_in, ns_t_naptr, &CKivDnsResolver::OnRecordsAnswer, query);
    Reschedule();
}

void CKivDnsResolver::LookupSrv(const std::string& name, SrvDone done) {
    std::string key = Key(name);
    if (AnsweredAtOnce(m_srvCache, key, done)) return;
    auto* query = new Query{this, key, ns_t_srv, {}, std::move(done), {}};
    ++m_inFlight;
    ares_query(m_channel, key.c_str(), ns_c_in, ns_t_srv, &CKivDnsResolver::OnRecordsAnswer, query);
    Reschedule();
}

void CKivDnsResolver::LookupAddresses(const std::string& name, AddressDone done) {
    std::string key = Key(name);
    if (AnsweredAtOnce(m_addressCache, key, done)) return;
    auto* query = new Query{this, key, 0, {}, {}, std::move(done)};
    ++m_inFlight;
    ares_addrinfo_hints hints{};
    // Asks for both IPv4 and IPv6 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = ARES_AI_NOSORT;  // ordered by the caller's family preference instead
    ares_getaddrinfo(m_channel, key.c_str(), nullptr, &hints, &CKivDnsResolver::OnAddressAnswer, query);
    Reschedule();
}

void CKivDnsResolver::OnRecordsAnswer(void* raw, int status, int, unsigned char* answer, int length) {
    // Takes the Query back from c-ares, so every return below frees it.
    std::unique_ptr<Query> query(static_cast<Query*>(raw));
    CKivDnsResolver& self = *query->owner;
    --self.m_inFlight;
    if (self.m_closing) return;  // the resolver is going: nobody waits any more
    // Turned into success with an empty list, so callers can tell "no such records" from a failed
    // lookup.
    if (status == ARES_ENODATA || status == ARES_ENOTFOUND) status = ARES_SUCCESS;  // no such records
    if (query->type == ns_t_naptr) {
        std::vector<Naptr> records;
        ares_naptr_reply* list = nullptr;
        // Records are copied out, up to kMaxRecords, before the c-ares list is freed; the cache
        // and the completion get their own copies.
        if (status == ARES_SUCCESS && answer && ares_parse_naptr_reply(answer, length, &list) == ARES_SUCCESS) {
            for (ares_naptr_reply* r = list; r && records.size() < kMaxRecords; r = r->next)
                records.push_back(Naptr{r->order, r->preference, reinterpret_cast<const char*>(r->flags),
                                        reinterpret_cast<const char*>(r->service), r->replacement ? r->replacement : ""});
            ares_free_data(list);
            self.Remember(self.m_naptrCache, query->key, records, MinAnswerTtl(answer, length, ns_t_naptr));
        }
        self.Defer([done = std::move(query->naptrDone), status, records = std::move(records)]() mutable {
            done(status, std::move(records));
        });
        return;
    }
    std::vector<Srv> records;
    ares_srv_reply* list = nullptr;
    if (status == ARES_SUCCESS && answer && ares_parse_srv_reply(answer, length, &list) == ARES_SUCCESS) {
        for (ares_srv_reply* r = list; r && records.size() < kMaxRecords; r = r->next)
            records.push_back(Srv{r->priority, r->weight, r->port, r->host ? r->host : ""});
        ares_free_data(list);
        self.Remember(self.m_srvCache, query->key, records, MinAnswerTtl(answer, length, ns_t_srv));
    }
    self.Defer([done = std::move(query->srvDone), status, records = std::move(records)]() mutable {
        done(status, std::move(records));
    });
}

void CKivDnsResolver::OnAddressAnswer(void* raw, int status, int, ares_addrinfo* result) {
    std::unique_ptr<Query> query(static_cast<Query*>(raw));
    CKivDnsResolver& self = *query->owner;
    --self.m_inFlight;
    std::vector<CSocketAddr> addresses;
    uint32_t ttl = UINT32_MAX;
    if (result) {
        for (ares_addrinfo_node* n = result->nodes; n && addresses.size() < kMaxRecords; n = n->ai_next) {
            if (!n->ai_addr || !IsUsableAddress(n->ai_addr)) continue;
            CSocketAddr address;
            address.AssignRaw(n->ai_addr, n->ai_addrlen);
            bool seen = std::any_of(addresses.begin(), addresses.end(),
                                    [&](const CSocketAddr& a) { return a.ToText().IsEqual(address.ToText()); });
            if (!seen && address.GetKind() != CSocketAddr::kUnspecified) addresses.push_back(address);
            // One entry holds the whole list, so the shortest TTL decides: 300 and 60 give 60.
            // Duplicates count too, skipped addresses do not, and a negative TTL becomes 0, which
            // prevents caching.
            ttl = std::min(ttl, static_cast<uint32_t>(std::max(n->ai_ttl, 0)));
        }
        ares_freeaddrinfo(result);
    }
    // Checked only after the result is freed, since c-ares leaves that to the callback even during
    // teardown.
    if (self.m_closing) return;
    if (status == ARES_ENODATA || status == ARES_ENOTFOUND) status = ARES_SUCCESS;
    if (status == ARES_SUCCESS) self.Remember(self.m_addressCache, query->key, addresses, ttl == UINT32_MAX ? 0 : ttl);
    self.Defer([done = std::move(query->addressDone), status, addresses = std::move(addresses)]() mutable {
        done(status, std::move(addresses));
    });
}

// Called by c-ares whenever its interest in a socket changes; neither direction wanted means it is
// done with the socket. This can happen inside ares_process_fd, called from that socket's own
// Watch, so the watch is parked in m_retired instead of destroyed under its running method.
void CKivDnsResolver::OnSocketState(void* raw, int fd, int readable, int writable) {
    auto& self = *static_cast<CKivDnsResolver*>(raw);
    auto it = self.m_watches.find(fd);
    if (!readable && !writable) {
        if (it == self.m_watches.end()) return;
        it->second->RemoveFromThread();
        self.m_retired.push_back(std::move(it->second));  // may be the one running now
        self.m_watches.erase(it);
        return;
    }
    uint32_t events = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
    if (it != self.m_watches.end()) {
        it->second->ModifyEvents(events);
        return;
    }
    auto watch = std::make_unique<Watch>(self);
    if (watch->AddToThread(fd, events)) self.m_watches.emplace(fd, std::move(watch));
}

void CKivDnsResolver::Process(int fd, uint32_t events) {
    if (!m_channel) return;
    // Errors and hang-ups are passed as readable, so c-ares reads the socket and discovers the
    // failure itself. ARES_SOCKET_BAD means nothing to do in that direction.
    ares_socket_t readable = (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? fd : ARES_SOCKET_BAD;
    ares_socket_t writable = (events & EPOLLOUT) ? fd : ARES_SOCKET_BAD;
    ares_process_fd(m_channel, readable, writable);
    Reschedule();
}

void CKivDnsResolver::Reschedule() {
    if (!m_channel || m_inFlight == 0) {
        KillTimer(kTimerId);
        return;
    }
    timeval next{};
    // Null means c-ares has no timeout pending.
    if (!ares_timeout(m_channel, nullptr, &next)) {
        KillTimer(kTimerId);
        return;
    }
    long ms = next.tv_sec * 1000 + next.tv_usec / 1000;
    // Whole milliseconds, at least 1: 1 s and 250700 us give 1250, while 400 us would give 0 and
    // is raised. A tick that comes slightly early only leads to another Reschedule.
    SetTimer(kTimerId, static_cast<uint32_t>(std::max(1L, ms)));
}

void CKivDnsResolver::OnTimerTick(int id) {
    if (id != kTimerId) return;
    m_retired.clear();  // no watch runs now
    // With no socket in either direction c-ares handles only expired timeouts: it retries or fails
    // those lookups.
    if (m_channel) ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    Reschedule();
}

// Posts the completion so user code never runs inside a c-ares callback, where a call such as
// SetServers would destroy the channel still in use.
void CKivDnsResolver::Defer(std::function<void()> completion) {
    Post(kDeliverJob, 0, nullptr, new Completion(std::move(completion)));
}

void CKivDnsResolver::OnRunnable(int code, int64_t, void*, CKivRunnableNodeUI* data) {
    // Relies on posted jobs not running inside a Watch's OnSignalled.
    m_retired.clear();
    // The job code is what makes the cast valid: Defer posts kDeliverJob with a Completion.
    if (code == kDeliverJob && data) static_cast<Completion*>(data)->run();
}
