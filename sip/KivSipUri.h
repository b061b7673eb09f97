#pragma once
// SIP URIs, name-addrs and Via values, read and written through libosip2.

#include <vector>

#include "runtime/CKivString.h"

struct CSIPUri {
    CKivString displayName;  // without quotes
    CKivString user;         // cut at the first ';'
    CKivString host;
    int port = 5060;         // 5060 when absent or "0"
    bool portGiven = false;  // the URI names a port of its own
    bool secure = false;     // a "sips" URI
    CKivString transport;    // the "transport" parameter
    std::vector<CKivString> paramNames, paramValues;
    std::vector<CKivString> headerNames, headerValues;
};

struct CSIPVia {
    CKivString transport;
    CKivString host;
    int port = 5060;  // 5060 when absent or 0
    CKivString branch;
    CKivString received;  // RFC 3261 18.2.1: the address the next hop saw us send from
    int rport = -1;       // RFC 3581: -1 absent, 0 without a value, else the port it saw
};

namespace kivsip {
// Makes libosip2's parser ready (once per process).
void InitParser();

// "sip:..."/"sips:..." -> "<...>"; texts holding "<sip:"/"<sips:" stay; others -> "<sip:...>".
CKivString ToNameAddr(const char* text);
bool ParseUri(const char* text, CSIPUri& out);
// Where a contact name points: a SIP URI ("sip:...", "<sip:...>") as it
// stands, "user@host" at that host, a plain name at `domain` (with the name
// as display name).
CKivString ContactAddress(const char* name, const char* domain);
bool NameHasHost(const char* name);
// Whether a URI (a From, say) is the contact of that name: the same user, and
// for names that carry a host, the same host. Users and hosts ignore case.
bool IsContact(const CSIPUri& uri, const char* name);
// A sender as the application sees it: its user in our domain, else "user@host".
CKivString SenderName(const CSIPUri& uri, const char* domain);
// A name-addr: "\"display\" <sip:user@host:port;params?headers>" or "<sip:...>".
CKivString BuildUri(const char* host, int port, const char* user, const char* displayName,
                    const std::vector<CKivString>& paramNames = {}, const std::vector<CKivString>& paramValues = {},
                    const std::vector<CKivString>& headerNames = {},
                    const std::vector<CKivString>& headerValues = {});
// The URI alone, without angle brackets and without the port when it is 5060;
// empty when the text is not a URI.
CKivString NormalizeUri(const char* text);

// rport: -1 = none, 0 = the parameter without a value, else its value.
CKivString BuildVia(const char* transport, const char* host, int port, const char* branch,
                    const char* received = "", int rport = 0);
bool ParseVia(const char* text, CSIPVia& out);
// Appends rport (without a value when port is -1) and, when address is not empty, received.
CKivString AddReceivedToVia(const char* via, const char* address, int port);
}  // namespace kivsip
