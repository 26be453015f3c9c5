#include "shared/model/TMProperty.h"

#include <cinttypes>
#include <cstdio>

const char *const kTMPropertyTypeBoolean = "Boolean";
const char *const kTMPropertyTypeBlockNumber = "Block Number";
const char *const kTMPropertyTypeBlockCount = "Block Count";
const char *const kTMPropertyTypeSizeBlocks = "Size (Blocks)";
const char *const kTMPropertyTypeSizeBytes = "Size (Bytes)";
const char *const kTMPropertyTypeAddress = "Address";
const char *const kTMPropertyTypeChecksum = "Checksum";
const char *const kTMPropertyTypeFlags = "Flags";
const char *const kTMPropertyTypeSignature = "Signature";
const char *const kTMPropertyTypeSignatureHex = "Signature (Hex)";
const char *const kTMPropertyTypeString = "String";
const char *const kTMPropertyTypeNumber = "Number";
const char *const kTMPropertyTypeDate = "Date";
const char *const kTMPropertyTypeNil = "Nil";

bool TMValue::boolValue() const { return uint64Value() != 0; }

int64_t TMValue::int64Value() const {
  if (auto b = std::get_if<bool>(&v_))
    return *b;
  if (auto i = std::get_if<int64_t>(&v_))
    return *i;
  if (auto u = std::get_if<uint64_t>(&v_))
    return int64_t(*u);
  if (auto d = std::get_if<double>(&v_))
    return int64_t(*d);
  return 0;
}

uint64_t TMValue::uint64Value() const {
  if (auto d = std::get_if<double>(&v_))
    return *d >= 0 ? uint64_t(*d) : uint64_t(int64_t(*d));
  if (auto u = std::get_if<uint64_t>(&v_))
    return *u;
  return uint64_t(int64Value());
}

std::string TMValue::stringValue() const {
  if (auto s = std::get_if<std::string>(&v_))
    return *s;
  return {};
}

std::string TMValue::description() const {
  char buf[64];
  if (isNil())
    return "(null)";
  if (auto s = std::get_if<std::string>(&v_))
    return *s;
  if (auto b = std::get_if<bool>(&v_))
    return *b ? "1" : "0";
  if (auto bytes = std::get_if<std::vector<uint8_t>>(&v_)) {
    std::string text = "<";
    for (uint8_t byte : *bytes) {
      std::snprintf(buf, sizeof buf, "%02x", byte);
      text += buf;
    }
    return text + ">";
  }
  if (auto i = std::get_if<int64_t>(&v_)) {
    std::snprintf(buf, sizeof buf, "%" PRId64, *i);
    return buf;
  }
  if (auto u = std::get_if<uint64_t>(&v_)) {
    std::snprintf(buf, sizeof buf, "%" PRIu64, *u);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%g", std::get<double>(v_));
  return buf;
}

TMProperty::TMProperty(std::string key, std::string name, std::string type, TMValue value,
                       std::shared_ptr<const TMPropertyList> children)
    : key_(std::move(key)), name_(std::move(name)), type_(std::move(type)), value_(std::move(value)),
      children_(std::move(children)) {}

TMPropertyRef TMProperty::propertyWithKey(const std::string &key, const std::string &name, const std::string &type,
                                          TMValue value, std::shared_ptr<const TMPropertyList> children) {
  return std::make_shared<TMProperty>(key, name, type, std::move(value), std::move(children));
}

TMPropertyRef TMProperty::boolPropertyWithKey(const std::string &key, const std::string &name, bool value) {
  return propertyWithKey(key, name, kTMPropertyTypeBoolean, TMValue(value));
}

TMPropertyRef TMProperty::flagsPropertyWithKey(const std::string &key, const std::string &name, uint32_t value,
                                               std::shared_ptr<const TMPropertyList> children) {
  return propertyWithKey(key, name, kTMPropertyTypeFlags, TMValue(uint64_t(value)), std::move(children));
}

TMPropertyRef TMProperty::sizePropertyWithKey(const std::string &key, const std::string &name, uint64_t bytes) {
  return propertyWithKey(key, name, kTMPropertyTypeSizeBytes, TMValue(bytes));
}

std::string TMProperty::description() const {
  std::string kids;
  if (children_)
    for (const auto &c : *children_) {
      if (!kids.empty())
        kids += ", ";
      kids += c->description();
    }
  char head[64];
  std::snprintf(head, sizeof head, "TMProperty %p <", (const void *)this);
  return std::string(head) + key_ + ": name " + name_ + ", type " + type_ + ", value " + value_.description() +
         "> { " + kids + " }";
}

TMPropertyRef TMProperty::find(const TMPropertyList *list, const std::string &key) {
  if (!list)
    return nullptr;
  for (const auto &p : *list) {
    if (!p)
      continue;
    if (p->key() == key)
      return p;
    if (auto c = find(p->children().get(), key))
      return c;
  }
  return nullptr;
}
