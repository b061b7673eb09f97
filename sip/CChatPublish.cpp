// Our presence published to the server (RFC 3903): the first PUBLISH carries
// the PIDF document and gets an entity tag; refreshes carry only the tag
// (SIP-If-Match), changes the tag and the new document, and the removal the
// tag with Expires 0.

#include <algorithm>

#include "runtime/KivErrorCodes.h"
#include "sip/CAccountSIP.h"
#include "sip/CChatSIP.h"
#include "sip/KivEventCodes.h"
#include "sip/KivSipTokens.h"
#include "sip/KivSipUri.h"
#include "sip/KivSubscribe.h"

void CChatSIP::EnablePublish(bool on) {
    if (on == m_publication.enabled) return;
    // The removal needs an entity tag and a registration; without a tag the server holds nothing
    // of ours.
    if (!on && !m_publication.etag.IsEmpty() && m_registered) Publish(0, false);
    m_publication.enabled = on;
    if (on && m_registered) Publish(m_publication.expiry, true);
}

void CChatSIP::Publish(int expiry, bool withBody, const CDigestAnswer* authorization) {
    Publication& p = m_publication;
    if (expiry == 0 && p.etag.IsEmpty()) return;  // nothing of ours is there
    // Without a tag there is nothing to refresh: publish the whole state.
    if (expiry != 0 && p.etag.IsEmpty()) withBody = true;
    const CRegisterIdentity& id = m_account.Registration().Identity();
    // Publish reuses its Call-ID and From tag for later requests; OnPublishResponse recognises its
    // answers by that Call-ID.
    kivsip::KeepSubscriptionDialog(p.callId, p.fromTag);
    CSIPPacket& out = p.row.message;
    out = CSIPPacket();
    out.SetRequest("PUBLISH", kivsip::NormalizeUri(id.aor));
    out.SetFrom(id.aor);
    out.SetFromTag(p.fromTag);
    out.SetTo(id.aor);
    out.SetCallId(p.callId);
    out.SetCSeq(p.cseq++, "PUBLISH");
    out.SetBranch("");
    out.SetMaxForwards("70");
    out.SetEvent("presence");
    out.SetExpires(expiry);
    if (!p.etag.IsEmpty()) out.AddCustomHeader("SIP-If-Match", p.etag);
    if (withBody && expiry != 0) out.SetBody("application/pidf+xml", StatusDocument());
    if (authorization) out.SetAuthorization(authorization->authorization, authorization->proxyAuthorization);
    // Kept so that OnPublishResponse can repeat the same request with credentials, and can tell a
    // removal from a refresh.
    p.removing = expiry == 0;
    p.withBody = withBody;
    p.sentExpiry = expiry;
    // The countdown rests while an answer is awaited; a 2xx starts it again.
    p.refresh = -1;
    p.row.used = true;
    p.row.age = 0;
    Transmit(out);
}

bool CChatSIP::OnPublishResponse(CSIPPacket& response) {
    Publication& p = m_publication;
    const CSIPMessage& r = response.Msg();
    // Without a request under way, or with another Call-ID, the answer is not ours and is left to
    // the caller.
    if (!p.row.used || !r.callId.IsEqualNoCase(p.callId)) return false;
    if (r.statusCode < 200) return true;
    p.row.used = false;
    int code = r.statusCode;
    if (code / 100 == 2) {
        p.challenged = false;
        if (p.removing) {
            p.etag = "";
            return true;
        }
        // A 2xx without a tag keeps the old one. If it grants no positive Expires either, the time
        // we asked for counts as granted.
        if (!r.sipETag.IsEmpty()) p.etag = r.sipETag;
        int granted = response.GetExpires() > 0 ? response.GetExpires() : p.sentExpiry;
        p.refresh = kivsip::RefreshAfter(granted);
        return true;
    }
    // The challenged flag allows one retry with credentials; a second challenge in a row is
    // reported as a failure.
    if ((code == 401 || code == 407) && !p.challenged) {
        const CRegisterIdentity& id = m_account.Registration().Identity();
        CDigestAnswer answer;
        // The digest request takes the URI and body from the message as sent, since a digest with
        // auth-int covers the body too.
        CDigestRequest request{"PUBLISH", id.login, id.password, p.row.message.Msg().requestUri,
                               p.row.message.Msg().body};
        if (p.digest.AnswerChallenge(response, request, answer)) {
            p.challenged = true;
            Publish(p.sentExpiry, p.withBody, &answer);
            return true;
        }
    }
    p.challenged = false;
    if (code == 412) {  // the server no longer knows our tag: publish afresh
        p.etag = "";
        // A removal needs no repeat, because the server has already lost the state.
        if (!p.removing) Publish(p.expiry, true);
        return true;
    }
    if (code == 423 && !p.removing) {  // too short: ask for what the server wants
        int minimum = 0;
        if (!r.minExpires.IsEmpty()) minimum = static_cast<int>(r.minExpires.ToUInt());
        // With 600 sent and a minimum of 1800, expiry becomes 1800 for this and later requests. A
        // minimum not above what was sent would bring the same refusal, so it is reported instead.
        if (minimum > p.sentExpiry) {
            p.expiry = minimum;
            Publish(p.expiry, p.withBody);
            return true;
        }
    }
    if (p.removing) p.etag = "";
    PublishFailed(code, r.reasonPhrase);
    return true;
}

void CChatSIP::PublishFailed(int code, const char* reason) {
    auto record = std::make_unique<CKivEventRecord>(kivevt::kError);
    record->value[0] = kiverr::kPublishFailed;
    CKivString text;
    text.Format("Presence publication of account %s failed: %d %s", m_account.Name().GetBuffer(), code,
                reason ? reason : "");
    record->text[2] = text;
    m_account.Events().RaiseEvent(std::move(record));
}

void CChatSIP::TickPublish() {
    Publication& p = m_publication;
    if (p.row.used) {
        ++p.row.age;
        if (p.row.age >= kRowTimeoutAt) {
            p.row.used = false;
            // A removal that gets no answer still drops the tag, so the next PUBLISH starts afresh
            // with the whole document.
            if (p.removing) p.etag = "";
            PublishFailed(408, "Request Timeout");
        } else if (std::find(std::begin(kRowResendAt), std::end(kRowResendAt), p.row.age) != std::end(kRowResendAt)) {
            Transmit(p.row.message);
        }
    }
    // A refresh of 3 publishes on the third tick, and -1 means that no countdown runs. The refresh
    // asks for no body, but Publish adds one when the tag is gone.
    if (p.refresh > 0 && --p.refresh == 0) {
        p.refresh = -1;
        if (p.enabled && m_registered) Publish(p.expiry, false);
    }
}
