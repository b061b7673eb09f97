/*
 * Reads and writes SIP URIs and Via values with libosip2 objects that live for one call. The
 * functions that use the parser share one pattern: InitParser, then an arena scope, then an object
 * handed to an owning pointer, which is parsed or filled. The order matters: the pointer is
 * declared after the scope, so it frees its object while the arena is still active. Results leave
 * as CKivString values, not as pointers to libosip2's objects.
 */
#include "sip/KivSipUri.h"

#include <arpa/inet.h>
#include <osipparser2/osip_parser.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "sip/KivOsipArena.h"

namespace {
// Owners of libosip2 objects and strings.
struct FromFree {
    void operator()(osip_from_t* p) const { osip_from_free(p); }
};
struct ViaFree {
    void operator()(osip_via_t* p) const { osip_via_free(p); }
};
using FromPtr = std::unique_ptr<osip_from_t, FromFree>;
using ViaPtr = std::unique_ptr<osip_via_t, ViaFree>;

CKivString TakeString(char* text) {
    // The text must be read before osip_free gives it back; the caller's pointer must not be used
    // afterwards.
    CKivString out(text);
    osip_free(text);
    return out;
}

CKivString Unquote(const char* text) {
    CKivString out(text);
    int length = out.GetLength();
    // At least two characters are needed, so a lone quote is not taken for both ends. A quoted Bob
    // has five characters and keeps the middle three.
    if (length >= 2 && out.GetBuffer()[0] == '"' && out.GetBuffer()[length - 1] == '"') return out.Mid(1, length - 2);
    return out;
}

int PortOf(const char* text) {
    int port = text ? atoi(text) : 0;
    // A missing, zero or non-numeric port arrives here as 0 and becomes 5060, the SIP default.
    return port == 0 ? 5060 : port;
}

void DiscardTrace(const char*, int, osip_trace_level_t, const char*, va_list) {}

// Both vectors grow together, so one index gives a parameter's name and its value; callers rely on
// that.
void ReadParams(osip_list_t* list, std::vector<CKivString>& names, std::vector<CKivString>& values) {
    osip_list_iterator_t it;
    for (auto* p = static_cast<osip_generic_param_t*>(osip_list_get_first(list, &it)); p;
         p = static_cast<osip_generic_param_t*>(osip_list_get_next(&it))) {
        names.emplace_back(p->gname);
        values.emplace_back(p->gvalue);
    }
}
}  // namespace

namespace kivsip {
void InitParser() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The allocators go in before parser_init so that libosip2 does not allocate with one set
        // of functions and free with another.
        InstallOsipAllocators();
        parser_init();
        // The engine keeps no log: libosip2's own traces go nowhere.
        osip_trace_initialize_func(OSIP_FATAL, &DiscardTrace);
        for (int level = 0; level < END_TRACE_LEVEL; ++level)
            osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    });
}

CKivString ToNameAddr(const char* text) {
    CKivString value(text);
    CKivString lower(value);
    lower.MakeLower();
    // Only the tests use the lower-case copy; the result keeps the caller's spelling. Wrapping the
    // whole text puts its parameters inside the brackets, so "sip:bob@host;transport=tcp" yields a
    // URI parameter, not one of the header.
    if (lower.Find("sip:") == 0 || lower.Find("sips:") == 0) return "<" + value + ">";
    if (lower.Find("<sip:") != -1 || lower.Find("<sips:") != -1) return value;
    return "<sip:" + value + ">";
}

bool NameHasHost(const char* name) {
    CKivString text(name ? name : "");
    return text.Find('@') != -1 || text.ContainsNoCase("sip:") || text.ContainsNoCase("sips:");
}

CKivString ContactAddress(const char* name, const char* domain) {
    if (NameHasHost(name)) return ToNameAddr(name);
    // The name "bob" with the domain "host" gives "bob" in quotes, then <sip:bob@host>; port 0
    // leaves the port out.
    return BuildUri(domain, 0, name, name);
}

bool IsContact(const CSIPUri& uri, const char* name) {
    // A plain name matches that user at every host; only a name with a host is parsed and compared
    // in both parts.
    if (!NameHasHost(name)) return uri.user.IsEqualNoCase(name ? name : "");
    CSIPUri contact;
    return ParseUri(name, contact) && uri.user.IsEqualNoCase(contact.user) && uri.host.IsEqualNoCase(contact.host);
}

