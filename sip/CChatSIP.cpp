/*
 * Carries an account's instant messages and typing notices as MESSAGE requests and turns incoming
 * ones into application events. An outgoing message becomes a Pending entry that Queue numbers,
 * Build turns into a packet and Transmit sends. Tick resends it until OnResponse matches a final
 * answer or the entry times out, and either way Report decides on the event. Incoming requests run
 * through OnMessage, which answers first, then drops duplicates, then raises events. Tick also
 * drives the timers of the contacts' presence subscriptions. Clear returns nearly all of this
 * state to its start.
 */
#include "sip/CChatSIP.h"

#include <algorithm>
#include <optional>
#include <string>

#include "runtime/KivErrorCodes.h"
#include "sip/CAccountSIP.h"
#include "sip/KivCharset.h"
#include "sip/KivCpim.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"

namespace {
// OnMessage recognises a typing notice by searching for the state element exactly as it is spelled
// in these two documents, without spaces or a namespace prefix.
const char* const kTypingActive =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\n"
    "    <state>active</state>\n"
    "    <contenttype>text/html</contenttype>\n"
    "    <refresh>10</refresh>\r"
    "</isComposing>";
const char* const kTypingIdle =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\n"
    "    <state>idle</state>\n"
    "    <contenttype>text/html</contenttype>\n"
    "</isComposing>";

// Gives the number part of a CSeq: "12 MESSAGE" becomes "12". Text without a space comes back
// whole.
CKivString CSeqNumber(const CKivString& cseq) {
    int space = cseq.Find(' ');
    return space >= 0 ? cseq.Left(space) : cseq;
}
}  // namespace

// Only a reference is kept, so the account must outlive this object.
CChatSIP::CChatSIP(CAccountSIP& account) : m_account(account) {}

// Sets text[0] to the account's name, so callers fill the record from text[1] on and must not use
// text[0].
void CChatSIP::Raise(std::unique_ptr<CKivEventRecord> record) {
    record->text[0] = m_account.Name();
    m_account.Events().RaiseEvent(std::move(record));
}

// ---- contacts ----------------------------------------------------------------------

// An existing contact of that name is replaced without unsubscribing.
void CChatSIP::AddContact(const char* user, bool subscribe) {
    // The key is case-folded, so "Bob" and "bob" share one entry, while contact.user keeps the
    // spelling given here.
    Contact& contact = m_contacts[kivsip::CaseFoldedKey(user)] = Contact{};
    contact.user = user;
    contact.subscribe = subscribe;
    // Before registration the entry is only stored.
    if (m_registered) Subscribe(contact, 3600, nullptr);
}

bool CChatSIP::FindContact(const char* user) const { return m_contacts.count(kivsip::CaseFoldedKey(user)) != 0; }

// The contact waits in the ending table until its unsubscription is answered.
void CChatSIP::RemoveContact(const char* user) {
    auto it = m_contacts.find(kivsip::CaseFoldedKey(user));
    if (it == m_contacts.end()) return;
    // The contact is moved out before the erase, which would destroy it.
    Contact contact = std::move(it->second);
    m_contacts.erase(it);
    // Without a registration or a subscription Call-ID there is nothing to unsubscribe, and the
    // contact is simply gone.
    if (!m_registered || contact.callId.IsEmpty()) return;
    // Copied first, because the move on the next line takes the contact's own callId with it.
    std::string callId(contact.callId);
    // Stored before Unsubscribe runs, so that the row it fills is the one Tick later ages in
    // m_ending.
    Contact& ending = m_ending[callId] = std::move(contact);
    Unsubscribe(ending);
    // A row not in use means no request is waiting for an answer, so nothing would ever finish
    // this entry.
    if (!ending.subscribeRow.used) m_ending.erase(callId);
}

// ---- sending --------------------------------------------------------------------------

