/*
 * Keeps parsed names as separate local name, namespace and prefix, and joins prefix and name again
 * on request. Attribute lookup goes by namespace and local name, not by prefix, so two prefixes
 * bound to one URL find the same attribute. Each element shares ownership of its parent, so
 * holding an element keeps its ancestors alive; nothing links downwards, so no ownership cycle
 * arises.
 */
#include "app-common/KXUpdate/KXXMLElement.h"

bool sameNamespace(const KXNamespaceURI &a, const KXNamespaceURI &b) { return a && b && *a == *b; }

namespace {
// An empty prefix counts as none: "" and "item" give "item", not ":item", while "a" and "item"
// give "a:item".
std::string qualify(const std::optional<std::string> &prefix, const std::string &name) {
  return prefix && !prefix->empty() ? *prefix + ":" + name : name;
}
} // namespace

KXXMLAttribute::KXXMLAttribute(std::string name, KXNamespaceURI namespaceURI, std::optional<std::string> prefix,
                               std::string value)
    : name_(std::move(name)), namespaceURI_(std::move(namespaceURI)), prefix_(std::move(prefix)),
      value_(std::move(value)) {}

KXXMLAttribute KXXMLAttribute::attributeWithName(std::string name, KXNamespaceURI namespaceURI,
                                                 std::optional<std::string> prefix, std::string value) {
  return KXXMLAttribute(std::move(name), std::move(namespaceURI), std::move(prefix), std::move(value));
}

std::string KXXMLAttribute::qualifiedName() const { return qualify(prefix_, name_); }

// The value goes in as stored, without escaping; the parser does its own escaping when it rebuilds
// markup.
std::string KXXMLAttribute::description() const { return qualifiedName() + "=\"" + value_ + "\""; }

KXXMLElement::KXXMLElement(std::string name, KXNamespaceURI namespaceURI, std::optional<std::string> prefix,
                           std::vector<KXXMLAttribute> attributes, KXXMLElementRef parent)
    : name_(std::move(name)), namespaceURI_(std::move(namespaceURI)), prefix_(std::move(prefix)),
      attributes_(std::move(attributes)), parent_(std::move(parent)) {}

KXXMLElementRef KXXMLElement::elementWithName(std::string name, KXNamespaceURI namespaceURI,
                                              std::optional<std::string> prefix,
                                              std::vector<KXXMLAttribute> attributes, KXXMLElementRef parent) {
  return std::make_shared<const KXXMLElement>(std::move(name), std::move(namespaceURI), std::move(prefix),
                                              std::move(attributes), std::move(parent));
}

std::string KXXMLElement::qualifiedName() const { return qualify(prefix_, name_); }

std::string KXXMLElement::description() const {
  std::string text = "<KXXMLElement ";
  text += qualifiedName();
  for (const KXXMLAttribute &a : attributes_) {
    text += ' ';
    text += a.description();
  }
  text += '>';
  return text;
}

// The result points into attributes_, so it is valid only while the element lives.
const KXXMLAttribute *KXXMLElement::attributeForName(const std::string &name, const KXNamespaceURI &ns) const {
  for (const KXXMLAttribute &a : attributes_)
    if (sameNamespace(a.namespaceURI(), ns) && a.name() == name)
      return &a;
  return nullptr;
}

std::optional<std::string> KXXMLElement::attributeValueForName(const std::string &name,
                                                               const KXNamespaceURI &ns) const {
  // Copies the value, so this result may outlive the element.
  const KXXMLAttribute *a = attributeForName(name, ns);
  return a ? std::optional<std::string>(a->value()) : std::nullopt;
}

// For an element in no namespace this finds nothing, not even an unprefixed attribute, because
// absent namespaces do not match.
const KXXMLAttribute *KXXMLElement::attributeForName(const std::string &name) const {
  return attributeForName(name, namespaceURI_);
}

std::optional<std::string> KXXMLElement::attributeValueForName(const std::string &name) const {
  return attributeValueForName(name, namespaceURI_);
}
