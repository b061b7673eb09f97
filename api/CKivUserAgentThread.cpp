/*
 * Creates the core in the thread's start hook, hands it each command and destroys it in the exit
 * hook; a command that finds no core is ignored.
 */
#include "api/CKivUserAgentThread.h"

#include "api/CKivCommandRecord.h"
#include "sip/CKivUserAgentMain.h"

CKivUserAgentThread::CKivUserAgentThread(CKivEventSink& events) : m_events(events) {}

// Stops here, while m_core and the overrides still exist.
CKivUserAgentThread::~CKivUserAgentThread() { Stop(); }

bool CKivUserAgentThread::Start(CKivClock* clock) {
    return CKivThreadUILib::Start(kName, kStackSize, false, clock);
}

void CKivUserAgentThread::OnThreadStart() { m_core = std::make_unique<CKivUserAgentMain>(m_events); }

void CKivUserAgentThread::OnThreadExit() { m_core.reset(); }

void CKivUserAgentThread::OnThreadCommand(int code, void* record, int64_t extra) {
    if (m_core) ExecuteCommand(*m_core, code, static_cast<CKivCommandRecord*>(record), extra);
}
