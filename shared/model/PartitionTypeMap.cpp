#include "shared/model/PartitionTypeMap.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/foundation/bundle.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "platform/plist/plist.h"
#include "shared/model/PartitionSupport.h"

#ifndef TAMSEL_BUILD_RESOURCES_DIR
#define TAMSEL_BUILD_RESOURCES_DIR ""
#endif

namespace {

const char *const kPCMapClass = "PCPartitionMap";
const char *const kGPTMapClass = "GPTPartitionMap";
const char *const kAppleMapClass = "ApplePartitionMap";

// Scans the whole text as hexadecimal; an optional "0x" prefix is accepted
// as by a %x scan.  No value for empty text or stray characters.
std::optional<uint64_t> scanHex(const std::string &text) {
  std::string s = text;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    s = s.substr(2);
  if (s.empty() || s.size() > 16)
    return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!std::isxdigit((unsigned char)c))
      return std::nullopt;
    v = v * 16 + uint64_t(std::isdigit((unsigned char)c) ? c - '0' : (std::tolower((unsigned char)c) - 'a' + 10));
  }
  return v;
}

// At most `maxDigits` hex digits making up the whole text.
std::optional<uint32_t> hexDigits(const std::string &s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits)
    return std::nullopt;
  for (char c : s)
    if (!std::isxdigit((unsigned char)c))
      return std::nullopt;
  return uint32_t(std::strtoul(s.c_str(), nullptr, 16));
}

std::optional<uint32_t> decimal(const std::string &s) {
  if (s.empty() || s.size() > 9)
    return std::nullopt;
  for (char c : s)
    if (!std::isdigit((unsigned char)c))
      return std::nullopt;
  return uint32_t(std::strtoul(s.c_str(), nullptr, 10));
}

std::string trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a]))
    ++a;
  while (b > a && std::isspace((unsigned char)s[b - 1]))
    --b;
  return s.substr(a, b - a);
}

PartitionTypeMap::Contents contentsFromPlist(const std::string &path, bool *ok) {
  PartitionTypeMap::Contents c;
  *ok = false;
  auto root = plist::Value::readFile(path);
  if (!root || !root->dictionary())
    return c;
  *ok = true;
  auto strings = [&](const char *key, std::map<std::string, std::string> &out) {
    const plist::Value *v = root->find(key);
    if (!v || !v->dictionary())
      return;
    for (const auto &[k, val] : *v->dictionary())
      if (val.string())
        out[k] = *val.string();
  };
  auto keys = [&](const char *key, std::set<std::string> &out) {
    const plist::Value *v = root->find(key);
    if (!v || !v->dictionary())
      return;
    for (const auto &[k, val] : *v->dictionary()) {
      (void)val;
      out.insert(k);
    }
  };
  strings("displayNames", c.displayNames);
  strings("pcTypes", c.pcTypes);
  strings("gptTypes", c.gptTypes);
  keys("appleTypes", c.appleTypes);
  keys("pcCHSTypes", c.pcCHSTypes);
  return c;
}

} // namespace

std::optional<std::string> PartitionTypeMap::canonicalGUID(const std::string &text) {
  static const int groups[] = {8, 4, 4, 4, 12};
  if (text.size() != 36)
    return std::nullopt;
  std::string out;
  size_t pos = 0;
  for (int g = 0; g < 5; ++g) {
    if (g) {
      if (text[pos] != '-')
        return std::nullopt;
      out += '-';
      ++pos;
    }
    for (int i = 0; i < groups[g]; ++i, ++pos) {
      if (!std::isxdigit((unsigned char)text[pos]))
        return std::nullopt;
      out += char(std::toupper((unsigned char)text[pos]));
    }
  }
  return out;
}

std::string PartitionTypeMap::resourcePath() { return resourceFile("partitionTypeInfo.plist"); }

std::string PartitionTypeMap::resourceFile(const std::string &name) { return programResourceFile(name); }

namespace {
std::atomic<PartitionTypeMap *> sharedTable{nullptr};
std::mutex sharedTableLock;
std::atomic<PartitionTypeMapCreationHook> creationHook{nullptr};
} // namespace

void setPartitionTypeMapCreationHook(PartitionTypeMapCreationHook hook) { creationHook.store(hook); }

bool partitionTypeMapExists() { return sharedTable.load() != nullptr; }

