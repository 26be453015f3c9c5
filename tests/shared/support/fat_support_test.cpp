// The FAT support class against volumes made by mkfs.fat in sfdisk and
// sgdisk images: what it reads for the inspector (judged by fsck.fat and
// mlabel), the background minimum of a FAT32 volume without a free count,
// formatting, renaming, the hidden sectors a map write fixes, a clone's new
// serial, the used bitmap (judged by blkls), the name conversion, the class
// tables and the code pages.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "libfat/codepage.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/log.h"
#include "shared/maps/PartitionMapDetector.h"
#include "shared/maps/pc/chs.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"
#include "tests/shared/maps/pc/pcmap_test_support.h"
#include "tests/shared/support/fat_support_test_util.h"
#include "tests/support/judges.h"

using namespace fattest;
using controllertest::ImageDisk;
using testsupport::run_tool_ok;

namespace {

// Sets the FAT support class beside independent tools. The usual path is to build an image, fill
// it with outside programs, take the partition at sector 2048 from a map, act on its support
// object through a context, close the caches and let the tools read the raw image. The map is
// flushed before a changed volume is read again. Tests without an image work on bare PartitionObj
// values. Those that set a locale share process-wide state, the environment and the remembered
// code page, and clear it when they end.
std::unique_ptr<FATPartitionSupportObject> fatObject(PartitionObj &p) {
  auto object = FATPartitionSupportClass::shared().supportObjectWithPartition(p);
  return std::unique_ptr<FATPartitionSupportObject>(dynamic_cast<FATPartitionSupportObject *>(object.release()));
}

// The explicit length keeps all 11 bytes, even if one of them were zero, and leaves out the
// terminator in the twelfth.
std::string label11(const char out[12]) { return std::string(out, 11); }

// The boot-sector label's offset of a FAT type.
uint64_t labelOffset(int fatType) { return fatType == 32 ? 71 : 43; }

// ---------------------------------------------------------------- reading

struct ReadCase {
  const char *what;
  bool gpt;
  int fatType;
  uint64_t sectors;
  const char *label;   // mkfs.fat -n; null: none
  bool patchToSpaces;  // the boot-sector label patched to spaces afterwards
  // The type that the partition object reports after the read, on GPT disks too, where the entry
  // itself stores no MBR type.
  uint32_t expectedMBR;
};

class FATReading : public FATSupportTest, public ::testing::WithParamInterface<ReadCase> {};

// Builds a volume, lets fsck.fat measure it and then compares each property that the program read
// with those measurements, so hardly any expected number is written down here.
TEST_P(FATReading, PropertiesAreWhatFsckAndMlabelSay) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mcopy");
  const ReadCase &c = GetParam();
  if (c.gpt)
    REQUIRE_TOOL("sgdisk");
  else
    REQUIRE_TOOL("sfdisk");
  std::vector<std::string> mkfs{"-F", std::to_string(c.fatType)};
  // Without one-sector clusters a 40 MiB volume would have too few clusters for FAT32, which needs
  // at least 65525.
  if (c.fatType == 32)
    mkfs.insert(mkfs.end(), {"-s", "1"});
  if (c.label)
    mkfs.insert(mkfs.end(), {"-n", c.label});
  const char *type = c.gpt ? "ef00" : c.fatType == 12 ? "1" : c.fatType == 16 ? "6" : "c";
  const Slice slice{2048, c.sectors, type, mkfs};
  std::string raw;
  const std::string vmdk = makeDisk(dir, "read", 2048 * 512 + c.sectors * 512 + kMiB, c.gpt, {slice}, &raw);
  // The two files occupy clusters, so that the free space compared below is less than the whole
  // data area.
  putFile(dir, raw, 2048, "FIRST.TXT", patternBytes(5000, 1));
  putFile(dir, raw, 2048, "SECOND.BIN", patternBytes(70000, 2));
  // An unnamed volume carries the text NO NAME, which is read as it stands. A label of spaces is
  // read as an empty name.
  const std::string expectedLabel = c.patchToSpaces ? "" : c.label ? c.label : "NO NAME";
  if (c.label && !c.patchToSpaces) {
    EXPECT_EQ(mlabel(raw, 2048), c.label);
  }

  // Measured before the patch below, which changes the main boot sector of a FAT32 volume but not
  // its backup and so would give fsck.fat something to report.
  Fsck f = fsck(extract(dir, raw, 2048, c.sectors, "read.fat"));
  ASSERT_EQ(f.status, 0) << f.output;
  if (c.patchToSpaces)
    testsupport::write_file_range(raw, 2048 * 512 + labelOffset(c.fatType), std::string(11, ' '));

  // The disk is opened only now, after the files and the patch, so the program's first read sees
  // the finished volume.
  KXDiskRef disk = ImageDisk::make(vmdk);
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filesystemValidity(), 1);
  ASSERT_TRUE(p->filesystemName());
  EXPECT_EQ(*p->filesystemName(), expectedLabel);
  EXPECT_EQ(p->getFilesystemProperty(kPropVolumeName).stringValue(), expectedLabel);
  EXPECT_EQ(p->getFilesystemProperty(kPropFSType).stringValue(), "FAT" + std::to_string(c.fatType));
  // fsck.fat's system ID is the OEM field of the boot sector.
  EXPECT_EQ(p->getFilesystemProperty("OEM Name").stringValue(), f.systemID);
  EXPECT_EQ(p->getFilesystemProperty(kPropClusterSize).uint64Value(), f.bytesPerCluster);
  EXPECT_EQ(p->getFilesystemProperty(kPropNumClusters).uint64Value(), f.dataClusters);
  EXPECT_EQ(p->getFilesystemProperty("Num FATs").uint64Value(), f.fats);
  EXPECT_EQ(p->getFilesystemProperty("Data Offset").uint64Value(), f.dataStart);
  EXPECT_EQ(p->mbrType(), c.expectedMBR);
  // The order of the inspector's rows; free space only where the count is
  // known (FAT12 keeps none, and is never counted since it is not resized).
  std::vector<std::string> keys;
  for (const auto &property : *p->filesystemProperties())
    keys.push_back(property->key());
  std::vector<std::string> expectedKeys{kPropVolumeName, kPropFSType, kPropClusterSize, kPropNumClusters,
                                        "Num FATs",      "OEM Name",  "Data Offset"};
  if (c.fatType != 12) {
    expectedKeys.push_back(kPropFreeCount);
    // The property is in bytes: with 80000 clusters in all, 150 of them used and 512 bytes each,
    // it would be 79850 * 512 = 40883200.
    EXPECT_EQ(p->getFilesystemProperty(kPropFreeCount).uint64Value(),
              (f.totalClusters - f.usedClusters) * f.bytesPerCluster);
  }
  EXPECT_EQ(keys, expectedKeys);
  // The geometry record kept with the partition must agree with the same measurements, because a
  // later resize starts from it.
  fat_format_parameters record{};
  ASSERT_TRUE(storedRecord(*p, record));
  EXPECT_EQ(record.cluster_count, f.dataClusters);
  EXPECT_EQ(record.bytes_per_sector, f.bytesPerSector);
  // Equal bounds on both sides are how a volume that cannot be resized shows itself; the other
  // types must have room in both directions.
  if (c.fatType == 12) {
    EXPECT_EQ(p->minimumSize(), p->size());
    EXPECT_EQ(p->maximumSize(), p->size());
  } else {
    EXPECT_LT(p->realMinimumSize(), p->size());
    EXPECT_GT(p->realMaximumSize(), p->size());
  }
}

