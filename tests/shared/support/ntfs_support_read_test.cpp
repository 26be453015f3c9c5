// Reading NTFS volumes for the inspector: the properties ntfs-3g's tools
// report, the background check and the sizes it unlocks, dirty and
// inconsistent volumes with their one-time warnings, a cancelled check,
// the class's tables and the used-cluster bitmap against sleuthkit.
#include <gtest/gtest.h>

#include <sstream>

#include "shared/disk/DiskCache.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"
#include "tests/shared/support/ntfs_support_test_support.h"

using namespace ntfssupporttest;

namespace {

// The tests build real NTFS volumes inside partition images, read them through the map controller
// and compare its answers with those of independent command line tools. volumeDisk formats and
// fills a scratch volume, patches it if asked and copies it to block 2048 of an image. Reading
// that disk's map yields the partition and queues a background check, whose verdict sits under
// controller keys, so tests that want sizes wait for the jobs and then fetch the partition again.
// The table test needs no image and calls the support class directly.
struct ReadCase {
  const char *what;
  Scheme scheme;
  ntfsfixtures::FormatOptions format;
};

// The helper takes its numbers by position: size, cluster and sector in bytes, then hidden
// sectors, heads and sectors per track. The rows vary cluster size, sector size and map scheme,
// because the expected minimum and maximum sizes depend on the first two.
std::vector<ReadCase> readCases() {
  auto f = [](uint64_t size, uint32_t cluster, uint32_t sector, uint32_t hidden, uint32_t heads, uint32_t sectors,
              const char *label) {
    ntfsfixtures::FormatOptions o;
    o.size = size;
    o.cluster = cluster;
    o.sector = sector;
    o.hidden = hidden;
    o.heads = heads;
    o.sectors = sectors;
    o.label = label;
    return o;
  };
  return {
      {"512-byte clusters, no name", Scheme::PC, f(16 * kMiB, 512, 512, 0, 0, 0, "")},
      {"4096-byte clusters, hidden sectors and geometry", Scheme::PC, f(16 * kMiB, 4096, 512, 2048, 255, 63, "Data")},
      {"65536-byte clusters", Scheme::PC, f(32 * kMiB, 65536, 512, 63, 16, 32, "Big")},
      {"4096-byte sectors", Scheme::PC, f(16 * kMiB, 4096, 4096, 0, 0, 0, "Sectors")},
      {"a basic data partition of a GUID map", Scheme::GPT, f(16 * kMiB, 4096, 512, 0, 16, 32, "GPT volume")},
  };
}

class NTFSSupportReading : public NTFSSupportTest {
protected:
  // The partition as the map controller's read leaves it for the inspector
  // (a GUID map's basic data partition reads as NTFS through the probe).
  std::shared_ptr<PartitionObj> readPartition(const KXDiskRef &disk) {
    // Passing false drops the cached map but keeps the details a check has stored, so a second
    // call after the check sees its results instead of a fresh pending state.
    controller->flushPartitionMapsForDevice(disk, false);
    return partitionAt(controller->partitionMapForDevice(disk, kPMCMapOptionDontWait), kBase);
  }
};

TEST_F(NTFSSupportReading, PropertiesMatchTheToolsAndTheCheckUnlocksTheSizes) {
  for (const char *tool : {"mkntfs", "ntfscp", "ntfsinfo", "ntfscluster", "file", "sfdisk", "sgdisk"})
    REQUIRE_TOOL(tool);
  int n = 0;
  for (const ReadCase &c : readCases()) {
    SCOPED_TRACE(c.what);
    // The counter advances inside this call, so disk read0 pairs with the extracted volume1. Both
    // names stay unique across the cases, which share one directory.
    VolumeDisk v = volumeDisk("read" + std::to_string(n++), c.format, c.scheme,
                              {{"/one.bin", 300000, 1}, {"/two.bin", 70000, 2}});
    // The tools judge bytes copied back out of the partition, not the scratch volume, so they see
    // what the controller reads.
    const std::string volume = extract(dir, "volume" + std::to_string(n), v.raw, v.base, v.blocks);
    auto info = ntfsfixtures::ntfsinfo_volume(volume);
    const uint64_t clusters = std::stoull(info["Volume Size in Clusters"]);
    const uint64_t cs = c.format.cluster, ss = c.format.sector;

    std::shared_ptr<PartitionObj> before = readPartition(v.disk);
    ASSERT_TRUE(before);
    // Before the check has answered: no free space, validity 0.
    EXPECT_EQ(before->filesystemValidity(), kFilesystemValidityPending);
    EXPECT_FALSE(fsProperty(*before, kPropFreeCount));
    // This compares order as well as content, so adding or moving a property in the pending list
    // breaks it.
    EXPECT_EQ(fsKeys(*before), (std::vector<std::string>{kPropFSType, kPropClusterSize, kPropNumClusters, kPropSectorSize,
                                                         kNTFSPropVolumeFlags, kPropHiddenSectors, kNTFSPropVersion}));
    EXPECT_EQ(before->filesystemName(), c.format.label.empty() ? std::string("Untitled") : c.format.label);
    // Only the GUID case lacks an MBR type of its own; volumeDisk writes 0x07 into the PC maps.
    EXPECT_EQ(before->mbrType(), 0x07u) << "a partition without one gets the NTFS type";
    ASSERT_TRUE(fsProperty(*before, kPropFSType));
    EXPECT_EQ(fsProperty(*before, kPropFSType)->value().stringValue(), "NTFS");
    EXPECT_EQ(fsProperty(*before, kPropClusterSize)->value().uint64Value(), cs);
    EXPECT_EQ(fsProperty(*before, kPropClusterSize)->type(), kTMPropertyTypeSizeBytes);
    EXPECT_EQ(fsProperty(*before, kPropSectorSize)->value().uint64Value(), ss);
    EXPECT_EQ(fsProperty(*before, kPropNumClusters)->value().uint64Value(), clusters);
    // The property holds the hexadecimal digits without a prefix, while ntfsinfo prints one, hence
    // the added 0x.
    EXPECT_EQ("0x" + fsProperty(*before, kNTFSPropVolumeFlags)->value().stringValue(), info["Volume Flags"]);
    EXPECT_EQ(fsProperty(*before, kNTFSPropVersion)->value().stringValue(), info["Volume Version"]);
    // The file tool leaves out a zero field. fileField then returns 0 if the sector was still
    // recognised as NTFS and -1 if it was not, so the rows without hidden sectors remain a real
    // comparison.
    EXPECT_EQ(int64_t(fsProperty(*before, kPropHiddenSectors)->value().uint64Value()),
              fileField(volume, 0, "hidden sectors"));

    controller->waitForBackgroundJobsToFinish();
    EXPECT_EQ(std::any_cast<std::string>(controller->valueForKey(kConsistencyKey, *before, v.disk)), kConsistent);
    std::shared_ptr<PartitionObj> after = readPartition(v.disk);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->filesystemValidity(), kFilesystemValidityValid);
    ASSERT_TRUE(fsProperty(*after, kPropFreeCount));
    const uint64_t freeBytes = ntfsclusterFreeBytes(volume);
    EXPECT_EQ(fsProperty(*after, kPropFreeCount)->value().uint64Value(), freeBytes);
    const uint64_t used = clusters - freeBytes / cs;
    // The minimum is the used clusters plus one sector, counted in 512-byte blocks whatever the
    // volume's sector size. With 4096-byte sectors the extra sector therefore adds 8 blocks.
    EXPECT_EQ(after->realMinimumSize(), (used * cs + ss) / 512);
    // The largest volume has 0xFFFFFFFF clusters plus one sector. With 512-byte clusters and
    // sectors that is exactly 4294967296 blocks. The ull suffix keeps the product in 64 bits.
    EXPECT_EQ(after->realMaximumSize(), (ss + cs * 0xFFFFFFFFull) / 512);
    EXPECT_TRUE(controller->warningsForDevice(v.disk).value_or(std::vector<std::string>{}).empty());
  }
}

