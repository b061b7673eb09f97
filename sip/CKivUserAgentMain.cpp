/*
 * Builds, starts and stops the user agent, drives it from a timer, and checks the application's
 * settings before they reach accounts, calls or media. Start begins with a full Stop, and Stop
 * halts the timer before it ends calls, media and finally accounts. Calls that leave a line pass
 * through a callback into the ending list, where each tick serves them until their protocol work
 * is done. Failures come back as false or null, with the reason in m_lastError where one is set.
 */
#include "sip/CKivUserAgentMain.h"

#include "media/COpusCodec.h"

#include <map>

#include "devices/CAlsaSoundSystem.h"
#include "media/CAudioCodecBase.h"
#include "runtime/KivErrorCodes.h"
#include "sip/KivEventCodes.h"
#include "sip/KivProcessSettings.h"

// Other timer ids are ignored.
void CKivUserAgentTick::OnTimerTick(int id) {
    if (id == kTimerId) m_core.OnTick();
}

// Connects the parts through callbacks that capture `this`, so the object must stay where it was
// built. The tick is not started here but in Start.
CKivUserAgentMain::CKivUserAgentMain(CKivEventSink& events) : m_events(events), m_tick(*this) {
    SelectAllAudioCodecs();
    m_media.Main().SetSoundSystem(std::make_unique<CAlsaSoundSystem>());
    // The feedback stream opens on the first digit; without a device the tone is silently absent.
    m_soundDTMF.SetOutput([this](const short* samples, int count) {
        // A failed opening leaves m_dtmfOutput empty, so the next samples try again. The
        // m_initialized test keeps late samples from opening the device before Start or after
        // Stop.
        if (!m_dtmfOutput && m_initialized) m_dtmfOutput = m_media.Main().SoundSystem()->OpenOutput(-1, 1, 8000);
        if (m_dtmfOutput) m_dtmfOutput->Write(samples, count);
    });
    // Calls retired from a line are kept rather than destroyed, so FindCall can still route their
    // last messages.
    m_lines.SetRetire([this](std::unique_ptr<CCallSIP> call) { m_ending.push_back(std::move(call)); });
    // The name is looked up on each question, because the call on a line changes.
    m_media.SetAccountOfLine([this](int line) {
        return CLinePoolSIP::InRange(line) ? m_lines.Call(line).Account() : CKivString();
    });
}

// Stop runs while all members still exist, so the timer and the callbacks do not outlive what they
// use.
CKivUserAgentMain::~CKivUserAgentMain() { Stop(); }

bool CKivUserAgentMain::Start() {
    if (!IsAlive()) {
        m_lastError = kiverr::kNetworkUnavailable;
        return false;
    }
    // Makes a second Start a restart: calls and accounts of the earlier run are dropped.
    // Do-not-disturb and forwarding are reset below, while codec order, timeouts and the
    // statistics interval are kept.
    Stop();
    m_lastError = kiverr::kNone;
    m_doNotDisturb = false;
    m_forward = false;
    m_forwardTarget = "";
    m_media.Main().InitializeMedia();
    // Without the timer no call could time out or be cleaned up, so this failure ends the start,
    // and Stop takes back the media initialisation.
    if (!m_tick.Start()) {
        m_lastError = kiverr::kTaskManager;
        Stop();
        return false;
    }
    m_addressWatch.Start();  // without netlink (a sandbox), address changes go unnoticed as before
    m_initialized = true;
    return true;
}

// The order matters. The timer goes first, so no new tick starts on lists being emptied, and calls
// are cleaned up while their accounts still exist. It may run without a Start before it, as
// happens from Start itself and from the destructor.
void CKivUserAgentMain::Stop() {
    m_tick.Stop();
    m_addressWatch.Stop();
    EndAllCalls();
    // Cleared before the tone output is released; otherwise the tone callback could open it again.
    m_initialized = false;
    m_dtmfOutput.reset();
    m_video.Device().Close();
    m_video.CloseAll();
    m_media.Main().UnInitializeMedia();
    m_accounts.RemoveAll();  // without unregistering
}

// Unlike in the busy and connected queries, -1 is an error here, since one particular line is
// needed. The caller does not own the result.
CLine* CKivUserAgentMain::MediaLine(int line) {
    CLine* media = line == -1 ? nullptr : m_media.Main().Line(line);
    if (!media) m_lastError = kiverr::kLineInvalid;
    return media;
}

bool CKivUserAgentMain::SetNetworkWatch(bool enable) { return Watch(enable); }

