#include "sip/CBusyLampSIP.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "sip/CAccountSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"
#include "sip/KivSubscribe.h"

namespace {
struct Rule {
    const char* text;
    int status;
};
// First match wins; texts compared without case after every space is removed.
constexpr Rule kPresenceRules[] = {
    {"<note>onthephone</note>", CBusyLampSIP::kInCall}, {"<note>ready</note>", CBusyLampSIP::kIdle},
    {"<rpid:busy/>", CBusyLampSIP::kRinging},           {"<rpid:away/>", CBusyLampSIP::kIdle},
    {"<rpid:on-the-phone/>", CBusyLampSIP::kInCall},    {"<basic>closed</basic>", CBusyLampSIP::kOffline},
};
constexpr Rule kDialogRules[] = {
    {"<note>onthephone</note>", CBusyLampSIP::kInCall},    {"<note>ready</note>", CBusyLampSIP::kIdle},
    {"<note>unavailable</note>", CBusyLampSIP::kOffline},  {"<state>terminated</state>", CBusyLampSIP::kIdle},
    {"<state>early</state>", CBusyLampSIP::kRinging},      {"<state>confirmed</state>", CBusyLampSIP::kInCall},
    {"<state>unknown</state>", CBusyLampSIP::kOffline},    {"<basic>closed</basic>", CBusyLampSIP::kOffline},
};
}  // namespace

int CBusyLampSIP::StatusOfBody(const char* body, bool presenceEvent) {
    CKivString compact(body ? body : "");
    compact.Remove(' ');
    std::span<const Rule> rules = presenceEvent ? std::span<const Rule>(kPresenceRules) : std::span<const Rule>(kDialogRules);
    for (const Rule& r : rules)
        if (compact.ContainsNoCase(r.text)) return r.status;
    return presenceEvent ? kIdle : kUnknown;
}

std::string CBusyLampSIP::Key(const char* user) { return user ? user : ""; }

void CBusyLampSIP::Raise(int code, const Contact& contact, int value, const char* text) {
    auto record = std::make_unique<CKivEventRecord>(code);
    record->text[0] = m_account.Name();
    record->text[1] = contact.user;
    record->value[0] = value;
    if (text) record->text[2] = text;
    m_account.Events().RaiseEvent(std::move(record));
}

void CBusyLampSIP::AddContact(const char* user) {
    Contact& contact = m_contacts[Key(user)] = Contact{};
    contact.user = user;
    if (m_registered) Subscribe(contact, 3600, nullptr);
}

bool CBusyLampSIP::FindContact(const char* user) const { return m_contacts.count(Key(user)) != 0; }

int CBusyLampSIP::ContactStatus(const char* user) const {
    auto it = m_contacts.find(Key(user));
    return it == m_contacts.end() ? -1 : it->second.status;
}

void CBusyLampSIP::RemoveContact(const char* user) {
    auto it = m_contacts.find(Key(user));
    if (it == m_contacts.end()) return;
    Contact contact = std::move(it->second);
    m_contacts.erase(it);
    if (!m_registered || !contact.subscribed || contact.callId.IsEmpty()) return;
    std::string callId(contact.callId);
    Contact& ending = m_ending[callId] = std::move(contact);
    Subscribe(ending, 0, nullptr);
}

void CBusyLampSIP::SubscribeAll() {
    for (auto& [key, contact] : m_contacts) {
        contact.ended = false;
        Subscribe(contact, 3600, nullptr);
    }
}

void CBusyLampSIP::OnRegistered() {
    m_registered = true;
    SubscribeAll();
}

void CBusyLampSIP::OnUnregistering() {
    for (auto& [key, contact] : m_contacts) Subscribe(contact, 0, nullptr);
}

void CBusyLampSIP::Clear() {
    m_contacts.clear();
    m_ending.clear();
    m_registered = false;
}

void CBusyLampSIP::Subscribe(Contact& contact, int expiry, const CDigestAnswer* authorization) {
    if (expiry == 0 && !contact.subscribed) return;
    const CRegisterIdentity& id = m_account.Registration().Identity();
    contact.unsubscribing = expiry == 0;
    contact.expiry = expiry;
    kivsip::KeepSubscriptionDialog(contact.callId, contact.fromTag);
    CSubscribeRequest request{kivsip::BuildUri(id.domain, 0, contact.user, contact.user), id.aor, contact.fromTag,
                              contact.toTag, id.user, contact.callId, "dialog", contact.cseq++, expiry, contact.routes,
                              authorization};
    CSIPPacket& out = contact.row;
    out = kivsip::BuildSubscribe(request);
    contact.rowUsed = true;
    contact.rowAge = 0;
    CSIPPacket copy = out;
    m_account.Send(copy);
}

