#include "net/CKivStreamFramer.h"

#include <cctype>

namespace {
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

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

enum class Length { kFound, kAbsent, kInvalid };

// The Content-Length of a header block (full or compact name): digits only,
// at most the limit.
Length ContentLength(std::string_view headers, size_t& length) {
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
        // Nine digits keep n at 999999999 or less, so it cannot overflow; Append compares it with
        // kLimit. A sign is not a digit, so "-5" ends as kInvalid below.
        if (value.empty() || value.size() > 9) return Length::kInvalid;
        size_t n = 0;
        for (char c : value) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return Length::kInvalid;
            n = n * 10 + static_cast<size_t>(c - '0');
        }
        length = n;
        return Length::kFound;
    }
    return Length::kAbsent;
}
}  // namespace

bool CKivStreamFramer::Append(const char* data, size_t size, const Deliver& deliver) {
    if (data && size) m_buffer.append(data, size);
    for (;;) {
        std::string_view rest(m_buffer);
        rest.remove_prefix(m_start);
        // Keep-alives between messages (RFC 5626 3.5.1): a double CRLF is a
        // ping, a lone CRLF a pong; each is delivered as it stands.
        size_t pairs = 0;
        while (rest.size() >= 2 * (pairs + 1) && rest[2 * pairs] == '\r' && rest[2 * pairs + 1] == '\n') ++pairs;
        if (pairs > 0) {
            rest.remove_prefix(2 * pairs);
            m_start += 2 * pairs;
            deliver(pairs >= 2 ? std::string_view("\r\n\r\n") : std::string_view("\r\n"));
        }
        size_t end = rest.find(kHeaderEnd);
        if (end == std::string_view::npos) {
            if (rest.size() > kLimit) return false;  // no header end where one must be
            break;
        }
        size_t headerSize = end + kHeaderEnd.size(), bodySize = 0;
        if (ContentLength(rest.substr(0, headerSize), bodySize) != Length::kFound) return false;
        if (headerSize + bodySize > kLimit) return false;
        if (rest.size() < headerSize + bodySize) break;
        std::string_view message = rest.substr(0, headerSize + bodySize);
        m_start += message.size();
        if (message.size() > kMinItem) deliver(message);
    }
    // Keep only the unread part; compact once in a while, not on every message.
    if (m_start == m_buffer.size()) Reset();
    else if (m_start > kLimit) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    return true;
}