bool CChatSIP::Build(const Pending& pending, int cseq, const CDigestAnswer* authorization, CSIPPacket& out) {
    // Serves both the first transmission and the answer to a challenge. Both callers pass
    // pending.message as out, so this method must not read pending.message: it is reset below
    // while pending is still in use.
    const CRegisterIdentity& id = m_account.Registration().Identity();
    CKivString to = kivsip::ContactAddress(pending.contact, id.domain);
    CKivString requestUri = kivsip::NormalizeUri(to);
    // Nothing has been changed yet at this point, so a contact that gives no usable URI leaves out
    // as it was.
    if (requestUri.IsEmpty()) return false;
    // One Call-ID and From tag serve all messages until Clear empties them; the CSeq number tells
    // the messages apart.
    if (m_callId.IsEmpty()) {
        m_callId = kivsip::NewCallId();
        m_fromTag = kivsip::NewTag();
    }
    out = CSIPPacket();
    out.SetRequest("MESSAGE", requestUri);
    out.SetFrom(id.aor);
    out.SetFromTag(m_fromTag);
    out.SetTo(to);
    if (authorization) out.SetAuthorization(authorization->authorization, authorization->proxyAuthorization);
    out.SetCallId(m_callId);
    out.SetCSeq(cseq, "MESSAGE");
    out.SetBranch("");
    out.SetContactParts(id.user, "");
    out.SetMaxForwards("70");
    // A ready-made body wins over the type. CPIM messages and delivery notifications take this
    // way, so the switch sees only entries without one.
    if (!pending.body.IsEmpty()) {
        out.SetBody(pending.contentType, pending.body);
        return true;
    }
    switch (pending.type) {
    case kHtml: out.SetBody("text/html;charset=UTF-8", pending.text); break;
    case kTypingStart: out.SetBody("application/im-iscomposing+xml", kTypingActive); break;
    case kTypingStop: out.SetBody("application/im-iscomposing+xml", kTypingIdle); break;
    // kText and any type number not named above go out as plain text.
    default: out.SetBody("text/plain;charset=UTF-8", pending.text); break;
    }
    return true;
}

// Sends a copy, so the stored packet stays as built for the next resend, whatever Send changes in
// its argument.
void CChatSIP::Transmit(CSIPPacket& message) {
    CSIPPacket copy = message;
    m_account.Send(copy);
}

// Returns 0 once the message is queued, which says nothing about delivery: the outcome comes later
// as an event carrying userData. A null text counts as empty.
int CChatSIP::Send(const char* contact, int type, const char* text, uint64_t userData) {
    if (!contact || !*contact) return kiverr::kInvalidParameter;
    // pending.text keeps the plain text even when the message is wrapped below, because Report
    // hands it back to the application.
    Pending pending{contact, text ? text : "", type, userData, CSIPPacket(), 0, false, "", ""};
    if (m_deliveryReports && (type == kText || type == kHtml)) {
        // Wrapped in CPIM with a message id the recipient's notifications name (RFC 5438 6.3).
        const CRegisterIdentity& id = m_account.Registration().Identity();
        std::string messageId = kivsip::NewMessageId();
        pending.contentType = "message/cpim";
        pending.body = kivsip::BuildCpim(std::string(id.aor.GetBuffer()),
                                         std::string(kivsip::ContactAddress(contact, id.domain).GetBuffer()), messageId,
                                         kivsip::CpimDateTime(), "positive-delivery, negative-delivery",
                                         type == kHtml ? "text/html;charset=UTF-8" : "text/plain;charset=UTF-8",
                                         pending.text.GetBuffer())
                           .c_str();
        // OnDeliveryReport uses this entry to get from a message id back to the contact and
        // userData.
        m_awaitingReports[messageId] = {contact, userData};
        m_awaitingOrder.push_back(messageId);
        // Bounds the table: with a limit of 1000, the 1001st id pushes out the oldest, and a
        // report for that one is then ignored.
        if (m_awaitingOrder.size() > kRememberedKeys) {
            m_awaitingReports.erase(m_awaitingOrder.front());
            m_awaitingOrder.pop_front();
        }
    }
    return Queue(std::move(pending));
}

// Takes the next CSeq number, sends the message and files it for Tick and OnResponse. The number
// is used up even when Build fails, so numbers may have gaps but never repeat.
int CChatSIP::Queue(Pending pending) {
    int cseq = ++m_cseq;
    if (!Build(pending, cseq, nullptr, pending.message)) return kiverr::kInvalidUri;
    Transmit(pending.message);
    // For CSeq 7 to bob the key is "7-bob". It is made before the move below empties
    // pending.contact.
    std::string key = std::to_string(cseq) + "-" + std::string(pending.contact);
    m_pending[key] = std::move(pending);
    return 0;
}