void CBusyLampSIP::OnResponse(Contact& contact, CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    if (code < 200) return;  // provisional: the SUBSCRIBE is still on its way
    contact.rowUsed = false;
    if (code / 100 == 2) {
        int granted = response.GetExpires();
        if (granted > 0) {
            contact.toTag = r.toTag;
            contact.routes.assign(r.recordRoutes.rbegin(), r.recordRoutes.rend());
        } else {
            contact.toTag = "";
            contact.callId = "";
            contact.routes.clear();
            granted = 0;
        }
        if (contact.unsubscribing) {
            contact.ended = true;
            return;
        }
        contact.subscribed = true;
        contact.refresh = std::max(granted > 0 ? granted - 5 : 15, 5);
        Raise(kivevt::kBusyLampSubscribeSuccess, contact);
        return;
    }
    if (code == 401 || code == 407) {
        const CRegisterIdentity& id = m_account.Registration().Identity();
        CDigestAnswer answer;
        CDigestRequest request{"SUBSCRIBE", id.login, id.password, kivsip::NormalizeUri(r.to), CKivString()};
        if (contact.digest.AnswerChallenge(response, request, answer)) return Subscribe(contact, contact.expiry, &answer);
    }
    contact.toTag = "";
    contact.callId = "";
    contact.routes.clear();
    contact.subscribed = false;
    if (contact.unsubscribing) {
        contact.ended = true;
        return;
    }
    if (!contact.ended) Raise(kivevt::kBusyLampSubscribeFailed, contact, code, r.reasonPhrase);
}

void CBusyLampSIP::OnNotify(Contact& contact, CSIPPacket& notify) {
    m_account.Reply(notify, 200, "OK");  // its To carries our subscription's tag
    if (notify.Msg().body.IsEmpty() || contact.ended) return;
    contact.status = StatusOfBody(notify.Msg().body, notify.IsEventPresence());
    Raise(kivevt::kBusyLampContactStatus, contact, contact.status);
}

bool CBusyLampSIP::OnPacket(CSIPPacket& packet) {
    const CSIPMessage& m = packet.Msg();
    if (packet.IsResponseTo("SUBSCRIBE")) {
        auto ending = m_ending.find(std::string(m.callId));
        if (ending != m_ending.end()) {
            OnResponse(ending->second, packet);
            return true;
        }
        CSIPUri to;
        kivsip::ParseUri(m.to, to);
        auto it = m_contacts.find(Key(to.user));
        if (it == m_contacts.end() || !it->second.callId.IsEqualNoCase(m.callId)) return false;
        OnResponse(it->second, packet);
        return true;
    }
    if (packet.IsRequest() && packet.IsMethod("NOTIFY")) {
        CSIPUri from;
        kivsip::ParseUri(m.from, from);
        auto it = m_contacts.find(Key(from.user));
        if (it == m_contacts.end() || !it->second.callId.IsEqualNoCase(m.callId)) return false;
        OnNotify(it->second, packet);
        return true;
    }
    return false;
}

void CBusyLampSIP::TickRow(Contact& contact) {
    if (!contact.rowUsed) return;
    ++contact.rowAge;
    if (contact.rowAge >= kRowTimeoutAt) {
        contact.rowUsed = false;
        if (contact.unsubscribing) {
            contact.ended = true;
        } else if (!contact.ended) {
            contact.subscribed = false;
            Raise(kivevt::kBusyLampSubscribeFailed, contact, 408, "Request Timeout");
        }
    } else if (std::find(std::begin(kRowResendAt), std::end(kRowResendAt), contact.rowAge) != std::end(kRowResendAt)) {
        CSIPPacket copy = contact.row;
        m_account.Send(copy);
    }
}

void CBusyLampSIP::Tick() {
    for (auto& [key, contact] : m_contacts) {
        TickRow(contact);
        if (contact.refresh > 0 && --contact.refresh == 0) {
            contact.refresh = -1;
            if (contact.subscribed && !contact.ended) Subscribe(contact, 3600, nullptr);
        }
    }
    for (auto it = m_ending.begin(); it != m_ending.end();) {
        TickRow(it->second);
        if (it->second.ended || !it->second.rowUsed) it = m_ending.erase(it);
        else ++it;
    }
}
