#include "sip/CKivUserAgentMain.h"

#include "runtime/KivErrorCodes.h"
#include "sip/KivEventCodes.h"

void CKivUserAgentTick::OnTimerTick(int id) {
    if (id == kTimerId) m_core.OnTick();
}

CKivUserAgentMain::CKivUserAgentMain(CKivEventSink& events) : m_events(events), m_tick(*this) {}

CKivUserAgentMain::~CKivUserAgentMain() { Stop(); }

bool CKivUserAgentMain::Start() {
    if (!IsAlive()) {
        m_lastError = kiverr::kNetworkUnavailable;
        return false;
    }
    Stop();
    m_lastError = kiverr::kNone;
    if (!m_tick.Start()) {
        m_lastError = kiverr::kTaskManager;
        Stop();
        return false;
    }
    m_initialized = true;
    return true;
}

void CKivUserAgentMain::Stop() {
    m_tick.Stop();
    m_initialized = false;
}

bool CKivUserAgentMain::SetNetworkWatch(bool enable) { return Watch(enable); }

void CKivUserAgentMain::OnTick() { ++m_ticks; }

void CKivUserAgentMain::OnNetworkChanged(bool available) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kNetworkReachability);
    record->flag = available ? 1 : 0;
    m_events.Raise(std::move(record));
}
