// The steps that bring the kernel's slices in line with a map, and the
// names the kernel gives slices; without devices.
#include <gtest/gtest.h>

#include "platform/diskarb/partitions.h"

namespace {

using diskarb::PartitionPlan;
using diskarb::PartitionSlot;

std::vector<int> numbers(const std::vector<PartitionSlot> &slots) {
  std::vector<int> out;
  for (const PartitionSlot &slot : slots)
    out.push_back(slot.number);
  return out;
}

TEST(PartitionPlan, EachSliceGetsTheLeastStep) {
  struct Case {
    const char *what;
    std::vector<PartitionSlot> kernel, map;
    std::vector<int> deletions, shrinks, grows, additions;
  };
  const std::vector<Case> cases = {
      {"nothing changed", {{1, 2048, 100}, {2, 4096, 100}}, {{1, 2048, 100}, {2, 4096, 100}}, {}, {}, {}, {}},
      {"no map: everything goes", {{1, 2048, 100}, {3, 4096, 100}}, {}, {1, 3}, {}, {}, {}},
      {"a new map on an empty disk", {}, {{1, 2048, 100}, {5, 8192, 10}}, {}, {}, {}, {1, 5}},
      {"moved: deleted, then added at its new place", {{2, 4096, 100}}, {{2, 5000, 100}}, {2}, {}, {}, {2}},
      {"same start: resized in place", {{1, 2048, 100}, {2, 4096, 100}}, {{1, 2048, 50}, {2, 4096, 200}},
       {}, {1}, {2}, {}},
      {"renumbered: both numbers move", {{1, 2048, 100}, {2, 4096, 100}}, {{1, 4096, 100}, {2, 2048, 100}},
       {1, 2}, {}, {}, {1, 2}},
      {"a slice made by hand the map lacks", {{1, 2048, 100}, {9, 90000, 10}}, {{1, 2048, 100}}, {9}, {}, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const PartitionPlan plan = diskarb::planPartitions(c.kernel, c.map);
    EXPECT_EQ(plan.deletions, c.deletions);
    EXPECT_EQ(numbers(plan.shrinks), c.shrinks);
    EXPECT_EQ(numbers(plan.grows), c.grows);
    EXPECT_EQ(numbers(plan.additions), c.additions);
    EXPECT_EQ(plan.empty(), c.deletions.empty() && c.shrinks.empty() && c.grows.empty() && c.additions.empty());
  }
  // A resize carries the map's place, not the kernel's.
  const PartitionPlan plan = diskarb::planPartitions({{1, 2048, 100}}, {{1, 2048, 300}});
  ASSERT_EQ(plan.grows.size(), 1u);
  EXPECT_EQ(plan.grows[0], (PartitionSlot{1, 2048, 300}));
}

TEST(PartitionPlan, SliceNamesFollowTheKernelsRule) {
  EXPECT_EQ(diskarb::partitionKernelName("sdb", 3), "sdb3");
  EXPECT_EQ(diskarb::partitionKernelName("loop7", 12), "loop7p12");
  EXPECT_EQ(diskarb::partitionKernelName("nvme0n1", 1), "nvme0n1p1");
  EXPECT_EQ(diskarb::partitionKernelName("mmcblk0", 2), "mmcblk0p2");
}

} // namespace