TEST_F(NTFSSupportReading, AThousandClustersWithSixHundredUsedAllowASixHundredClusterMinimum) {
  for (const char *tool : {"mkntfs", "ntfscp", "ntfscluster", "sfdisk"})
    REQUIRE_TOOL(tool);
  // 1000 clusters of 4096 bytes and the boot sector's backup.
  ntfsfixtures::FormatOptions o;
  // The extra 512 bytes must not become a cluster: the volume is 8001 blocks long but has 1000
  // clusters.
  o.size = 1000 * 4096 + 512;
  const std::string probe = dir.file("probe.ntfs");
  ASSERT_TRUE(ntfsfixtures::make_volume(probe, o));
  const uint64_t usedByMetadata = 1000 - ntfsclusterFreeBytes(probe) / 4096;
  // The subtraction below is unsigned, so more than 600 clusters of metadata would wrap to an
  // enormous filler.
  ASSERT_LT(usedByMetadata, 600u);
  // A file grows the metadata too: measure by how much, then fill so.
  uint64_t filler = (600 - usedByMetadata) * 4096;
  ASSERT_TRUE(ntfsfixtures::put_file(probe, "/filler.bin", seededBytes(filler, 3)));
  // If the first fill leaves 602 clusters in use, the overshoot is 2 and the filler shrinks by
  // 8192 bytes. An undershoot also works: the unsigned values wrap, and subtracting the wrapped
  // product adds the missing bytes.
  const uint64_t overshoot = 1000 - ntfsclusterFreeBytes(probe) / 4096 - 600;
  filler -= overshoot * 4096;
  // The final volume is formatted afresh with the corrected length, so the probe's first, larger
  // file leaves no trace in it.
  VolumeDisk v = volumeDisk("thousand", o, Scheme::PC, {{"/filler.bin", filler, 3}});
  const std::string volume = extract(dir, "thousand.part", v.raw, v.base, v.blocks);
  ASSERT_EQ(ntfsclusterFreeBytes(volume), 400u * 4096) << "the fixture must use 600 clusters";
  std::shared_ptr<PartitionObj> p = checkedPartition(v.disk);
  ASSERT_TRUE(p);
  EXPECT_EQ(fsProperty(*p, kPropNumClusters)->value().uint64Value(), 1000u);
  // 600 clusters of 4096 bytes are 2457600 bytes; with the 512-byte sector that makes 2458112, or
  // 4801 blocks.
  EXPECT_EQ(p->realMinimumSize(), 4801u);
  // The free count is in bytes, not clusters: 400 * 4096 = 1638400.
  EXPECT_EQ(fsProperty(*p, kPropFreeCount)->value().uint64Value(), 1638400u);
}

