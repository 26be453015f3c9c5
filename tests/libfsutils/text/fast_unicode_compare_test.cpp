// The HFS Plus name order: documented cases, the properties an on-disk
// catalog order needs (antisymmetric, transitive, folding-equal names equal),
// and the case-folding table itself against the copy built into the Linux
// kernel's hfsplus module when one is installed.
#include <endian.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <glob.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/unicode.h"
#include "tests/support/fixtures.h"

extern const uint16_t kHFSPlusCaseFoldTable[];
extern const size_t kHFSPlusCaseFoldTableLength;

namespace {

using namespace std::string_literals;
using Name = std::vector<uint16_t>; // big-endian units

Name name(std::u16string_view text) {
  Name n;
  for (char16_t c : text)
    n.push_back(htobe16(static_cast<uint16_t>(c)));
  return n;
}

int compare(const Name &a, const Name &b) {
  return fast_unicode_compare(a.data(), a.size(), b.data(), b.size());
}

struct CompareCase {
  const char *label;
  std::u16string a;
  std::u16string b;
  int expected;
};

TEST(TextFastUnicodeCompare, DocumentedCases) {
  const CompareCase cases[] = {
      {"case folds", u"Readme", u"README", 0},
      {"ignorable U+200C is skipped", u"Read\u200Cme", u"Readme", 0},
      {"ignorable U+FEFF and U+202A..U+202E are skipped", u"\uFEFFa\u202Eb", u"AB", 0},
      {"Greek capitals fold", u"\u0391\u0392\u0393", u"\u03B1\u03B2\u03B3", 0},
      {"Cyrillic capitals fold", u"\u041C\u041E\u0421", u"\u043C\u043E\u0441", 0},
      {"full-width Latin folds", u"\uFF21", u"\uFF41", 0},
      {"Roman numerals fold", u"\u2160", u"\u2170", 0},
      {"no fold outside the table (U+1E00)", u"\u1E00", u"\u1E01", -1},
      {"accents are not stripped", u"e", u"\u00E9", -1},
      {"shorter name first", u"abc", u"abcd", -1},
      {"U+0000 sorts after every character", u"a\u0000"s, u"az", 1},
      {"A sorts before b", u"A", u"b", -1},
      {"b after A", u"b", u"A", 1},
      {"only ignorables equal empty", u"\u200C\u200D", u"", 0},
  };
  for (const CompareCase &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(compare(name(c.a), name(c.b)), c.expected);
    EXPECT_EQ(compare(name(c.b), name(c.a)), -c.expected);
  }
}

TEST(TextFastUnicodeCompare, NullNamesAreEmpty) {
  Name a = name(u"a");
  EXPECT_EQ(fast_unicode_compare(nullptr, 5, nullptr, 3), 0);
  EXPECT_EQ(fast_unicode_compare(nullptr, 0, a.data(), a.size()), -1);
  EXPECT_EQ(fast_unicode_compare(a.data(), a.size(), nullptr, 7), 1);
}

std::vector<Name> compare_corpus() {
  std::vector<Name> names;
  const std::u16string fixed[] = {u"Readme",      u"README",        u"readme.txt", u"Read\u200Cme",
                             u"\u00C6on",    u"\u00E6on",      u"\u0130",     u"i",
                             u"I",           u"\u01C4",        u"\u01C5",     u"\u01C6",
                             u"\u0000a"s,     u"",              u"a",          u"\u03A3\u03C3\u03C2",
                             u"\uFF21\uFF22", u"\u2160\u2161", u"zeta",       u"Z"};
  for (const std::u16string &f : fixed)
    names.push_back(name(f));
  std::mt19937 rng(1150);
  // Letters from the blocks the table folds, with their cases and
  // ignorables mixed in, so that many names fold alike.
  const char16_t alphabet[] = {u'a', u'A', u'b', u'B', 0x00E9, 0x00C9, 0x0391, 0x03B1, 0x0410,
                               0x0430, 0x200C, 0x200D, 0xFEFF, 0x2170, 0x2160, 0x0000, 0xFF21,
                               0xFF41, 0x10A0, 0x10D0, 0x1E00, 0x1E01};
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet / sizeof alphabet[0] - 1);
  std::uniform_int_distribution<int> length(0, 5);
  for (int n = 0; n < 180; ++n) {
    std::u16string s;
    for (int k = length(rng); k > 0; --k)
      s.push_back(alphabet[pick(rng)]);
    names.push_back(name(s));
  }
  return names;
}

