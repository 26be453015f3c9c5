/*
 * Keeps a stack of maps that is never empty, since each method that removes scopes makes sure one
 * remains; the methods that write rely on this when they use back().
 */
#include "app-common/KXUpdate/KXScopedMap.h"

KXScopedMap::KXScopedMap() { scopeList_.emplace_back(); }

void KXScopedMap::setObject(const KXNamespaceURI &value, const std::string &key) { scopeList_.back()[key] = value; }

// Erasing a key uncovers an outer scope's binding of it, whereas setting it to none hides that
// binding.
void KXScopedMap::removeObjectForKey(const std::string &key) { scopeList_.back().erase(key); }

KXNamespaceURI KXScopedMap::objectForKey(const std::string &key) const {
  for (auto scope = scopeList_.rbegin(); scope != scopeList_.rend(); ++scope)
    if (auto it = scope->find(key); it != scope->end())
      return it->second;
  return std::nullopt;
}

void KXScopedMap::pushScope() { scopeList_.emplace_back(); }

void KXScopedMap::popScope() {
  scopeList_.pop_back();
  if (scopeList_.empty())
    scopeList_.emplace_back();
}

void KXScopedMap::popAllScopes() {
  scopeList_.clear();
  scopeList_.emplace_back();
}

std::string KXScopedMap::description() const {
  std::string text;
  // The comparison comes before the decrement, so with two scopes the body sees 1, then 0.
  for (size_t i = scopeList_.size(); i-- > 0;) {
    text += std::to_string(i) + ": {";
    for (const auto &[key, value] : scopeList_[i])
      text += " " + key + " = " + (value ? *value : std::string("(none)")) + ";";
    text += " }\n";
  }
  return text;
}