PartitionTypeMap &PartitionTypeMap::sharedPartitionTypeMap() {
  if (PartitionTypeMap *table = sharedTable.load(std::memory_order_acquire))
    return *table;
  PartitionTypeMap *made;
  {
    std::lock_guard<std::mutex> guard(sharedTableLock);
    if (PartitionTypeMap *table = sharedTable.load())
      return *table;
    made = new PartitionTypeMap(resourcePath());
    sharedTable.store(made, std::memory_order_release);
  }
  // Stored first: the hook's registrations ask for the table again.
  if (PartitionTypeMapCreationHook hook = creationHook.load())
    hook();
  return *made;
}

PartitionTypeMap::PartitionTypeMap(const std::string &plistPath) {
  bool ok = false;
  Contents c = contentsFromPlist(plistPath, &ok);
  load(c);
  loaded_ = ok;
}

PartitionTypeMap::PartitionTypeMap(const Contents &contents) {
  load(contents);
  loaded_ = true;
}

void PartitionTypeMap::assignTag(const std::string &type) {
  if (inverseTagMap_.count(type))
    return;
  int64_t tag = nextTag_++;
  tagMap_[tag] = type;
  inverseTagMap_[type] = tag;
}

void PartitionTypeMap::load(const Contents &c) {
  for (const auto &[type, display] : c.displayNames) {
    std::string localised = KXLocalizedString(display, "PartitionType");
    partitionTypes_[type] = localised;
    displayNames_[type] = localised;
  }
  for (unsigned n = 0; n < 256; ++n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "PC_%02x", n);
    pcPartitionTypes_[n] = buf;
  }
  for (const auto &[key, type] : c.pcTypes) {
    auto code = scanHex(key);
    if (!code) {
      log_printf("Bad hex in pcTypes: %s", key.c_str());
      continue;
    }
    // The table has 256 slots: a larger code would index past it.
    if (*code >= 256) {
      log_printf("MBR type code out of range in pcTypes: %s", key.c_str());
      continue;
    }
    pcPartitionTypes_[*code] = type;
    inversePCPartitionTypeMap_[type] = uint32_t(*code);
  }
  for (const auto &[key, type] : c.gptTypes) {
    auto guid = canonicalGUID(key);
    if (!guid) {
      log_printf("Bad GUID in gptTypes: %s", key.c_str());
      continue;
    }
    guidPartitionTypes_[*guid] = type;
    inverseGUIDPartitionTypeMap_[type] = *guid;
  }
  applePartitionTypes_ = c.appleTypes;
  for (const auto &key : c.pcCHSTypes) {
    auto code = scanHex(key);
    if (!code || *code > 0xFFFFFFFFu) {
      log_printf("Bad hex in pcCHSTypes: %s", key.c_str());
      continue;
    }
    pcCHSPartitionTypes_.insert(uint32_t(*code));
  }
  nextTag_ = 1;
  for (const auto &[type, entry] : partitionTypes_) {
    (void)entry;
    assignTag(type);
  }
  schemeTypes_[kAppleMapClass] = applePartitionTypes_;
  std::set<std::string> gpt;
  for (const auto &[guid, type] : guidPartitionTypes_) {
    (void)guid;
    gpt.insert(type);
  }
  schemeTypes_[kGPTMapClass] = gpt;
  std::set<std::string> pc(pcPartitionTypes_.begin(), pcPartitionTypes_.end());
  pc.insert("PC_master_boot_record");
  schemeTypes_[kPCMapClass] = pc;
}

void PartitionTypeMap::registerPartitionType(const std::string &type, const std::string &displayName) {
  partitionTypes_[type] = displayName;
  assignTag(type);
}

void PartitionTypeMap::registerPartitionType(const std::string &type, const PartitionSupportClass *supportClass) {
  partitionTypes_[type] = supportClass;
  assignTag(type);
}

std::optional<std::string> PartitionTypeMap::genericDisplayNameForPartitionType(const std::string &type) const {
  auto it = partitionTypes_.find(type);
  if (it == partitionTypes_.end())
    return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second))
    return *s;
  const PartitionSupportClass *cls = std::get<const PartitionSupportClass *>(it->second);
  if (cls)
    if (auto name = cls->displayName())
      return name;
  auto d = displayNames_.find(type);
  if (d != displayNames_.end())
    return d->second;
  return std::nullopt;
}

