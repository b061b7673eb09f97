/*
 * Watches extensions by keeping one SUBSCRIBE dialog per contact and turning NOTIFY bodies into
 * status events. Contacts are stored at once but subscribed only while the account is registered.
 * Subscribe builds each request and keeps it in the contact's row, OnResponse settles it, and
 * OnNotify reads the state. Tick drives everything timed: resends, timeouts, refreshes and
 * retries. Removed contacts move to m_ending until their last request is answered or times out.
 */
#include "sip/CBusyLampSIP.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "sip/CAccountSIP.h"
#include "sip/CDialogInfo.h"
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
// Order decides when several texts occur: a body with both an early and a confirmed dialog gives
// kRinging, because early stands first. Notes are tested before the dialog states.
constexpr Rule kDialogRules[] = {
    {"<note>onthephone</note>", CBusyLampSIP::kInCall},    {"<note>ready</note>", CBusyLampSIP::kIdle},
    {"<note>unavailable</note>", CBusyLampSIP::kOffline},  {"<state>terminated</state>", CBusyLampSIP::kIdle},
    {"<state>early</state>", CBusyLampSIP::kRinging},      {"<state>confirmed</state>", CBusyLampSIP::kInCall},
    {"<state>unknown</state>", CBusyLampSIP::kOffline},    {"<basic>closed</basic>", CBusyLampSIP::kOffline},
};
}  // namespace

int CBusyLampSIP::StatusOfBody(const char* body, bool presenceEvent) {
    CKivString compact(body ? body : "");
    // Only the space character goes, so "On the phone" matches the rule text, while tabs and line
    // breaks stay. With no match, a presence body counts as idle and a dialog body as kUnknown. A
    // null body is treated as empty.
    compact.Remove(' ');
    std::span<const Rule> rules = presenceEvent ? std::span<const Rule>(kPresenceRules) : std::span<const Rule>(kDialogRules);
    for (const Rule& r : rules)
        if (compact.ContainsNoCase(r.text)) return r.status;
    return presenceEvent ? kIdle : kUnknown;
}

// Keys keep their letter case, unlike the account names in the pool.
std::string CBusyLampSIP::Key(const char* user) { return user ? user : ""; }

// Slots are fixed: text 0 is the account, text 1 the watched user, text 2 an optional reason;
// value 0 carries a status or a response code.
void CBusyLampSIP::Raise(int code, const Contact& contact, int value, const char* text) {
    auto record = std::make_unique<CKivEventRecord>(code);
    record->text[0] = m_account.Name();
    record->text[1] = contact.user;
    record->value[0] = value;
    if (text) record->text[2] = text;
    m_account.Events().RaiseEvent(std::move(record));
}

void CBusyLampSIP::AddContact(const char* user) {
    // Adding a known user again replaces its entry with a blank one, status kUnknown included.
    Contact& contact = m_contacts[Key(user)] = Contact{};
    contact.user = user;
    // Without a registration the contact just waits; OnRegistered subscribes it later.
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
    // Copied before the move, which may empty the contact's own Call-ID. Filing by Call-ID lets
    // the same user be added again while the old subscription is still ending.
    std::string callId(contact.callId);
    Contact& ending = m_ending[callId] = std::move(contact);
    Subscribe(ending, 0, nullptr);
}

