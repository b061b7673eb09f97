// Presence for the chat part: our subscriptions to the contacts, their
// NOTIFYs, their subscriptions to us and the PIDF documents we send them.

#include <algorithm>
#include <random>

#include "runtime/CKivTimerService.h"
#include "runtime/KivErrorCodes.h"
#include "sip/CAccountSIP.h"
#include "sip/CChatSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"
#include "sip/KivSubscribe.h"
#include "runtime/KivThreadRandom.h"

namespace {
// Without a timer service on hand the time is 0, so two readings taken then differ by nothing.
uint64_t NowMs() {
    CKivTimerService* timers = CKivTimerService::Current();
    return timers ? timers->Clock().NowMs() : 0;
}

// The prefix letter comes first because an XML ID may not begin with a digit. With prefix "t", the
// numbers 42 and 255 give "t42ff".
CKivString RandomId(const char* prefix) {
    std::mt19937& random = kivsys::ThreadRandom();
    CKivString id;
    id.Format("%s%u%x", prefix, static_cast<unsigned>(random() % 100000), static_cast<unsigned>(random()));
    return id;
}
}  // namespace

CKivString CChatSIP::ContactUri(const char* user) const {
    return kivsip::ContactAddress(user, m_account.Registration().Identity().domain);
}

// A contact named with its host is preferred to a plain name of the same user.
CChatSIP::Contact* CChatSIP::ContactOf(const CSIPUri& uri) {
    // Returns at once on a match whose name has a host. Otherwise the whole map is searched and
    // the last plain match wins, or null if there is none.
    Contact* plain = nullptr;
    for (auto& [key, contact] : m_contacts) {
        if (!kivsip::IsContact(uri, contact.user)) continue;
        if (kivsip::NameHasHost(contact.user)) return &contact;
        plain = &contact;
    }
    return plain;
}

// ---- our subscriptions ------------------------------------------------------------------

void CChatSIP::Subscribe(Contact& contact, int expiry, const CDigestAnswer* authorization) {
    // Does nothing for a contact we don't watch, nor for an unsubscribe (expiry 0) when no
    // subscription stands.
    if (!contact.subscribe || (expiry == 0 && !contact.subscribed)) return;
    const CRegisterIdentity& id = m_account.Registration().Identity();
    // OnSubscribeResponse and SubscriptionFailed read this flag to keep the result of an
    // unsubscribe silent. The expiry is kept so that a challenged request can be repeated with the
    // same value.
    contact.unsubscribing = expiry == 0;
    contact.expiry = expiry;
    kivsip::KeepSubscriptionDialog(contact.callId, contact.fromTag);
    // The cseq counter is shared with the NOTIFYs of SendStatus. Each dialog may therefore see
    // gaps, which is allowed, as the numbers only have to rise.
    CSubscribeRequest request{ContactUri(contact.user), id.aor, contact.fromTag, contact.toTag, id.user,
                              contact.callId, "presence", contact.cseq++, expiry, contact.routes, authorization};
    // The request is built inside the row, because TickRow resends from there. A new SUBSCRIBE
    // replaces one still waiting and restarts its age at 0.
    CSIPPacket& out = contact.subscribeRow.message;
    out = kivsip::BuildSubscribe(request);
    contact.subscribeRow.used = true;
    contact.subscribeRow.age = 0;
    Transmit(out);
}

// Ends both directions: our subscription to the contact and, if it watches us, its subscription to
// us.
void CChatSIP::Unsubscribe(Contact& contact) {
    Subscribe(contact, 0, nullptr);
    if (contact.subscribedToUs) {
        // StatusDocument reads m_myStatus, so the status is switched to offline just for this last
        // NOTIFY and then put back; the user's chosen status survives.
        int saved = m_myStatus;
        m_myStatus = kOffline;
        SendStatus(contact, true);
        m_myStatus = saved;
    }
}

