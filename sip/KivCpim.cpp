/*
 * Reads and writes the two text layers of a message notification: the CPIM wrapper, which is
 * header lines cut by hand, and the IMDN report inside it, which is XML read through libxml2. On
 * receipt ParseCpim splits the body into message headers, content headers and content, and that
 * content is what ParseImdn takes when it is a report. For sending, BuildCpim wraps either plain
 * content or the document from BuildDeliveredImdn, with CpimDateTime and NewMessageId giving
 * values for its arguments. No state is kept here between calls.
 */
#include "sip/KivCpim.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <random>

#include "sip/KivXml.h"
#include "runtime/KivThreadRandom.h"

using kivsip::IsElement;

namespace {
const char* const kImdnNamespace = "urn:ietf:params:imdn";

// The lambda takes unsigned char because tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string Trim(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Header lines up to the blank line that ends them; false when there is none.
bool ReadHeaders(const std::string& text, size_t& at, std::multimap<std::string, std::string>& out) {
    // The position is shared with the caller and ends just past the blank line, so a second call
    // reads the next header block. Lines may end in CRLF or a bare LF.
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) return false;
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        at = end + 1;
        if (line.empty()) return true;
        size_t colon = line.find(':');
        // A line without a name is skipped, not treated as an error. The first colon splits, so
        // "From: <sip:a@b>" keeps the colon of its URI in the value.
        if (colon == std::string::npos || colon == 0) continue;
        out.emplace(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return false;
}

// A null parent gives null, so lookups can be chained and checked once at the end.
const xmlNode* Child(const xmlNode* parent, const char* name) {
    for (const xmlNode* c = parent ? parent->children : nullptr; c; c = c->next)
        if (IsElement(c, name)) return c;
    return nullptr;
}

std::string Text(const xmlNode* node) {
    std::string text;
    for (const xmlNode* c = node ? node->children : nullptr; c; c = c->next)
        if (c->type == XML_TEXT_NODE && c->content) text += reinterpret_cast<const char*>(c->content);
    return Trim(text);
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        default: out += c;
        }
    }
    return out;
}
}  // namespace

namespace kivsip {
std::optional<CCpimMessage> ParseCpim(const std::string& body) {
    size_t at = 0;
    std::multimap<std::string, std::string> message, content;
    // Both blank lines must be there. The order of the two calls matters, as each moves the
    // position on for the next.
    if (!ReadHeaders(body, at, message) || !ReadHeaders(body, at, content)) return std::nullopt;
    CCpimMessage cpim;
    // NS: prefix <uri> maps a prefix to a namespace; the IMDN one may have any prefix.
    std::string imdnPrefix = "imdn.";
    // The prefix is settled before any name is rewritten: the multimap is sorted by name, so a
    // prefixed header can come ahead of the NS header that explains it.
    for (const auto& [name, value] : message) {
        if (Lower(name) != "ns") continue;
        size_t open = value.find('<');
        if (open != std::string::npos && value.find(kImdnNamespace, open) != std::string::npos)
            imdnPrefix = Lower(Trim(value.substr(0, open))) + ".";
    }
    for (const auto& [name, value] : message) {
        std::string key = Lower(name);
        // With "NS: Note <urn:ietf:params:imdn>" the prefix is "note.", and "Note.Message-ID" is
        // stored as "imdn.message-id". For a repeated key emplace keeps the entry met first.
        if (key.rfind(imdnPrefix, 0) == 0) key = "imdn." + key.substr(imdnPrefix.size());
        cpim.headers.emplace(key, value);
    }
    for (const auto& [name, value] : content)
        if (Lower(name) == "content-type") cpim.contentType = value;
    cpim.body = body.substr(at);
    return cpim;
}

std::string BuildCpim(const std::string& from, const std::string& to, const std::string& messageId,
                      const std::string& dateTime, const std::string& dispositionNotification,
                      const std::string& contentType, const std::string& content) {
    std::string text = "From: " + from + "\r\nTo: " + to + "\r\nDateTime: " + dateTime +
                       "\r\nNS: imdn <urn:ietf:params:imdn>\r\nimdn.Message-ID: " + messageId + "\r\n";
    if (!dispositionNotification.empty()) text += "imdn.Disposition-Notification: " + dispositionNotification + "\r\n";
    text += "\r\nContent-Type: " + contentType + "\r\n";
    if (contentType.find("imdn+xml") != std::string::npos) text += "Content-Disposition: notification\r\n";
    // The length counts bytes, not characters: a two-byte UTF-8 letter adds 2.
    text += "Content-Length: " + std::to_string(content.size()) + "\r\n\r\n" + content;
    return text;
}

std::string BuildDeliveredImdn(const std::string& messageId, const std::string& dateTime) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<imdn xmlns=\"urn:ietf:params:xml:ns:imdn\">"
           "<message-id>" + Escape(messageId) + "</message-id><datetime>" + Escape(dateTime) +
           "</datetime><delivery-notification><status><delivered/></status></delivery-notification></imdn>";
}

std::optional<CImdnReport> ParseImdn(const std::string& xml) {
    XmlDocument doc = ReadXmlDocument(xml.data(), xml.size(), 64 * 1024);
    // The nodes used below belong to this document, so texts are copied into the report before it
    // goes out of scope.
    if (!doc) return std::nullopt;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!IsElement(root, "imdn")) return std::nullopt;
    CImdnReport report;
    report.messageId = Text(Child(root, "message-id"));
    if (report.messageId.empty()) return std::nullopt;
    const xmlNode* notification = Child(root, "delivery-notification");
    bool display = false;
    if (!notification) {
        notification = Child(root, "display-notification");
        display = true;
    }
    // Also null when neither notification element was found, so this one check covers both cases.
    const xmlNode* status = Child(notification, "status");
    if (!status) return std::nullopt;
    if (Child(status, "delivered")) report.status = CImdnReport::kDelivered;
    else if (display && Child(status, "displayed")) report.status = CImdnReport::kDisplayed;
    else report.status = CImdnReport::kFailed;  // failed, forbidden, error
    return report;
}

std::string CpimDateTime() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string NewMessageId() {
    std::mt19937& random = kivsys::ThreadRandom();
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string id;
    // The array size includes the closing null, so one is taken off to draw from the 62 letters
    // and digits only.
    for (int i = 0; i < 16; ++i) id += kChars[random() % (sizeof kChars - 1)];
    return id;
}
}  // namespace kivsip
