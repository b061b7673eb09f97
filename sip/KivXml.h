#pragma once
// XML bodies received from the network, read through libxml2.

#include <libxml/tree.h>

#include <cstddef>
#include <memory>

namespace kivsip {
struct XmlDocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocFree>;

// A document read without network access; nothing when it is malformed, over
// `maxSize`, or carries a DTD (our documents never need one, and its entities
// could expand).
XmlDocument ReadXmlDocument(const char* text, size_t size, size_t maxSize);
bool IsElement(const xmlNode* node, const char* name);
}  // namespace kivsip
