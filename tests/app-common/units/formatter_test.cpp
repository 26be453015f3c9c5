#include <cstdint>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "app-common/units/KXNumberWithUnit.h"
#include "app-common/units/KXUnitFormatter.h"
#include "units_test_util.h"

namespace {

using unitstest::setBase10;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

struct Settings {
  int64_t unit;
  bool iec = true;
  uint32_t decimals = 2;
  uint64_t multiple = 1;
  bool divides = false;
};

KXUnitFormatter makeFormatter(const Settings &s) {
  KXUnitFormatter f;
  f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(s.iec));
  f.setUnit(s.unit);
  f.setDecimalPlaces(s.decimals);
  f.setRoundingMultiple(s.multiple);
  f.setDividesByRoundingMultiple(s.divides);
  return f;
}

class FormatterTest : public unitstest::EnglishSeparators {};

struct FormatCase {
  Settings settings;
  bool base10;
  uint64_t value;
  const char *display;  // separators, decimals, unit
  const char *editing;  // no separators, decimals, unit
};

TEST_F(FormatterTest, TextsPerUnitAndSetting) {
  const std::vector<FormatCase> cases = {
      {{kUnitGigabytes}, false, 1500000000, "1.50 GB", "1.50 GB"},
      {{kUnitGigabytes}, false, 2000000000, "2 GB", "2 GB"},
      // The remainder rounds up to a whole unit: carry, fraction 00.
      {{kUnitGigabytes}, false, 1999999999, "2.00 GB", "2.00 GB"},
      {{kUnitMegabytes}, false, 1995000, "2.00 MB", "2.00 MB"},
      {{kUnitMegabytes}, false, 1994999, "1.99 MB", "1.99 MB"},
      {{kUnitGigabytes}, false, 1000000001, "1.00 GB", "1.00 GB"},
      {{kUnitGigabytes}, false, 0, "0 GB", "0 GB"},
      {{kUnitBytes}, false, 999, "999 bytes", "999 bytes"},
      {{kUnitBytes}, false, 1, "1 byte", "1 byte"},
      {{kUnitBytes}, false, 0, "0 bytes", "0 bytes"},
      {{kUnitBytes}, false, 1000, "1,000 bytes", "1000 bytes"},
      {{kUnitKilobytes}, false, 1234567890, "1,234,567.89 kB", "1234567.89 kB"},
      {{kUnitKilobytes, false}, false, 1234567890, "1,234,567.89 KB10", "1234567.89 KB10"},
      {{kUnitMebibytes, false}, false, 1572864, "1.50 MB", "1.50 MB"},
      // The block formatter of the main window.
      {{kUnitAutomatic, true, 2, 512, true}, true, 2048000, "1.05 GB", "1.05 GB"},
      {{kUnitAutomatic, true, 2, 512, true}, false, 2048000, "1,000 MiB", "1000 MiB"},
      {{kUnitAutomatic}, false, 0, "0 bytes", "0 bytes"},
      {{kUnitAutomatic}, true, 8000, "8 kB", "8 kB"},
      {{kUnitBlocks}, false, 512, "1 block", "1 block"},
      {{kUnitBlocks}, false, 768, "1.50 blocks", "1.50 blocks"},
      {{kUnitBlocks}, false, 1024, "2 blocks", "2 blocks"},
      {{kUnitBlocks, true, 2, 512, true}, false, 3, "3 blocks", "3 blocks"},
      {{kUnitKibibytes, true, 2, 512, true}, false, 3, "1.50 KiB", "1.50 KiB"},
      // A unit no larger than the value's granularity shows no decimals.
      {{kUnitKibibytes, true, 2, 1536, true}, false, 1, "1 KiB", "1 KiB"},
      {{kUnitBlocks, true, 2, 512, false}, false, 700, "1.37 blocks", "1.37 blocks"},
      // No decimal places: no fraction step at all.
      {{kUnitGigabytes, true, 0}, false, 1999999999, "1 GB", "1 GB"},
      // Nine places at 2^40 and 10^12 bytes per unit: r * 10^9 needs more
      // than 64 bits.
      {{kUnitTebibytes, true, 9}, false, 1649267441664, "1.500000000 TiB", "1.500000000 TiB"},
      {{kUnitTerabytes, true, 9}, false, 1500000000000, "1.500000000 TB", "1.500000000 TB"},
      {{kUnitTerabytes, true, 9}, false, 1234567890123, "1.234567890 TB", "1.234567890 TB"},
      {{kUnitTebibytes, true, 9}, false, kMax, "16,777,216.000000000 TiB",
       "16777216.000000000 TiB"},
      // Past 64 bits: the largest count of 512-byte units.
      {{kUnitTerabytes, true, 2, 512, true}, false, kMax, "9,444,732,965.74 TB",
       "9444732965.74 TB"},
  };
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(std::string(c.display) + " from " + std::to_string(c.value));
    setBase10(c.base10);
    KXUnitFormatter f = makeFormatter(c.settings);
    EXPECT_EQ(f.stringForObjectValue(ObjectValue(c.value)), c.display);
    EXPECT_EQ(f.editingStringForObjectValue(ObjectValue(c.value)), c.editing);
  }
}

