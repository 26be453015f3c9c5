#include <cerrno>
#include <gtest/gtest.h>

#include "platform/foundation/assertion.h"
#include "platform/foundation/error.h"

TEST(Error, PosixErrorsAreDescribedByStrerror) {
  Error e = Error::posix(ENOENT);
  EXPECT_EQ(e.domain(), kPOSIXErrorDomain);
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_EQ(e.localizedDescription(), "No such file or directory");
}

TEST(Error, SetErrorIgnoresNullAndReturnsFalse) {
  EXPECT_FALSE(setError(nullptr, Error("d", 1)));
  Error out;
  EXPECT_FALSE(setError(&out, Error("d", 2, {{kErrorLocalizedDescriptionKey, "two"}})));
  EXPECT_TRUE(out.is("d", 2));
  EXPECT_EQ(out.localizedDescription(), "two");
}

TEST(Assertion, ThrowsWithTheFormattedMessage) {
  try {
    KX_ASSERT(1 + 1 == 3);
    FAIL() << "no exception";
  } catch (const AssertionFailure &f) {
    EXPECT_NE(std::string(f.what()).find("Assertion 1 + 1 == 3 failed in "), std::string::npos);
  }
}

TEST(AssertionDeathTest, AbortModeEndsTheProcess) {
  EXPECT_DEATH(
      {
        set_assertion_mode(AssertionMode::Abort);
        KX_ASSERT(false);
      },
      "Assertion false failed");
}
