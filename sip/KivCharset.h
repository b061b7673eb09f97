#pragma once
// Received texts in the charset their Content-Type names, turned into UTF-8
// for the application (iconv); no charset means UTF-8.

#include <optional>
#include <string>

namespace kivsip {
// The "charset" parameter of a Content-Type value, lower case; empty when none.
std::string CharsetOf(const char* contentType);
// The body as UTF-8; nothing when the charset is unknown or the bytes are not valid in it.
std::optional<std::string> TextToUtf8(const std::string& body, const char* contentType);
bool IsValidUtf8(const std::string& text);
}  // namespace kivsip