std::string readName(const ::testing::TestParamInfo<ReadCase> &info) { return info.param.what; }

// A PC entry keeps a fitting type of its own, so PC16 stays 0x06. A GPT entry has none to keep and
// gets the one for its FAT type, so GPT16 becomes 0x0E.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FATReading,
    ::testing::Values(ReadCase{"PC12", false, 12, 16384, "SMALL ONE", false, 0x01},
                      ReadCase{"PC16", false, 16, 49152, "MY VOL", false, 0x06},
                      ReadCase{"PC32", false, 32, 81920, "BIG VOLUME", false, 0x0C},
                      ReadCase{"PC16Unnamed", false, 16, 49152, nullptr, false, 0x06},
                      ReadCase{"PC32Spaces", false, 32, 81920, nullptr, true, 0x0C},
                      ReadCase{"GPT12", true, 12, 16384, "EFI12", false, 0x01},
                      ReadCase{"GPT16", true, 16, 49152, nullptr, false, 0x0E},
                      ReadCase{"GPT32", true, 32, 81920, "EFI32", false, 0x0C}),
    readName);

// ---------------------------------------------------------------- the background minimum

class FATBackgroundMinimum : public FATSupportTest {
protected:
  // A FAT32 volume with files; `minimum` is its minimum while the free
  // count is known.  Then the FSInfo free count is patched to all ones.
  KXDiskRef unknownFreeCount(uint64_t *minimum) {
    std::string raw;
    const std::string vmdk =
        makeDisk(dir, "fsinfo", 64 * kMiB, false, {{2048, 81920, "c", {"-F", "32", "-s", "1"}}}, &raw);
    // The file lifts the minimum above that of an empty volume, so a count that missed it would
    // give another result.
    putFile(dir, raw, 2048, "DATA.BIN", patternBytes(3 * kMiB, 3));
    KXDiskRef disk = ImageDisk::make(vmdk);
    std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
    EXPECT_TRUE(p);
    // The method returns a value, so gtest's ASSERT macros cannot be used in it. The caller checks
    // that the minimum is above 0 instead.
    if (p)
      *minimum = p->realMinimumSize();
    // The program lets go of the disk and of the map it has read before the image is changed
    // behind its back; otherwise the next read could show the old count.
    controller->closeEverything();
    controller->flushPartitionMapsForDevice(disk, true);
    // The place is the partition's start at 1048576, plus 512 for the FSInfo sector, plus 488 for
    // the count's field. The value 0xFFFFFFFF there means that the count is not known.
    testsupport::write_file_range(raw, 2048 * 512 + 512 + 488, std::string(4, '\xff'));
    return disk;
  }
};

TEST_F(FATBackgroundMinimum, ShowsTheSizeFirstAndTheComputedMinimumAfterTheJob) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("sfdisk");
  uint64_t minimum = 0;
  KXDiskRef disk = unknownFreeCount(&minimum);
  ASSERT_GT(minimum, 0u);
  // Hold the jobs thread until the partition was read.
  auto gate = std::make_shared<controllertest::Gate>();
  // This job stops at the gate and keeps the thread busy, so the job that computes the minimum has
  // to queue behind it.
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, disk);
  // Waits until the job has really reached the gate; before that the thread would still be free to
  // take the next one.
  ASSERT_TRUE(gate->waitForWaiting(1));
  // Read without waiting for the jobs.
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048, kPMCMapOptionDontWait);
  ASSERT_TRUE(p);
  // Until the count is known, the partition's own size stands in as the minimum, so no shrink is
  // offered too early.
  EXPECT_EQ(p->realMinimumSize(), p->size());
  // The free space is left out altogether while it is unknown, rather than shown as 0.
  EXPECT_FALSE(p->getProperty(kPropFreeCount));
  EXPECT_TRUE(p->getFilesystemProperty(kPropFreeCount).isNil());
  EXPECT_TRUE(controller->backgroundJobsRunning());
  // The gate must open before the wait, or both sides would wait for each other.
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  const std::any stored = controller->valueForKey(kFATMinimumSizeDetail, *p, disk);
  // The pointer form of any_cast gives null for an empty value or another type, so a missing
  // result fails here and does not throw on the next line.
  ASSERT_TRUE(std::any_cast<uint64_t>(&stored));
  // Counting the FAT in the background must lead to the same minimum as the free count that the
  // volume stored before the patch.
  EXPECT_EQ(std::any_cast<uint64_t>(stored), minimum);
  // The refreshed map shows it, and schedules nothing more.
  std::shared_ptr<PartitionObj> refreshed = partitionAt(disk, 2048);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->realMinimumSize(), minimum);
  // The stored minimum is enough for the second read; a new job at each read would never let the
  // controller come to rest.
  EXPECT_FALSE(controller->backgroundJobsRunning());
}

TEST_F(FATBackgroundMinimum, ACancelledJobStoresNothingAndReleasesVolumeAndCache) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("sfdisk");
  uint64_t minimum = 0;
  KXDiskRef disk = unknownFreeCount(&minimum);
  // The same gate as in the test above: the minimum's job is queued but cannot start before it is
  // cancelled.
  auto gate = std::make_shared<controllertest::Gate>();
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, disk);
  ASSERT_TRUE(gate->waitForWaiting(1));
  // Read without waiting for the jobs.
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048, kPMCMapOptionDontWait);
  ASSERT_TRUE(p);
  // The job holds the partition's cache.
  EXPECT_FALSE(controller->registeredCaches().empty());
  // The cancel comes before the gate opens. In the other order the job could finish and store its
  // value first.
  controller->cancelBackgroundJobs();
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  // An empty any shows that nothing was stored, not even a partial minimum.
  EXPECT_FALSE(controller->valueForKey(kFATMinimumSizeDetail, *p, disk).has_value());
  for (const auto &cache : controller->registeredCaches())
    EXPECT_FALSE(cache->isOpen()) << "a cache is left open";
  // The volume went with its holder (the leak checker would say otherwise).
}

// ---------------------------------------------------------------- formatting

