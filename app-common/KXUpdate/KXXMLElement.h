// The values the XML reader hands out: elements and attributes split into
// local name, namespace and prefix.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

// A namespace URL; none for no namespace.  Namespaces compare as strings,
// and an absent one never equals anything, another absent one included.
using KXNamespaceURI = std::optional<std::string>;

bool sameNamespace(const KXNamespaceURI &a, const KXNamespaceURI &b);

class KXXMLAttribute {
public:
  KXXMLAttribute(std::string name, KXNamespaceURI namespaceURI, std::optional<std::string> prefix, std::string value);
  static KXXMLAttribute attributeWithName(std::string name, KXNamespaceURI namespaceURI,
                                          std::optional<std::string> prefix, std::string value);

  const std::string &name() const { return name_; }
  const KXNamespaceURI &namespaceURI() const { return namespaceURI_; }
  const std::optional<std::string> &prefix() const { return prefix_; }
  const std::string &value() const { return value_; }
  const std::string &stringValue() const { return value_; }
  // prefix:name when the prefix is present and not empty, else name.
  std::string qualifiedName() const;
  // qualifiedName="value"
  std::string description() const;
  bool isEqualToString(const std::string &s) const { return value_ == s; }

private:
  std::string name_;
  KXNamespaceURI namespaceURI_;
  std::optional<std::string> prefix_;
  std::string value_;
};

class KXXMLElement;
using KXXMLElementRef = std::shared_ptr<const KXXMLElement>;

class KXXMLElement {
public:
  KXXMLElement(std::string name, KXNamespaceURI namespaceURI, std::optional<std::string> prefix,
               std::vector<KXXMLAttribute> attributes, KXXMLElementRef parent);
  static KXXMLElementRef elementWithName(std::string name, KXNamespaceURI namespaceURI,
                                         std::optional<std::string> prefix, std::vector<KXXMLAttribute> attributes,
                                         KXXMLElementRef parent);

  const std::string &name() const { return name_; }
  const KXNamespaceURI &namespaceURI() const { return namespaceURI_; }
  const std::optional<std::string> &prefix() const { return prefix_; }
  const std::vector<KXXMLAttribute> &attributes() const { return attributes_; }
  const KXXMLElementRef &parent() const { return parent_; }
  std::string qualifiedName() const;
  // For debugging: the class, the qualified name and the attributes.
  std::string description() const;

  // The first attribute, in order, with this local name and namespace; the
  // one-argument forms take the element's own namespace.
  const KXXMLAttribute *attributeForName(const std::string &name, const KXNamespaceURI &ns) const;
  std::optional<std::string> attributeValueForName(const std::string &name, const KXNamespaceURI &ns) const;
  const KXXMLAttribute *attributeForName(const std::string &name) const;
  std::optional<std::string> attributeValueForName(const std::string &name) const;

private:
  std::string name_;
  KXNamespaceURI namespaceURI_;
  std::optional<std::string> prefix_;
  std::vector<KXXMLAttribute> attributes_;
  KXXMLElementRef parent_;
};
