/*
 * Parses a received body into a libxml2 tree that the caller owns, and lets callers match elements
 * by name.
 */
#include "sip/KivXml.h"

#include <libxml/parser.h>

#include <mutex>

namespace kivsip {
XmlDocument ReadXmlDocument(const char* text, size_t size, size_t maxSize) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    // Runs before the cast to int below, so a maxSize up to INT_MAX keeps the length from
    // wrapping.
    if (!text || size == 0 || size > maxSize) return nullptr;
    XmlDocument doc(xmlReadMemory(text, static_cast<int>(size), "body.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!doc || doc->intSubset || doc->extSubset) return nullptr;
    return doc;
}

bool IsElement(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}
}  // namespace kivsip
