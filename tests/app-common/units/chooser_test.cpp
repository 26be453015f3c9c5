#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "app-common/units/KXUnitChooser.h"
#include "units_test_util.h"

namespace {

using unitstest::setBase10;

struct ChoiceCase {
  bool base10;
  uint64_t bytes;
  int32_t tag;
};

TEST(KXUnitChooser, BestUnitAtEveryStep) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<ChoiceCase> cases = {
      {true, 0, kUnitBytes},
      {true, 7999, kUnitBytes},
      {true, 8000, kUnitKilobytes},
      {true, 999994, kUnitKilobytes},
      {true, 999995, kUnitMegabytes},
      {true, 999994999, kUnitMegabytes},
      {true, 999995000, kUnitGigabytes},
      {true, 999994999999, kUnitGigabytes},
      {true, 999995000000, kUnitTerabytes},
      {true, kMax, kUnitTerabytes},
      {false, 0, kUnitBytes},
      {false, 8191, kUnitBytes},
      {false, 8192, kUnitKibibytes},
      {false, 1048575, kUnitKibibytes},
      {false, 1048576, kUnitMebibytes},
      {false, 1073741823, kUnitMebibytes},
      {false, 1073741824, kUnitGibibytes},
      {false, 1099511627775, kUnitGibibytes},
      {false, 1099511627776, kUnitTebibytes},
      {false, kMax, kUnitTebibytes},
  };
  const auto &chooser = KXUnitChooser::unitChooser();
  for (const ChoiceCase &c : cases) {
    setBase10(c.base10);
    EXPECT_EQ(chooser->bestUnitForValue(c.bytes), c.tag)
        << c.bytes << (c.base10 ? " base 10" : " base 2");
    EXPECT_EQ(KXUnitChooser::bestUnitForValue(c.bytes, c.base10), c.tag);
  }
  setBase10(false);
}

TEST(KXUnitChooser, StandardArrays) {
  auto iec = KXUnitChooser::unitInformationWithIECUnitsShared(true);
  auto traditional = KXUnitChooser::unitInformationWithIECUnitsShared(false);
  ASSERT_EQ(iec->size(), 15u);
  ASSERT_EQ(traditional->size(), 15u);
  const std::vector<int64_t> tags = {100, -1, 0, -1, 1, -1, 2, 3, 4, 5, -1, 6, 7, 8, 9};
  const std::vector<const char *> iecNames = {"Auto", "", "block(s)", "", "byte(s)", "",
                                              "KiB",  "MiB", "GiB", "TiB", "", "kB",
                                              "MB",   "GB",  "TB"};
  const std::vector<const char *> oldNames = {"Auto", "", "block(s)", "", "byte(s)", "",
                                              "KB",   "MB", "GB", "TB", "", "KB10",
                                              "MB10", "GB10", "TB10"};
  const std::vector<uint64_t> scales = {0, 0, 512, 0, 1, 0, 1024, 1048576, 1073741824,
                                        1099511627776ull, 0, 1000, 1000000, 1000000000,
                                        1000000000000ull};
  for (size_t i = 0; i < tags.size(); ++i) {
    SCOPED_TRACE(i);
    const UnitDescriptionRef &a = (*iec)[i];
    const UnitDescriptionRef &b = (*traditional)[i];
    if (tags[i] < 0) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->UnitTag, tags[i]);
    EXPECT_EQ(b->UnitTag, tags[i]);
    EXPECT_EQ(a->UnitName, iecNames[i]);
    EXPECT_EQ(b->UnitName, oldNames[i]);
    EXPECT_EQ(a->scaleFactor(), scales[i]);
    EXPECT_EQ(b->scaleFactor(), scales[i]);
    EXPECT_TRUE(a->shownInMenu());
    EXPECT_EQ(a->UnitSubscriptSuffixLen.value_or(0), 0);
    EXPECT_EQ(b->UnitSubscriptSuffixLen.value_or(0), tags[i] >= 6 && tags[i] <= 9 ? 2 : 0);
    EXPECT_EQ(a->UnitChooser != nullptr, tags[i] == kUnitAutomatic);
  }
  // Only the automatic entry has a chooser, and it is the shared one.
  EXPECT_EQ((*iec)[0]->UnitChooser.get(), KXUnitChooser::unitChooser().get());
  EXPECT_FALSE((*iec)[0]->UnitScaleFactor.has_value());
  // Counted units carry singular and plural names.
  EXPECT_EQ((*iec)[2]->UnitSingularName, "block");
  EXPECT_EQ((*iec)[2]->UnitPluralName, "blocks");
  EXPECT_EQ((*iec)[4]->UnitSingularName, "byte");
  EXPECT_EQ((*iec)[4]->UnitPluralName, "bytes");
  EXPECT_FALSE((*iec)[6]->UnitPluralName.has_value());
}

TEST(KXUnitChooser, BlockSizeAffectsOnlyLaterArrays) {
  KXUnitChooser chooser;
  EXPECT_EQ(chooser.blockSize(), 512u);
  auto before = chooser.unitInformationWithIECUnits(true);
  chooser.setBlockSize(4096);
  auto after = chooser.unitInformationWithIECUnits(true);
  EXPECT_EQ((*before)[2]->UnitTag, kUnitBlocks);
  EXPECT_EQ((*before)[2]->scaleFactor(), 512u);
  EXPECT_EQ((*after)[2]->scaleFactor(), 4096u);
  // Each call builds fresh descriptions.
  EXPECT_NE((*before)[2].get(), (*after)[2].get());
}

} // namespace
