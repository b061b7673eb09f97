#pragma once
// One SIP request or response as a flat record of texts. An empty text means
// "not present". Builders fill it field by field; it is printed with libosip2
// just before sending and filled from text by libosip2 on arrival.

#include <vector>

#include "net/CSocketPeer.h"
#include "runtime/CKivString.h"

// One digest challenge of a 401 or 407, as the server wrote it.
struct CSIPChallenge {
    CKivString realm, nonce, opaque, algorithm;
    CKivString qop;  // the offered list, e.g. "auth,auth-int"
    bool stale = false;
};

struct CSIPMessage {
    CKivString method;
    CKivString requestUri;
    bool requestUriUnread = false;  // a request URI libosip2 could not read, kept as text
    CKivString version;             // "SIP/2.0"
    CKivString contentLength;       // the header's text, empty when absent
    bool bodyCut = false;           // Content-Length promises more than the message holds
    int statusCode = 0;
    CKivString reasonPhrase;
    CKivString callId;
    CKivString cseq;
    CKivString cseqMethod;
    CKivString from;
    CKivString fromTag;
    CKivString to;
    CKivString toTag;
    CKivString contact;
    CKivString contactUser;    // used when the Contact is filled in at send time
    CKivString contactParams;  // extra parameters appended to that Contact
    std::vector<CKivString> staleContacts;  // REGISTER: bindings of ours to remove, sent with expires=0
    std::vector<CKivString> vias;
    CKivString ownVia;
    CKivString branch;
    std::vector<CKivString> recordRoutes;
    std::vector<CKivString> routes;
    CKivString accept;
    std::vector<CKivString> accepts;
    std::vector<CKivString> acceptEncodings;
    CKivString contentType;
    CKivString body;
    CKivString userAgent;
    CKivString allow;
    CKivString expires;
    CKivString contactExpires;
    // Every Contact of the message with its "expires" parameter (empty when none).
    std::vector<CKivString> contacts, contactExpiresList;
    CKivString minExpires;
    CKivString sipETag;  // a PUBLISH answer's entity tag (RFC 3903)
    CKivString maxForwards;
    CKivString referTo;
    int referToCount = 0;  // Refer-To values received (RFC 3515 2.4.1: exactly one)
    CKivString referredBy;
    CKivString replaces;   // RFC 3891
    int replacesCount = 0;
    CKivString sessionExpires;  // RFC 4028: "delta;refresher=uac"
    CKivString minSE;
    CKivString event;
    CKivString subscriptionState;
    CKivString require;
    std::vector<CKivString> requireOptions;  // every option of every Require header
    CKivString contentDisposition;
    CKivString rack;
    CKivString rseq;
    bool supported100rel = false;
    std::vector<CKivString> supportedOptions;  // every option of every Supported header
    CKivString supported;                      // printed as it stands; wins over supported100rel
    CKivString authorization;
    CKivString proxyAuthorization;
    CKivString wwwAuthenticate;
    // A received 401/407: every challenge, and the first one's fields.
    std::vector<CSIPChallenge> challenges;
    CKivString challengeRealm, challengeNonce, challengeOpaque, challengeQop;
    bool challengeStale = false;
    // A received request's Authorization.
    CKivString credentialUser, credentialRealm, credentialNonce, credentialUri, credentialResponse;
    std::vector<CKivString> customNames;
    std::vector<CKivString> customValues;
    // A received message-summary body.
    CKivString messageAccount;
    bool messagesWaiting = false;
    int voiceNew = 0, voiceOld = 0, voiceUrgentNew = 0, voiceUrgentOld = 0;
    // What was last read out of a header, with the text it was read from:
    // a call answers one request several times. Stale once the text differs.
    mutable CKivString memoVia, memoViaBranch;
    mutable CKivString memoTo, memoToUser;
    mutable bool memoToRead = false;
};

// Where a message goes: a destination URI (next hop) or, without one, the
// peer it came from.
struct CSIPRoute {
    CSocketPeerRef peer;
    CKivString destination;
};
