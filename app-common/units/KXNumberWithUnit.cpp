#include "app-common/units/KXNumberWithUnit.h"

#include <functional>

std::string KXNumberWithUnit::description() const {
  std::string number = number_ ? std::to_string(*number_) : "(null)";
  return number + " (unit: " + std::to_string(static_cast<uint64_t>(unit_)) + ")";
}

size_t KXNumberWithUnit::hash() const {
  size_t h = number_ ? std::hash<uint64_t>{}(*number_) : 0;
  return h ^ (static_cast<size_t>(unit_) << 24);
}

uint64_t ObjectValue::unsignedLongLongValue() const {
  if (const auto *n = std::get_if<uint64_t>(&v_))
    return *n;
  if (const auto *n = std::get_if<KXNumberWithUnit>(&v_))
    return n->unsignedLongLongValue();
  return 0;
}

std::string ObjectValue::description() const {
  if (const auto *n = std::get_if<uint64_t>(&v_))
    return std::to_string(*n);
  if (const auto *n = std::get_if<KXNumberWithUnit>(&v_))
    return n->description();
  return "(null)";
}
