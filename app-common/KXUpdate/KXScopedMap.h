// The reader's prefix table: one scope of prefix-to-namespace bindings per
// open element, looked up from the innermost scope outwards.  A binding may
// be to no namespace (a declaration whose value is no URL), which hides
// the outer scopes' binding of the same key.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app-common/KXUpdate/KXXMLElement.h"

class KXScopedMap {
public:
  KXScopedMap(); // one empty scope
  static KXScopedMap scopedMap() { return KXScopedMap(); }

  // On the innermost scope only.
  void setObject(const KXNamespaceURI &value, const std::string &key);
  void removeObjectForKey(const std::string &key);
  // The binding of the innermost scope that holds the key; none if no scope
  // holds it (or it is bound to no namespace).
  KXNamespaceURI objectForKey(const std::string &key) const;

  void pushScope();
  // Removes the innermost scope; the last one is replaced by an empty one.
  void popScope();
  // Every scope removed, then one empty scope pushed.
  void popAllScopes();
  size_t scopeCount() const { return scopeList_.size(); }
  // One line per scope, "index: {key = value; ...}", innermost first.
  std::string description() const;

private:
  std::vector<std::map<std::string, KXNamespaceURI>> scopeList_;
};