void CBusyLampSIP::SubscribeAll() {
    for (auto& [key, contact] : m_contacts) {
        // Revives contacts whose subscription was ended by an unregister or by a final refusal.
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
    // Nothing to end without an accepted subscription, so callers may pass expiry 0 for every
    // contact.
    if (expiry == 0 && !contact.subscribed) return;
    const CRegisterIdentity& id = m_account.Registration().Identity();
    contact.unsubscribing = expiry == 0;
    contact.expiry = expiry;
    if (contact.callId.IsEmpty()) {  // a new subscription: its versions start afresh
        contact.version = -1;
        contact.dialogs.clear();
    }
    kivsip::KeepSubscriptionDialog(contact.callId, contact.fromTag);
    CSubscribeRequest request{kivsip::ContactAddress(contact.user, id.domain), id.aor, contact.fromTag,
                              contact.toTag, id.user, contact.callId, "dialog", contact.cseq++, expiry, contact.routes,
                              authorization};
    CSIPPacket& out = contact.row;
    out = kivsip::BuildSubscribe(request);
    contact.rowUsed = true;
    contact.rowAge = 0;
    // A copy is sent, so the row stays as built for the resends in TickRow.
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
            // The subscriber made the request, so its route set is the Record-Route list in
            // reverse order.
            contact.routes.assign(r.recordRoutes.rbegin(), r.recordRoutes.rend());
        } else {
            contact.toTag = "";
            contact.callId = "";
            contact.routes.clear();
            granted = 0;
        }
        // The end of our own unsubscribe raises no event; the ended mark lets Tick erase an entry
        // of m_ending.
        if (contact.unsubscribing) {
            contact.ended = true;
            return;
        }
        contact.subscribed = true;
        contact.refresh = kivsip::RefreshAfter(granted);
        Raise(kivevt::kBusyLampSubscribeSuccess, contact);
        return;
    }
    if (code == 401 || code == 407) {
        const CRegisterIdentity& id = m_account.Registration().Identity();
        CDigestAnswer answer;
        CDigestRequest request{"SUBSCRIBE", id.login, id.password, kivsip::NormalizeUri(r.to), CKivString()};
        // Repeats the request with credentials and the same expiry, so an unsubscribe stays one.
        // When the challenge cannot be answered, control falls through to the failure handling
        // below.
        if (contact.digest.AnswerChallenge(response, request, answer)) return Subscribe(contact, contact.expiry, &answer);
    }
    contact.toTag = "";
    // With the Call-ID empty, the next Subscribe opens a new dialog instead of reusing the refused
    // one.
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
    const CSIPMessage& m = notify.Msg();
    if (!m.body.IsEmpty() && !contact.ended) {
        int status = notify.IsEventPresence() ? -1 : DialogStatus(contact, m.body);
        // -1 means the body was not read as dialog state and goes to the text rules. -2, an
        // outdated body, skips them and, being negative, raises nothing.
        if (status == -1) status = StatusOfBody(m.body, notify.IsEventPresence());
        if (status >= 0) {
            contact.status = status;
            Raise(kivevt::kBusyLampContactStatus, contact, contact.status);
        }
    }
    CSubscriptionState state = kivsip::ParseSubscriptionState(m.subscriptionState);
    if (!state.terminated) {
        // Only ever shortens the wait: with 3000 ticks left, a new value of 500 takes over, but
        // one of 3500 is ignored.
        if (state.expires > 0 && contact.refresh > 0)
            contact.refresh = std::min(contact.refresh, kivsip::RefreshAfter(state.expires));
        return;
    }
    // The notifier ended it: subscribe again when its reason allows (RFC 6665 4.1.3).
    contact.toTag = "";
    // Later NOTIFYs of the ended dialog no longer find this contact, and the next Subscribe starts
    // with fresh versions.
    contact.callId = "";
    contact.routes.clear();
    contact.subscribed = false;
    contact.refresh = -1;
    int after = kivsip::ResubscribeAfter(state);
    if (after >= 0) {
        // At least 1, because Tick acts only on counts above zero; a retry of 0 would never fire.
        contact.retry = std::max(after, 1);
    } else if (!contact.ended) {
        Raise(kivevt::kBusyLampSubscribeFailed, contact, 0, state.reason);
        // No more attempts or status events until SubscribeAll clears the mark or the user is
        // added anew.
        contact.ended = true;
    }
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
        Contact* contact = ContactByCallId(m.callId);
        // Both the Call-ID and the user must match. Our SUBSCRIBE named the contact in To, whereas
        // the contact's NOTIFY names it in From. False leaves the packet to the next handler.
        if (!contact || !kivsip::IsContact(to, contact->user)) return false;
        OnResponse(*contact, packet);
        return true;
    }
    if (packet.IsRequest() && packet.IsMethod("NOTIFY")) {
        CSIPUri from;
        kivsip::ParseUri(m.from, from);
        Contact* contact = ContactByCallId(m.callId);
        if (!contact || !kivsip::IsContact(from, contact->user)) return false;
        OnNotify(*contact, packet);
        return true;
    }
    return false;
}