void CChatSIP::SubscribeAll() {
    for (auto& [key, contact] : m_contacts) {
        // Lifts the silence of a contact whose subscription had ended; otherwise ReportStatus
        // would drop its status.
        contact.ended = false;
        Subscribe(contact, 3600, nullptr);
    }
}

void CChatSIP::OnRegistered() {
    m_registered = true;
    SubscribeAll();
    // Registration refreshes come often; the publication keeps its own refresh.
    if (m_publication.enabled && m_publication.etag.IsEmpty() && !m_publication.row.used)
        Publish(m_publication.expiry, true);
}

void CChatSIP::OnUnregistering() {
    for (auto& [key, contact] : m_contacts) Unsubscribe(contact);
    Publish(0, false);  // watchers learn we are gone instead of waiting for the expiry
    m_publication.refresh = -1;
}

// Forgets the dialog but leaves fromTag and cseq alone. With the Call-ID empty, late messages of
// the old dialog no longer find this contact through ContactByCallId.
void CChatSIP::ClearSubscription(Contact& contact) {
    contact.toTag = "";
    contact.callId = "";
    contact.routes.clear();
    contact.subscribed = false;
}

void CChatSIP::ReportStatus(Contact& contact, int status) {
    // An ended contact reports nothing and keeps its last status.
    if (contact.ended) return;
    contact.status = status;
    auto record = std::make_unique<CKivEventRecord>(kivevt::kChatContactStatus);
    record->text[1] = contact.user;
    record->value[0] = status;
    Raise(std::move(record));
}

void CChatSIP::OnSubscribeResponse(Contact& contact, CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    int code = r.statusCode;
    if (code < 200) return;  // provisional: the SUBSCRIBE is still on its way
    // Any final answer frees the row, which stops TickRow from resending or timing out this
    // request.
    contact.subscribeRow.used = false;
    auto finish = [&] {
        if (contact.unsubscribing) {
            contact.ended = true;
            return;
        }
        auto record = std::make_unique<CKivEventRecord>(kivevt::kChatSubscribeSuccess);
        record->text[1] = contact.user;
        Raise(std::move(record));
    };
    if (code / 100 == 2) {
        if (response.GetExpires() > 0) {
            contact.subscribed = true;
            contact.toTag = r.toTag;
            // The subscriber's route set is the Record-Route list in reverse: proxies listed as
            // p1, p2 are stored as p2, p1. OnSubscribe keeps the order as received, since there we
            // are the other end of the dialog.
            contact.routes.assign(r.recordRoutes.rbegin(), r.recordRoutes.rend());
            contact.refresh = kivsip::RefreshAfter(response.GetExpires());
        } else {
            // A 2xx without a positive expiry leaves no subscription, which is the normal end of
            // an unsubscribe.
            ClearSubscription(contact);
        }
        return finish();
    }
    if (code == 401 || code == 407) {
        const CRegisterIdentity& id = m_account.Registration().Identity();
        CDigestAnswer answer;
        CDigestRequest request{"SUBSCRIBE", id.login, id.password, kivsip::NormalizeUri(r.to), CKivString()};
        if (contact.digest.AnswerChallenge(response, request, answer)) {
            // Uses the stored expiry, so a challenged unsubscribe goes out again with 0. It passes
            // the guard in Subscribe because subscribed has not been cleared at this point.
            Subscribe(contact, contact.expiry, &answer);
            return;
        }
    }
    ClearSubscription(contact);
    SubscriptionFailed(contact, code, r.reasonPhrase);
}

void CChatSIP::SubscriptionFailed(Contact& contact, int code, const char* reason) {
    // When we wanted to leave anyway, a failure comes to the same as success: the contact is ended
    // and no event is raised.
    if (contact.unsubscribing) {
        contact.ended = true;
        return;
    }
    ReportStatus(contact, kNotEstablished);
    auto record = std::make_unique<CKivEventRecord>(kivevt::kChatSubscribeFailed);
    record->text[1] = contact.user;
    record->value[0] = code;
    record->text[2] = reason;
    Raise(std::move(record));
}

