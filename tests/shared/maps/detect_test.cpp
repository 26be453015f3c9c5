// Map detection: a corpus of images made by independent tools classified in
// detection order; how readers' answers steer detection; the scheme list;
// the maps of disks without a scheme.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "libfsutils/vmdk-cache.h"
#include "platform/foundation/log.h"
#include "shared/disk/DiskCache.h"
#include "shared/disk/VMDKDisk.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/model/PartitionSupport.h"
#include "tests/shared/maps/detect_test_support.h"

using namespace modeltest;
using namespace detecttest;
using testsupport::TempDir;

namespace {

// A scheme whose reader answers what it is told and counts its calls.
class FakeScheme : public PartitionMapScheme {
public:
  FakeScheme(std::string name, uint32_t order, int32_t answer) : answer_(answer), name_(std::move(name)), order_(order) {}
  std::string className() const override { return name_; }
  std::string userVisibleName() const override { return name_; }
  uint32_t order() const override { return order_; }
  std::shared_ptr<PartitionMap> makeMap(const MapDeviceRef &device) const override;
  mutable int reads = 0;
  int32_t answer_;

private:
  std::string name_;
  uint32_t order_;
};

class FakeMap : public PartitionMap {
public:
  FakeMap(const MapDeviceRef &device, const FakeScheme &scheme) : PartitionMap(device), scheme_(scheme) {}
  const PartitionMapScheme &scheme() const override { return scheme_; }
  int32_t readPartitionMapWithDiskCache(MapDiskCache &) override {
    ++scheme_.reads;
    return scheme_.answer_;
  }

private:
  const FakeScheme &scheme_;
};

std::shared_ptr<PartitionMap> FakeScheme::makeMap(const MapDeviceRef &device) const {
  return std::make_shared<FakeMap>(device, *this);
}

class FakeSupportClass : public PartitionSupportClass {
public:
  std::string className() const override { return "FATPartitionSupportClass"; }
  std::unique_ptr<PartitionSupportObject> makeSupportObject(PartitionObj &) const override {
    return std::make_unique<PartitionSupportObject>();
  }
};

std::vector<std::string> names(const std::vector<const PartitionMapScheme *> &schemes) {
  std::vector<std::string> v;
  for (const auto *s : schemes)
    v.push_back(s->className());
  return v;
}

} // namespace

TEST(MapDetection, CorpusIsClassifiedInDetectionOrder) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("parted");
  TempDir dir;
  for (const auto &image : corpus()) {
    SCOPED_TRACE(image.name);
    std::string path = dir.file(std::string(image.name) + ".img");
    makeCorpusImage(image.name, path);
    FileDiskCache cache(path, 512);
    auto device = makeDevice(512, cache.maxOffset(), image.name);
    auto map = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(cache, device);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->className(), image.expectedClass);
    EXPECT_EQ(map->isRecognised(), std::string(image.expectedClass) != "UnrecognisedPartitionMap");
    if (!map->isRecognised()) {
      EXPECT_TRUE(map->partitions().empty());
    }
  }
}

TEST(MapDetection, SchemeListOrderAndRegistration) {
  PartitionMapDetector detector;
  detector.registerBuiltInSchemes();
  EXPECT_EQ(names(detector.schemes()),
            (std::vector<std::string>{"ApplePartitionMap", "PCPartitionMap", "GPTPartitionMap", "KXNoPartitionMap"}));
  detector.registerPartitionMapClass(PCPartitionMapScheme::shared());
  EXPECT_EQ(detector.schemes().size(), 4u);
  MemoryDiskCache blank(1 << 20, 512);
  auto map = detector.detectPartitionMap(blank, makeDevice(512, 1 << 20));
  ASSERT_TRUE(map);
  EXPECT_FALSE(map->isRecognised());
  EXPECT_EQ(names(detector.schemes()),
            (std::vector<std::string>{"ApplePartitionMap", "GPTPartitionMap", "PCPartitionMap", "KXNoPartitionMap"}));
  EXPECT_EQ(detector.partitionMapClassForName("Apple"), &ApplePartitionMapScheme::shared());
  EXPECT_EQ(detector.partitionMapClassForName("No Partition Map"), &KXNoPartitionMapScheme::shared());
  detector.unregisterPartitionMapClass(ApplePartitionMapScheme::shared());
  EXPECT_EQ(detector.partitionMapClassForName("Apple"), nullptr);
  EXPECT_EQ(detector.schemes().size(), 3u);
}

TEST(MapDetection, ReaderAnswersSteerDetection) {
  struct Case {
    int32_t first, second;
    bool answered;           // a map comes back
    int secondReads;         // the second scheme was asked
    const char *expected;    // its class, when answered
  } cases[] = {
      {kTMReadNotThisScheme, kTMReadOK, true, 1, "second"},
      {kTMReadOK, kTMReadOK, true, 0, "first"},
      {kTMReadError, kTMReadOK, false, 0, nullptr},
      {kTMReadBadPrimaryHeader, kTMReadOK, false, 0, nullptr},
      {kTMReadNotThisScheme, kTMReadNotThisScheme, true, 1, "UnrecognisedPartitionMap"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "," + std::to_string(c.second));
    FakeScheme first("first", 700, c.first), second("second", 600, c.second);
    PartitionMapDetector detector;
    // Registered out of order: detection sorts by order.
    detector.registerPartitionMapClass(second);
    detector.registerPartitionMapClass(first);
    MemoryDiskCache disk(1 << 20, 512);
    LogCapture log;
    auto map = detector.detectPartitionMap(disk, makeDevice(512, 1 << 20));
    EXPECT_EQ(bool(map), c.answered);
    EXPECT_EQ(first.reads, 1);
    EXPECT_EQ(second.reads, c.secondReads);
    if (map) {
      EXPECT_EQ(map->className(), c.expected);
    } else {
      EXPECT_TRUE(log.contains("Got error Error Domain=TMReadResultErrorDomain Code=" + std::to_string(c.first)));
    }
  }
}