// Servers often put an address, not a name, in the From of users of our
// domain: only a host name other than ours marks another domain.
CKivString SenderName(const CSIPUri& uri, const char* domain) {
    std::string host(uri.host);
    // inet_pton needs an IPv6 address without brackets. The size test keeps size() - 2 from
    // wrapping below zero.
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    unsigned char address[16];
    bool literal = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    if (host.empty() || literal || uri.host.IsEqualNoCase(domain ? domain : "")) return uri.user;
    return uri.user + "@" + uri.host;
}

bool ParseUri(const char* text, CSIPUri& out) {
    InitParser();
    COsipArenaScope arena;  // libosip2's pieces live only inside this call
    // Clearing first means a failed parse leaves the default values, not those of an earlier text.
    out = CSIPUri();
    osip_from_t* raw = nullptr;
    if (osip_from_init(&raw) != 0) return false;
    FromPtr from(raw);
    CKivString nameAddr = ToNameAddr(text);
    if (osip_from_parse(from.get(), nameAddr) != 0 || !from->url || !from->url->host) return false;
    out.displayName = Unquote(from->displayname);
    out.user = from->url->username;
    // The user part can carry parameters of its own: "bob;x=1" becomes "bob".
    int semicolon = out.user.Find(';');
    if (semicolon >= 0) out.user = out.user.Left(semicolon);
    out.host = from->url->host;
    out.port = PortOf(from->url->port);
    // "host" and "host:5060" both give port 5060; this flag tells them apart.
    out.portGiven = from->url->port && atoi(from->url->port) > 0;
    out.secure = from->url->scheme && strcasecmp(from->url->scheme, "sips") == 0;
    ReadParams(&from->url->url_params, out.paramNames, out.paramValues);
    ReadParams(&from->url->url_headers, out.headerNames, out.headerValues);
    // When the parameter is repeated, the last one wins.
    for (size_t i = 0; i < out.paramNames.size(); ++i)
        if (out.paramNames[i].IsEqualNoCase("transport")) out.transport = out.paramValues[i];
    return true;
}

CKivString BuildUri(const char* host, int port, const char* user, const char* displayName,
                    const std::vector<CKivString>& paramNames, const std::vector<CKivString>& paramValues,
                    const std::vector<CKivString>& headerNames, const std::vector<CKivString>& headerValues) {
    InitParser();
    COsipArenaScope arena;
    osip_from_t* raw = nullptr;
    if (osip_from_init(&raw) != 0) return CKivString();
    FromPtr from(raw);
    osip_uri_t* url = nullptr;
    if (osip_uri_init(&url) != 0) return CKivString();
    // From here the From object owns the URI, so FromPtr frees both on every return below. The
    // setters also keep the pointers they are given, hence the osip_strdup copies.
    osip_from_set_url(from.get(), url);
    osip_uri_set_scheme(url, osip_strdup("sip"));
    osip_uri_set_host(url, osip_strdup(host ? host : ""));
    if (user && *user) osip_uri_set_username(url, osip_strdup(user));
    if (port != 0) {
        CKivString text;
        text.Format("%d", port);
        osip_uri_set_port(url, osip_strdup(text));
    }
    // The shorter vector sets the count. An empty value adds the bare name, as in ";lr".
    for (size_t i = 0; i < paramNames.size() && i < paramValues.size(); ++i)
        osip_uri_uparam_add(url, osip_strdup(paramNames[i]),
                            paramValues[i].IsEmpty() ? nullptr : osip_strdup(paramValues[i]));
    for (size_t i = 0; i < headerNames.size() && i < headerValues.size(); ++i)
        osip_uri_uheader_add(url, osip_strdup(headerNames[i]), osip_strdup(headerValues[i]));
    if (displayName && *displayName) {
        CKivString quoted;
        // The quotes let a name hold spaces; Unquote takes them off again when the text is parsed.
        quoted.Format("\"%s\"", displayName);
        osip_from_set_displayname(from.get(), osip_strdup(quoted));
    }
    char* printed = nullptr;
    if (osip_from_to_str(from.get(), &printed) != 0 || !printed) return CKivString();
    return TakeString(printed);
}

