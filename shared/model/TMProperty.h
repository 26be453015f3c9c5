// One typed, named value of a partition, a map entry or a filesystem, as the
// inspector shows it and as the set-property operation changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

// The value of a property or attribute: nothing, a boolean, a signed or
// unsigned number, a floating-point number (dates are seconds), a string or
// a byte string (a record kept as it is).
class TMValue {
public:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, std::vector<uint8_t>>;

  TMValue() = default;
  TMValue(bool v) : v_(v) {}
  TMValue(int v) : v_(int64_t(v)) {}
  TMValue(long v) : v_(int64_t(v)) {}
  TMValue(long long v) : v_(int64_t(v)) {}
  TMValue(unsigned v) : v_(uint64_t(v)) {}
  TMValue(unsigned long v) : v_(uint64_t(v)) {}
  TMValue(unsigned long long v) : v_(uint64_t(v)) {}
  TMValue(double v) : v_(v) {}
  TMValue(const char *v) : v_(std::string(v)) {}
  TMValue(std::string v) : v_(std::move(v)) {}
  TMValue(std::vector<uint8_t> v) : v_(std::move(v)) {}

  bool isNil() const { return std::holds_alternative<std::monostate>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isBytes() const { return std::holds_alternative<std::vector<uint8_t>>(v_); }
  bool isNumber() const { return !isNil() && !isString() && !isBytes(); }
  // The byte string, or null.
  const std::vector<uint8_t> *bytesValue() const { return std::get_if<std::vector<uint8_t>>(&v_); }
  // Numeric views (0 for nil and strings).
  bool boolValue() const;
  int64_t int64Value() const;
  uint64_t uint64Value() const;
  // The string, or empty.
  std::string stringValue() const;
  // Text for descriptions and log lines ("(null)" for nil, "<0a1b...>" for
  // a byte string).
  std::string description() const;

  const Storage &storage() const { return v_; }
  bool operator==(const TMValue &o) const { return v_ == o.v_; }

private:
  Storage v_;
};

// The fourteen value types.
extern const char *const kTMPropertyTypeBoolean;
extern const char *const kTMPropertyTypeBlockNumber;
extern const char *const kTMPropertyTypeBlockCount;
extern const char *const kTMPropertyTypeSizeBlocks;
extern const char *const kTMPropertyTypeSizeBytes;
extern const char *const kTMPropertyTypeAddress;
extern const char *const kTMPropertyTypeChecksum;
extern const char *const kTMPropertyTypeFlags;
extern const char *const kTMPropertyTypeSignature;
extern const char *const kTMPropertyTypeSignatureHex;
extern const char *const kTMPropertyTypeString;
extern const char *const kTMPropertyTypeNumber;
extern const char *const kTMPropertyTypeDate;
extern const char *const kTMPropertyTypeNil;

class TMProperty;
using TMPropertyRef = std::shared_ptr<TMProperty>;
using TMPropertyList = std::vector<TMPropertyRef>;

class TMProperty {
public:
  TMProperty(std::string key, std::string name, std::string type, TMValue value,
             std::shared_ptr<const TMPropertyList> children);

  static TMPropertyRef propertyWithKey(const std::string &key, const std::string &name, const std::string &type,
                                       TMValue value, std::shared_ptr<const TMPropertyList> children = nullptr);
  static TMPropertyRef boolPropertyWithKey(const std::string &key, const std::string &name, bool value);
  static TMPropertyRef flagsPropertyWithKey(const std::string &key, const std::string &name, uint32_t value,
                                            std::shared_ptr<const TMPropertyList> children);
  static TMPropertyRef sizePropertyWithKey(const std::string &key, const std::string &name, uint64_t bytes);

  const std::string &key() const { return key_; }
  const std::string &name() const { return name_; }
  const std::string &type() const { return type_; }
  const TMValue &value() const { return value_; }
  // The children, or null for a leaf.
  const std::shared_ptr<const TMPropertyList> &children() const { return children_; }
  void setValue(TMValue v) { value_ = std::move(v); }

  // A new property with the same fields; the children list is shared.
  TMPropertyRef copy() const { return std::make_shared<TMProperty>(*this); }
  std::string description() const;

  // The first property with `key` in `list`, depth first (children before
  // the next sibling); null when none.
  static TMPropertyRef find(const TMPropertyList *list, const std::string &key);

private:
  std::string key_;
  std::string name_;
  std::string type_;
  TMValue value_;
  std::shared_ptr<const TMPropertyList> children_;
};
