// Stress (short by default; TAMSEL_STRESS_FACTOR multiplies the rounds):
// clones that stop half-way, again and again: a bad block the delegate
// aborts on, a read error with nobody to ask, and a write error while the
// reader has the ring full, each at a different place of the copy.  Every
// commit must return with the reader thread gone and nothing left to the
// threads (the reader is joined before its record, its condition and the
// ring are freed).  Run under the sanitizers here and under ThreadSanitizer
// in its own tree.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/shared/operations/clone_test_support.h"

using namespace clonetest;

namespace {

int rounds(int base) {
  const char *factor = std::getenv("TAMSEL_STRESS_FACTOR");
  const int f = factor ? std::max(1, std::atoi(factor)) : 1;
  return base * f;
}

TEST_F(CloneTest, CopiesThatStopHalfWayLeaveNoThreadBehind) {
  REQUIRE_TOOL("sgdisk");
  // "fsys": 80 MiB of basic data at 2048, more than the ring holds; its
  // clone goes to 165888.
  std::string raw;
  sgdiskImage(dir, "stress", 256 * kMiB, {"-n", "1:2048:+80M", "-t", "1:0700", "-c", "1:fsys"}, &raw);
  testsupport::fillPattern(raw, 2048 * 512, 80 * kMiB, 5);
  FaultDisk disk(raw, "stress-disk");
  cache *faults = disk.faults;
  disk.disk->ownCaches = [faults](const KXDiskCacheOptions *) { return DiskCache::diskCacheWithCache(faults); };
  const std::string image = disk.contents();
  constexpr uint64_t kSlot = PartCloneOperation::kSlotSize;

  const int n = rounds(6);
  for (int round = 0; round < n; round++) {
    const int kind = round % 3;
    const uint64_t range = uint64_t(round * 7 % 10); // which 8 MiB range of the copy fails
    SCOPED_TRACE(testing::Message() << "round " << round << " kind " << kind << " range " << range);
    storagefixtures::fault_cache_fill(faults, 0, image);
    storagefixtures::fault_cache_clear_rules(faults);
    controller->flushPartitionMapsForDevice(disk.disk);
    if (kind == 2)
      storagefixtures::fault_cache_fail_writes_at(faults, 165888 * 512 + range * kSlot + 4096, 512);
    else
      storagefixtures::fault_cache_fail_reads_at(faults, 2048 * 512 + range * kSlot + 4096, 512);

    auto op = cloneOf(disk.disk, 2048, disk.disk, 165888);
    ASSERT_TRUE(op);
    CloneDelegate delegate; // aborts
    EXPECT_FALSE(previewAndCommit(op, disk.disk, disk.disk, nullptr, kind == 1 ? nullptr : &delegate));
    EXPECT_EQ(threadsNamed("Clone Reader"), 0);
    if (kind == 0) {
      EXPECT_FALSE(delegate.askers().empty());
    }
    controller->closeEverything();
  }
}

} // namespace
