// End to end without root: the PC map read and written through a disk cache
// of a VMDK disk whose flat descriptor holds a raw image made by sfdisk.
#include <gtest/gtest.h>

#include "libfsutils/vmdk-cache.h"
#include "shared/disk/DiskCache.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/model/Partition.h"
#include "shared/disk/VMDKDisk.h"
#include "tests/support/fixtures.h"

using testsupport::run_tool_ok;

TEST(VMDKDiskMapTest, PCMapThroughAVMDKDiskCache) {
  REQUIRE_TOOL("sfdisk");
  testsupport::TempDir dir;
  std::string raw = dir.file("disk.raw"), descriptor = dir.file("disk.vmdk");
  testsupport::make_sparse_image(raw, 32 << 20);
  run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", raw}, "label: dos\nstart=2048, size=8192, type=83\nstart=12288, size=16384, type=7\n");
  ASSERT_EQ(vmdk_write_flat_descriptor(descriptor.c_str(), raw.c_str()), 0);

  auto disk = VMDKDisk::diskWithPath(descriptor);
  auto cache = disk->diskCacheWithOptions(&kKXDiskCacheOptionsWritable);
  ASSERT_TRUE(cache);
  Error error;
  auto map = PCPartitionMapScheme::shared().partitionMapWithDiskCache(*cache, disk, &error);
  ASSERT_TRUE(map) << error.localizedDescription();
  // The partitions, less the placeholder of the boot record.
  std::vector<std::pair<int64_t, uint64_t>> zones;
  std::shared_ptr<PartitionObj> second;
  for (auto &p : map->partitions()) {
    if (p->isTemporary())
      continue;
    zones.emplace_back(p->base(), p->size());
    if (p->base() == 12288)
      second = p;
  }
  EXPECT_EQ(zones, (std::vector<std::pair<int64_t, uint64_t>>{{2048, 8192}, {12288, 16384}}));

  // A window for a partition shows exactly its bytes.
  ASSERT_TRUE(second);
  auto window = cache->diskCacheForPartition(*second);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->maxOffset(), 16384u * 512);
  std::string marker = "written through the partition window";
  ASSERT_TRUE(window->writeTo(4096, marker.data(), marker.size()));
  ASSERT_TRUE(window->flush());
  EXPECT_EQ(testsupport::read_file_range(raw, 12288 * 512 + 4096, marker.size()), marker);

  ASSERT_TRUE(map->writePartitionMapWithDiskCache(*cache));
  ASSERT_TRUE(cache->flush());
  run_tool_ok({"sfdisk", "--verify", raw});
  std::string dump = run_tool_ok({"sfdisk", "--dump", raw});
  EXPECT_NE(dump.find("start=        2048, size=        8192, type=83"), std::string::npos) << dump;
  EXPECT_NE(dump.find("start=       12288, size=       16384, type=7"), std::string::npos) << dump;
}