TEST_F(NTFSSupportReading, ADirtyVolumeIsWarnedOfOnceAndOnlyAForcedResizePreviewPasses) {
  for (const char *tool : {"mkntfs", "sfdisk"})
    REQUIRE_TOOL(tool);
  ntfsfixtures::FormatOptions o;
  o.label = "Dirty";
  VolumeDisk v = volumeDisk("dirty", o, Scheme::PC, {}, 0x07, 64 * kMiB, markDirty);
  std::shared_ptr<PartitionObj> p = reread(v.disk);
  ASSERT_TRUE(p);
  // The second read gives a repeated warning its chance to appear; the comparison with a
  // one-element list below would then fail.
  p = reread(v.disk);
  ASSERT_TRUE(p);
  controller->waitForBackgroundJobsToFinish();
  // A dirty volume shows only its type and the mark, without cluster counts or version. The mark
  // is expected on a partition fetched before the wait, unlike the inconsistent case, which reads
  // again after its check.
  EXPECT_EQ(fsKeys(*p), (std::vector<std::string>{kPropFSType, kNTFSPropInconsistent}));
  // Dirty and inconsistent volumes share one property key; only the display name tells them apart.
  EXPECT_EQ(fsProperty(*p, kNTFSPropInconsistent)->name(), "Volume dirty");
  EXPECT_TRUE(fsProperty(*p, kNTFSPropInconsistent)->value().boolValue());
  EXPECT_EQ(std::any_cast<std::string>(controller->valueForKey(kConsistencyKey, *p, v.disk)), kInconsistent);
  const auto warnings = controller->warningsForDevice(v.disk).value_or(std::vector<std::string>{});
  const std::string text = "NTFS volume \xE2\x80\x9C" + p->displayName() +
                           "\xE2\x80\x9D was not unmounted cleanly. You should run Windows and shut down cleanly if "
                           "you want to alter this volume safely.";
  EXPECT_EQ(warnings, std::vector<std::string>{text});

  // A preview of a resize: NO unless forced.
  auto preview = context(v.disk, false);
  // The resize changes the partition it works on, so it runs on a copy of the map and leaves the
  // controller's own map alone.
  PartitionMapRef copy = controller->partitionMapForDevice(v.disk)->copy();
  std::shared_ptr<PartitionObj> inCopy = copy->partitionAt(kBase);
  // The support object is kept in a variable because resizingSupport returns a plain pointer
  // obtained from it, which is used in the calls below.
  auto object = inCopy->supportObject();
  PartitionSupportResizing *resizing = resizingSupport(object.get());
  ASSERT_TRUE(resizing);
  Error error;
  // The refusal is a false result with an empty error, so a caller cannot rely on the error alone.
  // The size asked for is 2048 blocks, or 1 MiB, below the current one.
  EXPECT_FALSE(resizing->resizeVolumeToSize(v.blocks - 2048, *preview, nullptr, kPartitionSupportResizeKeepEmbeddedInPlace,
                                            &error));
  EXPECT_TRUE(error.isEmpty()) << errorText(error);
  EXPECT_TRUE(resizing->resizeVolumeToSize(v.blocks - 2048, *preview, nullptr,
                                           kPartitionSupportResizeKeepEmbeddedInPlace | kPartitionSupportResizeForce,
                                           &error));
  // Even without committing, the forced preview must show the new size on the copied partition.
  EXPECT_EQ(inCopy->size(), v.blocks - 2048);
}