void CKivUserAgentMain::OnTick() {
    // Counted from construction and not reset by Start, so the statistics rhythm does not begin
    // anew with a restart.
    ++m_ticks;
    // Pending calls that ended (cancelled, hung up, rejected and acknowledged)
    // stay findable until this tick, then go.
    DestroyFinishedCalls();
    m_accounts.ForEach([](CAccountSIP& account) {
        account.Chat().Tick();
        account.BusyLamp().Tick();
    });
    m_lines.ForEachCall([](CCallSIP& call) { call.Tick(); });
    // Loops by index, not by iterator: a Tick that adds a call to one of these vectors may move
    // its storage. The size is read anew on each pass, so an added call is served too.
    for (size_t i = 0; i < m_pending.size(); ++i) m_pending[i]->Tick();
    for (size_t i = 0; i < m_ending.size(); ++i) m_ending[i]->Tick();
    CheckRecordings();
    // The test for more than 0 also guards the division. With an interval of 10, ticks 10, 20 and
    // 30 raise the events.
    if (m_statisticsInterval > 0 && m_ticks % static_cast<uint64_t>(m_statisticsInterval) == 0) RaiseStatistics();
}

bool CKivUserAgentMain::SetIncomingCallTimeout(int seconds) {
    if (seconds < 1 || seconds > 3600) {
        m_lastError = kiverr::kInvalidParameter;
        return false;
    }
    m_callSettings.incomingTimeoutSeconds = seconds;
    return true;
}

bool CKivUserAgentMain::SetMaxStreamConnections(int count) {
    if (count < 1 || count > 65535) {
        m_lastError = kiverr::kInvalidParameter;
        return false;
    }
    // Kept for accounts added later, which get it in AddAccount; the loop below passes it to those
    // that exist now.
    m_maxStreamConnections = count;
    m_accounts.ForEach([count](CAccountSIP& account) { account.SetMaxAcceptedConnections(count); });
    return true;
}

bool CKivUserAgentMain::SetDnsServers(const char* servers) {
    // SetServers judges the text; a refusal is reported as a bad parameter.
    if (!m_dns.SetServers(servers)) {
        m_lastError = kiverr::kInvalidParameter;
        return false;
    }
    return true;
}

// The accounts are told before the event is raised, so they already know the new state when the
// application reacts to it.
void CKivUserAgentMain::OnNetworkChanged(bool available) {
    m_accounts.ForEach([available](CAccountSIP& account) { account.OnNetworkChanged(available); });
    auto record = std::make_unique<CKivEventRecord>(kivevt::kNetworkReachability);
    record->flag = available ? 1 : 0;
    m_events.Raise(std::move(record));
}

void CKivUserAgentMain::OnAddressesChanged() {
    // Lines our calls opened name their account's address in their offers:
    // those that named the old one move with it.
    std::map<std::string, CKivString> before;
    // The old address must be noted before OnAddressChanged, because afterwards LocalAddress may
    // return the new one.
    m_accounts.ForEach([&](CAccountSIP& account) {
        before[account.Name().GetBuffer()] = account.LocalAddress();
        account.OnAddressChanged();
    });
    m_lines.ForEachCall([&](CCallSIP& call) {
        CAccountSIP* account = m_accounts.Find(call.Account());
        CLine* line = call.Line() >= 0 ? m_media.Main().Line(call.Line()) : nullptr;
        if (!account || !line || !call.IsConnected()) return;
        // The names come from the same account list that filled the map, so the entry is expected
        // to exist.
        const CKivString& old = before[account->Name().GetBuffer()];
        // Say the account moved from A to B. A line that offered A moves; one that offered some
        // other address, chosen by the application, stays. If A and B are equal nothing is sent.
        if (!line->SdpAddress().IsEqual(old) || old.IsEqual(account->LocalAddress())) return;
        // Must precede Refresh, whose offer is to name the new address.
        line->SetSdpAddress(account->LocalAddress());
        call.Refresh();  // a re-INVITE with the new address (RFC 3264 8.3.1)
    });
    // Only the event depends on the watch being on; the accounts and calls above are updated
    // either way.
    if (!IsWatching()) return;
    auto record = std::make_unique<CKivEventRecord>(kivevt::kNetworkReachability);
    record->flag = IsAlive() ? 1 : 0;
    m_events.Raise(std::move(record));
}

// Switching off drops the target as well, so an old one cannot return later.
void CKivUserAgentMain::SetForward(bool on, const char* target) {
    m_forward = on;
    m_forwardTarget = on ? CKivString(target) : CKivString();
}

