/*
 * Negotiates a dialog's session interval and its refresher, and counts the seconds until a refresh
 * or the end is due. For our own requests AddToRequest() writes the offer, and OnAnswer() or
 * OnTooSmall() takes in the reply; for the peer's, Check() comes first and Answer() then settles
 * the values. Both paths can end in Start(), which resets the count that Tick() advances. The
 * largest Min-SE heard outlives Start() and Stop(), and raises what later requests offer. With a
 * preferred interval of 0 the negotiating methods do nothing.
 */
#include "sip/CSessionTimer.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace kivsession {
namespace {
const char* SkipSpace(const char* p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}
}  // namespace

// out is written on success only, and callers rely on keeping their own default. Ten digits fit in
// 64 bits, so the sum cannot wrap before the 32-bit check: 4294967295 passes, 4294967296 fails,
// and an eleventh digit fails even after leading zeros.
bool ParseDeltaSeconds(const char* text, uint32_t& out) {
    const char* p = SkipSpace(text ? text : "");
    uint64_t value = 0;
    int digits = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        if (++digits > 10) return false;
        value = value * 10 + static_cast<unsigned>(*p - '0');
    }
    p = SkipSpace(p);
    if (digits == 0 || value > UINT32_MAX || (*p && *p != ';')) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

bool ParseSessionExpires(const char* text, CSessionExpires& out) {
    CSessionExpires value;
    if (!ParseDeltaSeconds(text, value.interval)) return false;
    // A null text has already failed above, so strchr() gets a real string. If refresher is
    // repeated, the last known value wins; an unknown one leaves the earlier choice.
    for (const char* p = strchr(text, ';'); p; p = strchr(p + 1, ';')) {
        const char* name = SkipSpace(p + 1);
        if (strncasecmp(name, "refresher", 9) != 0) continue;
        const char* equals = SkipSpace(name + 9);
        if (*equals != '=') continue;
        const char* v = SkipSpace(equals + 1);
        if (!strncasecmp(v, "uac", 3)) value.refresher = Refresher::kUac;
        else if (!strncasecmp(v, "uas", 3)) value.refresher = Refresher::kUas;
    }
    out = value;
    return true;
}

CKivString FormatSessionExpires(const CSessionExpires& value) {
    CKivString text;
    const char* refresher = value.refresher == Refresher::kUac   ? ";refresher=uac"
                            : value.refresher == Refresher::kUas ? ";refresher=uas"
                                                                 : "";
    text.Format("%u%s", value.interval, refresher);
    return text;
}
}  // namespace kivsession

using kivsession::CSessionExpires;
using kivsession::kMinimumInterval;
using kivsession::Refresher;

void CSessionTimer::AddToRequest(CSIPPacket& request) const {
    if (!Enabled()) return;
    CSessionExpires value;
    // A preferred 1800 after a 422 with Min-SE 3600 gives 3600; a preferred 60 gives 90.
    value.interval = std::max({m_running ? m_interval : m_preferred, m_minSE, kMinimumInterval});
    // We are the client of this request: "uac" names us. A first request lets the other side choose.
    if (m_running) value.refresher = m_weRefresh ? Refresher::kUac : Refresher::kUas;
    request.SetSessionExpires(kivsession::FormatSessionExpires(value));
    if (m_minSE > 0) {
        CKivString minSE;
        minSE.Format("%u", m_minSE);
        request.SetMinSE(minSE);
    }
}

void CSessionTimer::OnAnswer(const CSIPPacket& request, const CSIPPacket& answer) {
    if (!Enabled()) return;
    CSessionExpires value;
    if (kivsession::ParseSessionExpires(answer.Msg().sessionExpires, value) && value.interval > 0) {
        // An answer that names no refresher leaves the job to us, the client of this request.
        Start(value.interval, value.refresher != Refresher::kUas);
        return;
    }
    // A peer without the extension: the timer is ours alone, so we refresh (RFC 4028 7.2).
    if (kivsession::ParseSessionExpires(request.Msg().sessionExpires, value) && value.interval > 0) {
        Start(value.interval, true);
        return;
    }
    Stop();
}

bool CSessionTimer::OnTooSmall(const CSIPPacket& request, const CSIPPacket& answer) {
    uint32_t minSE = 0;
    if (!Enabled() || !kivsession::ParseDeltaSeconds(answer.Msg().minSE, minSE)) return false;
    CSessionExpires asked;
    // The result may be ignored: without a Session-Expires, asked.interval stays 0. Asking 1800
    // against a Min-SE of 3600 returns true, and the repeat then asks 3600; a second 422 with 3600
    // returns false, which ends the loop.
    kivsession::ParseSessionExpires(request.Msg().sessionExpires, asked);
    m_minSE = std::max(m_minSE, minSE);
    return minSE > asked.interval;
}