TEST_F(NTFSSupportReading, AnInconsistentVolumeIsWarnedOfAndMarked) {
  for (const char *tool : {"mkntfs", "sfdisk", "ntfsresize"})
    REQUIRE_TOOL(tool);
  ntfsfixtures::FormatOptions o;
  o.label = "Broken";
  VolumeDisk v = volumeDisk("broken", o, Scheme::PC, {}, 0x07, 64 * kMiB, clearFirstBitmapBit);
  std::string judged;
  const std::string volume = extract(dir, "broken.part", v.raw, v.base, v.blocks);
  // An outside judge confirms the damage first, so a patch that failed to take effect is not
  // mistaken for a failure of the check.
  ASSERT_EQ(ntfsresizeInfo(volume, &judged), 1) << "ntfsresize must find the fixture inconsistent:\n" << judged;
  std::shared_ptr<PartitionObj> p = checkedPartition(v.disk);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::any_cast<std::string>(controller->valueForKey(kConsistencyKey, *p, v.disk)), kInconsistent);
  // No used-cluster count is kept for an inconsistent volume, so no free space is offered and the
  // validity does not become valid.
  EXPECT_FALSE(controller->valueForKey(kNumUsedClusters, *p, v.disk).has_value());
  ASSERT_TRUE(fsProperty(*p, kNTFSPropInconsistent));
  EXPECT_EQ(fsProperty(*p, kNTFSPropInconsistent)->name(), "Volume inconsistent");
  EXPECT_FALSE(fsProperty(*p, kPropFreeCount));
  EXPECT_NE(p->filesystemValidity(), kFilesystemValidityValid);
  // The literal is split around the name because a hexadecimal escape takes in every hex digit
  // that follows: the B of Broken would otherwise join \x9C.
  EXPECT_EQ(controller->warningsForDevice(v.disk).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"NTFS volume \xE2\x80\x9C" "Broken" "\xE2\x80\x9D is inconsistent. You should run "
                                     "Windows and get it to check and fix errors on this volume."});
}