// ---- accounts ----------------------------------------------------------------

CAccountSIP* CKivUserAgentMain::FindAccount(const char* name) {
    // Sets the error for its callers, which simply return on null. Where a missing account is no
    // error, m_accounts.Find is used directly.
    CAccountSIP* account = m_accounts.Find(name);
    if (!account) m_lastError = kiverr::kAccountMissing;
    return account;
}

// The chat belongs to the account, so the pointer is good only as long as the account exists.
CChatSIP* CKivUserAgentMain::Chat(const char* name) {
    CAccountSIP* account = FindAccount(name);
    return account ? &account->Chat() : nullptr;
}

bool CKivUserAgentMain::AddAccount(const CAccountConfig& config) {
    if (config.name.IsEmpty() || config.login.IsEmpty() || config.proxy.IsEmpty()) {
        m_lastError = kiverr::kInvalidParameter;
        return false;
    }
    if (m_accounts.Find(config.name)) return false;  // a name in use sets no code of its own
    // The account reports its events back to this object, which turns them into event records.
    auto account = std::make_unique<CAccountSIP>(config, static_cast<CAccountEvents&>(*this));
    account->SetMaxAcceptedConnections(m_maxStreamConnections);
    account->SetLocator(&m_locator);
    // Started before it is added: an account that fails to start is destroyed on return and never
    // appears in the list.
    int error = account->Start();
    if (error != 0) {
        m_lastError = error;
        return false;
    }
    return m_accounts.Add(std::move(account));
}

void CKivUserAgentMain::RemoveAccount(const char* name) { m_accounts.Remove(name); }

bool CKivUserAgentMain::RegisterAccount(const char* name, int expiry) {
    if (!IsAlive()) {
        m_lastError = kiverr::kNetworkUnavailable;
        return false;
    }
    // No name means all accounts. ForEach cannot be left early, so `ok` makes the rest pass idle
    // after the first failure. With three accounts and the second failing, the first stays
    // registering, the third is not tried, and the second's error is kept.
    if (!name || !*name) {
        bool ok = true;
        m_accounts.ForEach([&](CAccountSIP& account) {
            if (!ok) return;
            account.Registration().SetCustomHeaders(m_registerHeaders.Names(), m_registerHeaders.Values());
            if (int error = account.Registration().Register(expiry)) {
                m_lastError = error;
                ok = false;
            }
        });
        return ok;
    }
    CAccountSIP* account = FindAccount(name);
    if (!account) return false;
    // The headers are handed over at each registration, so changes to m_registerHeaders take
    // effect with the next call of this method.
    account->Registration().SetCustomHeaders(m_registerHeaders.Names(), m_registerHeaders.Values());
    if (int error = account->Registration().Register(expiry)) {
        m_lastError = error;
        return false;
    }
    return true;
}

bool CKivUserAgentMain::UnRegisterAccount(const char* name) {
    if (!IsAlive()) {
        m_lastError = kiverr::kNetworkUnavailable;
        return false;
    }
    CAccountSIP* account = FindAccount(name);
    if (!account) return false;
    if (int error = account->Registration().UnRegister()) {
        m_lastError = error;
        return false;
    }
    return true;
}

// Counts only accounts that are still unregistering after the request, not those that failed or
// needed no wait. AnyUnregistering then tells when the last is done.
int CKivUserAgentMain::UnRegisterAll() {
    int count = 0;
    m_accounts.ForEach([&](CAccountSIP& account) {
        CRegisterSIP& reg = account.Registration();
        if (!reg.IsRegistered() && !reg.IsRegistering()) return;
        if (reg.UnRegister() == 0 && reg.IsUnregistering()) ++count;
    });
    return count;
}

bool CKivUserAgentMain::AnyUnregistering() const {
    bool any = false;
    m_accounts.ForEach([&](CAccountSIP& account) { any = any || account.Registration().IsUnregistering(); });
    return any;
}

bool CKivUserAgentMain::AutoRegistration(const char* name, int enable, int retryLimit, int retryInterval) {
    CAccountSIP* account = FindAccount(name);
    if (!account) return false;
    account->Registration().SetAutoRegistration(enable != 0, retryLimit, retryInterval);
    return true;
}

bool CKivUserAgentMain::EnableKeepAlive(const char* name, int interval) {
    CAccountSIP* account = FindAccount(name);
    if (!account) return false;
    if (!account->Registration().EnableKeepAlive(interval)) {
        m_lastError = kiverr::kInvalidParameter;
        return false;
    }
    return true;
}