TEST_F(FATSupportTest, FormatWithACommittingContext) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mcopy");
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("blkid");
  // Each case formats a partition without a filesystem. Together they cover a type that is kept, a
  // type that is replaced, a given and a chosen cluster size, and a name made only of a space.
  struct Case {
    const char *what;
    const char *type;        // sfdisk type before
    uint64_t sectors;
    const char *name;        // kFormatVolumeName; null: absent
    // The cluster size asked for in bytes; without it the format chooses. The FAT32 case has
    // 143360 sectors, so clusters of 1024 bytes make about 71000 of them, enough for FAT32.
    std::optional<uint32_t> cluster;
    const char *label;       // what mlabel then shows
    const char *typeAfter;   // sfdisk type after the map write
    int fatType;
  } cases[] = {
      {"FAT16 keeps 06", "6", 49152, "FRESH", 2048, "FRESH", "6", 16},
      {"NTFS type becomes 0e", "7", 49152, nullptr, std::nullopt, "NO NAME", "e", 16},
      {"FAT32", "c", 143360, "BIG ONE", 1024, "BIG ONE", "c", 32},
      {"an empty name is none", "6", 49152, " ", std::nullopt, "NO NAME", "6", 16},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw;
    const std::string vmdk = makeDisk(dir, "format" + std::to_string(n++), 2048 * 512 + c.sectors * 512 + kMiB, false,
                                      {{2048, c.sectors, c.type, {}}}, &raw);
    KXDiskRef disk = ImageDisk::make(vmdk);
    // The format works on a copy of the map and fixes the type there, so this copy is also the one
    // written further down.
    PartitionMapRef map = mapCopy(disk);
    ASSERT_TRUE(map);
    std::shared_ptr<PartitionObj> p = map->partitionAt(2048);
    ASSERT_TRUE(p);
    auto object = fatObject(*p);
    ASSERT_TRUE(object);
    FormatParameters parameters{{kFormatFilesystemSupportClass, &FATPartitionSupportClass::shared()}};
    // Absent parameters are really left out, not set to an empty value, because the format treats
    // a missing name or cluster size as its own case.
    if (c.name)
      parameters.set(kFormatVolumeName, c.name);
    if (c.cluster)
      parameters.set(kFormatClusterSize, *c.cluster);
    // Asked before anything is written, so that the forecast cannot be taken from the finished
    // volume.
    auto expected = object->filesystemPropertiesAfterFormatWithParameters(&parameters);
    ASSERT_TRUE(expected);

    // Another class's request is refused, in a preview too.
    FormatParameters other{{kFormatFilesystemSupportClass, &FilesystemSupportClass::base()}};
    auto preview = context(disk, false);
    EXPECT_FALSE(object->formatVolumeWithParameters(other, *preview, nullptr));
    EXPECT_TRUE(object->formatVolumeWithParameters(parameters, *preview, nullptr));

    optest::RecordingOperationDelegate delegate;
    auto commit = context(disk, true);
    ASSERT_TRUE(object->formatVolumeWithParameters(parameters, *commit, &delegate))
        << errorText(controller->failureError());
    // The whole list is compared: one indeterminate phase, then the end, and no call in between.
    EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"indeterminate", "progress 1.000000"}));
    // The map written with the fixed type.
    {
      KXDiskCacheOptions writable{0x01};
      // The map goes through a disk cache of its own, flushed before it is closed, so that sfdisk
      // finds the new type in the image.
      auto diskCache = controller->diskCacheForDevice(std::dynamic_pointer_cast<KXDisk>(disk), &writable);
      ASSERT_TRUE(diskCache);
      ASSERT_TRUE(map->writePartitionMapWithDiskCache(*diskCache));
      diskCache->flush();
      diskCache->close();
    }
    controller->closeEverything();
    const auto dump = pctest::sfdiskDump(raw);
    ASSERT_EQ(dump.size(), 1u);
    // The types are written in hexadecimal as sfdisk shows them, so base 16 turns "e" into 14.
    EXPECT_EQ(dump[0].type, std::stoul(c.typeAfter, nullptr, 16));

    Fsck f = fsck(extract(dir, raw, 2048, c.sectors, "formatted.fat"));
    EXPECT_TRUE(f.complaints.empty()) << joined(f.complaints);
    const uint64_t at = 2048 * 512 + labelOffset(c.fatType);
    // Eleven spaces are added and the result is cut at 11, which pads the name as the boot sector
    // does: "FRESH" gets six spaces after it.
    EXPECT_EQ(testsupport::read_file_range(raw, at, 11), (c.label + std::string(11, ' ')).substr(0, 11));
    // NO NAME stands for a volume without a label, so blkid is asked only in the named cases.
    if (std::string(c.label) != "NO NAME") {
      const std::string blkid = run_tool_ok({"blkid", "-p", "-O", std::to_string(2048 * 512), "-s", "LABEL", "-o",
                                             "value", raw});
      EXPECT_EQ(blkid.substr(0, blkid.find('\n')), c.label);
    }
    if (c.cluster) {
      EXPECT_EQ(f.bytesPerCluster, *c.cluster);
    }

    // What the format said it would make is what the volume reads back as.
    controller->flushPartitionMapsForDevice(disk, true);
    std::shared_ptr<PartitionObj> read = partitionAt(disk, 2048);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->getFilesystemProperty(kPropFSType).stringValue(), "FAT" + std::to_string(c.fatType));
    std::vector<std::string> keys;
    for (const auto &property : *expected) {
      keys.push_back(property->key());
      // Without a name in the request the forecast's name is not compared with the one read back.
      // Its key was already collected, so the order check below still covers that row.
      if (property->key() == kPropVolumeName && std::string(c.label) == "NO NAME")
        continue;
      // Each forecast row must equal what the formatted volume reads back as, so a wrong cluster
      // count or free space in the forecast shows up here.
      EXPECT_EQ(property->value(), read->getFilesystemProperty(property->key())) << property->key();
    }
    // The forecast puts the free space before the data offset, while a volume that is read shows
    // it last.
    EXPECT_EQ(keys, (std::vector<std::string>{kPropVolumeName, kPropFSType, kPropClusterSize, kPropNumClusters,
                                              "Num FATs", "OEM Name", kPropFreeCount, "Data Offset"}));
    // The boot sector carries the disk's geometry, so mtools works on the
    // volume: a file copied in lists and reads back.
    const std::string boot = testsupport::read_file_range(raw, 2048 * 512, 512);
    const chs geometry = chs_geometry_for_disk(*map->device());
    // Bytes 24 and 25 hold the sectors per track and 26 and 27 the heads, low byte first: 3F 00 is
    // 63. The uint8_t casts keep a byte above 0x7F from becoming negative.
    EXPECT_EQ(uint8_t(boot[24]) | uint8_t(boot[25]) << 8, int(geometry.sector));
    EXPECT_EQ(uint8_t(boot[26]) | uint8_t(boot[27]) << 8, int(geometry.head));
    run_tool_ok({"minfo", "-i", mtoolsImage(raw, 2048), "::"});
    const std::string hello = patternBytes(3000, 7);
    putFile(dir, raw, 2048, "HELLO.TXT", hello);
    EXPECT_NE(run_tool_ok({"mdir", "-i", mtoolsImage(raw, 2048), "::"}).find("HELLO"), std::string::npos);
    EXPECT_EQ(readFile(raw, 2048, "HELLO.TXT"), hello);
  }
}

TEST_F(FATSupportTest, AFailingFormatWriteSetsTheFailureReason) {
  REQUIRE_TOOL("sfdisk");
  std::string raw;
  const std::string vmdk = makeDisk(dir, "badformat", 32 * kMiB, false, {{2048, 49152, "6", {}}}, &raw);
  // The map can be read from this disk but writes to it fail, so the format gets as far as its
  // first write.
  auto disk = ReadOnlyImageDisk::make(vmdk, raw);
  PartitionMapRef map = mapCopy(disk);
  ASSERT_TRUE(map);
  std::shared_ptr<PartitionObj> p = map->partitionAt(2048);
  ASSERT_TRUE(p);
  auto object = fatObject(*p);
  FormatParameters parameters{{kFormatFilesystemSupportClass, &FATPartitionSupportClass::shared()}};
  optest::RecordingOperationDelegate delegate;
  auto commit = context(disk, true);
  // Cleared first, so that the reason found below must come from this format.
  controller->setFailureError(std::nullopt);
  EXPECT_FALSE(object->formatVolumeWithParameters(parameters, *commit, &delegate));
  EXPECT_EQ(controller->failureReason(), "FAT filesystem format failed");
  // No progress of 1.0 for a failed format.
  EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"indeterminate"}));
}

