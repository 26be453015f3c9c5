// What the size-unit tests share: the automatic-unit setting, and English
// separators for tables written in English.
#pragma once

#include <gtest/gtest.h>

#include "app-common/units/number_separators.h"
#include "platform/foundation/defaults.h"

namespace unitstest {

// Sets sizesUseBase10Units for this process only (the argument domain).
inline void setBase10(bool on) {
  UserDefaults::standard().setArgumentList({"-sizesUseBase10Units", on ? "YES" : "NO"});
}

class EnglishSeparators : public ::testing::Test {
protected:
  void SetUp() override {
    setNumberSeparatorSource([] { return NumberSeparators{",", "."}; });
    setBase10(false);
  }
  void TearDown() override {
    setNumberSeparatorSource({});
    setBase10(false);
  }
};

} // namespace unitstest
