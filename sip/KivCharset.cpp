/*
 * Turns a received body into checked UTF-8. TextToUtf8 gets the charset from CharsetOf, then
 * either checks the bytes directly or converts them with iconv and checks the result. A failure at
 * any step yields nothing, so callers do not get partly converted text.
 */
#include "sip/KivCharset.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace kivsip {
std::string CharsetOf(const char* contentType) {
    std::string text(contentType ? contentType : "");
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    // Tries what follows each semicolon as a parameter. The value text/plain; charset="ISO-8859-1"
    // gives iso-8859-1, without the quotes.
    for (size_t at = text.find(';'); at != std::string::npos; at = text.find(';', at + 1)) {
        size_t name = text.find_first_not_of(" \t", at + 1);
        if (name == std::string::npos || text.compare(name, 7, "charset") != 0) continue;
        size_t equals = text.find_first_not_of(" \t", name + 7);
        if (equals == std::string::npos || text[equals] != '=') continue;
        size_t start = text.find_first_not_of(" \t\"", equals + 1);
        if (start == std::string::npos) return "";
        size_t end = text.find_first_of(" \t\";", start);
        return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return "";
}

// Well-formed UTF-8 (RFC 3629): no overlong forms, surrogates or values above U+10FFFF.
bool IsValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        // Continuation bytes, C0, C1 and F5 upwards cannot start a character and give -1.
        int follow = c < 0x80 ? 0 : c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        // Catches a character cut off at the end: E2 82 needs two more bytes after E2 but has 2
        // left in all, so 2 <= 2 fails.
        if (follow < 0 || end - p <= follow) return false;
        // ASCII gets a harmless filler, so p[1] is not read past the last byte.
        unsigned char next = follow ? p[1] : 0x80;
        // The second byte settles these cases: E0 9F is overlong, ED A0 a surrogate, F4 90 above
        // the Unicode range.
        if ((c == 0xE0 && next < 0xA0) || (c == 0xED && next > 0x9F) || (c == 0xF0 && next < 0x90) ||
            (c == 0xF4 && next > 0x8F))
            return false;
        for (int i = 1; i <= follow; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += follow + 1;
    }
    return true;
}

std::optional<std::string> TextToUtf8(const std::string& body, const char* contentType) {
    std::string charset = CharsetOf(contentType);
    // ASCII is a subset of UTF-8, so it needs the check but no conversion.
    if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") {
        if (!IsValidUtf8(body)) return std::nullopt;
        return body;
    }
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // Four output bytes per input byte plus a reserve. Should that not suffice, iconv fails and
    // the result is nothing.
    std::string out(body.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(body.data());
    size_t inLeft = body.size(), outLeft = out.size();
    char* to = out.data();
    size_t done = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
    out.resize(out.size() - outLeft);
    if (!IsValidUtf8(out)) return std::nullopt;
    return out;
}
}  // namespace kivsip
