// KXDisk defaults and KXDiskSynchroniser's blocking waits.
#include <gtest/gtest.h>

#include <thread>

#include "disk_test_support.h"

using disktest::TestDisk;

TEST(KXDiskTest, DeviceNames) {
  const struct {
    const char *bsd, *device, *raw;
  } cases[] = {
      {"disk2s3", "/dev/disk2s3", "/dev/rdisk2s3"},
      {"disk2", "/dev/disk2", "/dev/rdisk2"},
      {"/dev/disk4", "/dev/disk4", "/dev/rdisk4"},
      {"/Users/a/b.vmdk", "/Users/a/b.vmdk", "/Users/a/b.vmdk"},
      {"sdb", "/dev/sdb", "/dev/rsdb"},
      {"", "", ""},
  };
  for (const auto &c : cases) {
    auto d = TestDisk::make(c.bsd);
    EXPECT_EQ(d->diskDeviceName(), c.device) << c.bsd;
    EXPECT_EQ(d->rawDiskDeviceName(), c.raw) << c.bsd;
  }
}

TEST(KXDiskTest, NamesFallBackInOrder) {
  auto d = TestDisk::make();
  EXPECT_EQ(d->shortDisplayName(), "Best Name");
  EXPECT_EQ(d->identifier(), "");
  KXUUID u = KXUUID::uuid();
  d->uuid = u;
  EXPECT_EQ(d->shortDisplayName(), u.stringValue());
  EXPECT_EQ(d->identifier(), u.stringValue());
  d->name = "Media";
  EXPECT_EQ(d->shortDisplayName(), "Media");
  d->bsdName = "disk3";
  EXPECT_EQ(d->shortDisplayName(), "disk3");
  EXPECT_EQ(d->identifier(), "disk3");
}

TEST(KXDiskTest, DefaultsAndIdentity) {
  auto d = TestDisk::make("disk1", 1 << 20);
  EXPECT_EQ(d->copy(), d);
  EXPECT_EQ(d->wholeDisk(), d);
  EXPECT_EQ(d->firstParent(), nullptr);
  EXPECT_TRUE(d->mediaIsWhole());
  EXPECT_TRUE(d->canHavePartitionMap());
  EXPECT_EQ(d->mediaBase(), -1);
  EXPECT_EQ(d->partitionID(), 0u);
  EXPECT_TRUE(d->visible());
  EXPECT_FALSE(d->isLogicalVolumeManager());
  EXPECT_FALSE(d->answersDiskCacheWithOptions());
  errno = 0;
  EXPECT_EQ(d->diskCacheWithOptions(nullptr), nullptr);
  EXPECT_EQ(errno, ENOTSUP);
  KXImage icon = d->mediaIconOfSize32By32();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.iconNames, d->mediaIcon().iconNames);
  auto other = TestDisk::make("disk1", 1 << 20);
  EXPECT_FALSE(d->isEqual(*other));
  EXPECT_TRUE(d->isEqual(*d));
}

TEST(KXDiskTest, SyntheticGeometryDropsPartialCylinders) {
  const struct {
    uint64_t bytes;
    uint32_t blockSize;
    int64_t cylinders;
  } cases[] = {
      {uint64_t(16065) * 512 * 10 + 512 * 100, 512, 10},
      {uint64_t(16065) * 512 - 512, 512, 0},
      {uint64_t(16065) * 4096 * 3, 4096, 3},
  };
  for (const auto &c : cases) {
    auto d = TestDisk::make("disk1", c.bytes);
    d->blockSize = c.blockSize;
    auto g = d->ataDiskGeometry();
    ASSERT_TRUE(g);
    EXPECT_EQ(*g->at("Cylinders").integer(), c.cylinders);
    EXPECT_EQ(*g->at("Heads").integer(), 255);
    EXPECT_EQ(*g->at("Sectors").integer(), 63);
    EXPECT_TRUE(*g->at("isLogical").boolean());
    MapDevice::ATAGeometry ata;
    ASSERT_TRUE(static_cast<const MapDevice &>(*d).ataDiskGeometry(ata));
    EXPECT_EQ(ata.cylinders, uint32_t(c.cylinders));
    EXPECT_EQ(ata.heads, 255u);
    EXPECT_TRUE(ata.isLogical);
  }
}

TEST(KXDiskTest, BlockingFormsOfTheDefaults) {
  auto d = TestDisk::make("disk5");
  Error error;
  EXPECT_TRUE(d->claimWithOptions(0, &error));

  EXPECT_FALSE(d->mountWithOptions(0, &error));
  EXPECT_EQ(error.domain(), KXDiskArbitrationErrorDomain);
  EXPECT_EQ(error.code(), static_cast<long>(static_cast<int32_t>(0xF8DA000C)));
  EXPECT_EQ(error.userInfo().count(kErrorLocalizedFailureReasonKey), 0u);

  EXPECT_FALSE(d->unmountWithOptions(0, &error));
  EXPECT_EQ(error.code(), kDAReturnBusy);
  EXPECT_EQ(error.localizedFailureReason(), "in use");
}

TEST(KXDiskSynchroniserTest, CompletionBeforeTheWaitIsNotLost) {
  auto d = TestDisk::make("disk6");
  auto s = KXDiskSynchroniser::synchroniser();
  s->mountSucceededForDisk(d);
  EXPECT_TRUE(s->waitUntilDate(std::nullopt));
  EXPECT_EQ(s->disk(), d);
  // One synchroniser serves one operation: it stays done.
  EXPECT_TRUE(s->waitUntilDate(std::chrono::steady_clock::now()));
}

TEST(KXDiskSynchroniserTest, CompletionFromAnotherThreadAfterTheWaitStarts) {
  auto d = TestDisk::make("disk7");
  auto s = KXDiskSynchroniser::synchroniser();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s->claimFailedForDisk(d, kDAReturnExclusiveAccess, std::string("claimed elsewhere"));
  });
  Error error;
  EXPECT_FALSE(s->waitUntilDate(std::nullopt, &error));
  later.join();
  EXPECT_EQ(error.domain(), KXDiskArbitrationErrorDomain);
  EXPECT_EQ(error.code(), kDAReturnExclusiveAccess);
  EXPECT_EQ(error.localizedDescription(), "locked for exclusive access");
  EXPECT_EQ(error.localizedFailureReason(), "claimed elsewhere");
  EXPECT_EQ(s->disk(), d);
}

TEST(KXDiskSynchroniserTest, DeadlinePassesWithETIMEDOUT) {
  auto s = KXDiskSynchroniser::synchroniser();
  Error error;
  EXPECT_FALSE(s->waitUntilDate(std::chrono::steady_clock::now() + std::chrono::milliseconds(10), &error));
  EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
  EXPECT_EQ(error.code(), ETIMEDOUT);
  EXPECT_TRUE(error.userInfo().empty());
  EXPECT_EQ(s->disk(), nullptr);
}