TEST_F(FATSupportTest, TheBoundsAfterAFormat) {
  struct Row {
    uint32_t S, B, R;
    std::optional<uint32_t> C;
    // Both bounds count 512 bytes, whatever the device's sectors are. In the second row the
    // maximum is 2 * 2097152 + 268435440 = 272629744; in the third the minimum is 32 + 34 + 32808
    // + 1 = 32875.
    uint64_t minimum, maximum;
  } rows[] = {
      // 512-byte devices: 8401 sectors at least; 2 FATs of 0x3FFFFFC8
      // bytes, then the data of 32 KiB clusters or 0x0FFFFFF0 of C.
      {512, 512, 512, std::nullopt, 8401, (2ull * 2097152 * 512 + 0x7FFFFF80000ull + 32) / 512},
      {512, 512, 512, 512u, 8401, (2ull * 2097152 * 512 + 512ull * 0x0FFFFFF0 + 32) / 512},
      {512, 512, 512, 4096u, 32 + 2 * 17 + 8 * 4101 + 1, (2ull * 2097152 * 512 + 4096ull * 0x0FFFFFF0 + 32) / 512},
      {512, 512, 512, 32768u, 32 + 2 * 17 + 64 * 4101 + 1, (2ull * 2097152 * 512 + 32768ull * 0x0FFFFFF0 + 32) / 512},
      // 4096-byte devices: counts of 4096-byte sectors.
      {4096, 512, 4096, std::nullopt, 8401 * 8, (2ull * 262144 * 4096 + 0x7FFFFF80000ull + 32) / 512},
      {4096, 512, 4096, 4096u, 8401 * 8, (2ull * 262144 * 4096 + 4096ull * 0x0FFFFFF0 + 32) / 512},
      {4096, 512, 4096, 32768u, (4 + 2 * 3 + 8 * 4101 + 1) * 8, (2ull * 262144 * 4096 + 32768ull * 0x0FFFFFF0 + 32) / 512},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(std::to_string(r.S) + "/" + std::to_string(r.B) + "/" + std::to_string(r.R) + "/" +
                 (r.C ? std::to_string(*r.C) : std::string("auto")));
    // The minimum and the maximum take different first arguments, r.S and r.R. The equal numbers
    // in each row hide that, so a mix-up would not show here.
    EXPECT_EQ(FATPartitionSupportClass::minimumSizeAfterFormat(r.S, r.B, r.C), r.minimum);
    EXPECT_EQ(FATPartitionSupportClass::maximumSizeAfterFormat(r.R, r.B, r.C), r.maximum);
  }
}

TEST_F(FATSupportTest, TheObjectAsksTheBoundsOfItsOwnDisk) {
  REQUIRE_TOOL("sfdisk");
  std::string raw;
  auto disk = ImageDisk::make(makeDisk(dir, "bounds", 32 * kMiB, false, {{2048, 49152, "6", {}}}, &raw));
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  auto object = fatObject(*p);
  // Holds only a cluster size, which shows that the bounds need neither a name nor a support class
  // among the parameters.
  FormatParameters four{{kFormatClusterSize, 4096u}};
  // Null parameters count as no cluster size given, which is the first row of the table above.
  EXPECT_EQ(object->minimumSizeAfterFormatWithParameters(nullptr), 8401u);
  EXPECT_EQ(object->minimumSizeAfterFormatWithParameters(&four), FATPartitionSupportClass::minimumSizeAfterFormat(512, 512, 4096));
  EXPECT_EQ(object->maximumSizeAfterFormatWithParameters(&four), FATPartitionSupportClass::maximumSizeAfterFormat(512, 512, 4096));
  // A 24 MiB partition lies within the bounds, and has a format sheet.
  EXPECT_TRUE(FATPartitionSupportClass::shared().canFormatPartition(*p));
  uint32_t sizes[8];
  // Goes in as the room in the array and comes back as the number of sizes filled in.
  uint32_t count = 8;
  object->getAllowedClusterSizes(sizes, &count);
  EXPECT_GT(count, 0u);
  for (uint32_t i = 0; i < count; i++)
    EXPECT_EQ(sizes[i] % 512, 0u);
}

// ---------------------------------------------------------------- renaming

TEST_F(FATSupportTest, ARenameReadsBackByMlabelInTheBootSectorAndTheRootEntry) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("mlabel");
  std::string raw;
  auto disk = ImageDisk::make(
      makeDisk(dir, "rename", 32 * kMiB, false, {{2048, 49152, "6", {"-F", "16", "-n", "OLD NAME"}}}, &raw));
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  PartitionMapRef map = mapCopy(disk);
  auto object = fatObject(*map->partitionAt(2048));
  // Checked first, since a rename of an object that does not support it would say nothing about
  // the label.
  ASSERT_TRUE(object->supportsRenaming());
  auto commit = context(disk, true);
  // The name goes in as UTF-8 with small letters, and is stored in capitals and in the code page.
  ASSERT_TRUE(object->setVolumeName("Café", *commit)) << errorText(controller->failureError());
  controller->closeEverything();
  // Code page 850 writes É as 0x90, in the boot sector and the root entry.
  const std::string expected = std::string("CAF\x90       ", 11);
  EXPECT_EQ(testsupport::read_file_range(raw, 2048 * 512 + 43, 11), expected);
  // mlabel reads the label through mtools and converts it back to UTF-8, which checks the root
  // entry as well as the page used.
  EXPECT_EQ(mlabel(raw, 2048), "CAFÉ");
  // fsck.fat 4.2 takes any label byte above 0x7F for invalid (mtools' own
  // label too): that is all it says.
  Fsck f = fsck(extract(dir, raw, 2048, 49152, "renamed.fat"));
  for (const std::string &line : f.complaints)
    EXPECT_TRUE(line.find("is not valid") != std::string::npos || line.find("Auto-removing label") != std::string::npos ||
                line.find("Leaving filesystem unchanged") != std::string::npos || line == "exit status 1")
        << line;
  // The program reads the name back through the same page.
  controller->flushPartitionMapsForDevice(disk, true);
  std::shared_ptr<PartitionObj> read = partitionAt(disk, 2048);
  ASSERT_TRUE(read && read->filesystemName());
  EXPECT_EQ(*read->filesystemName(), "CAFÉ");

  // An ASCII name leaves fsck.fat nothing to say.
  PartitionMapRef again = mapCopy(disk);
  auto second = fatObject(*again->partitionAt(2048));
  ASSERT_TRUE(second->setVolumeName("new name", *context(disk, true)));
  controller->closeEverything();
  EXPECT_EQ(mlabel(raw, 2048), "NEW NAME");
  // The shorter field is filled with spaces, so nothing of the earlier name may remain behind the
  // new one.
  EXPECT_EQ(testsupport::read_file_range(raw, 2048 * 512 + 43, 11), "NEW NAME   ");
  Fsck clean = fsck(extract(dir, raw, 2048, 49152, "renamed2.fat"));
  EXPECT_TRUE(clean.complaints.empty()) << joined(clean.complaints);
}

