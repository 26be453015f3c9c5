// Reading PC maps that other tools wrote, and damaged ones.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/foundation/log.h"
#include "tests/shared/maps/pc/pcmap_test_support.h"

using namespace pctest;
using testsupport::TempDir;

namespace {

std::string sfdiskImage(TempDir &dir, const std::string &script, uint64_t bytes = 100 << 20) {
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, bytes);
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", image}, script);
  return image;
}

void expectAgreesWithTools(const std::string &image, unsigned blockSize, bool withSfdisk) {
  ReadMap r = readImage(image, blockSize);
  ASSERT_TRUE(r.map) << r.error.code();
  r.map->checkInvariants();
  EXPECT_EQ(tilingFault(*r.map), "");
  MmlsLayout m = mmls(image, blockSize);
  auto ours = r.data();
  ASSERT_EQ(ours.size(), m.partitions.size());
  for (size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].start, m.partitions[i].start) << i;
    EXPECT_EQ(ours[i].size, m.partitions[i].size) << i;
    EXPECT_EQ(ours[i].type, m.partitions[i].type) << i;
  }
  EXPECT_EQ(r.ebrs(), m.tables);
  if (withSfdisk) {
    EXPECT_EQ(ours, withoutExtended(sfdiskDump(image)));
  }
}

} // namespace

TEST(PCMapRead, SfdiskLayouts) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mmls");
  const char *scripts[] = {
      "label: dos\nstart=2048, size=20480, type=c, bootable\nstart=22528, size=10240, type=83\n",
      "label: dos\nstart=2048, size=20480, type=c\nstart=22528, size=10240, type=83\nstart=40960, type=5\n"
      "start=43008, size=8192, type=7\nstart=53248, size=8192, type=83, bootable\nstart=63488, size=4096, type=b\n",
      // Unused slots between used ones.
      "label: dos\n1: start=2048, size=4096, type=83\n3: start=8192, size=4096, type=7\n",
      "label: dos\nstart=63, size=20000, type=6\nstart=20480, type=f\nstart=22528, size=2048, type=e\n"
      "start=26624, size=2048, type=1\nstart=30720, size=2048, type=83\nstart=34816, size=2048, type=82\n",
  };
  for (const char *script : scripts) {
    TempDir dir;
    SCOPED_TRACE(script);
    expectAgreesWithTools(sfdiskImage(dir, script), 512, true);
  }
}

TEST(PCMapRead, FdiskLayoutsAt512And4096) {
  REQUIRE_TOOL("fdisk");
  REQUIRE_TOOL("mmls");
  // Two primaries, an extended partition with three logical partitions.
  const std::string keys = "o\nn\np\n1\n\n+8M\nn\np\n2\n\n+8M\na\n2\nn\ne\n3\n\n\n"
                           "n\n\n+4M\nn\n\n+4M\nn\n\n+4M\nt\n7\n7\nw\n";
  for (unsigned blockSize : {512u, 4096u}) {
    TempDir dir;
    std::string image = dir.file("disk.img");
    testsupport::make_sparse_image(image, 64 << 20);
    std::vector<std::string> argv{"fdisk"};
    if (blockSize != 512) {
      argv.push_back("-b");
      argv.push_back(std::to_string(blockSize));
    }
    argv.push_back(image);
    testsupport::run_tool_ok(argv, keys);
    SCOPED_TRACE(blockSize);
    // Debian's sfdisk reads image files as 512-byte sectors only.
    expectAgreesWithTools(image, blockSize, blockSize == 512);
    ReadMap r = readImage(image, blockSize);
    ASSERT_TRUE(r.map);
    auto data = r.data();
    ASSERT_EQ(data.size(), 5u);
    EXPECT_TRUE(data[1].bootable);
    EXPECT_FALSE(data[0].bootable);
    EXPECT_EQ(data[4].type, 7u);
  }
}

TEST(PCMapRead, LoopDeviceWith4096ByteSectors) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("sfdisk");
  TempDir dir;
  std::string image = dir.file("disk.img");
  testsupport::make_sparse_image(image, 64 << 20);
  testsupport::LoopDevice loop(image, 4096);
  ASSERT_TRUE(loop.attached()) << loop.error();
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", loop.path()},
                           "label: dos\nstart=256, size=2048, type=c\nstart=2560, type=5\n"
                           "start=2816, size=1024, type=83\nstart=4096, size=1024, type=7\n");
  ReadMap r = readImage(loop.path(), 4096);
  ASSERT_TRUE(r.map);
  EXPECT_EQ(r.data(), withoutExtended(sfdiskDump(loop.path())));
}

