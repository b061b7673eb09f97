#include "sip/CDialogInfo.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct TextFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

bool Named(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::string Attribute(xmlNode* node, const char* name) {
    std::unique_ptr<xmlChar, TextFree> value(xmlGetProp(node, reinterpret_cast<const xmlChar*>(name)));
    return value ? reinterpret_cast<const char*>(value.get()) : "";
}

// Text children only: entity references are never followed.
std::string Text(const xmlNode* node) {
    std::string text;
    for (const xmlNode* c = node->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE && c->content) text += reinterpret_cast<const char*>(c->content);
    std::string trimmed;
    for (char ch : text)
        if (!std::isspace(static_cast<unsigned char>(ch))) trimmed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return trimmed;
}
}  // namespace

namespace kivsip {
std::optional<CDialogInfo> ParseDialogInfo(const char* body, size_t size) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (!body || size == 0 || size > 1024 * 1024) return std::nullopt;
    std::unique_ptr<xmlDoc, DocFree> doc(xmlReadMemory(body, static_cast<int>(size), "dialog-info.xml", nullptr,
                                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || doc->intSubset || doc->extSubset) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !Named(root, "dialog-info")) return std::nullopt;
    CDialogInfo info;
    std::string state = Attribute(root, "state"), version = Attribute(root, "version");
    info.full = state != "partial";
    if (!version.empty() && version.size() <= 18 && version.find_first_not_of("0123456789") == std::string::npos)
        info.version = std::strtoll(version.c_str(), nullptr, 10);
    for (xmlNode* d = root->children; d; d = d->next) {
        if (!Named(d, "dialog")) continue;
        CDialogInfo::Dialog dialog{Attribute(d, "id"), ""};
        for (xmlNode* s = d->children; s; s = s->next)
            if (Named(s, "state")) dialog.state = Text(s);
        info.dialogs.push_back(std::move(dialog));
    }
    return info;
}
}  // namespace kivsip