// An unknown name is ignored without an error code, since there is nothing to switch off.
void CKivUserAgentMain::DisableKeepAlive(const char* name) {
    if (CAccountSIP* account = m_accounts.Find(name)) account->Registration().DisableKeepAlive();
}

bool CKivUserAgentMain::SetContactRewrite(const char* name, int enable) {
    CAccountSIP* account = FindAccount(name);
    if (!account) return false;
    account->Registration().SetContactRewrite(enable != 0);
    if (!enable) account->SetPublicAddress("", 0);  // the local address from the next request on
    return true;
}

// `given` tells whether a server is wanted, and `literal` holds the address actually used. Nothing
// given yields an unspecified address and true; a server given with an empty or unreadable literal
// fails.
bool CKivUserAgentMain::ServerAddress(const char* given, const char* literal, int port, CSocketAddr& out) {
    out = CSocketAddr();  // unspecified when `given` is empty: off
    if (!given || !*given || (literal && *literal && out.Assign(literal, port))) return true;
    SetLastError(kiverr::kDestinationInvalid);
    return false;
}

bool CKivUserAgentMain::SetStunServer(const char* name, const char* given, const char* literal, int port) {
    CAccountSIP* account = FindAccount(name);
    CSocketAddr server;
    // The account is tested first, so its error code is not replaced by one about the address.
    if (!account || !ServerAddress(given, literal, port, server)) return false;
    account->SetStunServer(server);
    return true;
}

bool CKivUserAgentMain::SetIce(const char* name, int enable) {
    CAccountSIP* account = FindAccount(name);
    if (!account) return false;
    account->SetIce(enable != 0);
    return true;
}

bool CKivUserAgentMain::SetTurnServer(const char* name, const char* given, const char* literal, int port,
                                      const char* user, const char* password) {
    CAccountSIP* account = FindAccount(name);
    CSocketAddr server;
    if (!account || !ServerAddress(given, literal, port, server)) return false;
    // Null credentials are passed on as empty text.
    account->SetTurnServer(server, user ? user : "", password ? password : "");
    return true;
}

// Without a name the setting applies to the whole process, otherwise to one account. Only the
// value 1 switches a direction on; 2 counts as off, unlike the `!= 0` test of the other switches.
bool CKivUserAgentMain::DiagnosticLog(const char* name, int incoming, int outgoing) {
    if (!name || !*name) {
        kivsettings::SetDiagnostics(incoming == 1, outgoing == 1);
        return true;
    }
    CAccountSIP* account = FindAccount(name);
    if (!account) return false;
    account->SetDiagnostics(incoming == 1, outgoing == 1);
    return true;
}

// ---- audio codecs ----------------------------------------------------------------

bool CKivUserAgentMain::SelectAudioCodec(int codec) {
    // kGsmWav49 is refused even where it is implemented.
    if (!kivaudio::IsImplemented(codec) || codec == kivaudio::kGsmWav49) {
        m_lastError = kiverr::kCodecUnsupported;
        return false;
    }
    // Removing it first keeps each codec in the list once. Selecting the first of A, B, C gives B,
    // C, A.
    DeselectAudioCodec(codec);
    m_audioCodecs.push_back(codec);  // a reselected codec moves to the end
    return true;
}

void CKivUserAgentMain::DeselectAudioCodec(int codec) { std::erase(m_audioCodecs, codec); }

void CKivUserAgentMain::SelectAllAudioCodecs() {
    m_audioCodecs.clear();
    // Narrowband first, then the wideband ones, unless the application orders them.
    for (int codec : {kivaudio::kPcmu, kivaudio::kPcma, kivaudio::kGsm, kivaudio::kIlbc, kivaudio::kG729,
                      kivaudio::kG722, kivaudio::kOpus})
        if (kivaudio::IsImplemented(codec)) m_audioCodecs.push_back(codec);
}

// The rate is stored for calls whether or not Opus is currently selected. Both limits are
// themselves allowed.
bool CKivUserAgentMain::AudioCodecBitRate(int codec, int bitRate) {
    if (codec != kivaudio::kOpus) return SetLastError(kiverr::kCodecUnsupported), false;
    if (bitRate < COpusSettings::kMinBitRate || bitRate > COpusSettings::kMaxBitRate)
        return SetLastError(kiverr::kInvalidParameter), false;
    m_callSettings.opusBitRate = bitRate;
    return true;
}

void CKivUserAgentMain::DeselectAllAudioCodecs() { m_audioCodecs.clear(); }