void CChatSIP::OnPresenceNotify(Contact& contact, CSIPPacket& notify) {
    if (!contact.subscribe) return;
    m_account.Reply(notify, 200, "OK");
    // A NOTIFY without a standing subscription is acknowledged, but its content is not used.
    if (!contact.subscribed) return;
    const CSIPMessage& m = notify.Msg();
    CSubscriptionState state = kivsip::ParseSubscriptionState(m.subscriptionState);
    if (state.terminated) {
        // The notifier ended it: subscribe again when its reason allows (RFC 6665 4.1.3).
        ClearSubscription(contact);
        // Resets the limit on reverse subscriptions, so the contact's next SUBSCRIBE with a new
        // Call-ID makes OnSubscribe subscribe back at once.
        contact.lastReverseMs = 0;
        contact.reversed = false;
        int after = kivsip::ResubscribeAfter(state);
        if (after < 0) {
            // Must come before ended is set, because the status event raised inside is suppressed
            // for an ended contact. The code 0 marks a failure without a SIP status.
            SubscriptionFailed(contact, 0, state.reason);
            contact.ended = true;  // no refresh revives it; a new registration does
            return;
        }
        // A permitted wait of 0 becomes 1, so retry is at least 1 here.
        contact.retry = std::max(after, 1);
        return ReportStatus(contact, kOffline);
    }
    // A NOTIFY can bring the refresh forward but never push it back.
    if (state.expires > 0) contact.refresh = std::min(contact.refresh, kivsip::RefreshAfter(state.expires));
    // An empty body says nothing about the status, so the last one stands.
    if (m.body.IsEmpty()) return;
    const CKivString& body = m.body;
    // Activities are tested before the basic status, because a busy or away contact is normally
    // still "open". Our own offline document has "closed" with the activity "unknown", so it falls
    // through to the fourth test and gives kOffline; "open" with "unknown" gives kOnline.
    int status = body.ContainsNoCase("<rpid:busy/>")           ? kBusy
                 : body.ContainsNoCase("<rpid:away/>")         ? kAway
                 : body.ContainsNoCase("<rpid:on-the-phone/>") ? kOnThePhone
                 : body.ContainsNoCase("<basic>closed</basic>") ? kOffline
                                                                : kOnline;
    ReportStatus(contact, status);
}

// ---- their subscriptions to us -------------------------------------------------------------

// Our status as a PIDF document (RFC 3863, activities of RFC 4480).
CKivString CChatSIP::StatusDocument() {
    // The ids are made once and then reused, so that successive documents describe the same tuple
    // and person.
    if (m_tupleId.IsEmpty()) {
        m_tupleId = RandomId("t");
        m_personId = RandomId("p");
    }
    const CRegisterIdentity& id = m_account.Registration().Identity();
    // Only offline counts as closed. Online and offline both carry the activity "unknown", so
    // basic alone tells them apart.
    const char* basic = m_myStatus == kOffline ? "closed" : "open";
    const char* activity = m_myStatus == kAway         ? "away"
                           : m_myStatus == kOnThePhone ? "on-the-phone"
                           : m_myStatus == kBusy       ? "busy"
                                                       : "unknown";
    CSIPUri aor;
    kivsip::ParseUri(id.aor, aor);
    CKivString ownUri;
    ownUri.Format("sip:%s@%s", aor.user.GetBuffer(), id.domain.GetBuffer());
    CKivString body;
    body.Format("<?xml version='1.0' encoding='UTF-8'?><presence xmlns='urn:ietf:params:xml:ns:pidf' "
                "xmlns:dm='urn:ietf:params:xml:ns:pidf:data-model' xmlns:rpid='urn:ietf:params:xml:ns:pidf:rpid' "
                "xmlns:c='urn:ietf:params:xml:ns:pidf:cipid' entity='%s'><tuple id='%s'><status><basic>%s</basic>"
                "</status></tuple><dm:person id='%s'><rpid:activities><rpid:%s/></rpid:activities></dm:person>"
                "</presence>",
                ownUri.GetBuffer(), m_tupleId.GetBuffer(), basic, m_personId.GetBuffer(), activity);
    return body;
}

