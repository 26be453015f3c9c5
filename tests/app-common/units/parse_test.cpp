#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app-common/units/KXUnitFormatter.h"
#include "units_test_util.h"

namespace {

using unitstest::setBase10;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

class ParseTest : public unitstest::EnglishSeparators {};

struct ParseCase {
  const char *input;
  bool iec = true;
  int64_t unit = kUnitBytes;
  uint64_t multiple = 1;
  bool divides = false;
  std::optional<uint64_t> editedFirst;  // value given an editing text first
  // Expected: a value and unit tag, or a failure message.
  uint64_t value = 0;
  int64_t resultUnit = 0;
  const char *error = nullptr;
};

const char *kBadUnit = "Bad unit";
const char *kExtra = "Unexpected extra characters are unit";
const char *kTooLarge = "Number is too large";

ParseCase ok(const char *input, uint64_t value, int64_t resultUnit) {
  ParseCase c;
  c.input = input;
  c.value = value;
  c.resultUnit = resultUnit;
  return c;
}

ParseCase bad(const char *input, const char *error) {
  ParseCase c;
  c.input = input;
  c.error = error;
  return c;
}

template <class F> ParseCase with(ParseCase c, F edit) {
  edit(c);
  return c;
}

TEST_F(ParseTest, Table) {
  const std::vector<ParseCase> cases = {
      with(ok("1.5 GB", 1500000000, kUnitGigabytes), [](ParseCase &c) { c.unit = kUnitGigabytes; }),
      with(ok("1.5 GB", 1610612736, kUnitGibibytes),
           [](ParseCase &c) { c.iec = false, c.unit = kUnitGigabytes; }),
      with(ok("1.5 gb", 1500000000, kUnitGigabytes), [](ParseCase &c) { c.unit = kUnitGigabytes; }),
      with(ok("12", 12000000, kUnitMegabytes),
           [](ParseCase &c) { c.unit = kUnitMegabytes, c.editedFirst = 10000000; }),
      with(ok("\t12\tMB  ", 12000000, kUnitMegabytes), [](ParseCase &c) { c.unit = kUnitMegabytes; }),
      bad("12", kBadUnit),
      bad("", kBadUnit),
      bad("12 parsecs", kBadUnit),
      bad("12 MB extra", kExtra),
      bad("12 parsecs extra", kBadUnit),
      bad("5 Auto", kBadUnit),
      bad("5 AUTO", kBadUnit),
      with(ok("1 KiB", 2, kUnitKibibytes),
           [](ParseCase &c) { c.unit = kUnitBlocks, c.multiple = 512, c.divides = true; }),
      with(ok("1 byte", 1, kUnitBytes),
           [](ParseCase &c) { c.unit = kUnitBlocks, c.multiple = 512, c.divides = true; }),
      with(ok("1 byte", 512, kUnitBytes), [](ParseCase &c) { c.unit = kUnitBlocks, c.multiple = 512; }),
      with(ok("8 KiB", 8192, kUnitKibibytes), [](ParseCase &c) { c.multiple = 4096; }),
      with(ok("blocks", 0, kUnitBlocks), [](ParseCase &c) { c.unit = kUnitBlocks; }),
      with(ok("2 BLOCK", 1024, kUnitBlocks), [](ParseCase &c) { c.unit = kUnitBlocks; }),
      with(ok("3 block(s)", 1536, kUnitBlocks), [](ParseCase &c) { c.unit = kUnitBlocks; }),
      ok("1,234 bytes", 1234, kUnitBytes),
      ok("1 ,000 bytes", 1000, kUnitBytes),
      ok("1,2,3 bytes", 123, kUnitBytes),
      ok(".5 KiB", 512, kUnitKibibytes),
      bad("1.2.3 MB", kBadUnit),
      bad("1.2,3 MB", kBadUnit),
      bad("1 000 bytes", kBadUnit),
      ok("18446744073709551615 bytes", kMax, kUnitBytes),
      bad("18446744073709551616 bytes", kTooLarge),
      bad("99999999999999999999999999999999999999999999 bytes", kTooLarge),
      bad("20000000 TB", kTooLarge),
      with(bad("18446744073709551615 bytes", kTooLarge), [](ParseCase &c) { c.multiple = 4096; }),
      with(ok("18446744073709551615 bytes", 4503599627370496, kUnitBytes),
           [](ParseCase &c) { c.multiple = 4096, c.divides = true; }),
      // Only 19 fraction digits count.
      ok("1.123456789012345678901234567890 TB", 1123456789012, kUnitTerabytes),
      ok("0.0000000000000000009999 TiB", 0, kUnitTebibytes),
      // Fractions of a byte are dropped.
      ok("1.9 bytes", 1, kUnitBytes),
  };
  for (const ParseCase &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.input + "\"");
    KXUnitFormatter f;
    f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(c.iec));
    f.setUnit(c.unit);
    f.setRoundingMultiple(c.multiple);
    f.setDividesByRoundingMultiple(c.divides);
    if (c.editedFirst)
      f.editingStringForObjectValue(ObjectValue(*c.editedFirst));
    const ObjectValue untouched(KXNumberWithUnit(4242, 77));
    ObjectValue out = untouched;
    std::string message = "none";
    bool parsed = f.getObjectValue(&out, c.input, &message);
    if (c.error) {
      EXPECT_FALSE(parsed);
      EXPECT_EQ(message, c.error);
      EXPECT_EQ(out, untouched);
      EXPECT_FALSE(f.getObjectValue(nullptr, c.input, nullptr));
    } else {
      EXPECT_TRUE(parsed) << message;
      EXPECT_EQ(message, "none");
      EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(c.value, c.resultUnit))) << out.description();
    }
  }
}