// ---------------------------------------------------------------- hidden sectors

// A PC map over an image or a device, written so that every partition's
// support object is told first.
void writeMap(const std::string &target, unsigned blockSize) {
  pctest::ReadMap r = pctest::readImage(target, blockSize);
  // An ASSERT in a helper leaves only the helper. The caller goes on, and its own checks then fail
  // on the unchanged volume.
  ASSERT_TRUE(r.map) << r.error.localizedDescription();
  ASSERT_TRUE(r.map->writePartitionMapWithDiskCache(*r.cache));
}

TEST_F(FATSupportTest, AMapWriteSetsTheHiddenSectorsInTheVolumesOwnSectors) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  struct Case {
    const char *what;
    uint32_t deviceBlock;
    uint32_t volumeSector; // mkfs.fat -S
    // Counted in 512 bytes for all cases. 1228800 of them are 600 MiB, or 153600 clusters of 4096
    // bytes, well above the 65525 that FAT32 needs.
    uint64_t sectors;      // FAT32 needs 65525 clusters of one sector
    // The start of the partition in the volume's own sectors: 2048 * 512 / 4096 = 256.
    uint64_t expected;
  } cases[] = {
      {"512-byte sectors", 512, 512, 2 * 40 * 2048, 2048},
      {"4096-byte sectors on a 512-byte disk", 512, 4096, 2 * 300 * 2048, 256},
      {"4096-byte sectors on a 4096-byte device", 4096, 4096, 2 * 300 * 2048, 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<testsupport::LoopDevice> loop;
    // Lives outside the branch that fills it, because the device has to stay attached until the
    // map is written and flushed.
    if (c.deviceBlock != 512) {
      // Only the case with the large device sectors needs a loop device. Where none can be had,
      // that case is noted as left out and the others still run.
      const std::string why = testsupport::why_no_loop_devices();
      if (!why.empty()) {
        testsupport::note_left_out(why);
        continue;
      }
    }
    const uint64_t sectors = c.sectors;
    const std::string raw = dir.file(std::string("hidden") + std::to_string(c.volumeSector) + "-" +
                                     std::to_string(c.deviceBlock) + ".img");
    // Just enough room: 2048 sectors in front, the volume, and 2048 for the second partition,
    // which ends with the image.
    testsupport::make_sparse_image(raw, (sectors + 4096) * 512);
    std::string target = raw;
    if (c.deviceBlock != 512) {
      loop = std::make_unique<testsupport::LoopDevice>(raw, c.deviceBlock);
      ASSERT_TRUE(loop->attached()) << loop->error();
      target = loop->path();
    }
    // sfdisk takes the device's sector size; the second partition holds no
    // volume.
    const uint64_t scale = c.deviceBlock / 512;
    run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", target},
                "label: dos\nstart=" + std::to_string(2048 / scale) + ", size=" + std::to_string(sectors / scale) +
                    ", type=c\nstart=" + std::to_string((2048 + sectors) / scale) + ", size=" +
                    std::to_string(2048 / scale) + ", type=c\n");
    // The volume: made elsewhere with hidden sectors 0, copied in at 1 MiB.
    const std::string volume = dir.file("volume.fat");
    testsupport::make_sparse_image(volume, sectors * 512);
    run_tool_ok({"mkfs.fat", "-F", "32", "-S", std::to_string(c.volumeSector), "-s", "1", "-h", "0", volume});
    // seek=1 with 1 MiB blocks lands on sector 2048. notrunc keeps the rest of the image, and
    // sparse may skip blocks of zeros because the target holds nothing there yet.
    run_tool_ok({"dd", "if=" + volume, "of=" + target, "bs=1M", "seek=1", "conv=notrunc,sparse", "status=none"});
    {
      LogCapture capture;
      writeMap(target, c.deviceBlock);
      const std::vector<std::string> lines = capture.lines();
      // Exactly one warning: it belongs to the second partition, which holds no volume. A second
      // one would mean that the real volume was not updated either.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "warning: couldn't update hidden sectors for FAT volume"), 1);
    }
    if (loop)
      run_tool_ok({"blockdev", "--flushbufs", target});
    // The device is flushed and then detached before the image file behind it is read, so that the
    // file holds what was written through the device.
    loop.reset();
    Fsck f = fsck(extract(dir, raw, 2048, sectors, "hidden.fat"));
    EXPECT_EQ(f.hidden, c.expected) << f.output;
    // The hidden sectors stand in FAT32's backup boot sector too, so an update of the main one
    // alone would show here.
    EXPECT_FALSE(f.backupDiffers) << f.output;
    EXPECT_TRUE(f.complaints.empty()) << joined(f.complaints);
    EXPECT_EQ(f.bytesPerSector, c.volumeSector);
  }
}

// ---------------------------------------------------------------- clones and used blocks

TEST_F(FATSupportTest, AFinishedCloneHasANewSerialAndThePartitionsName) {
  REQUIRE_TOOL("sgdisk");
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("blkid");
  std::string raw;
  // The second partition begins at 2048 + 49152 + 2048 = 53248 and has the same size as the
  // source, with no filesystem yet.
  auto disk = ImageDisk::make(makeDisk(dir, "clone", 64 * kMiB, true,
                                       {{2048, 49152, "ef00", {"-F", "16", "-n", "SOURCE"}}, {53248, 49152, "ef00", {}}},
                                       &raw));
  // The copy, as a clone leaves it: the source's bytes.
  run_tool_ok({"dd", "if=" + raw, "of=" + raw, "bs=512", "skip=2048", "seek=53248", "count=49152", "conv=notrunc",
               "status=none"});
  // Reads the volume serial, which blkid reports as the UUID, straight from the image at the given
  // start sector, and cuts the line end off.
  auto serial = [&](uint64_t start) {
    std::string out = run_tool_ok({"blkid", "-p", "-O", std::to_string(start * 512), "-s", "UUID", "-o", "value", raw});
    return out.substr(0, out.find('\n'));
  };
  const std::string before = serial(53248);
  // The copy must begin with the source's serial, or the difference checked at the end would prove
  // nothing.
  ASSERT_EQ(before, serial(2048));
  PartitionMapRef map = mapCopy(disk);
  std::shared_ptr<PartitionObj> copy = map->partitionAt(53248);
  ASSERT_TRUE(copy);
  // The name is set on the map copy only. The finished clone takes its volume name from there and
  // not from the copied label SOURCE.
  copy->setName(std::string("copy of it"));
  auto object = fatObject(*copy);
  auto commit = context(disk, true);
  ASSERT_TRUE(finishCloningPartitionWithContext(object.get(), *commit));
  controller->closeEverything();
  EXPECT_NE(serial(53248), before);
  // The source lies on the same disk and must keep its serial: only the partition given to the
  // call may change.
  EXPECT_EQ(serial(2048), before);
  EXPECT_EQ(mlabel(raw, 53248), "COPY OF IT");
}

