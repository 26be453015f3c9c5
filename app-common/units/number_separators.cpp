#include "app-common/units/number_separators.h"

#include <langinfo.h>

namespace {

NumberSeparatorSource &sourceSlot() {
  static NumberSeparatorSource source;
  return source;
}

} // namespace

NumberSeparators localeNumberSeparators() {
  NumberSeparators s;
  const char *group = nl_langinfo(THOUSEP);
  const char *radix = nl_langinfo(RADIXCHAR);
  s.grouping = group ? group : "";
  s.decimal = radix && *radix ? radix : ".";
  return s;
}

NumberSeparators currentNumberSeparators() {
  const NumberSeparatorSource &source = sourceSlot();
  return source ? source() : localeNumberSeparators();
}

void setNumberSeparatorSource(NumberSeparatorSource source) { sourceSlot() = std::move(source); }