TEST(PCMapRead, BlankAndUnreadableDisks) {
  MemoryDiskCache cache(1 << 20, 512);
  auto device = makeDevice(512, 1 << 20);
  Error error;
  EXPECT_FALSE(PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
  EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 1));
  cache.failReads = true;
  EXPECT_FALSE(PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
  EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 2));
}

TEST(PCMapRead, EmptyTableGivesMBRRecordAndFreeSpace) {
  MemoryDiskCache cache(4 << 20, 4096);
  cache.data[510] = 0x55;
  cache.data[511] = 0xAA;
  auto map = PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, makeDevice(4096, 4 << 20), nullptr);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->partitions().size(), 1u);
  EXPECT_EQ(map->partitions()[0]->type(), "PC_master_boot_record");
  EXPECT_EQ(map->partitions()[0]->size(), 8u);
  ASSERT_EQ(map->freeZones().size(), 1u);
  EXPECT_EQ(map->freeZones()[0]->base(), 8);
  EXPECT_EQ(uint64_t(map->freeZones()[0]->end()), map->usableEnd() + 1);
}

TEST(PCMapRead, WholeDiskVolumeIsLeftToTheMapWithoutAScheme) {
  MemoryDiskCache cache(4 << 20, 512);
  cache.data[510] = 0x55;
  cache.data[511] = 0xAA;
  auto device = makeDevice(512, 4 << 20);
  setPCWholeDiskVolumeProbe([](MapDiskCache &) { return true; });
  Error error;
  EXPECT_FALSE(PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
  EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 1));
  // A disk with entries is not probed.
  uint32_t lba = 2048, count = 100;
  cache.data[446 + 4] = 0x83;
  std::memcpy(cache.data.data() + 446 + 8, &lba, 4);
  std::memcpy(cache.data.data() + 446 + 12, &count, 4);
  EXPECT_TRUE(PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, &error));
  setPCWholeDiskVolumeProbe(nullptr);
}

TEST(PCMapRead, ExtendedEntryWithoutStartIsLogged) {
  LogCapture log;
  MemoryDiskCache cache(4 << 20, 512);
  cache.data[510] = 0x55;
  cache.data[511] = 0xAA;
  cache.data[446 + 16 + 4] = 0x05;
  ASSERT_TRUE(PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, makeDevice(512, 4 << 20), nullptr));
  EXPECT_TRUE(log.contains("Bad extended boot record entry 1 in table at offset 0"));
}

TEST(PCMapRead, UsableEndOfLargeDisks) {
  auto big = PCPartitionMap::make(makeDevice(512, 4ull << 40));
  EXPECT_EQ(big->usableEnd(), 0xFFFFFFFFu);
  auto big4k = PCPartitionMap::make(makeDevice(4096, 32ull << 40));
  EXPECT_EQ(big4k->usableEnd(), 8ull * 0x100000000ull - 1);
  EXPECT_EQ(tilingFault(*big4k), "");
}

namespace {

void putEntry(std::vector<uint8_t> &d, uint64_t sector, int slot, uint8_t status, uint8_t type, uint32_t lba,
              uint32_t count) {
  uint8_t *e = d.data() + sector * 512 + 446 + slot * 16;
  e[0] = status;
  e[4] = type;
  std::memcpy(e + 8, &lba, 4);
  std::memcpy(e + 12, &count, 4);
  d[sector * 512 + 510] = 0x55;
  d[sector * 512 + 511] = 0xAA;
}

struct Damaged {
  const char *what;
  std::function<void(std::vector<uint8_t> &)> make;
  bool reads;
};

} // namespace