TEST_F(FATSupportTest, TheUsedBitmapAgreesWithBlkls) {
  REQUIRE_TOOL("sfdisk");
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("blkls");
  for (int fatType : {16, 32}) {
    SCOPED_TRACE(fatType);
    std::string raw;
    const uint64_t sectors = fatType == 16 ? 49152 : 81920;
    std::vector<std::string> mkfs{"-F", std::to_string(fatType)};
    // Small clusters keep the volume within FAT32's range, and make its bitmap much longer than
    // the FAT16 one.
    if (fatType == 32)
      mkfs.insert(mkfs.end(), {"-s", "1"});
    auto disk = ImageDisk::make(makeDisk(dir, "bitmap" + std::to_string(fatType), 64 * kMiB, false,
                                         {{2048, sectors, "c", mkfs}}, &raw));
    putFile(dir, raw, 2048, "A.BIN", patternBytes(300000, 4));
    putFile(dir, raw, 2048, "B.BIN", patternBytes(1000, 5));
    putFile(dir, raw, 2048, "C.BIN", patternBytes(900000, 6));
    // Deleting the middle file leaves free clusters between used ones, so a bitmap that merely
    // marked everything up to the last used cluster would fail.
    run_tool_ok({"mdel", "-i", mtoolsImage(raw, 2048), "::B.BIN"});
    std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
    ASSERT_TRUE(p);
    auto object = fatObject(*p);
    auto preview = context(disk, false);
    std::shared_ptr<KXUsedBitmap> bitmap = object->usedBitmapWithContext(preview.get(), 0);
    ASSERT_TRUE(bitmap);
    const used_bitmap *map = bitmap->usedBitmap();
    const uint64_t dataOffset = p->getFilesystemProperty("Data Offset").uint64Value();
    // The bitmap's offset counts sectors, so it is multiplied by the sector size before it is
    // compared with the property, which is in bytes.
    EXPECT_EQ(map->offset * map->sectorSize, dataOffset);
    EXPECT_EQ(map->blockSize, p->getFilesystemProperty(kPropClusterSize).uint64Value());
    // One bit for each data cluster; bit 0 is the first cluster of the data area, not FAT entry 0.
    EXPECT_EQ(map->length, p->getFilesystemProperty(kPropNumClusters).uint64Value());

    // blkls -l -e lists every sector of the image with its state ("a" or
    // "f"); sectors of the data area follow the clusters.
    const std::string image = extract(dir, raw, 2048, sectors, "bitmap.fat");
    const std::string listing = run_tool_ok({"blkls", "-l", "-e", "-f", "fat", image});
    // A sector that blkls does not list keeps the question mark, matches neither state and so
    // counts as a difference.
    std::vector<char> state(sectors, '?');
    // Takes only lines of a number, a bar and one state letter; the header lines of the listing do
    // not match and are passed over.
    std::regex row(R"(^(\d+)\|([af])$)");
    size_t at = 0;
    while (at < listing.size()) {
      // The last line may lack a line end, so the end of the text stands in for it.
      size_t end = listing.find('\n', at);
      if (end == std::string::npos)
        end = listing.size();
      std::string line = listing.substr(at, end - at);
      at = end + 1;
      std::smatch m;
      if (std::regex_match(line, m, row) && std::stoull(m[1]) < sectors)
        state[std::stoull(m[1])] = m[2].str()[0];
    }
    const uint64_t perCluster = map->blockSize / map->sectorSize;
    uint64_t differing = 0, used = 0;
    for (uint64_t cluster = 0; cluster < map->length; cluster++) {
      // Compares the first sector of each cluster: with an offset of 100 and 4 sectors to a
      // cluster, cluster 3 is looked up at sector 112.
      const uint64_t sector = map->offset + cluster * perCluster;
      const bool ours = used_bitmap_test(map, cluster);
      used += ours;
      // The bound keeps a cluster beyond the extracted image from indexing past the vector.
      if (sector < sectors && state[sector] != (ours ? 'a' : 'f'))
        differing++;
    }
    EXPECT_EQ(differing, 0u);
    // Guards against two empty bitmaps that agree. With 512-byte clusters the two remaining files
    // take 586 + 1758 = 2344, above 1200000 / 512 = 2343.
    EXPECT_GT(used, 1200000u / map->blockSize);
  }
}

// ---------------------------------------------------------------- names

TEST(FATNames, ConvertVolumeName) {
  registerFilesystemSupportClasses();
  setenv("LC_ALL", "en_US.UTF-8", 1);
  // The code page is remembered once it is chosen, so it must be forgotten after the locale
  // changes and before the first conversion.
  FATPartitionSupportClass::forgetCodepage();
  PartitionObj partition(2048, 2048, "DOS_FAT_16", std::nullopt, 1);
  FATPartitionSupportObject object(partition);
  struct Row {
    const char *name;
    std::string expected;
  } rows[] = {
      {" my disk ", "MY DISK    "},
      {"a.b", "A_B        "},
      {"\xc3\xa9t\xc3\xa9", "\x90T\x90        "},           // é -> É, 0x90 in 850
      {"Ωmega", "_MEGA      "},                               // no Ω in 850: "_"
      {"a\"*+,./:;<=>?[\\]|z", "A__________"},                 // forbidden, cut at 11
      {"tab\there", "TAB_HERE   "},                           // below 0x20
      {"\xc3\xb5x", "\x05X         "},                          // õ is 0xE5 in 850
      {"x\xc3\xb5", "X\xe5         "},                          // only the first byte is escaped
      {"", "           "},
      {"   ", "           "},
      {"twelve chars", "TWELVE CHAR"},
      {"\xff\xfe", "UNKNOWN    "},                            // not UTF-8: the encoding fails
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    char out[12];
    // Filled with a letter, so that a byte which the conversion leaves unwritten shows up as an x.
    // All 12 bytes must be set: 11 of the label and the closing zero.
    std::memset(out, 'x', sizeof out);
    object.convertVolumeName(r.name, out);
    EXPECT_EQ(label11(out), r.expected);
    EXPECT_EQ(out[11], 0);
  }
  // Removes the locale and the page chosen under it, so that a later test in this process does not
  // inherit them.
  unsetenv("LC_ALL");
  FATPartitionSupportClass::forgetCodepage();
}

TEST(FATNames, ADoubleByteNameIsNeverCutInsideACharacter) {
  registerFilesystemSupportClasses();
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  FATPartitionSupportClass::forgetCodepage();
  // The rest of the test makes sense only with this double-byte page, so another choice stops it
  // here.
  ASSERT_EQ(fat_codepage_number(FATPartitionSupportClass::codepage()), 932u);
  PartitionObj partition(2048, 2048, "DOS_FAT_16", std::nullopt, 1);
  FATPartitionSupportObject object(partition);
  char out[12];
  // Six characters of two bytes each: five fit, and a space.
  object.convertVolumeName("日本語の名前", out);
  std::string encoded(12, '\0');
  size_t length = 0;
  // The five characters that fit are encoded separately and in the failing mode, so a character
  // missing from the page would be noticed and not replaced.
  ASSERT_EQ(fat_codepage_encode(FATPartitionSupportClass::codepage(), "日本語の名", 0, encoded.data(), encoded.size(),
                                &length, FAT_CODEPAGE_FAIL),
            0);
  ASSERT_EQ(length, 10u);
  // Ten bytes of whole characters and one space. Filling the eleventh byte with half of the sixth
  // character would leave a broken name.
  EXPECT_EQ(label11(out), encoded.substr(0, 10) + " ");
  // A second byte that is a backslash in ASCII belongs to its character: ソ is
  // 0x83 0x5C.
  object.convertVolumeName("ソフト", out);
  ASSERT_EQ(fat_codepage_encode(FATPartitionSupportClass::codepage(), "ソフト", 0, encoded.data(), encoded.size(),
                                &length, FAT_CODEPAGE_FAIL),
            0);
  ASSERT_EQ(length, 6u);
  // Confirms that the example really has the backslash byte. A check for forbidden characters that
  // went byte by byte would turn it into an underscore.
  ASSERT_EQ(encoded.substr(0, 2), "\x83\x5c");
  EXPECT_EQ(label11(out), encoded.substr(0, 6) + "     ");
  // A first byte 0xE5 (a lead byte here) is written 0x05.
  object.convertVolumeName("\xe8\x97\xbe", out); // U+85FE: 0xE5 0x60
  // 0xE5 at the start of a directory entry marks it as deleted, so a name that begins with this
  // byte is stored with 0x05. The second byte stays as it is.
  EXPECT_EQ(label11(out).substr(0, 2), "\x05\x60");
  unsetenv("LC_ALL");
  FATPartitionSupportClass::forgetCodepage();
}

