// Independent judges: Python's decimal module (exact arithmetic, half-up
// rounding) for the digits, and Python's locale module under locales
// compiled here for the grouping and decimal separators.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "app-common/units/KXUnitFormatter.h"
#include "platform/foundation/task.h"
#include "tests/support/fixtures.h"
#include "units_test_util.h"

namespace {

// Reads "bytes scale places" lines; prints the text the formatter should
// give: the quotient rounded half up to `places` digits (no fraction for
// an exact quotient or no places, where the text shows the whole units),
// grouped as the locale groups when one is named.
const char *kJudge = R"PY(
import sys, locale
from decimal import Decimal, getcontext, ROUND_HALF_UP
getcontext().prec = 200
name = sys.argv[1]
grouped = name != '-'
if grouped:
    locale.setlocale(locale.LC_ALL, name)
    point = locale.localeconv()['decimal_point']
else:
    point = '.'
out = []
for line in sys.stdin:
    b, e, p = map(int, line.split())
    q, r = divmod(b, e)
    if p == 0 or r == 0:
        whole, frac = q, ''
    else:
        v = (Decimal(b) / Decimal(e)).quantize(Decimal(1).scaleb(-p), rounding=ROUND_HALF_UP)
        w, frac = format(v, 'f').split('.')
        whole = int(w)
    text = locale.format_string('%d', whole, grouping=True) if grouped else str(whole)
    out.append(text + (point + frac if frac else ''))
sys.stdout.write('\n'.join(out) + '\n')
)PY";

struct Sample {
  uint64_t bytes;
  int64_t unit;
  uint32_t places;
};

std::vector<Sample> samples(uint64_t seed, size_t count) {
  std::mt19937_64 random(seed);
  const int64_t units[] = {2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<Sample> out;
  for (size_t i = 0; i < count; ++i) {
    Sample s;
    s.unit = units[random() % 8];
    s.places = static_cast<uint32_t>(random() % 10);
    const unsigned bits = static_cast<unsigned>(random() % 64) + 1;
    s.bytes = random() >> (64 - bits);
    if (s.unit >= 6 && i % 3 == 0) {
      // An exact half at the last shown digit, where one exists.
      uint64_t e = 1;
      for (int64_t k = 5; k < s.unit; ++k)
        e *= 1000;
      uint64_t tens = 1;
      for (uint32_t k = 0; k < s.places; ++k)
        tens *= 10;
      if (e > 2 * tens && e % (2 * tens) == 0) {
        const uint64_t half = e / (2 * tens);
        const uint64_t odd = 2 * (random() % tens) + 1;
        s.bytes = (random() % 1000000) * e + odd * half;
      }
    }
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> judge(const std::vector<Sample> &cases, const std::string &localeName,
                               const std::string &locpath, const KXUnitFormatter &f) {
  std::ostringstream input;
  for (const Sample &s : cases)
    input << s.bytes << ' ' << f.scaleFactorForUnit(s.unit) << ' ' << s.places << '\n';
  std::vector<std::string> argv = {"env", "PYTHONIOENCODING=utf-8"};
  if (!locpath.empty())
    argv.push_back("LOCPATH=" + locpath);
  argv.insert(argv.end(), {"python3", "-c", kJudge, localeName});
  std::string output = testsupport::run_tool_ok(argv, input.str());
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::string ours(KXUnitFormatter &f, const Sample &s, bool grouped) {
  f.setUnit(s.unit);
  f.setDecimalPlaces(s.places);
  return f.stringForObjectValue(ObjectValue(s.bytes), grouped, true, false).value_or("(none)");
}

TEST(UnitFormatterJudge, RoundingAgreesWithExactDecimalArithmetic) {
  REQUIRE_TOOL("python3");
  setNumberSeparatorSource([] { return NumberSeparators{",", "."}; });
  KXUnitFormatter f;
  f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(true));
  const std::vector<Sample> cases = samples(0x8510u, 4000);
  const std::vector<std::string> expected = judge(cases, "-", "", f);
  ASSERT_EQ(expected.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(ours(f, cases[i], false), expected[i])
        << cases[i].bytes << " bytes in unit " << cases[i].unit << ", " << cases[i].places
        << " places";
  setNumberSeparatorSource({});
}

class LocaleJudge : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!tool_exists("localedef") || !tool_exists("python3")) {
      why_ = "localedef or python3 is not installed";
      return;
    }
    struct stat st;
    if (stat("/usr/share/i18n/locales/de_DE", &st) != 0) {
      why_ = "the locale sources (package locales) are not installed";
      return;
    }
    dir_ = std::make_unique<testsupport::TempDir>();
    for (const char *name : {"de_DE", "fr_FR", "en_US"}) {
      const std::string out = dir_->path() + "/" + name + ".UTF-8";
      TaskResult r = testsupport::run_tool({"localedef", "-c", "-i", name, "-f", "UTF-8", out});
      if (stat((out + "/LC_NUMERIC").c_str(), &st) != 0) {
        why_ = std::string("localedef could not compile ") + name + ": " + r.error;
        return;
      }
    }
    setenv("LOCPATH", dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("LOCPATH");
    dir_.reset();
  }

  static std::unique_ptr<testsupport::TempDir> dir_;
  static std::string why_;
};
std::unique_ptr<testsupport::TempDir> LocaleJudge::dir_;
std::string LocaleJudge::why_;

TEST_F(LocaleJudge, GroupingAgreesWithPythonLocale) {
  if (!why_.empty())
    TAMSEL_SKIP(why_);
  KXUnitFormatter f;
  f.setUnitInformation(KXUnitChooser::unitInformationWithIECUnitsShared(true));
  const std::vector<Sample> cases = samples(0x8511u, 1500);
  struct Expect {
    const char *name;
    NumberSeparators separators;
  };
  for (const Expect &e : {Expect{"de_DE.UTF-8", {".", ","}}, Expect{"fr_FR.UTF-8", {"\u202F", ","}},
                          Expect{"en_US.UTF-8", {",", "."}}}) {
    SCOPED_TRACE(e.name);
    // (setlocale rather than newlocale, whose LOCPATH search leaks in glibc.)
    ASSERT_NE(setlocale(LC_NUMERIC, e.name), nullptr)
        << "cannot load " << e.name << " from " << dir_->path();
    // The formatter reads LC_NUMERIC.
    EXPECT_EQ(currentNumberSeparators(), e.separators);
    const std::vector<std::string> expected = judge(cases, e.name, dir_->path(), f);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
      ASSERT_EQ(ours(f, cases[i], true), expected[i]) << cases[i].bytes << " in " << cases[i].unit;
    // And reads back what it wrote.
    f.setUnit(kUnitKilobytes);
    f.setDecimalPlaces(3);
    ObjectValue out;
    std::string text = f.stringForObjectValue(ObjectValue(uint64_t(9876543210)));
    ASSERT_TRUE(f.getObjectValue(&out, text)) << text;
    EXPECT_EQ(out.unsignedLongLongValue(), 9876543210u);
    setlocale(LC_NUMERIC, "C");
  }
}

} // namespace