// Returns false when the contact doesn't watch us or we don't watch it; nothing is sent then.
bool CChatSIP::SendStatus(Contact& contact, bool ending) {
    if (!contact.subscribe || !contact.subscribedToUs) return false;
    const CRegisterIdentity& id = m_account.Registration().Identity();
    CKivString body = StatusDocument();
    CSIPPacket& out = contact.notifyRow.message;
    out = CSIPPacket();
    CSIPUri subscriber;
    kivsip::ParseUri(contact.subscriber, subscriber);
    out.SetRequest("NOTIFY", kivsip::NormalizeUri(ContactUri(contact.user)));
    // The NOTIFY runs against the direction of the SUBSCRIBE that opened the dialog: From is the
    // old To with our tag, and To is the subscriber's From. The Call-ID is theirs as well.
    out.SetFrom(contact.ourIdentity);
    out.SetTo(contact.subscriber);
    out.SetContactParts(id.user, "");
    out.SetCallId(contact.inCallId);
    out.SetEvent("presence");
    out.SetCSeq(contact.cseq++, "NOTIFY");
    out.SetBranch("");
    out.SetMaxForwards("70");
    // With a route set, the packet goes to the first proxy instead of following the request URI.
    if (!contact.inRoutes.empty()) {
        out.SetRoutes(contact.inRoutes);
        out.SetDestination(kivsip::NormalizeUri(contact.inRoutes.front()));
    }
    out.SetSubscriptionState(ending ? "terminated;reason=deactivated" : "active;expires=3600");
    out.SetBody("application/pidf+xml", body);
    // Only the newest NOTIFY is kept for resending; a status change replaces one still unanswered.
    contact.notifyRow.used = true;
    contact.notifyRow.age = 0;
    Transmit(out);
    return true;
}

void CChatSIP::SetMyStatus(int status) {
    m_myStatus = status;
    // Contacts that don't watch us are passed over inside SendStatus.
    for (auto& [key, contact] : m_contacts) SendStatus(contact, false);
    if (m_publication.enabled && m_registered) Publish(m_publication.expiry, true);
}

void CChatSIP::OnSubscribe(Contact& contact, CSIPPacket& request) {
    const CSIPMessage& m = request.Msg();
    if (request.GetExpires() == 0) {
        contact.subscribedToUs = false;
        m_account.Reply(request, 200, "OK");
        return;
    }
    contact.subscribedToUs = true;
    // A refresh already carries our tag in To and keeps it; a new tag would break the subscriber's
    // dialog.
    CKivString tag = m.toTag.IsEmpty() ? kivsip::NewTag() : m.toTag;
    contact.ourIdentity = kivsip::AddTag(m.to, tag);
    contact.subscriber = m.from;
    contact.inCallId = m.callId;
    contact.inRoutes = m.recordRoutes;
    CSIPPacket reply = kivsip::BuildReply(request, 202, "Accepted", "");
    reply.SetTo(contact.ourIdentity);
    reply.SetExpires(3600);
    m_account.Send(reply);
    // Sent after the 202, so the subscriber gets its answer before the first status.
    SendStatus(contact, false);
    // A new Call-ID suggests that the contact has started afresh and may have lost our
    // subscription, so we subscribe to it again. Refreshes keep their Call-ID and don't get here.
    if (!m.callId.IsEqual(contact.lastCallId)) {
        contact.lastCallId = m.callId;
        uint64_t now = NowMs();
        // The first time passes freely, later ones only after kReverseAfterMs. Without this limit,
        // two phones that both subscribe back could keep setting each other off.
        if (!contact.reversed || now - contact.lastReverseMs >= kReverseAfterMs) {
            contact.reversed = true;
            contact.lastReverseMs = now;
            // An initial SUBSCRIBE opens a new dialog on their side, so ours goes out without the
            // old remote tag, which the contact might no longer know.
            if (m.toTag.IsEmpty()) contact.toTag = "";
            contact.ended = false;
            Subscribe(contact, 3600, nullptr);
        }
    }
}