// ---------------------------------------------------------------- class tables

TEST(FATClass, RegistrationsAndNameRules) {
  // The lookups by type and by name depend on this registration, so it comes before them.
  registerFilesystemSupportClasses();
  PartitionMapDetector::sharedPartitionMapDetector();
  const auto &types = FATPartitionSupportClass::partitionTypes();
  ASSERT_EQ(types.size(), 19u);
  EXPECT_EQ(types.front(), "DOS_FAT_12");
  EXPECT_EQ(types.back(), "EFI_System_Partition");
  for (const std::string &scheme : {std::string("PCPartitionMap"), std::string("GPTPartitionMap")})
    for (const char *type : {"DOS_FAT_16", "Windows_FAT_32", "EFI_System_Partition"}) {
      const PartitionSupportClass *cls = PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType(type, scheme);
      // In these combinations a type may have no class, but it may not have a different one. The
      // check after the loop demands a class for DOS_FAT_16 on a PC map.
      if (cls) {
        EXPECT_EQ(cls, &FATPartitionSupportClass::shared()) << type << " " << scheme;
      }
    }
  EXPECT_EQ(PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType("DOS_FAT_16", "PCPartitionMap"),
            &FATPartitionSupportClass::shared());
  EXPECT_EQ(FilesystemSupportClass::classNamed("FATPartitionSupportClass"), &FATPartitionSupportClass::shared());
  EXPECT_EQ(FATPartitionSupportClass::maximumNameLength(), 11u);
  EXPECT_TRUE(FATPartitionSupportClass::nameIsUppercaseOnly());
  EXPECT_EQ(FATPartitionSupportClass::mbrType(), 0x0Cu);
}

TEST(FATClass, RoundSizeInBytes) {
  // The four partitions differ in which of the two needed properties they carry: none, both, only
  // the offset or only the cluster size.
  PartitionObj plain(2048, 8192, "DOS_FAT_16", std::nullopt, 1);
  PartitionObj both(2048, 8192, "DOS_FAT_16", std::nullopt, 2);
  PartitionObj onlyOffset(2048, 8192, "DOS_FAT_16", std::nullopt, 3);
  PartitionObj onlyCluster(2048, 8192, "DOS_FAT_16", std::nullopt, 4);
  auto offset = TMProperty::sizePropertyWithKey("Data Offset", "Data offset", 33280);
  auto cluster = TMProperty::sizePropertyWithKey(kPropClusterSize, "Cluster size", 4096);
  both.setFilesystemProperties(std::make_shared<TMPropertyList>(TMPropertyList{cluster, offset}));
  onlyOffset.setFilesystemProperties(std::make_shared<TMPropertyList>(TMPropertyList{offset}));
  onlyCluster.setFilesystemProperties(std::make_shared<TMPropertyList>(TMPropertyList{cluster}));
  const FATPartitionSupportClass &cls = FATPartitionSupportClass::shared();
  EXPECT_TRUE(cls.implementsRoundSizeInBytes());
  struct Row {
    const PartitionObj *partition;
    // Sizes are cut down to the data offset plus whole clusters. 33280 + 40960 + 4095 = 78335
    // becomes 74240, since the last 4095 bytes do not fill a cluster. With a property missing, or
    // no partition, the size comes back unchanged.
    uint64_t bytes, expected;
  } rows[] = {
      {&both, 33280 + 4096 * 10, 33280 + 4096 * 10},
      {&both, 33280 + 4096 * 10 + 4095, 33280 + 4096 * 10},
      {&both, 33280 + 4096 * 10 + 1, 33280 + 4096 * 10},
      {&plain, 1234567, 1234567},
      {&onlyOffset, 1234567, 1234567},
      {&onlyCluster, 1234567, 1234567},
      {nullptr, 1234567, 1234567}, // a proposed partition
  };
  for (const Row &r : rows)
    EXPECT_EQ(cls.roundSizeInBytes(r.bytes, r.partition), r.expected) << r.bytes;
}

TEST(FATClass, FormattedParameters) {
  struct Row {
    // The text follows the order of the parameters, separated by commas. The support class is left
    // out without a trace, and an unknown key is shown with its value, where true prints as 1.
    FormatParameters parameters;
    std::string expected;
  } rows[] = {
      {{{kFormatVolumeName, "Disk"}}, "Volume Name: “Disk”"},
      {{{kFormatClusterSize, 4096u}}, "Cluster Size: 4 KB"},
      {{{kFormatFilesystemSupportClass, &FATPartitionSupportClass::shared()}}, ""},
      {{{kFormatVolumeName, "A"}, {kFormatFilesystemSupportClass, &FATPartitionSupportClass::shared()},
        {kFormatClusterSize, 32768u}, {"Wrapped", true}},
       "Volume Name: “A”, Cluster Size: 32 KB, <Unknown Parameter: Wrapped = 1>"},
  };
  for (const Row &r : rows)
    EXPECT_EQ(FATPartitionSupportClass::shared().formattedParametersFromFormatParameters(r.parameters), r.expected);
}

TEST(FATClass, MightHaveWindowsAndTheMBRTypeTable) {
  registerFilesystemSupportClasses();
  for (const std::string &type : FATPartitionSupportClass::partitionTypes()) {
    PartitionObj partition(2048, 2048, type, std::nullopt, 1);
    FATPartitionSupportObject object(partition);
    // The EFI system partition is the one type in the class's list for which the answer is no.
    EXPECT_EQ(object.mightHaveWindows(), type != "EFI_System_Partition") << type;
  }
  struct Row {
    int fatType;
    // A type that already fits the FAT type is kept, hidden variants included; others are replaced
    // by 0x0C for 3, 0x0E for 2 and 0x01 for 1. So 2 keeps 0x06 but turns 0x07 into 0x0E, while 4
    // and 0 leave the type alone.
    uint32_t before, after;
  } rows[] = {
      {3, 0x0B, 0x0B}, {3, 0x0C, 0x0C}, {3, 0x1B, 0x1B}, {3, 0x1C, 0x1C}, {3, 0x97, 0x97}, {3, 0x98, 0x98},
      {3, 0x06, 0x0C}, {3, 0x07, 0x0C}, {3, kPartitionNoMBRType, 0x0C},
      {2, 0x04, 0x04}, {2, 0x06, 0x06}, {2, 0x0E, 0x0E}, {2, 0x14, 0x14}, {2, 0x16, 0x16}, {2, 0x1E, 0x1E},
      {2, 0x24, 0x24}, {2, 0x56, 0x56}, {2, 0x90, 0x90}, {2, 0x92, 0x92}, {2, 0x9A, 0x9A}, {2, 0x07, 0x0E},
      {2, 0x0C, 0x0E},
      {1, 0x01, 0x01}, {1, 0x11, 0x11}, {1, 0x8D, 0x8D}, {1, 0xAA, 0xAA}, {1, 0x06, 0x01},
      {4, 0x07, 0x07}, {0, 0x07, 0x07},
  };
  for (const Row &r : rows) {
    PartitionObj partition(2048, 2048, "Windows_NTFS", std::nullopt, 1);
    // Set explicitly, so that each row starts from its own type and not from the one that goes
    // with the partition's name.
    partition.setMBRType(r.before);
    FATPartitionSupportObject object(partition);
    object.fixPartitionTypeForFATType(r.fatType);
    EXPECT_EQ(partition.mbrType(), r.after) << "FAT type " << r.fatType << " from " << std::hex << r.before;
  }
}