CKivString NormalizeUri(const char* text) {
    InitParser();
    COsipArenaScope arena;  // libosip2's pieces live only inside this call
    osip_from_t* raw = nullptr;
    if (osip_from_init(&raw) != 0) return CKivString();
    FromPtr from(raw);
    CKivString nameAddr = ToNameAddr(text);
    if (osip_from_parse(from.get(), nameAddr) != 0 || !from->url) return CKivString();
    if (from->url->port && atoi(from->url->port) == 5060) {
        osip_free(from->url->port);
        // Without the null, the printer would read and FromPtr would free a port already released.
        // "sip:bob@host:5060" prints as "sip:bob@host", while a port of 5070 stays.
        from->url->port = nullptr;
    }
    char* printed = nullptr;
    if (osip_uri_to_str(from->url, &printed) != 0 || !printed) return CKivString();
    return TakeString(printed);
}

CKivString BuildVia(const char* transport, const char* host, int port, const char* branch, const char* received,
                    int rport) {
    InitParser();
    COsipArenaScope arena;
    osip_via_t* raw = nullptr;
    if (osip_via_init(&raw) != 0) return CKivString();
    ViaPtr via(raw);
    via_set_version(via.get(), osip_strdup("2.0"));
    via_set_protocol(via.get(), osip_strdup(transport ? transport : "UDP"));
    via_set_host(via.get(), osip_strdup(host ? host : ""));
    CKivString portText;
    portText.Format("%d", port);
    via_set_port(via.get(), osip_strdup(portText));
    if (branch && *branch) osip_via_set_branch(via.get(), osip_strdup(branch));
    // With 5070 this writes ";rport=5070", with 0 a bare ";rport", the form a sender uses to ask
    // for the port (RFC 3581); a negative value writes neither.
    if (rport > 0) {
        CKivString value;
        value.Format("%d", rport);
        osip_via_param_add(via.get(), osip_strdup("rport"), osip_strdup(value));
    } else if (rport == 0) {
        osip_via_param_add(via.get(), osip_strdup("rport"), nullptr);
    }
    if (received && *received) osip_via_param_add(via.get(), osip_strdup("received"), osip_strdup(received));
    char* printed = nullptr;
    if (osip_via_to_str(via.get(), &printed) != 0 || !printed) return CKivString();
    return TakeString(printed);
}

bool ParseVia(const char* text, CSIPVia& out) {
    InitParser();
    COsipArenaScope arena;  // libosip2's pieces live only inside this call
    out = CSIPVia();
    osip_via_t* raw = nullptr;
    if (osip_via_init(&raw) != 0) return false;
    ViaPtr via(raw);
    if (!text || osip_via_parse(via.get(), text) != 0 || !via->host) return false;
    out.transport = via->protocol;
    out.host = via->host;
    out.port = PortOf(via->port);
    osip_list_iterator_t it;
    for (auto* p = static_cast<osip_generic_param_t*>(osip_list_get_first(&via->via_params, &it)); p;
         p = static_cast<osip_generic_param_t*>(osip_list_get_next(&it))) {
        if (!p->gname) continue;
        CKivString name(p->gname);
        if (name.IsEqualNoCase("branch")) out.branch = p->gvalue;
        else if (name.IsEqualNoCase("received") && p->gvalue) out.received = p->gvalue;
        else if (name.IsEqualNoCase("rport")) {
            int port = p->gvalue ? std::atoi(p->gvalue) : 0;
            // A missing value or one outside 1 to 65535 becomes 0, so "rport=70000" reads like a
            // bare "rport", and -1 is left to mean that the parameter is absent.
            out.rport = port > 0 && port < 65536 ? port : 0;
        }
    }
    return true;
}

CKivString AddReceivedToVia(const char* text, const char* address, int port) {
    InitParser();
    COsipArenaScope arena;  // libosip2's pieces live only inside this call
    osip_via_t* raw = nullptr;
    if (osip_via_init(&raw) != 0) return CKivString(text);
    ViaPtr via(raw);
    // A Via that cannot be read or printed comes back as it was given, so the result does not
    // signal that nothing was added.
    if (!text || osip_via_parse(via.get(), text) != 0) return CKivString(text);
    if (port == -1) {
        osip_via_param_add(via.get(), osip_strdup("rport"), nullptr);
    } else {
        CKivString value;
        value.Format("%d", port);
        osip_via_param_add(via.get(), osip_strdup("rport"), osip_strdup(value));
    }
    if (address && *address) osip_via_param_add(via.get(), osip_strdup("received"), osip_strdup(address));
    char* printed = nullptr;
    if (osip_via_to_str(via.get(), &printed) != 0 || !printed) return CKivString(text);
    return TakeString(printed);
}
}  // namespace kivsip
