#pragma once
// Asynchronous DNS for the thread that owns it: c-ares runs inside that
// thread's epoll loop (its sockets are watched there, its time-outs are a
// timer there), so a lookup never blocks the thread, which also runs the audio
// tick. Answers are kept for their TTL. A completion always arrives as a job of
// its own on the owner thread, never inside the call that asked.
//
// Owner thread only; build it on the thread it serves.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/CSocketAddr.h"
#include "runtime/CKivRunnableUILib.h"
#include "runtime/CKivThreadNodeUI.h"
#include "runtime/CKivTimerTickLib.h"

struct ares_channeldata;

class CKivDnsResolver final : private CKivRunnableUILib, private CKivTimerTickLib {
public:
    static constexpr int kTimerId = 4101;
    static constexpr int kTimeoutMs = 2000;  // per try and server; two tries
    static constexpr size_t kMaxRecords = 32;  // of one answer, the rest ignored
    static constexpr size_t kMaxCacheEntries = 512;
    static constexpr uint32_t kMaxTtlSeconds = 86400;

    struct Naptr {
        int order = 0;
        int preference = 0;
        std::string flags, service, replacement;
    };
    struct Srv {
        int priority = 0;
        int weight = 0;
        int port = 0;
        std::string target;
    };
    // status 0: answered, the list possibly empty (the name has no such
    // records); otherwise a failure (time-out, server failure...), see ErrorText.
    using NaptrDone = std::function<void(int status, std::vector<Naptr> records)>;
    using SrvDone = std::function<void(int status, std::vector<Srv> records)>;
    // The name's addresses (the hosts file first, then A and AAAA), port 0.
    using AddressDone = std::function<void(int status, std::vector<CSocketAddr> addresses)>;

    CKivDnsResolver();
    ~CKivDnsResolver() override;  // lookups in flight end without their completions

    bool IsUsable() const { return m_channel != nullptr; }
    // "" uses the system's configuration (resolv.conf); otherwise servers as
    // "host:port" ("[v6]:port" for IPv6), separated by commas. False, and
    // nothing changed, when the text is not a server list.
    bool SetServers(const char* servers);
    const std::string& Servers() const { return m_servers; }

    void LookupNaptr(const std::string& name, NaptrDone done);
    void LookupSrv(const std::string& name, SrvDone done);
    void LookupAddresses(const std::string& name, AddressDone done);

    // Runs a completion later, as a job of its own on the owner thread.
    void Defer(std::function<void()> completion);
    size_t InFlight() const { return m_inFlight; }
    void ClearCache();
    static const char* ErrorText(int status);

private:
    template <typename T>
    struct Cached {
        uint64_t expiresMs = 0;
        T value;
    };
    class Watch;
    struct Query;

    bool OpenChannel();
    void CloseChannel();
    static void OnSocketState(void* self, int fd, int readable, int writable);
    static void OnRecordsAnswer(void* query, int status, int timeouts, unsigned char* answer, int length);
    static void OnAddressAnswer(void* query, int status, int timeouts, struct ares_addrinfo* result);
    void Process(int fd, uint32_t events);
    void Reschedule();
    void OnTimerTick(int id) override;
    void OnRunnable(int code, int64_t value, void* pointer, CKivRunnableNodeUI* data) override;
    uint64_t NowMs() const;
    template <typename T>
    bool FromCache(std::map<std::string, Cached<T>>& cache, const std::string& key, T& out);
    template <typename T, typename Done>
    bool AnsweredAtOnce(std::map<std::string, Cached<T>>& cache, const std::string& key, Done& done);
    template <typename T>
    void Remember(std::map<std::string, Cached<T>>& cache, const std::string& key, const T& value, uint32_t ttl);

    ares_channeldata* m_channel = nullptr;
    std::string m_servers;
    std::map<int, std::unique_ptr<Watch>> m_watches;
    std::vector<std::unique_ptr<Watch>> m_retired;  // watches removed while one of them was running
    size_t m_inFlight = 0;
    bool m_closing = false;
    std::map<std::string, Cached<std::vector<Naptr>>> m_naptrCache;
    std::map<std::string, Cached<std::vector<Srv>>> m_srvCache;
    std::map<std::string, Cached<std::vector<CSocketAddr>>> m_addressCache;
};