TEST_F(FormatterTest, DecimalPlacesStopAtNine) {
  KXUnitFormatter f = makeFormatter({kUnitTebibytes});
  f.setDecimalPlaces(12);
  EXPECT_EQ(f.decimalPlaces(), 9u);
  EXPECT_EQ(f.stringForObjectValue(ObjectValue(uint64_t(1649267441664))), "1.500000000 TiB");
}

TEST_F(FormatterTest, FlagsAndMissingUnits) {
  KXUnitFormatter f = makeFormatter({kUnitKilobytes});
  ObjectValue v(uint64_t(1234567890));
  EXPECT_EQ(f.stringForObjectValue(v, false, false, false), "1234567");
  EXPECT_EQ(f.stringForObjectValue(v, true, false, true), "1,234,567 kB");
  f.setDisplaysUnit(false);
  EXPECT_EQ(f.stringForObjectValue(v), "1,234,567.89");
  EXPECT_EQ(f.editingStringForObjectValue(v), "1234567.89 kB");
  // Not a number.
  EXPECT_EQ(f.stringForObjectValue(ObjectValue()), "");
  EXPECT_EQ(f.stringForObjectValue(ObjectValue(), true, true, true), std::nullopt);
  EXPECT_EQ(f.editingStringForObjectValue(ObjectValue()), "");
  // A unit the array does not describe.
  f.setUnit(42);
  EXPECT_EQ(f.stringForObjectValue(v, true, true, true), std::nullopt);
  EXPECT_EQ(f.editingStringForObjectValue(v), "");
  KXUnitFormatter bare;
  EXPECT_EQ(bare.stringForObjectValue(v, true, true, true), std::nullopt);
}

TEST_F(FormatterTest, DescriptionLookups) {
  KXUnitFormatter f = makeFormatter({kUnitAutomatic, true, 2, 512, true});
  EXPECT_EQ(f.infoForUnit(7)->UnitName, "MB");
  EXPECT_EQ(f.infoForUnit(-1), nullptr);
  EXPECT_EQ(f.scaleFactorForUnit(kUnitGibibytes), 1073741824u);
  EXPECT_EQ(f.scaleFactorForUnit(kUnitAutomatic), 0u);
  EXPECT_EQ(f.scaleFactorForUnit(77), 0u);
  bool mapped = true;
  EXPECT_EQ(f.mappedInfoForUnit(kUnitGigabytes, ObjectValue(uint64_t(1)), &mapped)->UnitTag, 8);
  EXPECT_FALSE(mapped);
  // 4 blocks of 512 bytes: 2048 bytes, below 8192: bytes.
  EXPECT_EQ(f.mappedInfoForUnit(kUnitAutomatic, ObjectValue(uint64_t(4)), &mapped)->UnitTag, 1);
  EXPECT_TRUE(mapped);
  EXPECT_EQ(f.mappedInfoForUnit(kUnitAutomatic, ObjectValue(), &mapped), nullptr);
  EXPECT_FALSE(mapped);

  const UnitDescription &blocks = *f.infoForUnit(kUnitBlocks);
  EXPECT_FALSE(f.objectValueIsPlural(ObjectValue(uint64_t(1)), blocks));
  EXPECT_TRUE(f.objectValueIsPlural(ObjectValue(uint64_t(2)), blocks));
  EXPECT_TRUE(f.objectValueIsPlural(ObjectValue(uint64_t(0)), blocks));
  EXPECT_EQ(f.unitNameFromInfo(blocks, false), "block");
  EXPECT_EQ(f.unitNameFromInfo(blocks, true), "blocks");
  EXPECT_EQ(f.unitNameFromInfo(*f.infoForUnit(kUnitKibibytes), false), "KiB");
  UnitDescription onlyPlural;
  onlyPlural.UnitName = "thing(s)";
  onlyPlural.UnitPluralName = "things";
  EXPECT_EQ(f.unitNameFromInfo(onlyPlural, false), "thing(s)");
  EXPECT_EQ(f.unitNameFromInfo(onlyPlural, true), "things");
}