// Ages the request in flight by one per tick. It is resent at ages 1, 3, 5 and 9, five sendings
// with the first, and given up at 10 as a 408. An unsubscribe that times out just ends silently.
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

// Full state replaces the dialogs, partial state updates them; ended dialogs
// go. A ringing dialog lights before a confirmed one, as in the body rules;
// no dialog at all is idle. A skipped version means a lost update: the
// subscription is refreshed, which brings full state (RFC 4235 4.1.2).
int CBusyLampSIP::DialogStatus(Contact& contact, const CKivString& body) {
    CKivString compact(body);
    compact.Remove(' ');
    if (compact.ContainsNoCase("<note>")) return -1;  // servers' own notes follow the body rules
    std::optional<CDialogInfo> info = kivsip::ParseDialogInfo(body.GetBuffer(), body.GetLength());
    if (!info) return -1;
    if (info->version >= 0 && contact.version >= 0) {
        // Having seen version 5, a body with 5 or 4 is a repeat or came late, and applying it
        // would bring back old dialogs.
        if (info->version <= contact.version) return -2;
        // After 5, a partial 7 triggers the refresh and a partial 6 does not. A request still in
        // flight blocks it, since Subscribe would overwrite that row. The body at hand is applied
        // either way.
        if (!info->full && info->version > contact.version + 1 && contact.subscribed && !contact.rowUsed)
            Subscribe(contact, 3600, nullptr);
    }
    if (info->version >= 0) contact.version = info->version;
    if (info->full) contact.dialogs.clear();
    for (const CDialogInfo::Dialog& d : info->dialogs) {
        if (d.state == "terminated") contact.dialogs.erase(d.id);
        else contact.dialogs[d.id] = d.state;
    }
    bool ringing = false, inCall = false, unknown = false, other = false;
    for (const auto& [id, state] : contact.dialogs) {
        ringing |= state == "early" || state == "proceeding" || state == "trying";
        inCall |= state == "confirmed";
        unknown |= state == "unknown";
        other = true;
    }
    // With dialog a confirmed and b early the result is kRinging; once a partial update terminates
    // b, only a is left and it becomes kInCall. A state outside the known names gives kUnknown.
    return ringing ? kRinging : inCall ? kInCall : unknown ? kOffline : other ? kUnknown : kIdle;
}

CBusyLampSIP::Contact* CBusyLampSIP::ContactByCallId(const CKivString& callId) {
    // Contacts without a subscription have an empty Call-ID, and a message lacking one must not
    // match them.
    if (callId.IsEmpty()) return nullptr;
    for (auto& [key, contact] : m_contacts)
        if (contact.callId.IsEqualNoCase(callId)) return &contact;
    return nullptr;
}

void CBusyLampSIP::Tick() {
    for (auto& [key, contact] : m_contacts) {
        TickRow(contact);
        // Both counters run in calls of Tick: a value of 3 sends on the third call. They are set
        // to -1 before Subscribe, so each fires once.
        if (contact.refresh > 0 && --contact.refresh == 0) {
            contact.refresh = -1;
            if (contact.subscribed && !contact.ended) Subscribe(contact, 3600, nullptr);
        }
        if (contact.retry > 0 && --contact.retry == 0) {
            contact.retry = -1;
            // A retry that falls due while unregistered is dropped; OnRegistered subscribes all
            // contacts anyway.
            if (m_registered && !contact.ended) Subscribe(contact, 3600, nullptr);
        }
    }
    for (auto it = m_ending.begin(); it != m_ending.end();) {
        TickRow(it->second);
        // An answered challenge sets rowUsed again, so the entry survives until the final
        // response. Taking the iterator from erase keeps the walk valid.
        if (it->second.ended || !it->second.rowUsed) it = m_ending.erase(it);
        else ++it;
    }
}