TEST(FATClass, TheFormatSheetIsTheGenericOneWithThisClass) {
  // Stands in for the real sheets and records which one was asked for, with what partition and
  // class, so the test needs no user interface.
  struct Sheets : PartitionSupportFormatSheets {
    void runHFSFormatSheet(TMDiskAccessController *, PartitionObj &) override { hfs++; }
    void runGenericFormatSheet(TMDiskAccessController *, PartitionObj &p, const PartitionSupportClass *c) override {
      partition = &p;
      chosen = c;
    }
    int hfs = 0;
    PartitionObj *partition = nullptr;
    const PartitionSupportClass *chosen = nullptr;
  };
  auto sheets = std::make_shared<Sheets>();
  setPartitionSupportFormatSheets(sheets);
  PartitionObj partition(2048, 2048, "DOS_FAT_16", std::nullopt, 1);
  FATPartitionSupportObject object(partition);
  object.runFormatUIForController(nullptr);
  // Taken out before the checks, so that a failure leaves no sheet installed for later tests. The
  // local shared pointer keeps the records readable.
  setPartitionSupportFormatSheets(nullptr);
  EXPECT_EQ(sheets->partition, &partition);
  EXPECT_EQ(sheets->chosen, &FATPartitionSupportClass::shared());
  EXPECT_EQ(sheets->hfs, 0);
}

// ---------------------------------------------------------------- code pages

TEST(FATCodepages, EveryPageOfTheTableLoadsFromTheBuiltResources) {
  struct Row {
    const char *locale;
    // The script code found for the locale, and the page chosen for that code. Several codes lead
    // to one page: 29, 35's neighbour 36 and 38 all give 852 or, for 35 itself, 857.
    uint32_t encoding, page;
  } rows[] = {
      {"ja_JP.UTF-8", 1, 932},   {"zh_TW.UTF-8", 2, 950},  {"zh_HK", 2, 950},        {"ko_KR.UTF-8", 3, 949},
      {"ar_EG.UTF-8", 4, 864},   {"he_IL.UTF-8", 5, 862},  {"el_GR.UTF-8", 6, 737},  {"ru_RU.UTF-8", 7, 855},
      {"uk_UA.UTF-8", 7, 855},   {"be_BY", 7, 855},        {"bg_BG", 7, 855},        {"mk_MK", 7, 855},
      {"sr_RS", 7, 855},         {"th_TH.UTF-8", 21, 874}, {"zh_CN.UTF-8", 25, 936}, {"zh_SG", 25, 936},
      {"cs_CZ.UTF-8", 29, 852},  {"pl_PL", 29, 852},       {"hu_HU", 29, 852},       {"sk_SK", 29, 852},
      {"sl_SI", 29, 852},        {"hr_HR.UTF-8", 36, 852}, {"ro_RO", 38, 852},       {"tr_TR.UTF-8", 35, 857},
      {"is_IS", 37, 861},        {"fa_IR.UTF-8", 140, 720}, {"en_US.UTF-8", 0, 850}, {"C", 0, 850},
      {"de_DE@euro", 0, 850},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.locale);
    setenv("LC_ALL", r.locale, 1);
    // Each row needs this, since codepage() would otherwise go on returning the page of the row
    // before.
    FATPartitionSupportClass::forgetCodepage();
    EXPECT_EQ(FATPartitionSupportClass::systemEncoding(), r.encoding);
    EXPECT_EQ(FATPartitionSupportClass::codepageNumberForEncoding(r.encoding), r.page);
    // The number above comes from a table, while this loads the page from the built resources.
    // Only this call notices a page file that is missing or wrong.
    const fat_codepage *page = FATPartitionSupportClass::codepage();
    ASSERT_TRUE(page);
    EXPECT_EQ(fat_codepage_number(page), r.page);
  }
  // A code that none of the locales above leads to, so it is asked for directly.
  EXPECT_EQ(FATPartitionSupportClass::codepageNumberForEncoding(152), 855u);
  // LC_ALL first, then LC_CTYPE, then LANG.
  unsetenv("LC_ALL");
  setenv("LC_CTYPE", "ko_KR.UTF-8", 1);
  setenv("LANG", "ja_JP.UTF-8", 1);
  // No forgetCodepage is needed between these steps: systemEncoding looks at the environment on
  // each call, and only the chosen page is remembered.
  EXPECT_EQ(FATPartitionSupportClass::systemEncoding(), 3u);
  unsetenv("LC_CTYPE");
  EXPECT_EQ(FATPartitionSupportClass::systemEncoding(), 1u);
  unsetenv("LANG");
  FATPartitionSupportClass::forgetCodepage();
}

TEST(FATCodepages, AnEmptyFolderFailsThroughTheAssertionHandlerAndTheNextRequestChoosesAgain) {
  // This style runs the test program anew for the child, which is the sounder choice when other
  // threads may exist at the time of the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a process of its own: the engine's registry is the process's.
  EXPECT_EXIT(
      {
        testsupport::TempDir empty;
        mkdir(empty.file("codepages").c_str(), 0755);
        const std::string built = programResourceFile("codepages/cp850.codepage.gz");
        setenv("TAMSEL_RESOURCES_DIR", empty.path().c_str(), 1);
        setenv("LC_ALL", "C", 1);
        bool failed = false;
        LogCapture capture;
        try {
          // The resources folder now points to an empty codepages folder, so no page can be loaded
          // and the call must end in the assertion. The path of the built page was looked up
          // before the switch, since it could not be found afterwards.
          FATPartitionSupportClass::codepage();
        } catch (const AssertionFailure &failure) {
          // Only the expected message counts. The exit codes tell the failures apart: 2 for no
          // such assertion, 3 for a page that does not load, and 4 for a wrong page or none on the
          // second request.
          failed = std::string(failure.what()).find("Failed to load code page") != std::string::npos;
        }
        if (!failed)
          std::_Exit(2);
        // The folder is not loaded again; a page that arrived meanwhile is
        // what the next request chooses.
        if (!fat_codepage_load(built.c_str()))
          std::_Exit(3);
        const fat_codepage *page = FATPartitionSupportClass::codepage();
        std::_Exit(page && fat_codepage_number(page) == 850 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