TEST_F(NTFSSupportReading, ACancelledCheckStoresNothingAndLetsGoOfVolumeAndCache) {
  REQUIRE_TOOL("mkntfs");
  REQUIRE_TOOL("sfdisk");
  VolumeDisk v = volumeDisk("cancel", {}, Scheme::PC);
  // A job ahead of the check holds the thread until it is cancelled.
  auto gate = std::make_shared<controllertest::Gate>();
  controller->scheduleJobOnTarget([gate] { gate->pass(); }, v.disk);
  // The blocking job must already be inside the gate before the map is read, so that the check
  // queued by that read has to line up behind it.
  ASSERT_TRUE(gate->waitForWaiting(1));
  std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(v.disk, kPMCMapOptionDontWait), kBase);
  ASSERT_TRUE(p);
  // The unknown verdict is a stored value that marks the check as outstanding; after the
  // cancellation the same key has no value at all.
  EXPECT_EQ(std::any_cast<std::string>(controller->valueForKey(kConsistencyKey, *p, v.disk)), kUnknownConsistency);
  // The job holds the volume's cache open.
  EXPECT_FALSE(DiskCache::allCaches().empty());
  // Cancelling comes before opening the gate. In the other order the check could run and store its
  // verdict before the cancellation arrived.
  controller->cancelBackgroundJobs();
  gate->open();
  controller->waitForBackgroundJobsToFinish();
  // The cancellation forgot the details with the maps; the job stored
  // nothing after it, and closed its cache.
  EXPECT_FALSE(controller->valueForKey(kConsistencyKey, *p, v.disk).has_value());
  EXPECT_FALSE(controller->valueForKey(kNumUsedClusters, *p, v.disk).has_value());
  // The list covers all open caches, so one left behind by anything else would fail this too.
  EXPECT_TRUE(DiskCache::allCaches().empty()) << "the job closes its cache";
  // The next read starts over.
  std::shared_ptr<PartitionObj> again = partitionAt(controller->partitionMapForDevice(v.disk, kPMCMapOptionDontWait), kBase);
  ASSERT_TRUE(again);
  // Pending again, rather than valid or unknown for good, shows that a cancelled check can be
  // queued anew; the lines below let it finish.
  EXPECT_EQ(again->filesystemValidity(), kFilesystemValidityPending);
  std::shared_ptr<PartitionObj> checked = checkedPartition(v.disk);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->filesystemValidity(), kFilesystemValidityValid);
}

// ---------------------------------------------------------------- tables

TEST(NTFSSupportTables, RoundingFormattedParametersAndClassAnswers) {
  // This test does not use the NTFS fixture, whose SetUp registers the classes, so it does so
  // itself before the lookups by type and by name.
  registerFilesystemSupportClasses();
  const NTFSPartitionSupportClass &cls = NTFSPartitionSupportClass::shared();
  EXPECT_EQ(cls.className(), "NTFSPartitionSupportClass");
  EXPECT_EQ(cls.maximumNameLength(), 32u);
  EXPECT_FALSE(cls.nameIsUppercaseOnly());
  EXPECT_TRUE(cls.implementsRoundSizeInBytes());
  for (const char *type : {"Windows_NTFS", "Windows_NTFS_Hidden"})
    EXPECT_EQ(PartitionTypeMap::sharedPartitionTypeMap().supportClassForPartitionType(type, "PCPartitionMap"), &cls)
        << type;
  // Lookups are compared by address: each route must lead to the one shared instance, not to an
  // equal copy.
  EXPECT_EQ(FilesystemSupportClass::classNamed("NTFSPartitionSupportClass"), &cls);

  // Rounding: a partition with and without cluster and sector properties,
  // and none at all.
  auto withProperties = [](std::optional<uint64_t> cluster, std::optional<uint64_t> sector) {
    auto p = PartitionObj::partitionWithBase(2048, 1 << 20, "Windows_NTFS", std::nullopt, 1);
    auto list = std::make_shared<TMPropertyList>();
    // A missing value adds no property, while 0 adds one holding zero. The rows below test both,
    // and both must fall back to the same defaults.
    if (cluster)
      list->push_back(TMProperty::sizePropertyWithKey(kPropClusterSize, "Cluster size", *cluster));
    if (sector)
      list->push_back(TMProperty::sizePropertyWithKey(kPropSectorSize, "Sector size", *sector));
    p->setFilesystemProperties(list);
    return p;
  };
  // Sizes round down to whole clusters plus one sector. With the defaults of 4096 and 512, 10000 -
  // 512 = 9488 leaves 1296 over two clusters, giving 8704. In the same way 4608 stays, 4607 drops
  // to 512, and 100, which is less than a sector, becomes 0.
  struct Row {
    uint64_t bytes;
    std::optional<uint64_t> cluster, sector;
    // False passes a null partition, which must round with the defaults.
    bool partition;
    uint64_t rounded;
  } rows[] = {
      {10000, std::nullopt, std::nullopt, false, 8704},
      {10000, std::nullopt, std::nullopt, true, 8704},
      {10000, 0, 0, true, 8704},
      {200000, 65536, 4096, true, 200000 - (200000 - 4096) % 65536},
      {65536 * 3 + 4096, 65536, 4096, true, 65536 * 3 + 4096},
      {4608, 4096, 512, true, 4608},
      {4607, 4096, 512, true, 512},
      {100, 4096, 512, true, 0},
  };
  for (const Row &r : rows) {
    auto p = withProperties(r.cluster, r.sector);
    EXPECT_EQ(cls.roundSizeInBytes(r.bytes, r.partition ? p.get() : nullptr), r.rounded) << r.bytes;
  }

  FormatParameters parameters;
  parameters.set(kFormatVolumeName, "Windows");
  // The class pointer is a known parameter that the text leaves out, whereas an unknown key is
  // printed with its value.
  parameters.set(kFormatFilesystemSupportClass, static_cast<const PartitionSupportClass *>(&cls));
  parameters.set("Mystery", 42);
  EXPECT_EQ(cls.formattedParametersFromFormatParameters(parameters),
            "Volume Name: \xE2\x80\x9CWindows\xE2\x80\x9D, <Unknown Parameter: Mystery = 42>");
  EXPECT_EQ(cls.formattedParametersFromFormatParameters(FormatParameters{}), "");

  auto p = withProperties(std::nullopt, std::nullopt);
  NTFSPartitionSupportObject object(*p);
  EXPECT_TRUE(object.mightHaveWindows());
  EXPECT_TRUE(object.supportsRenaming());
  EXPECT_TRUE(object.implementsWillWritePartitionTable());
}