const PartitionSupportClass *PartitionTypeMap::supportClassForPartitionType(const std::string &type,
                                                                            const std::string &schemeClass) const {
  if (!isKnownType(type, schemeClass))
    return nullptr;
  auto it = partitionTypes_.find(type);
  if (it == partitionTypes_.end())
    return nullptr;
  if (auto cls = std::get_if<const PartitionSupportClass *>(&it->second))
    return *cls;
  return nullptr;
}

std::vector<std::string> PartitionTypeMap::knownPartitionTypes() const {
  std::vector<std::string> out;
  for (const auto &[type, entry] : partitionTypes_) {
    (void)entry;
    out.push_back(type);
  }
  return out;
}

std::vector<PartitionTypeMap::DisplayTypeInfo> PartitionTypeMap::knownDisplayTypesWithExtraInfo() const {
  std::vector<DisplayTypeInfo> out;
  for (const auto &[type, entry] : partitionTypes_) {
    auto tagIt = inverseTagMap_.find(type);
    int64_t tag = tagIt == inverseTagMap_.end() ? -1 : tagIt->second;
    if (auto s = std::get_if<std::string>(&entry)) {
      out.push_back({tag, type, *s});
      continue;
    }
    const PartitionSupportClass *cls = std::get<const PartitionSupportClass *>(entry);
    if (cls) {
      if (auto list = cls->supportedDisplayTypes()) {
        for (const auto &d : *list)
          out.push_back({tag, type, d});
        continue;
      }
      if (auto name = cls->displayName()) {
        out.push_back({tag, type, *name});
        continue;
      }
    }
    auto d = displayNames_.find(type);
    out.push_back({tag, type, d != displayNames_.end() ? d->second : type});
  }
  return out;
}

std::vector<std::string> PartitionTypeMap::knownDisplayTypes() const {
  std::vector<std::string> out;
  for (const auto &info : knownDisplayTypesWithExtraInfo())
    out.push_back(info.displayName);
  return out;
}

int32_t PartitionTypeMap::tagForPartitionType(const std::string &type, const std::string &schemeClass) const {
  if (!isKnownType(type, schemeClass))
    return -1;
  auto it = inverseTagMap_.find(type);
  return it == inverseTagMap_.end() ? -1 : int32_t(it->second);
}

std::optional<std::string> PartitionTypeMap::partitionTypeForTag(int64_t tag) const {
  auto it = tagMap_.find(tag);
  if (it == tagMap_.end())
    return std::nullopt;
  return it->second;
}

std::optional<std::string> PartitionTypeMap::partitionTypeFromPCTypeCode(uint32_t code) const {
  if (code >= 256)
    return std::nullopt;
  return pcPartitionTypes_[code];
}

std::optional<std::string> PartitionTypeMap::partitionTypeFromGUID(const std::string &guid) const {
  auto g = canonicalGUID(guid);
  if (!g)
    return std::nullopt;
  auto it = guidPartitionTypes_.find(*g);
  if (it == guidPartitionTypes_.end())
    return std::nullopt;
  return it->second;
}

std::optional<std::string> PartitionTypeMap::guidFromPartitionType(const std::string &type) const {
  auto it = inverseGUIDPartitionTypeMap_.find(type);
  if (it != inverseGUIDPartitionTypeMap_.end())
    return it->second;
  return canonicalGUID(type);
}

uint32_t PartitionTypeMap::pcTypeCodeFromPartitionType(const std::string &type) const {
  auto it = inversePCPartitionTypeMap_.find(type);
  if (it != inversePCPartitionTypeMap_.end())
    return it->second;
  std::string s = trim(type);
  std::optional<uint32_t> v;
  if (s.size() > 3 && s.compare(0, 3, "PC_") == 0)
    v = hexDigits(s.substr(3), 2);
  if (!v)
    v = decimal(s);
  if (!v)
    v = hexDigits(s, 2);
  if (!v && s.size() > 2 && s[0] == '0' && s[1] == 'x')
    v = hexDigits(s.substr(2), 2);
  if (v && *v < 256)
    return *v;
  return 0xFFFFFFFFu;
}

bool PartitionTypeMap::isKnownType(const std::string &type, const std::string &schemeClass) const {
  auto it = schemeTypes_.find(schemeClass);
  return it != schemeTypes_.end() && it->second.count(type) != 0;
}