void CSessionTimer::RefreshFailed() {
    m_refreshOut = false;
    // With 1800 seconds and a failure at 900, the next try comes at 1350 and, if that fails at
    // once, the one after at 1575. The floor of 1 keeps the tries a second apart near the end.
    uint32_t left = m_interval > m_elapsed ? m_interval - m_elapsed : 0;
    m_nextRefresh = m_elapsed + std::max<uint32_t>(1, left / 2);
}

void CSessionTimer::RefreshPostponed() {
    m_refreshOut = false;
    m_nextRefresh = m_elapsed + 1;
}

int CSessionTimer::Check(const CSIPPacket& request) const {
    if (!Enabled()) return 0;
    const CSIPMessage& m = request.Msg();
    uint32_t minSE = 0;
    if (!m.minSE.IsEmpty() && !kivsession::ParseDeltaSeconds(m.minSE, minSE)) return 400;
    if (m.sessionExpires.IsEmpty()) return 0;
    CSessionExpires value;
    if (!kivsession::ParseSessionExpires(m.sessionExpires, value)) return 400;
    return value.interval < kMinimumInterval ? 422 : 0;
}

void CSessionTimer::Answer(const CSIPPacket& request, CSIPPacket& answer) {
    if (!Enabled()) return;
    const CSIPMessage& m = request.Msg();
    uint32_t theirMin = 0;
    if (kivsession::ParseDeltaSeconds(m.minSE, theirMin)) m_minSE = std::max(m_minSE, theirMin);
    uint32_t lowest = std::max(kMinimumInterval, theirMin);
    CSessionExpires asked;
    bool hasAsked = kivsession::ParseSessionExpires(m.sessionExpires, asked) && asked.interval >= kMinimumInterval;
    CSessionExpires value;
    // Never above what was asked, never below anyone's minimum (RFC 4028 9).
    value.interval = std::max(m_preferred, lowest);
    if (hasAsked) value.interval = std::min(asked.interval, value.interval);
    bool clientSupports = request.Supports("timer");
    if (!clientSupports) value.refresher = Refresher::kUas;  // Table 2: a client without the extension never refreshes
    else if (hasAsked && asked.refresher != Refresher::kNone) value.refresher = asked.refresher;
    else value.refresher = Refresher::kUac;
    answer.SetSessionExpires(kivsession::FormatSessionExpires(value));
    if (clientSupports) {
        CKivString require = answer.Msg().require;
        answer.SetRequire(require.IsEmpty() ? CKivString("timer") : require + ", timer");
    }
    // We are the server of this request, so uas means us, the reverse of OnAnswer().
    Start(value.interval, value.refresher == Refresher::kUas);
}

CSessionTimer::Action CSessionTimer::Tick() {
    if (!m_running) return Action::kNone;
    ++m_elapsed;
    if (m_weRefresh) {
        if (m_elapsed >= m_interval) {
            // Stopping first means that one Start() yields at most one kExpire.
            Stop();
            return Action::kExpire;
        }
        // m_refreshOut holds back a second kRefresh until Start(), Stop(), RefreshFailed() or
        // RefreshPostponed() clears it.
        if (!m_refreshOut && m_elapsed >= m_nextRefresh) {
            m_refreshOut = true;
            return Action::kRefresh;
        }
        return Action::kNone;
    }
    // The BYE goes slightly before the expiration (RFC 4028 10).
    uint32_t guard = std::min<uint32_t>(32, m_interval / 3);
    // An interval of 1800 ends at 1768, one of 90 at 60. The guard is at most a third of the
    // interval, so the subtraction cannot wrap.
    if (m_elapsed >= m_interval - guard) {
        Stop();
        return Action::kExpire;
    }
    return Action::kNone;
}

void CSessionTimer::Stop() {
    m_running = false;
    m_refreshOut = false;
}

void CSessionTimer::Start(uint32_t interval, bool weRefresh) {
    m_running = true;
    m_interval = interval;
    m_weRefresh = weRefresh;
    m_elapsed = 0;
    m_nextRefresh = std::max<uint32_t>(1, interval / 2);
    m_refreshOut = false;
}
