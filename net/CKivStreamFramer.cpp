#include "net/CKivStreamFramer.h"

#include <cctype>
#include <algorithm>

namespace {
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

void StripLeadingCrlf(std::string_view& text) {
    while (text.size() >= 2 && text[0] == '\r' && text[1] == '\n') text.remove_prefix(2);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The Content-Length of a header block (full or compact name); false when
// there is none. A value beyond the limit is clamped: it cannot fit anyway.
bool ContentLength(std::string_view headers, size_t& length) {
    size_t lineStart = 0;
    while (lineStart < headers.size()) {
        size_t lineEnd = headers.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = headers.size();
        std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = TrimBlanks(line.substr(0, colon));
        if (!EqualNoCase(name, "content-length") && !EqualNoCase(name, "l")) continue;
        std::string_view value = TrimBlanks(line.substr(colon + 1));
        size_t n = 0;
        for (size_t i = 0; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i)
            n = std::min(n * 10 + static_cast<size_t>(value[i] - '0'), CKivStreamFramer::kLimit);
        length = n;
        return true;
    }
    return false;
}
}  // namespace

void CKivStreamFramer::Append(const char* data, size_t size, const Deliver& deliver) {
    if (data && size) m_buffer.append(data, size);
    if (m_buffer.size() >= kLimit) {
        m_buffer.clear();
        return;
    }
    for (;;) {
        size_t end = m_buffer.find(kHeaderEnd);
        if (end == std::string::npos) return;
        if (end == 0) {  // keep-alives
            std::string_view rest(m_buffer);
            StripLeadingCrlf(rest);
            m_buffer.erase(0, m_buffer.size() - rest.size());
            continue;
        }
        size_t headerSize = end + kHeaderEnd.size();
        size_t bodySize = 0;
        if (!ContentLength(std::string_view(m_buffer).substr(0, headerSize), bodySize)) return;
        if (m_buffer.size() < headerSize + bodySize) return;
        std::string message = m_buffer.substr(0, headerSize + bodySize);
        m_buffer.erase(0, headerSize + bodySize);
        std::string_view item(message);
        StripLeadingCrlf(item);
        if (item.size() > kMinItem) deliver(item);
    }
}