// ---------------------------------------------------------------- used bitmap

TEST_F(NTFSSupportReading, TheUsedBitmapAgreesWithSleuthkit) {
  for (const char *tool : {"mkntfs", "ntfscp", "sfdisk", "blkls"})
    REQUIRE_TOOL(tool);
  ntfsfixtures::FormatOptions o;
  o.size = 24 * kMiB;
  // The files add allocated clusters beyond the metadata: 768 for the first and 4 for the second,
  // whose 12345 bytes just exceed three clusters.
  VolumeDisk v = volumeDisk("bitmap", o, Scheme::PC, {{"/a.bin", 3 * kMiB, 4}, {"/b.bin", 12345, 5}});
  std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(v.disk), kBase);
  ASSERT_TRUE(p);
  auto object = p->supportObject();
  ASSERT_TRUE(usedBitmapSupport(object.get()));
  auto c = context(v.disk, false);
  std::shared_ptr<KXUsedBitmap> bitmap = usedBitmapSupport(object.get())->usedBitmapWithContext(c.get(), 0);
  ASSERT_TRUE(bitmap);
  // The plain pointer comes from the bitmap object, which must stay in scope for the whole
  // comparison.
  const used_bitmap *map = bitmap->usedBitmap();
  EXPECT_EQ(map->offset, 0u);
  EXPECT_EQ(map->blockSize, 4096u);

  // blkls takes the offset in sectors, so the partition's base block is passed as it is. With -e
  // it lists every cluster, allocated or not.
  std::istringstream listing(testsupport::run_tool_ok(
      {"blkls", "-l", "-e", "-f", "ntfs", "-o", std::to_string(v.base), v.raw}));
  std::string line;
  uint64_t listed = 0, differ = 0, firstDiffer = ~0ull;
  while (std::getline(listing, line)) {
    const size_t bar = line.find('|');
    // Header lines do not start with a digit and are skipped; data lines look like 17|a, the
    // cluster number and its state.
    if (bar == std::string::npos || line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])))
      continue;
    const uint64_t cluster = std::stoull(line.substr(0, bar));
    const bool allocated = line.substr(bar + 1) == "a";
    listed++;
    if (allocated != used_bitmap_test(map, cluster)) {
      differ++;
      firstDiffer = std::min(firstDiffer, cluster);
    }
  }
  // Without this count an empty or shortened listing would pass, since no differences would be
  // found in it.
  EXPECT_EQ(listed, map->length);
  EXPECT_EQ(differ, 0u) << "first at cluster " << firstDiffer;
}

} // namespace