TEST_F(ParseTest, CachedTextGivesBackTheValueShown) {
  KXUnitFormatter f;
  f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(true));
  f.setUnit(kUnitMegabytes);
  ObjectValue plain(uint64_t(1234567));
  ASSERT_EQ(f.editingStringForObjectValue(plain), "1.23 MB");
  ObjectValue out;
  ASSERT_TRUE(f.getObjectValue(&out, "1.23 MB"));
  EXPECT_EQ(out, plain);  // the plain number itself, not 1230000 MB
  ASSERT_TRUE(f.getObjectValue(&out, "1.23  MB"));
  EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(1230000, kUnitMegabytes)));
}

TEST_F(ParseTest, AutomaticFieldsStayAutomatic) {
  KXUnitFormatter f;
  f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(true));
  f.setUnit(kUnitAutomatic);
  ObjectValue out;
  // The unit the automatic choice picks for the result.
  ASSERT_TRUE(f.getObjectValue(&out, "5 MiB"));
  EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(5242880, kUnitAutomatic)));
  // Another unit sticks.
  ASSERT_TRUE(f.getObjectValue(&out, "5000 KiB"));
  EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(5120000, kUnitKibibytes)));
  // The unit that was shown for editing.
  ASSERT_EQ(f.editingStringForObjectValue(ObjectValue(uint64_t(3) << 30)), "3 GiB");
  ASSERT_TRUE(f.getObjectValue(&out, "1 GiB"));
  EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(uint64_t(1) << 30, kUnitAutomatic)));
  // No word: the unit shown.
  ASSERT_TRUE(f.getObjectValue(&out, "2"));
  EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(uint64_t(2) << 30, kUnitAutomatic)));
  // The choice follows the setting.
  setBase10(true);
  ASSERT_TRUE(f.getObjectValue(&out, "5 MB"));
  EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(5000000, kUnitAutomatic)));
}

TEST_F(ParseTest, SeparatorsOfSeveralCharacters) {
  KXUnitFormatter f;
  f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(true));
  f.setUnit(kUnitKilobytes);
  struct Case {
    NumberSeparators separators;
    const char *display;
    const char *typed;
    bool typedParses;
  };
  const std::vector<Case> cases = {
      // U+202F as French locales group; two UTF-16 units (U+1F538) as radix.
      {{"\u202F", ","}, "1\u202F234\u202F567,50 kB", "1\u202F234 567,5 kB", false},
      {{"::", "\U0001F538"}, "1::234::567\U0001F53850 kB", "1::234::567\U0001F5385 kB", true},
      // A separator that begins with a blank.
      {{" '", "."}, "1 '234 '567.50 kB", "1 '234 '567.5 kB", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.display);
    setNumberSeparatorSource([&] { return c.separators; });
    ObjectValue v(uint64_t(1234567500));
    EXPECT_EQ(f.stringForObjectValue(v), c.display);
    ObjectValue out;
    ASSERT_TRUE(f.getObjectValue(&out, c.display));
    EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(1234567500, kUnitKilobytes)));
    std::string message;
    if (!c.typedParses) {
      EXPECT_FALSE(f.getObjectValue(&out, c.typed, &message));
      EXPECT_EQ(message, kBadUnit);
    } else {
      ASSERT_TRUE(f.getObjectValue(&out, c.typed));
      EXPECT_EQ(out, ObjectValue(KXNumberWithUnit(1234567500, kUnitKilobytes)));
    }
  }
}

// Parsing the editing text gives back the value itself; the same text
// read afresh (after the cache moved on) lands within one display step.
TEST_F(ParseTest, RoundTrips) {
  std::mt19937_64 random(0x85u);
  const std::vector<int64_t> units = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, kUnitAutomatic};
  for (int round = 0; round < 3000; ++round) {
    const bool iec = random() & 1;
    const bool base10 = random() & 1;
    setBase10(base10);
    KXUnitFormatter f;
    f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(iec));
    const int64_t unit = units[random() % units.size()];
    f.setUnit(unit);
    f.setDecimalPlaces(static_cast<uint32_t>(random() % 10));
    const uint64_t multiple = (random() & 1) ? 512 : 1;
    f.setRoundingMultiple(multiple);
    f.setDividesByRoundingMultiple(multiple > 1 && (random() & 1));
    const uint64_t granularity = f.dividesByRoundingMultiple() ? multiple : 1;
    // Byte counts of every magnitude that fit in 64 bits.
    const unsigned bits = static_cast<unsigned>(random() % 64) + 1;
    uint64_t bytes = random() >> (64 - bits);
    const uint64_t n = bytes / granularity;
    bytes = n * granularity;
    const ObjectValue value(n);

    const std::string text = f.editingStringForObjectValue(value);
    SCOPED_TRACE(text + " for " + std::to_string(bytes) + " bytes, unit " + std::to_string(unit));
    ObjectValue out;
    ASSERT_TRUE(f.getObjectValue(&out, text));
    EXPECT_EQ(out, value);

    UnitDescriptionRef shown = f.mappedInfoForUnit(unit, value);
    ASSERT_TRUE(shown);
    f.editingStringForObjectValue(ObjectValue(n + 1));
    std::string message;
    ASSERT_TRUE(f.getObjectValue(&out, text, &message)) << message;
    const unsigned __int128 parsed = static_cast<unsigned __int128>(out.unsignedLongLongValue()) * granularity;
    unsigned __int128 step = shown->scaleFactor();
    for (uint32_t p = 0; p < f.decimalPlaces() && step > 1; ++p)
      step /= 10;
    step += multiple;
    const unsigned __int128 diff = parsed > bytes ? parsed - bytes : bytes - parsed;
    EXPECT_LE(static_cast<double>(diff), static_cast<double>(step));
  }
  setBase10(false);
}

} // namespace
