// Disk Arbitration status texts and errors; collection helpers.
#include <gtest/gtest.h>

#include "shared/disk/KXCollections.h"
#include "shared/disk/KXDiskArbitrationErrors.h"

TEST(DiskArbitrationErrorsTest, StatusTexts) {
  const struct {
    uint32_t status;
    const char *text;
  } cases[] = {
      {0, "success"},
      {0xF8DA0001, "general error"},
      {0xF8DA0002, "device busy"},
      {0xF8DA0003, "bad argument"},
      {0xF8DA0004, "locked for exclusive access"},
      {0xF8DA0005, "out of resources"},
      {0xF8DA0006, "device not found"},
      {0xF8DA0007, "device not mounted"},
      {0xF8DA0008, "operation not permitted"},
      {0xF8DA0009, "privileged operation"},
      {0xF8DA000A, "device not ready"},
      {0xF8DA000B, "device write protected"},
      {0xF8DA000C, "unsupported operation"},
      {0xF8DA000D, "unknown error (0xf8da000d)"},
      {0xF8DA0000, "unknown error (0xf8da0000)"},
      {1, "unknown error (0x00000001)"},
      {0xFFFFFFFF, "unknown error (0xffffffff)"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(KXDiskArbitrationErrors::stringForErrorCode(static_cast<int32_t>(c.status)), c.text) << c.status;
}

TEST(DiskArbitrationErrorsTest, ErrorsCarryTheSignExtendedStatus) {
  Error busy = KXDiskArbitrationErrors::diskArbitrationErrorWithCode(kDAReturnBusy, std::nullopt);
  EXPECT_EQ(busy.domain(), "KXDiskArbitrationErrorDomain");
  EXPECT_EQ(busy.code(), -119930878);
  EXPECT_EQ(busy.localizedDescription(), "device busy");
  EXPECT_EQ(busy.userInfo().count(kErrorLocalizedFailureReasonKey), 0u);

  Error withReason = KXDiskArbitrationErrors::diskArbitrationErrorWithCode(kDAReturnUnsupported, std::string("no"));
  EXPECT_EQ(withReason.code(), static_cast<long>(static_cast<int32_t>(0xF8DA000C)));
  EXPECT_EQ(withReason.localizedFailureReason(), "no");
  EXPECT_EQ(withReason.localizedDescription(), "unsupported operation");
}

namespace {
int compareInts(const int &element, const int &object, void *) {
  return element < object ? -1 : element > object ? 1 : 0;
}
} // namespace

TEST(DiskCollectionsTest, BinarySearchAndSortedInsertion) {
  std::vector<int> empty;
  size_t index = 99;
  EXPECT_FALSE(kx::find(empty, 5, compareInts, nullptr, &index));
  EXPECT_EQ(index, 0u);

  std::vector<int> a{1, 2, 4, 5};
  EXPECT_FALSE(kx::find(a, 9, compareInts, nullptr, &index));
  EXPECT_EQ(index, a.size());
  EXPECT_FALSE(kx::find(a, 0, compareInts, nullptr, &index));
  EXPECT_EQ(index, 0u);
  EXPECT_TRUE(kx::find(a, 4, compareInts, nullptr, &index));
  EXPECT_EQ(index, 2u);

  kx::insertObject(a, 3, compareInts, nullptr);
  EXPECT_EQ(a, (std::vector<int>{1, 2, 3, 4, 5}));
  kx::insertObject(a, 6, compareInts, nullptr);
  kx::insertObject(a, 0, compareInts, nullptr);
  EXPECT_EQ(a, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

  auto bad = [](const int &, const int &, void *) { return 7; };
  EXPECT_THROW(kx::find(a, 1, bad, nullptr, &index), AssertionFailure);

  ASSERT_NE(kx::safeObjectAtIndex(a, 0), nullptr);
  EXPECT_EQ(*kx::safeObjectAtIndex(a, 6), 6);
  EXPECT_EQ(kx::safeObjectAtIndex(a, a.size()), nullptr);
}

TEST(DiskCollectionsTest, BoolForKeyAndAddToDictionary) {
  plist::Dictionary d;
  kx::addToDictionary(std::string("YES"), d, "yes");
  kx::addToDictionary(std::string("no"), d, "no");
  kx::addToDictionary(true, d, "true");
  kx::addToDictionary(int64_t(0), d, "zero");
  kx::addToDictionary(int64_t(3), d, "three");
  kx::addToDictionary(std::string(" 12"), d, "twelve");
  kx::addToDictionary(std::string("007"), d, "seven");
  kx::addToDictionary(plist::Array{}, d, "array");
  EXPECT_TRUE(kx::boolForKey(d, "yes"));
  EXPECT_FALSE(kx::boolForKey(d, "no"));
  EXPECT_TRUE(kx::boolForKey(d, "true"));
  EXPECT_FALSE(kx::boolForKey(d, "zero"));
  EXPECT_TRUE(kx::boolForKey(d, "three"));
  EXPECT_TRUE(kx::boolForKey(d, "twelve"));
  EXPECT_TRUE(kx::boolForKey(d, "seven"));
  EXPECT_FALSE(kx::boolForKey(d, "array"));
  EXPECT_FALSE(kx::boolForKey(d, "missing"));
}
