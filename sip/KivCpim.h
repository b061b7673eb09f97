#pragma once
// Message/CPIM (RFC 3862) wrappers and the IMDN (RFC 5438) notifications
// carried in them: read from received MESSAGE bodies, written for ours.

#include <map>
#include <optional>
#include <string>

struct CCpimMessage {
    // Message headers by name in lower case; names in the IMDN namespace
    // (whatever prefix its NS header gave it) are stored as "imdn.<name>".
    std::map<std::string, std::string> headers;
    std::string contentType;  // of the wrapped content
    std::string body;
    std::string Header(const char* name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// What an IMDN says about one of our messages.
struct CImdnReport {
    std::string messageId;
    enum Status { kFailed = 0, kDelivered = 1, kDisplayed = 2 } status = kFailed;
};

namespace kivsip {
std::optional<CCpimMessage> ParseCpim(const std::string& body);
// A CPIM document from `from` to `to` (name-addrs) wrapping content of that
// type, with an IMDN Message-ID and, when not empty, the notifications asked for.
std::string BuildCpim(const std::string& from, const std::string& to, const std::string& messageId,
                      const std::string& dateTime, const std::string& dispositionNotification,
                      const std::string& contentType, const std::string& content);
// The imdn+xml document telling that a message was delivered.
std::string BuildDeliveredImdn(const std::string& messageId, const std::string& dateTime);
std::optional<CImdnReport> ParseImdn(const std::string& xml);
// Now as RFC 3339 UTC, for DateTime.
std::string CpimDateTime();
std::string NewMessageId();
}  // namespace kivsip
