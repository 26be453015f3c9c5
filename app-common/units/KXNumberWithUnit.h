// Numbers with units, and the object values of size fields and formatters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

// A number that carries the unit the user chose for it, so that a field
// remembers "in gigabytes" across edits.  Immutable; copies are equal.
class KXNumberWithUnit {
public:
  // `number` may be absent: a unit chosen for a field that holds no number.
  KXNumberWithUnit(std::optional<uint64_t> number, int64_t unit) : number_(number), unit_(unit) {}
  static KXNumberWithUnit number(std::optional<uint64_t> number, int64_t unit) {
    return KXNumberWithUnit(number, unit);
  }

  const std::optional<uint64_t> &number() const { return number_; }
  int64_t unit() const { return unit_; }
  // The number's values (0 without a number).
  int64_t longLongValue() const { return static_cast<int64_t>(number_.value_or(0)); }
  uint64_t unsignedLongLongValue() const { return number_.value_or(0); }

  // "5 (unit: 7)".
  std::string description() const;
  // Equal numbers (or both absent) and equal tags.
  bool isEqual(const KXNumberWithUnit &other) const {
    return number_ == other.number_ && unit_ == other.unit_;
  }
  bool operator==(const KXNumberWithUnit &other) const { return isEqual(other); }
  // The number's hash exclusive-or the tag shifted left by 24 bits.
  size_t hash() const;

private:
  std::optional<uint64_t> number_;
  int64_t unit_;
};

// The value a formatter formats and a parse produces: nothing (not a
// number), a plain number, or a number with a unit.  A plain number never
// equals a number with a unit.
class ObjectValue {
public:
  ObjectValue() = default;
  ObjectValue(uint64_t number) : v_(number) {}
  ObjectValue(KXNumberWithUnit number) : v_(number) {}

  bool isNumber() const { return !std::holds_alternative<std::monostate>(v_); }
  // The number with a unit, or null for a plain number or nothing.
  const KXNumberWithUnit *numberWithUnit() const { return std::get_if<KXNumberWithUnit>(&v_); }
  // The value as an unsigned 64-bit count (0 for nothing).
  uint64_t unsignedLongLongValue() const;

  bool isEqual(const ObjectValue &other) const { return v_ == other.v_; }
  bool operator==(const ObjectValue &other) const { return isEqual(other); }
  std::string description() const;

private:
  std::variant<std::monostate, uint64_t, KXNumberWithUnit> v_;
};