// ---- dispatch and tick --------------------------------------------------------------------

CChatSIP::Contact* CChatSIP::ContactByCallId(const CKivString& callId, bool incoming) {
    // Contacts without a subscription have an empty Call-ID, so an empty search value would match
    // the first of them.
    if (callId.IsEmpty()) return nullptr;
    for (auto& [key, contact] : m_contacts)
        if ((incoming ? contact.inCallId : contact.callId).IsEqualNoCase(callId)) return &contact;
    return nullptr;
}

// True means the packet was dealt with here, even if it was dropped; false leaves it to the
// caller.
bool CChatSIP::OnPresencePacket(CSIPPacket& packet) {
    const CSIPMessage& m = packet.Msg();
    if (packet.IsRequest() && packet.IsMethod("SUBSCRIBE")) {
        CSIPUri from;
        kivsip::ParseUri(m.from, from);
        Contact* contact = ContactOf(from);
        if (contact && contact->subscribe) OnSubscribe(*contact, packet);
        return true;  // unknown users get no answer
    }
    // Our subscriptions are found by their Call-ID, then checked against the sender.
    if (packet.IsRequest() && packet.IsMethod("NOTIFY") && packet.IsEventPresence()) {
        CSIPUri from;
        kivsip::ParseUri(m.from, from);
        Contact* contact = ContactByCallId(m.callId, false);
        if (contact && kivsip::IsContact(from, contact->user)) OnPresenceNotify(*contact, packet);
        return true;
    }
    if (packet.IsResponseTo("SUBSCRIBE")) {
        // Entries in m_ending are looked up first and by Call-ID alone, so an answer for one of
        // them never reaches the search through m_contacts.
        auto ending = m_ending.find(std::string(m.callId));
        if (ending != m_ending.end()) {
            OnSubscribeResponse(ending->second, packet);
            return true;
        }
        CSIPUri to;
        kivsip::ParseUri(m.to, to);
        Contact* contact = ContactByCallId(m.callId, false);
        if (!contact || !kivsip::IsContact(to, contact->user)) return false;
        OnSubscribeResponse(*contact, packet);
        return true;
    }
    if (packet.IsResponseTo("NOTIFY")) {
        // Our NOTIFYs carry the Call-ID of the contact's subscription, hence the search among the
        // incoming ids.
        Contact* contact = ContactByCallId(m.callId, true);
        if (!contact) return false;
        // A refusal also frees the row: any final answer ends the resending.
        if (m.statusCode >= 200) contact->notifyRow.used = false;
        return true;
    }
    return false;
}

// Serves both rows of a contact. The age is raised before it is compared, so the first tick after
// sending sees 1.
void CChatSIP::TickRow(Contact& contact, Row& row, bool isSubscribe) {
    if (!row.used) return;
    ++row.age;
    if (row.age >= kRowTimeoutAt) {
        row.used = false;
        // An unanswered NOTIFY is given up silently. An unanswered SUBSCRIBE is reported like a
        // refusal, with a 408 made up here.
        if (!isSubscribe) return;
        contact.subscribed = false;
        SubscriptionFailed(contact, 408, "Request Timeout");
    } else if (std::find(std::begin(kRowResendAt), std::end(kRowResendAt), row.age) != std::end(kRowResendAt)) {
        Transmit(row.message);
    }
}