// Turns the final outcome into an event. The code is a SIP status or -1 for a timeout: 202 / 100
// is 2, a success, while 404 gives 4 and -1 gives 0, both failures.
void CChatSIP::Report(const Pending& pending, int code, const char* reason) {
    bool ok = code / 100 == 2;
    // The end of typing has no event of its own, whether it was delivered or not.
    if (pending.type == kTypingStop || pending.type == kNotification) return;
    bool typing = pending.type == kTypingStart;
    int event = typing ? (ok ? kivevt::kChatSendMsgTypingSuccess : kivevt::kChatSendMsgTypingFailed)
                       : (ok ? kivevt::kChatSendMsgTextSuccess : kivevt::kChatSendMsgTextFailed);
    auto record = std::make_unique<CKivEventRecord>(event);
    record->text[1] = pending.contact;
    record->big[0] = static_cast<int64_t>(pending.userData);
    if (ok && !typing) record->text[2] = pending.text;
    // On failure text[2] holds the reason and the message text moves to text[3]; on success
    // text[2] is the message text.
    if (!ok) {
        record->value[0] = code;
        record->text[2] = reason;
        if (!typing) record->text[3] = pending.text;
    }
    Raise(std::move(record));
}

void CChatSIP::Tick() {
    // Expired keys are collected and handled after the loop, since erasing inside it would
    // invalidate the loop's iterator.
    std::vector<std::string> failed;
    for (auto& [key, pending] : m_pending) {
        // The first transmission happens at age 0, and resends follow at 1, 3, 5, 9 and 13. That
        // makes six transmissions before the entry fails at 14.
        ++pending.age;
        if (pending.age >= kFailAt) {
            failed.push_back(key);
        } else if (std::find(std::begin(kResendAt), std::end(kResendAt), pending.age) != std::end(kResendAt)) {
            // The same packet with the same CSeq goes out again, which lets the receiver recognise
            // the repeat.
            Transmit(pending.message);
        }
    }
    for (auto& [key, contact] : m_contacts) {
        TickRow(contact, contact.subscribeRow, true);
        TickRow(contact, contact.notifyRow, false);
        // Only contacts with subscribe set count down. The counter restarts even when no SUBSCRIBE
        // goes out because the subscription has ended or the account is not registered.
        if (contact.subscribe && --contact.refresh <= 0) {
            contact.refresh = kRefreshTicks;
            if (!contact.ended && m_registered) Subscribe(contact, 3600, nullptr);
        }
        // A value of -1 means no retry is planned, and it stays untouched. A retry of 1 drops to 0
        // and fires in this tick.
        if (contact.retry > 0 && --contact.retry == 0) {
            contact.retry = -1;
            contact.ended = false;
            // Restarting the refresh countdown keeps it from sending another SUBSCRIBE right after
            // this one.
            contact.refresh = kRefreshTicks;
            if (m_registered) Subscribe(contact, 3600, nullptr);
        }
    }
    TickPublish();
    for (auto it = m_ending.begin(); it != m_ending.end();) {
        TickRow(it->second, it->second.subscribeRow, true);
        // An entry leaves once the subscription has ended or its request no longer waits. The
        // iterator returned by erase carries the loop on.
        if (it->second.ended || !it->second.subscribeRow.used) it = m_ending.erase(it);
        else ++it;
    }
    for (const std::string& key : failed) {
        // Taken out of the table before the event is raised, so a late response finds no entry and
        // cannot report the message again.
        Pending pending = std::move(m_pending[key]);
        m_pending.erase(key);
        Report(pending, -1,
               pending.type == kTypingStart ? "Fail to send compose/typing (timeout)" : "Fail to send msg (timeout)");
    }
}

// Publication is switched off as well and must be enabled again. m_cseq, the stored status and the
// delivery report setting are kept, and the next Build makes a new Call-ID and From tag.
void CChatSIP::Clear() {
    m_publication = Publication{};
    m_pending.clear();
    m_contacts.clear();
    m_ending.clear();
    m_registered = false;
    m_seen.clear();
    m_seenOrder.clear();
    m_awaitingReports.clear();
    m_awaitingOrder.clear();
    m_callId = m_fromTag = "";
}

// ---- receiving ------------------------------------------------------------------------

namespace {
// The media types whose texts reach the application: any text.
bool IsTextType(const CKivString& contentType) {
    // The match must be at position 0, so "text/html; charset=UTF-8" counts and a type with
    // "text/" further along does not.
    CKivString type = contentType;
    type.MakeLower();
    type.Trim(" ");
    return type.Find("text/") == 0;
}
}  // namespace