TEST_F(FormatterTest, EditingCache) {
  KXUnitFormatter f = makeFormatter({kUnitAutomatic});
  EXPECT_EQ(f.cachedUnit(), -1);
  ObjectValue v(KXNumberWithUnit(uint64_t(10000000), kUnitAutomatic));
  EXPECT_EQ(f.editingStringForObjectValue(v), "9.54 MiB");
  EXPECT_EQ(f.cachedUnit(), kUnitAutomatic);
  EXPECT_EQ(f.cachedObjectValue(), v);
  // The cache answers for an equal value and the same unit, even when
  // the setting behind the automatic choice changed meanwhile.
  setBase10(true);
  EXPECT_EQ(f.editingStringForObjectValue(v), "9.54 MiB");
  // Another unit, or another value, makes a new text.
  f.setUnit(kUnitMegabytes);
  EXPECT_EQ(f.editingStringForObjectValue(v), "10 MB");
  EXPECT_EQ(f.cachedUnit(), kUnitMegabytes);
  EXPECT_EQ(f.editingStringForObjectValue(ObjectValue(uint64_t(10000000))), "10 MB");
  EXPECT_EQ(f.cachedObjectValue(), ObjectValue(uint64_t(10000000)));
  // A copy keeps the settings and starts with an empty cache.
  KXUnitFormatter copy(f);
  EXPECT_EQ(copy.unit(), kUnitMegabytes);
  EXPECT_EQ(copy.unitInformation(), f.unitInformation());
  EXPECT_EQ(copy.cachedUnit(), -1);
  EXPECT_FALSE(copy.cachedStringValue().has_value());
  KXUnitFormatter assigned;
  assigned = f;
  EXPECT_EQ(assigned.cachedUnit(), -1);
  EXPECT_EQ(assigned.decimalPlaces(), 2u);
}

TEST_F(FormatterTest, AttributedTexts) {
  KXUnitFormatter f = makeFormatter({kUnitKilobytes, false});
  TextAttributes given;
  given.font = TextFont::system(12);
  given.foregroundColor = TextColor{1, 0, 0, 1};
  const UnitDescription &kb10 = *f.infoForUnit(kUnitKilobytes);
  AttributedText name = f.attributedUnitNameFromUnitInfo(kb10, given, true);
  EXPECT_EQ(name.utf8(), "KB10");
  TextAttributes small = given;
  small.font = TextFont::system(12 * 0.7);
  std::vector<AttributedText::Run> expected = {{0, 2, given}, {2, 2, small}};
  EXPECT_EQ(name.runs(), expected);

  // No font named: 0.7 times the system font size, nothing else changed.
  TextAttributes colourOnly;
  colourOnly.foregroundColor = TextColor{0, 0, 1, 1};
  AttributedText unnamed = f.attributedUnitNameFromUnitInfo(kb10, colourOnly, true);
  ASSERT_EQ(unnamed.runs().size(), 2u);
  EXPECT_EQ(unnamed.runs()[1].attributes.font->pointSize, 0);
  EXPECT_DOUBLE_EQ(unnamed.runs()[1].attributes.font->scale, 0.7);
  EXPECT_EQ(unnamed.runs()[1].attributes.foregroundColor, colourOnly.foregroundColor);
  EXPECT_EQ(unnamed.runs()[1].attributes.baselineOffset, 0);

  // Names without a suffix are one run.
  EXPECT_EQ(f.attributedUnitNameFromUnitInfo(*f.infoForUnit(kUnitBytes), given, false).runs().size(),
            1u);

  TextAttributes numberAttrs;
  numberAttrs.font = TextFont::boldSystem(13);
  auto text = f.attributedStringForObjectValue(ObjectValue(uint64_t(1234567890)), numberAttrs, given);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->utf8(), "1,234,567.89 KB10");
  std::vector<AttributedText::Run> runs = {{0, 12, numberAttrs}, {12, 3, given}, {15, 2, small}};
  EXPECT_EQ(text->runs(), runs);
  f.setDisplaysUnit(false);
  auto plain = f.attributedStringForObjectValue(ObjectValue(uint64_t(1234567890)), given);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->utf8(), "1,234,567.89");
  EXPECT_EQ(plain->runs().size(), 1u);
  EXPECT_FALSE(f.attributedStringForObjectValue(ObjectValue(), given).has_value());
  // Plural as for the text: one block.
  KXUnitFormatter blocks = makeFormatter({kUnitBlocks});
  EXPECT_EQ(blocks.attributedStringForObjectValue(ObjectValue(uint64_t(512)), given)->utf8(),
            "1 block");
}

TEST(KXNumberWithUnit, EqualityHashAndDescription) {
  KXNumberWithUnit a(5, 7), b(5, 7), otherUnit(5, 3), none(std::nullopt, 7);
  EXPECT_TRUE(a.isEqual(b));
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a.isEqual(otherUnit));
  EXPECT_FALSE(a.isEqual(none));
  EXPECT_EQ(a.hash(), std::hash<uint64_t>{}(5) ^ (size_t(7) << 24));
  EXPECT_NE(ObjectValue(a), ObjectValue(uint64_t(5)));
  EXPECT_EQ(ObjectValue(a), ObjectValue(b));
  EXPECT_EQ(a.description(), "5 (unit: 7)");
  EXPECT_EQ(a.longLongValue(), 5);
  EXPECT_EQ(none.unsignedLongLongValue(), 0u);
  EXPECT_EQ(KXNumberWithUnit::number(9, 2).unit(), 2);
  std::unordered_set<size_t> hashes = {a.hash(), otherUnit.hash()};
  EXPECT_EQ(hashes.size(), 2u);
}

} // namespace
