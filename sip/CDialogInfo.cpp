/*
 * Reads a dialog-info body into a CDialogInfo: ParseDialogInfo checks the root element, takes its
 * attributes and then adds one entry per dialog child, using the helpers for attributes and text.
 */
#include "sip/CDialogInfo.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "sip/KivXml.h"

using kivsip::IsElement;

namespace {
struct TextFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

std::string Attribute(xmlNode* node, const char* name) {
    // xmlGetProp returns an allocated copy, which TextFree releases; a missing attribute becomes
    // an empty string.
    std::unique_ptr<xmlChar, TextFree> value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

// Text children only: entity references are never followed.
std::string Text(const xmlNode* node) {
    std::string text;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE && c->content) text += reinterpret_cast<const char*>(c->content);
    std::string trimmed;
    // Drops whitespace anywhere in the text, so a "Confirmed" set on its own indented line still
    // becomes "confirmed".
    for (char ch : text)
        if (!std::isspace(static_cast<unsigned char>(ch))) trimmed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return trimmed;
}
}  // namespace

namespace kivsip {
std::optional<CDialogInfo> ParseDialogInfo(const char* body, size_t size) {
    XmlDocument doc = ReadXmlDocument(body, size, 1024 * 1024);
    if (!doc) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !IsElement(root, "dialog-info")) return std::nullopt;
    CDialogInfo info;
    std::string state = Attribute(root, "state"), version = Attribute(root, "version");
    // A missing or unknown state counts as full.
    info.full = state != "partial";
    // Eighteen digits always fit in an int64_t, so strtoll cannot overflow; anything longer or not
    // purely digits leaves the version at -1.
    if (!version.empty() && version.size() <= 18 && version.find_first_not_of("0123456789") == std::string::npos)
        info.version = std::strtoll(version.c_str(), nullptr, 10);
    for (xmlNode* d = root->children; d; d = d->next) {
        if (!IsElement(d, "dialog")) continue;
        CDialogInfo::Dialog dialog{Attribute(d, "id"), ""};
        // If state occurs more than once the last one wins; without it the state stays empty.
        for (xmlNode* s = d->children; s; s = s->next)
            if (IsElement(s, "state")) dialog.state = Text(s);
        info.dialogs.push_back(std::move(dialog));
    }
    return info;
}
}  // namespace kivsip