// An I/O error reading the Apple map ends detection: PC and GPT are not tried.
TEST(MapDetection, UnreadableDiskAnswersNil) {
  PartitionMapDetector detector;
  detector.registerBuiltInSchemes();
  FakeScheme later("later", 1, kTMReadOK);
  detector.registerPartitionMapClass(later);
  MemoryDiskCache disk(1 << 20, 512);
  disk.failReads = true;
  LogCapture log;
  EXPECT_FALSE(detector.detectPartitionMap(disk, makeDevice(512, 1 << 20)));
  EXPECT_EQ(later.reads, 0);
  EXPECT_TRUE(log.contains("Got error"));
}

TEST(MapDetection, WholeDiskFileSystemBecomesANoPartitionMap) {
  static FakeSupportClass fat;
  setWholeDiskFileSystemProbe([](MapDiskCache &) -> std::optional<WholeDiskFileSystem> {
    return WholeDiskFileSystem{"DOS_FAT_32", std::string("VOLUME"), &fat};
  });
  PartitionMapDetector detector;
  detector.registerBuiltInSchemes();
  const uint64_t bytes = (4 << 20) + 300; // not a whole number of blocks
  MemoryDiskCache disk(bytes, 512);
  auto map = detector.detectPartitionMap(disk, makeDevice(512, bytes));
  setWholeDiskFileSystemProbe(nullptr);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->className(), "KXNoPartitionMap");
  ASSERT_EQ(map->partitions().size(), 1u);
  auto p = map->partitions()[0];
  EXPECT_EQ(p->base(), 0);
  EXPECT_EQ(p->size(), (4u << 20) / 512);
  EXPECT_EQ(p->supportClass(), static_cast<const PartitionSupportClass *>(&fat));
  EXPECT_EQ(p->storedPartitionName(), std::string("VOLUME"));
  EXPECT_FALSE(p->couldDestroy());
  EXPECT_FALSE(p->couldResize());
  EXPECT_FALSE(p->couldMove());
  EXPECT_TRUE(map->isKnownType("DOS_FAT_32"));
  EXPECT_FALSE(map->isKnownType("Windows_NTFS"));
  EXPECT_TRUE(KXNoPartitionMapScheme::shared().isKnownType("anything"));
  EXPECT_TRUE(KXNoPartitionMapScheme::shared().invalidateWithDiskCache(disk, *makeDevice(512, bytes)));
  auto copy = map->copy();
  EXPECT_EQ(copy->partitions()[0]->supportClass(), static_cast<const PartitionSupportClass *>(&fat));
}

namespace {

// sgdisk -p's partitions: (first, last) in the device's sectors.
std::vector<std::pair<uint64_t, uint64_t>> sgdiskRanges(const std::string &target) {
  const std::string out = testsupport::run_tool_ok({"sgdisk", "-p", target});
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::regex row(R"(^\s+\d+\s+(\d+)\s+(\d+)\s)");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, row))
      ranges.emplace_back(std::stoull(m[1]), std::stoull(m[2]));
  }
  return ranges;
}

} // namespace

// A raw image copied from a disk of 4096-byte sectors holds its GUID header
// at byte 4096: the image opens with 4096-byte blocks and is read as the
// GUID map sgdisk shows on the loop device (not as the protective MBR's PC
// map).  The same table made for 512-byte sectors keeps 512-byte blocks.
TEST(MapDetection, ARawImageOfAFourKDiskIsItsGUIDMap) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_LOOP_DEVICES();
  TempDir dir;
  const std::vector<std::string> layout{"-o", "-n", "1:0:+8M", "-t", "1:ef00", "-n", "2:0:+16M", "-t", "2:0700",
                                        "-n", "3:0:0"};
  for (unsigned sector : {4096u, 512u}) {
    SCOPED_TRACE(sector);
    const std::string image = dir.file("disk" + std::to_string(sector) + ".img");
    testsupport::make_sparse_image(image, 64 << 20);
    std::vector<std::pair<uint64_t, uint64_t>> want;
    {
      std::vector<std::string> args{"sgdisk"};
      args.insert(args.end(), layout.begin(), layout.end());
      if (sector == 512) {
        args.push_back(image);
        testsupport::run_tool_ok(args);
        want = sgdiskRanges(image);
      } else {
        testsupport::LoopDevice loop(image, sector);
        ASSERT_TRUE(loop.attached()) << loop.error();
        args.push_back(loop.path());
        testsupport::run_tool_ok(args);
        want = sgdiskRanges(loop.path());
      }
    }
    ASSERT_EQ(want.size(), 3u);
    const std::string descriptor = dir.file("disk" + std::to_string(sector) + ".vmdk");
    ASSERT_EQ(vmdk_write_flat_descriptor(descriptor.c_str(), image.c_str()), 0);
    auto disk = VMDKDisk::diskWithPath(descriptor, image);
    EXPECT_EQ(disk->mediaBlockSize(), sector);
    auto cache = disk->diskCacheWithOptions(nullptr);
    ASSERT_TRUE(cache);
    auto map = PartitionMapDetector::sharedPartitionMapDetector().detectPartitionMap(*cache, disk);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->className(), "GPTPartitionMap");
    std::vector<std::pair<uint64_t, uint64_t>> got;
    const uint64_t scale = sector / 512;
    for (const auto &p : map->partitions())
      if (!p->isFree() && !p->isTemporary() && !p->isReserved())
        got.emplace_back(uint64_t(p->base()) / scale, uint64_t(p->end()) / scale - 1);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    cache->close();
  }
}