// Whatever is not a MESSAGE or an answer to MESSAGE or PUBLISH goes to the presence part, whose
// result decides whether it is claimed.
bool CChatSIP::OnPacket(CSIPPacket& packet) {
    if (packet.IsRequest() && packet.IsMethod("MESSAGE")) {
        OnMessage(packet);
        return true;
    }
    // Claimed even when no pending entry matches, as with a repeated final answer.
    if (packet.IsResponseTo("MESSAGE")) {
        OnResponse(packet);
        return true;
    }
    if (packet.IsResponseTo("PUBLISH")) return OnPublishResponse(packet);
    return OnPresencePacket(packet);
}

void CChatSIP::OnResponse(CSIPPacket& response) {
    const CSIPMessage& r = response.Msg();
    // A provisional answer changes nothing: the entry stays and keeps ageing in Tick.
    if (r.statusCode < 200) return;
    CSIPUri to;
    kivsip::ParseUri(r.to, to);
    // The dash belongs to the prefix so that CSeq 1 does not match 12: "12-bob" does not begin
    // with "1-". The To address must also fit the contact.
    std::string prefix = std::string(CSeqNumber(r.cseq)) + "-";
    auto it = m_pending.lower_bound(prefix);
    while (it != m_pending.end() && it->first.rfind(prefix, 0) == 0 && !kivsip::IsContact(to, it->second.contact)) ++it;
    if (it == m_pending.end() || it->first.rfind(prefix, 0) != 0) return;
    // Removed before it is handled, so a second copy of this response finds nothing and the
    // outcome is reported once.
    Pending pending = std::move(it->second);
    m_pending.erase(it);
    // Each message answers one challenge; a second 401 or 407 is reported as a failure.
    if ((r.statusCode == 401 || r.statusCode == 407) && !pending.challenged) {
        const CRegisterIdentity& id = m_account.Registration().Identity();
        CDigestAnswer answer;
        // The digest covers the URI and body of the packet already sent. Build makes both again
        // from the same pending data, so they must not change in between.
        CDigestRequest request{"MESSAGE", id.login, id.password, pending.message.Msg().requestUri, pending.message.Msg().body};
        if (m_digest.AnswerChallenge(response, request, answer)) {
            // The retry is a new request with its own number, key and full resend schedule.
            // "7-bob" may become "8-bob", and a late 401 for 7 then matches nothing.
            int cseq = ++m_cseq;
            pending.challenged = true;
            pending.age = 0;
            if (Build(pending, cseq, &answer, pending.message)) {
                Transmit(pending.message);
                m_pending[std::to_string(cseq) + "-" + std::string(pending.contact)] = std::move(pending);
                return;
            }
        }
    }
    Report(pending, r.statusCode, r.reasonPhrase);
}