TEST(TextFastUnicodeCompare, IsATotalPreorderOnCorpus) {
  std::vector<Name> names = compare_corpus();
  for (const Name &a : names)
    for (const Name &b : names)
      ASSERT_EQ(compare(a, b), -compare(b, a)) << "antisymmetric";
  // Sorting by the order and then checking every pair in sorted order shows
  // transitivity: no later name may compare before an earlier one.
  std::vector<Name> sorted = names;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Name &a, const Name &b) { return compare(a, b) < 0; });
  for (size_t i = 0; i < sorted.size(); ++i)
    for (size_t j = i + 1; j < sorted.size(); ++j)
      ASSERT_LE(compare(sorted[i], sorted[j]), 0) << i << " " << j;
  // Equality is an equivalence: a == b and b == c give a == c.
  for (const Name &a : names)
    for (const Name &b : names) {
      if (compare(a, b) != 0)
        continue;
      for (const Name &c : names) {
        if (compare(b, c) == 0) {
          ASSERT_EQ(compare(a, c), 0);
        }
      }
    }
}

// The table's shape, as the HFS Plus format note describes it.
TEST(TextCaseFoldTable, HasTheNotesShape) {
  ASSERT_EQ(kHFSPlusCaseFoldTableLength, 256u * 11);
  EXPECT_EQ(kHFSPlusCaseFoldTable[0x00], 0x0100);
  EXPECT_EQ(kHFSPlusCaseFoldTable[0x100 + 0x00], 0xFFFF) << "U+0000 folds to FFFF";
  EXPECT_EQ(kHFSPlusCaseFoldTable[0x100 + 'A'], 'a');
  uint16_t sub20 = kHFSPlusCaseFoldTable[0x20];
  ASSERT_NE(sub20, 0);
  EXPECT_EQ(kHFSPlusCaseFoldTable[sub20 + 0x0C], 0) << "U+200C is ignorable";
  uint16_t subFE = kHFSPlusCaseFoldTable[0xFE];
  ASSERT_NE(subFE, 0);
  EXPECT_EQ(kHFSPlusCaseFoldTable[subFE + 0xFF], 0) << "U+FEFF is ignorable";
  EXPECT_EQ(kHFSPlusCaseFoldTable[0x1E], 0) << "no subtable for U+1Exx";
}

std::string installed_hfsplus_module() {
  glob_t found{};
  std::string path;
  if (glob("/usr/lib/modules/*/kernel/fs/hfsplus/hfsplus.ko", 0, nullptr, &found) == 0 &&
      found.gl_pathc > 0)
    path = found.gl_pathv[0];
  globfree(&found);
  return path;
}

// The kernel carries its own copy of the note's table: an independent
// transcription to hold ours against.
TEST(TextCaseFoldTable, MatchesTheLinuxHfsplusModule) {
  std::string module = installed_hfsplus_module();
  if (module.empty())
    TAMSEL_SKIP("no uncompressed hfsplus.ko is installed");
  REQUIRE_TOOL("nm");
  REQUIRE_TOOL("objcopy");
  std::string symbols = testsupport::run_tool_ok({"nm", "-S", "--defined-only", module});
  std::istringstream lines(symbols);
  std::string line;
  unsigned long long value = 0, size = 0;
  bool found = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string v, s, type, symbol;
    if (fields >> v >> s >> type >> symbol && symbol == "hfsplus_case_fold_table" &&
        (type == "D" || type == "d")) {
      value = std::stoull(v, nullptr, 16);
      size = std::stoull(s, nullptr, 16);
      found = true;
    }
  }
  ASSERT_TRUE(found) << "hfsplus_case_fold_table is not in " << module;
  testsupport::TempDir dir;
  std::string data = dir.file("data.bin");
  testsupport::run_tool_ok({"objcopy", "-O", "binary", "--only-section=.data", module, data});
  std::string bytes = testsupport::read_file(data);
  ASSERT_EQ(size, kHFSPlusCaseFoldTableLength * 2);
  ASSERT_LE(value + size, bytes.size());
  for (size_t i = 0; i < kHFSPlusCaseFoldTableLength; ++i) {
    uint16_t theirs;
    std::memcpy(&theirs, bytes.data() + value + 2 * i, 2);
    ASSERT_EQ(le16toh(theirs), kHFSPlusCaseFoldTable[i]) << "entry " << i;
  }
}

} // namespace
