// The one skip path: outside CI a skip is a skip; with CI=true it fails the
// test unless the allowlist names its reason.
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace {

// Sets (or unsets) CI for one test and puts back what was there.
class ScopedCI {
public:
  explicit ScopedCI(const char *value) {
    if (const char *old = getenv("CI"))
      old_ = old;
    if (value)
      setenv("CI", value, 1);
    else
      unsetenv("CI");
  }
  ~ScopedCI() {
    if (old_)
      setenv("CI", old_->c_str(), 1);
    else
      unsetenv("CI");
  }

private:
  std::optional<std::string> old_;
};

void skip_for(const std::string &reason) { TAMSEL_SKIP(reason); }

// What a call reported, intercepted so that it does not count for this test.
std::vector<::testing::TestPartResult> reported(const std::string &reason) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    skip_for(reason);
  }
  std::vector<::testing::TestPartResult> out;
  for (int i = 0; i < results.size(); ++i)
    out.push_back(results.GetTestPartResult(i));
  return out;
}

TEST(TamselSkip, SkipsOutsideCI) {
  for (const char *value : {static_cast<const char *>(nullptr), "false", "0", ""}) {
    ScopedCI ci(value);
    EXPECT_FALSE(testsupport::running_in_ci());
    std::vector<::testing::TestPartResult> r = reported("mkntfs is not installed");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].skipped());
    EXPECT_NE(std::string(r[0].message()).find("skipped: mkntfs is not installed"),
              std::string::npos);
  }
}

TEST(TamselSkip, FailsUnderCI) {
  for (const char *value : {"true", "TRUE", "1"}) {
    ScopedCI ci(value);
    EXPECT_TRUE(testsupport::running_in_ci());
    std::vector<::testing::TestPartResult> r = reported("mkntfs is not installed");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(r[0].fatally_failed());
    EXPECT_NE(std::string(r[0].message()).find("CI=true: skip not allowed: mkntfs is not installed"),
              std::string::npos);
  }
}

TEST(TamselSkip, JudgeLeftOutFailsUnderCI) {
  ScopedCI ci("true");
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    EXPECT_FALSE(testsupport::judge_installed("/nonexistent/judge"));
  }
  ASSERT_EQ(results.size(), 1);
  EXPECT_TRUE(results.GetTestPartResult(0).nonfatally_failed());
  EXPECT_NE(std::string(results.GetTestPartResult(0).message())
                .find("CI=true: skip not allowed: /nonexistent/judge is not installed"),
            std::string::npos);
}

struct AllowCase {
  const char *name;
  const char *allowlist;
  const char *reason;
  const char *refusal; // "" when the skip is allowed, else a part of the refusal
};

void PrintTo(const AllowCase &c, std::ostream *os) { *os << c.name; }

class TamselSkipAllowlist : public ::testing::TestWithParam<AllowCase> {};

TEST_P(TamselSkipAllowlist, MatchesByTheStartOfTheReason) {
  const AllowCase &c = GetParam();
  std::string refusal = testsupport::refusal_under(c.allowlist, c.reason);
  if (!*c.refusal)
    EXPECT_EQ(refusal, "");
  else
    EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TamselSkipAllowlist,
    ::testing::Values(
        AllowCase{"empty", "", "sgdisk is not installed", "CI=true: skip not allowed: sgdisk is not installed"},
        AllowCase{"comments_only", "# sgdisk is not installed | no\n\n", "sgdisk is not installed",
                  "skip not allowed: sgdisk"},
        AllowCase{"entry_starts_reason", "no sparse file of over 2 TiB | tmpfs caps file size\n",
                  "no sparse file of over 2 TiB here (File too large)", ""},
        AllowCase{"entry_elsewhere_in_reason", "2 TiB | tmpfs caps file size\n",
                  "no sparse file of over 2 TiB here", "skip not allowed"},
        AllowCase{"other_entry", "fiwalk is not installed | x\n", "sgdisk is not installed", "skip not allowed"},
        AllowCase{"entry_without_why", "sgdisk is not installed\n", "sgdisk is not installed",
                  "allowlist line 1 is not"},
        AllowCase{"empty_why", "# c\nsgdisk is not installed |  \n", "sgdisk is not installed",
                  "allowlist line 2 is not"}),
    [](const ::testing::TestParamInfo<AllowCase> &info) { return std::string(info.param.name); });

} // namespace