// Refusals come before the 200 and are not remembered, so a repeated bad message is refused again.
void CChatSIP::OnMessage(CSIPPacket& request) {
    const CSIPMessage& m = request.Msg();
    // The body is taken with its length, so a zero byte inside does not cut it short.
    std::string type(m.contentType.GetBuffer()), body(m.body.GetBuffer(), static_cast<size_t>(m.body.GetLength()));
    // A CPIM wrapper (RFC 3862) is opened: what counts is what it carries.
    std::optional<CCpimMessage> cpim;
    if (CKivString(type.c_str()).ContainsNoCase("message/cpim")) {
        cpim = kivsip::ParseCpim(body);
        if (!cpim) {
            m_account.Reply(request, 400, "Bad CPIM Message");
            return;
        }
        // From here on the checks see only the inner type and body.
        type = cpim->contentType;
        body = cpim->body;
    }
    CKivString contentType(type.c_str());
    bool typing = contentType.ContainsNoCase("im-iscomposing+xml");
    // A delivery notification counts only inside CPIM; a bare one with a body is refused below.
    bool report = cpim && contentType.ContainsNoCase("imdn+xml");
    // A body we cannot hand to the application is refused, never taken and
    // dropped: the sender learns what we accept (RFC 3428 7, RFC 3261 21.4.16).
    bool hasBody = !body.empty() || m.contentLength.ToUInt() > 0;
    bool isText = IsTextType(contentType);
    // A request without any body passes whatever its type, gets its 200 and raises no text event
    // unless the type is text.
    if (hasBody && !isText && !typing && !report) {
        m_account.Reply(request, 415, "Unsupported Media Type", "", "Accept", kAcceptedTypes);
        return;
    }
    // Texts reach the application as UTF-8: other charsets are converted, and
    // bytes that are not what the charset says are refused, not shown garbled.
    std::optional<std::string> text;
    if (isText) {
        text = kivsip::TextToUtf8(body, contentType);
        if (!text) {
            m_account.Reply(request, 415, "Unsupported Media Type", "", "Accept", kAcceptedTypes);
            return;
        }
    }
    // Answered before the duplicate check, because a sender whose answer was lost repeats the
    // request and needs another one.
    m_account.Reply(request, 200, "OK");
    // Without a Call-ID a repeat could not be told from a new message, so no event is raised.
    if (m.callId.IsEmpty()) return;
    std::string key = std::string(m.cseq) + "-" + std::string(m.callId);
    if (!m_seen.insert(key).second) return;  // a retransmission: answered, reported once
    m_seenOrder.push_back(key);
    if (m_seenOrder.size() > kRememberedKeys) {
        m_seen.erase(m_seenOrder.front());
        m_seenOrder.pop_front();
    }
    CSIPUri from;
    kivsip::ParseUri(m.from, from);
    // The sender as the application can write back to it.
    const Contact* contact = ContactOf(from);
    // A stranger gets the name SenderName makes for the account's domain. A contact stored with a
    // host appears as stored, and one stored without a host appears as the user part of From.
    CKivString sender = !contact                                ? kivsip::SenderName(from, m_account.Registration().Identity().domain)
                        : kivsip::NameHasHost(contact->user) ? contact->user
                                                                : from.user;
    // The event will name the contact of the original message, so sender is not passed on.
    if (report) return OnDeliveryReport(body);
    if (typing) {
        // A document with neither state raises no event, though it has been answered with 200.
        CKivString document(body.c_str());
        int event = document.ContainsNoCase("<state>active</state>") ? kivevt::kChatRecvMsgTypingStart
                    : document.ContainsNoCase("<state>idle</state>") ? kivevt::kChatRecvMsgTypingStop
                                                                     : 0;
        if (!event) return;
        auto record = std::make_unique<CKivEventRecord>(event);
        record->text[1] = sender;
        Raise(std::move(record));
    } else if (text) {
        auto record = std::make_unique<CKivEventRecord>(kivevt::kChatRecvMsgText);
        record->text[1] = sender;
        record->text[2] = text->c_str();
        // Tells the application whether the sender is in the contact list.
        record->value[0] = contact ? 1 : 0;
        Raise(std::move(record));
        // Asked for a delivery notification (RFC 5438 7.2.1.1): the text has reached the application.
        if (cpim && !cpim->Header("imdn.message-id").empty() &&
            CKivString(cpim->Header("imdn.disposition-notification").c_str()).ContainsNoCase("positive-delivery"))
            SendDelivered(sender, *cpim);
    }
}

// The notification goes through Queue, so it is resent and answers a challenge like a chat
// message, but Report stays silent about it.
void CChatSIP::SendDelivered(const CKivString& sender, const CCpimMessage& message) {
    const CRegisterIdentity& id = m_account.Registration().Identity();
    std::string now = kivsip::CpimDateTime();
    // Without a datetime header in the message, the current time stands in for it.
    std::string original = message.Header("datetime").empty() ? now : message.Header("datetime");
    Pending pending{sender, "", kNotification, 0, CSIPPacket(), 0, false, "", ""};
    pending.contentType = "message/cpim";
    pending.body = kivsip::BuildCpim(std::string(id.aor.GetBuffer()),
                                     std::string(kivsip::ContactAddress(sender, id.domain).GetBuffer()),
                                     kivsip::NewMessageId(), now, "", "message/imdn+xml",
                                     kivsip::BuildDeliveredImdn(message.Header("imdn.message-id"), original))
                       .c_str();
    Queue(std::move(pending));
}

// The request already has its 200, so an unreadable or unknown report is dropped silently.
void CChatSIP::OnDeliveryReport(const std::string& xml) {
    std::optional<CImdnReport> report = kivsip::ParseImdn(xml);
    if (!report) return;
    auto it = m_awaitingReports.find(report->messageId);
    if (it == m_awaitingReports.end()) return;  // not one of ours, or not asked for
    auto record = std::make_unique<CKivEventRecord>(kivevt::kChatDeliveryReport);
    // The entry stays in the table, so a further report with the same id raises another event.
    record->text[1] = it->second.contact;
    record->big[0] = static_cast<int64_t>(it->second.userData);
    record->value[0] = report->status;
    Raise(std::move(record));
}

// Affects later sends only: reports for messages already sent still raise events after this is
// turned off.
void CChatSIP::RequestDeliveryReports(bool on) { m_deliveryReports = on; }
