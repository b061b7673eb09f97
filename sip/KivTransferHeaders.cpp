/*
 * Takes apart the two header values behind a call transfer. ParseReferTo cuts out the target,
 * checks its scheme, splits off the URI's headers and hands the bare URI to ParseUri; it returns 0
 * or the status code of a refusal, and its output is complete only with 0. The Replaces text it
 * extracts has the form that ParseReplaces reads.
 */
#include "sip/KivTransferHeaders.h"

#include <osipparser2/osip_parser.h>
#include <strings.h>

#include <string>
#include <vector>

namespace {
std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t"), last = text.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// There is at least one part even for an empty text, which is why ParseReplaces can read parts[0]
// unchecked.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string Unescaped(const std::string& text) {
    // The unescaping works in place on a terminated string, so it gets a writable copy; the result
    // is never longer than the input.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    __osip_uri_unescape(buffer.data());
    return buffer.data();
}
}  // namespace

namespace kivsip {
int ParseReferTo(const char* value, CReferTarget& out) {
    out = CReferTarget();
    std::string text = Trim(value ? value : "");
    std::string target;
    size_t open = text.find('<');
    if (open != std::string::npos) {
        size_t close = text.find('>', open);
        if (close == std::string::npos) return 400;
        if (text.find(',', close) != std::string::npos) return 400;  // a second value (RFC 3515 2.4.1)
        target = text.substr(open + 1, close - open - 1);
    } else {
        // Without brackets a URI holds no comma or parameters of its own (RFC 3261 20).
        if (text.find(',') != std::string::npos) return 400;
        target = text.substr(0, text.find(';'));
    }
    size_t colon = target.find(':');
    if (target.empty() || colon == std::string::npos || colon == 0) return 400;
    std::string scheme = target.substr(0, colon);
    if (strcasecmp(scheme.c_str(), "sip") != 0 && strcasecmp(scheme.c_str(), "sips") != 0) return 416;
    size_t question = target.find('?');
    std::string uri = target.substr(0, question);
    if (question != std::string::npos) {
        int replaces = 0;
        for (const std::string& header : Split(target.substr(question + 1), '&')) {
            size_t equals = header.find('=');
            // A header without '=' is compared as a whole, so a bare "Replaces" reaches the next
            // line and is refused; other headers are passed over.
            if (strcasecmp(Trim(header.substr(0, equals)).c_str(), "Replaces") != 0) continue;
            if (++replaces > 1 || equals == std::string::npos) return 400;  // RFC 3891 3: one Replaces
            // Decoding waits until after the split at '&', so an escaped '&' stays part of the
            // value. "abc%3Bto-tag%3D1" becomes "abc;to-tag=1".
            out.replaces = Unescaped(header.substr(equals + 1)).c_str();
        }
    }
    if (!ParseUri(uri.c_str(), out.parts) || out.parts.host.IsEmpty()) return 400;
    // Only an INVITE is carried out for a REFER; the parameter says which request (RFC 3515 2.1).
    std::vector<CKivString> names, values;
    for (size_t i = 0; i < out.parts.paramNames.size(); ++i) {
        if (out.parts.paramNames[i].IsEqualNoCase("method")) {
            if (!out.parts.paramValues[i].IsEqualNoCase("INVITE")) return 403;
            continue;
        }
        names.push_back(out.parts.paramNames[i]);
        values.push_back(out.parts.paramValues[i]);
    }
    // Equal sizes mean no method parameter was dropped, so the URI stays as written. Otherwise it
    // is rebuilt: "sip:bob@host;method=INVITE" becomes "sip:bob@host", and port 0 keeps an
    // unstated port out.
    if (names.size() == out.parts.paramNames.size()) {
        out.uri = uri.c_str();
    } else {
        out.uri = NormalizeUri(BuildUri(out.parts.host, out.parts.portGiven ? out.parts.port : 0, out.parts.user, "",
                                        names, values));
    }
    return out.uri.IsEmpty() ? 400 : 0;
}

bool ParseReplaces(const char* value, CReplaces& out) {
    out = CReplaces();
    std::vector<std::string> parts = Split(value ? value : "", ';');
    out.callId = Trim(parts[0]).c_str();
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string param = Trim(parts[i]);
        size_t equals = param.find('=');
        std::string name = Trim(param.substr(0, equals));
        std::string v = equals == std::string::npos ? std::string() : Trim(param.substr(equals + 1));
        // Unknown parameters are ignored, and of a repeated tag the last one counts.
        if (!strcasecmp(name.c_str(), "to-tag")) out.toTag = v.c_str();
        else if (!strcasecmp(name.c_str(), "from-tag")) out.fromTag = v.c_str();
        else if (!strcasecmp(name.c_str(), "early-only")) out.earlyOnly = true;
    }
    // The Call-ID and both tags are required together; early-only is optional.
    return !out.callId.IsEmpty() && !out.toTag.IsEmpty() && !out.fromTag.IsEmpty();
}
}  // namespace kivsip