TEST(PCMapRead, DamagedTables) {
  Damaged cases[] = {
      {"status 0x01 in the MBR", [](auto &d) { putEntry(d, 0, 0, 0x01, 0x83, 2048, 100); }, false},
      {"status 0x01 in an EBR is accepted",
       [](auto &d) {
         putEntry(d, 0, 0, 0, 0x05, 1000, 1000);
         putEntry(d, 1000, 0, 0x01, 0x83, 10, 100);
       },
       true},
      {"unsigned EBR",
       [](auto &d) {
         putEntry(d, 0, 0, 0, 0x05, 1000, 1000);
         d[1000 * 512 + 510] = 0;
       },
       false},
      {"EBR linking to itself",
       [](auto &d) {
         putEntry(d, 0, 0, 0, 0x0F, 1000, 1000);
         putEntry(d, 1000, 0, 0, 0x83, 10, 100);
         putEntry(d, 1000, 1, 0, 0x05, 0 + 1, 100); // relative to 1000: 1001
         putEntry(d, 1001, 0, 0, 0x83, 10, 10);
         putEntry(d, 1001, 1, 0, 0x05, 1, 100); // back to 1001
       },
       false},
      {"EBR chain with a two-record cycle",
       [](auto &d) {
         putEntry(d, 0, 0, 0, 0x0F, 1000, 1000);
         putEntry(d, 1000, 1, 0, 0x05, 200, 100); // 1200
         putEntry(d, 1200, 1, 0, 0x05, 100, 100); // 1100
         putEntry(d, 1100, 1, 0, 0x05, 200, 100); // 1200 again
       },
       false},
      {"EBR link outside the extended partition",
       [](auto &d) {
         putEntry(d, 0, 0, 0, 0x05, 1000, 100);
         putEntry(d, 1000, 1, 0, 0x05, 500, 100);
         putEntry(d, 1500, 0, 0, 0x83, 1, 10);
       },
       false},
      {"extended entry with first LBA 0 is skipped",
       [](auto &d) {
         putEntry(d, 0, 0, 0, 0x05, 0, 100);
         putEntry(d, 0, 1, 0, 0x83, 2048, 100);
       },
       true},
      {"overlapping entries: the second is left out",
       [](auto &d) {
         putEntry(d, 0, 0, 0, 0x83, 2048, 1000);
         putEntry(d, 0, 1, 0, 0x07, 2500, 1000);
       },
       true},
      {"entry beyond the disk is left out", [](auto &d) { putEntry(d, 0, 0, 0, 0x83, 0xFFFFFF00u, 1000); }, true},
  };
  for (auto &c : cases) {
    LogCapture log;
    MemoryDiskCache cache(2 << 20, 512);
    c.make(cache.data);
    Error error;
    auto map = PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, makeDevice(512, 2 << 20), &error);
    EXPECT_EQ(map != nullptr, c.reads) << c.what;
    if (!map) {
      EXPECT_TRUE(error.is(kTMReadResultErrorDomain, 1)) << c.what;
      continue;
    }
    map->checkInvariants();
    EXPECT_EQ(tilingFault(*map), "") << c.what;
  }
  LogCapture log;
  MemoryDiskCache cache(2 << 20, 512);
  putEntry(cache.data, 0, 0, 0, 0x83, 2048, 1000);
  putEntry(cache.data, 0, 1, 0, 0x07, 2500, 1000);
  auto map = PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, makeDevice(512, 2 << 20), nullptr);
  ASSERT_TRUE(map);
  EXPECT_TRUE(log.contains("Failed to add partition (start: 2500, size: 1000, type: 07)"));
  EXPECT_EQ(static_cast<PCPartitionMap &>(*map).getMbrPartitions()[1], -1);
}

TEST(PCMapRead, IDsSurviveReReads) {
  MemoryDiskCache cache(2 << 20, 512);
  putEntry(cache.data, 0, 0, 0, 0x83, 2048, 1000);
  putEntry(cache.data, 0, 1, 0, 0x07, 3048, 1000);
  auto device = makeDevice(512, 2 << 20, "reread");
  auto a = PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, nullptr);
  auto b = PCPartitionMapScheme::shared().partitionMapWithDiskCache(cache, device, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->partitionAt(2048)->partitionID(), b->partitionAt(2048)->partitionID());
  EXPECT_EQ(a->partitionAt(3048)->partitionID(), b->partitionAt(3048)->partitionID());
  auto pc = std::static_pointer_cast<PCPartitionMap>(a);
  EXPECT_EQ(pc->oldMBRPartitions()[0], a->partitionAt(2048)->partitionID());
  EXPECT_EQ(pc->oldMBRPartitions()[2], -1);
  EXPECT_EQ(pc->originalPartitionPositions()->at(3048), a->partitionAt(3048)->partitionID());
}
