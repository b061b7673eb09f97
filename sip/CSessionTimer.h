#pragma once
// Session timers (RFC 4028) of one dialog: the session interval, who
// refreshes it and when. Pure: the call hands it the session refresh
// requests and 2xx answers of the dialog (re-INVITE, UPDATE) and one tick a
// second, and does what Tick() asks.
//
//   idle --2xx to a refresh request, with Session-Expires (or ours honoured)--> running
//   running, we refresh:   elapsed = interval/2 --> kRefresh; no 2xx by interval --> kExpire
//   running, peer refreshes: elapsed = interval - min(32, interval/3) --> kExpire (we send BYE)
//   running --2xx without Session-Expires--> idle (the timer is turned off, RFC 4028 7.2)
//
// "Preferred" is our setting: 0 means the engine does not take part in the
// extension at all (no Supported: timer, Session-Expires ignored).

#include <cstdint>

#include "runtime/CKivString.h"
#include "sip/CSIPPacket.h"

namespace kivsession {
// The smallest interval anyone may ask for (RFC 4028 4, 5), and ours.
constexpr uint32_t kMinimumInterval = 90;

enum class Refresher { kNone, kUac, kUas };

struct CSessionExpires {
    uint32_t interval = 0;
    Refresher refresher = Refresher::kNone;
};

// "1800;refresher=uac": false unless the value is delta-seconds below 2^32
// (other parameters are allowed and ignored). 0 reads as 0, which every
// check then finds too small.
bool ParseSessionExpires(const char* text, CSessionExpires& out);
// "90": false unless it is delta-seconds below 2^32.
bool ParseDeltaSeconds(const char* text, uint32_t& out);
CKivString FormatSessionExpires(const CSessionExpires& value);
}  // namespace kivsession

class CSessionTimer {
public:
    enum class Action { kNone, kRefresh, kExpire };

    // Our interval in seconds; 0 = off.
    void SetPreferred(uint32_t seconds) { m_preferred = seconds; }
    bool Enabled() const { return m_preferred > 0; }
    bool Running() const { return m_running; }
    uint32_t Interval() const { return m_interval; }
    bool WeRefresh() const { return m_weRefresh; }

    // ---- we send a session refresh request (INVITE, re-INVITE, UPDATE) ----
    // Session-Expires and Min-SE of the request (RFC 4028 7.1, 7.4).
    void AddToRequest(CSIPPacket& request) const;
    // Its 2xx: the interval and refresher from it; ours when it has none but we asked (RFC 4028 7.2).
    void OnAnswer(const CSIPPacket& request, const CSIPPacket& answer);
    // A 422: true when the request is worth sending again with the larger Min-SE (RFC 4028 7.3).
    bool OnTooSmall(const CSIPPacket& request, const CSIPPacket& answer);
    // Our refresh got an answer that does not refresh: tried again in half the time left.
    void RefreshFailed();
    // Our refresh cannot go out now (another INVITE transaction runs): tried again next second.
    void RefreshPostponed();

    // ---- the peer sends one ----
    // 0, or the status to refuse it with: 400 for a broken value, 422 for an interval below ours.
    int Check(const CSIPPacket& request) const;
    // Our 2xx to it: Session-Expires and Require as RFC 4028 9 orders; the timer runs from now.
    void Answer(const CSIPPacket& request, CSIPPacket& answer);

    // One second of the session.
    Action Tick();
    void Stop();

private:
    void Start(uint32_t interval, bool weRefresh);

    uint32_t m_preferred = 0;
    uint32_t m_minSE = 0;      // the largest Min-SE we were told (422 or the peer's requests)
    bool m_running = false;
    uint32_t m_interval = 0;
    bool m_weRefresh = false;
    uint32_t m_elapsed = 0;    // seconds since the session was last refreshed
    uint32_t m_nextRefresh = 0;
    bool m_refreshOut = false;  // a refresh of ours waits for its answer
};
