// FAT volume resizes: committed through the resize operation and the queue
// on sfdisk and sgdisk images (judged by fsck.fat, mtype and the map
// judges), previews and their errors, the engine's errors in the resize's
// domains, and the progress phases.
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/runloop.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/operations/PartResizeOperation.h"
#include "tests/shared/support/fat_support_test_util.h"
#include "tests/support/judges.h"

using namespace fattest;
using controllertest::ImageDisk;
using testsupport::run_tool_ok;

namespace {

// Resizes FAT volumes in two ways. The parameterized test queues an operation on the fixture's
// controller and commits it from a worker thread while the main thread turns the run loop. The
// other tests call resizeVolumeToSize on the support object of a map copy, with a previewing or a
// committing context. Outside tools fill the images before the program opens them, and the checks
// read the raw image once the work is finished. This helper gives the main run loop one turn with
// a zero time limit, after queue changes and before teardown.
void endOfAction() { RunLoop::main().runMode(kRunLoopDefaultMode, 0); }

// The class hands out its general object type, so ownership moves to a pointer of the FAT type.
// The object works on p itself: a resize changes the size of that very entry, so p and its map
// must outlive the object.
std::unique_ptr<FATPartitionSupportObject> fatObject(PartitionObj &p) {
  auto object = FATPartitionSupportClass::shared().supportObjectWithPartition(p);
  return std::unique_ptr<FATPartitionSupportObject>(dynamic_cast<FATPartitionSupportObject *>(object.release()));
}

class FATResizeTest : public FATSupportTest {
protected:
  // The base goes first, because the operation controller is built on the controller that it sets
  // up.
  void SetUp() override {
    FATSupportTest::SetUp();
    ops = KXOperationController::create(controller);
  }
  // The reverse of SetUp: work still waiting on the run loop gets its turn while ops exists, then
  // ops goes before the controller beneath it.
  void TearDown() override {
    endOfAction();
    ops.reset();
    FATSupportTest::TearDown();
  }
  // Runs the commit off the main thread, so that the main run loop stays free to serve what the
  // commit asks of it. The plain bool result is read only after join, which orders it after the
  // worker's write.
  bool commit() {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
      result = ops->commitAllOperations();
      done = true;
      RunLoop::main().wakeUp();
    });
    // An EXPECT and not an ASSERT: a return from here would destroy a thread that is still
    // joinable, and that terminates the process.
    EXPECT_TRUE(controllertest::runMainLoopUntil([&] { return done.load(); }));
    worker.join();
    endOfAction();
    return result;
  }
  std::shared_ptr<KXOperationController> ops;
};

// ---------------------------------------------------------------- committed

struct CommitCase {
  // Becomes the last part of the test's name through commitName, so it must be unique and hold
  // only letters, digits and underscores.
  const char *what;
  bool gpt;
  int fatType;
  // Both sizes count 512-byte sectors; a case is a shrink when newSectors is the smaller.
  uint64_t sectors, newSectors;
};

class FATCommittedResize : public FATResizeTest, public ::testing::WithParamInterface<CommitCase> {};

TEST_P(FATCommittedResize, TheVolumeStaysCleanAndItsFilesWhole) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("fsck.fat");
  REQUIRE_TOOL("mtype");
  REQUIRE_TOOL("mdel");
  const CommitCase &c = GetParam();
  REQUIRE_TOOL(c.gpt ? "sgdisk" : "sfdisk");
  // The hidden sectors start at 0, so the 2048 found after the commit can only have been written
  // by the program.
  std::vector<std::string> mkfs{"-F", std::to_string(c.fatType), "-h", "0"};
  // One-sector clusters keep the volumes within FAT32's range, which starts at 65525 clusters.
  // After the shrink to 77824 sectors, two FATs of about 600 sectors each still leave more than
  // 76000.
  if (c.fatType == 32)
    mkfs.insert(mkfs.end(), {"-s", "1"});
  const char *type = c.gpt ? "ef00" : c.fatType == 16 ? "6" : "c";
  std::string raw;
  // The image holds the 2048 sectors before the partition, the larger of the two sizes and some
  // spare space, where the backup GPT fits on a GPT disk.
  const std::string vmdk = makeDisk(dir, "resize", 2048 * 512 + std::max(c.sectors, c.newSectors) * 512 + kMiB,
                                    c.gpt, {{2048, c.sectors, type, mkfs}}, &raw);
  // A filler first, then a file that crosses the new end and one wholly
  // past it; the filler goes, so that the shrink must move both.
  const bool shrink = c.newSectors < c.sectors;
  const uint64_t newBytes = c.newSectors * 512;
  std::map<std::string, std::string> files;
  if (shrink) {
    // For FAT16Shrunk newBytes is 16 MiB, so the filler takes 13 MiB. The 3 MiB file after it
    // would end at 16 MiB of data, but the data area begins behind the FATs, so its tail lies past
    // the new end.
    putFile(dir, raw, 2048, "FILLER.BIN", patternBytes(size_t(newBytes - 3 * kMiB), 9));
    files["CROSS.BIN"] = patternBytes(size_t(3 * kMiB), 10);
    files["PAST.BIN"] = patternBytes(size_t(1 * kMiB + 123), 11);
  } else {
    files["FIRST.BIN"] = patternBytes(size_t(2 * kMiB + 77), 12);
  }
  files["SMALL.TXT"] = patternBytes(700, 13);
  // The list fixes the order of writing, and with it the places on the volume. The count check
  // matters because files[name] would add an empty entry for a file that the case does not have.
  for (const char *name : {"CROSS.BIN", "PAST.BIN", "FIRST.BIN", "SMALL.TXT"})
    if (files.count(name))
      putFile(dir, raw, 2048, name, files[name]);
  if (shrink)
    run_tool_ok({"mdel", "-i", mtoolsImage(raw, 2048), "::FILLER.BIN"});

  KXDiskRef disk = ImageDisk::make(vmdk);
  std::shared_ptr<PartitionObj> p = partitionAt(disk, 2048);
  ASSERT_TRUE(p);
  // A validity of 1 means valid; the preview test below shows that 0 and 2 are refused.
  ASSERT_EQ(p->filesystemValidity(), 1);
  // The size asked for must lie within the partition's own bounds, otherwise the case would not
  // test a resize that the program offers.
  ASSERT_LE(p->realMinimumSize(), c.newSectors);
  ASSERT_GE(p->realMaximumSize(), c.newSectors);
  auto op = PartResizeOperation::resizeOperationForDevice(disk, *p, c.newSectors);
  ASSERT_TRUE(ops->addOperation(op)) << errorText(controller->failureError());
  endOfAction();
  EXPECT_FALSE(op->isDestructive());
  ASSERT_TRUE(commit()) << errorText(controller->failureError());

  // The map.
  testsupport::JudgeResult judged = c.gpt ? testsupport::sgdiskJudge(raw) : testsupport::sfdiskJudge(raw);
  EXPECT_TRUE(judged) << judged.why << "\n" << judged.output;
  // Comparing the whole list also proves that the start stayed at 2048 and that no second entry
  // appeared.
  EXPECT_EQ(judged.layout, (std::vector<testsupport::JudgedPartition>{{2048, c.newSectors}}))
      << testsupport::layoutText(judged.layout);
  // The volume.
  Fsck f = fsck(extract(dir, raw, 2048, c.newSectors, "resized.fat"));
  EXPECT_EQ(f.status, 0) << f.output;
  EXPECT_TRUE(f.complaints.empty()) << joined(f.complaints);
  // FAT32 keeps a second copy of the boot sector, so both the resize and the hidden sectors'
  // update have to reach it.
  EXPECT_FALSE(f.backupDiffers) << f.output;
  // The map write set the hidden sectors.
  EXPECT_EQ(f.hidden, 2048u) << f.output;
  for (const auto &[name, bytes] : files)
    EXPECT_TRUE(readFile(raw, 2048, name) == bytes) << name << " changed";
  // The geometry kept for the partition.
  controller->flushPartitionMapsForDevice(disk, true);
  std::shared_ptr<PartitionObj> after = partitionAt(disk, 2048);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), c.newSectors);
  // The record is read from a map loaded afresh, and must agree with both fsck.fat's cluster count
  // and the new size in bytes.
  fat_format_parameters record{};
  ASSERT_TRUE(storedRecord(*after, record));
  EXPECT_EQ(record.cluster_count, f.dataClusters);
  EXPECT_EQ(uint64_t(record.total_sectors) * record.bytes_per_sector, newBytes);
}

std::string commitName(const ::testing::TestParamInfo<CommitCase> &info) { return info.param.what; }

// The sizes in MiB are 16 to 28, 24 to 16, 40 to 64 and 48 to 38, the last one on both kinds of
// map.
INSTANTIATE_TEST_SUITE_P(Volumes, FATCommittedResize,
                         ::testing::Values(CommitCase{"FAT16Grown", false, 16, 32768, 57344},
                                           CommitCase{"FAT16Shrunk", false, 16, 49152, 32768},
                                           CommitCase{"FAT32Grown", false, 32, 81920, 131072},
                                           CommitCase{"FAT32Shrunk", false, 32, 98304, 77824},
                                           CommitCase{"FAT32ShrunkOnGPT", true, 32, 98304, 77824}),
                         commitName);

// ---------------------------------------------------------------- previews

TEST_F(FATResizeTest, PreviewsCheckTheValidityAndTheStoredGeometry) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("sfdisk");
  std::string raw;
  // The partition has room to grow: 2048 + 65536 sectors end at 33 MiB of the 64 MiB image.
  auto disk = ImageDisk::make(makeDisk(dir, "preview", 64 * kMiB, false, {{2048, 49152, "6", {"-F", "16"}}}, &raw));
  putFile(dir, raw, 2048, "A.BIN", patternBytes(100000, 20));
  struct Case {
    const char *what;
    int32_t validity;
    uint32_t options;
    int attribute; // 0 as read, 1 removed, 2 bytes per sector 0
    const char *domain;
    long code;
  } cases[] = {
      {"valid", 1, 0, 0, nullptr, 0},
      {"not known yet", 0, 0, 0, PartitionSupportErrorDomain, 2},
      {"invalid", 2, 0, 0, PartitionSupportErrorDomain, 2},
      {"invalid but forced", 2, kPartitionSupportResizeForce, 0, nullptr, 0},
      {"no geometry", 1, 0, 1, FATErrorDomain, 2},
      {"no bytes per sector", 1, 0, 2, FATErrorDomain, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case alters the validity, the attribute or the size, so each takes a map copy of its
    // own.
    PartitionMapRef map = mapCopy(disk);
    std::shared_ptr<PartitionObj> p = map->partitionAt(2048);
    ASSERT_TRUE(p);
    // Read before the resize, which replaces these properties on the same partition.
    const uint64_t clusterBytes = p->getFilesystemProperty(kPropClusterSize).uint64Value();
    const uint64_t clusters = p->getFilesystemProperty(kPropNumClusters).uint64Value();
    const uint64_t freeBytes = p->getFilesystemProperty(kPropFreeCount).uint64Value();
    p->setFilesystemValidity(c.validity);
    if (c.attribute == 1)
      p->setAttributeValue(TMValue(), kFATFormatParametersAttribute);
    if (c.attribute == 2) {
      // The record is taken out, given the bad field and stored back as bytes of the same length,
      // so that only bytes_per_sector differs from a good one.
      fat_format_parameters record{};
      ASSERT_TRUE(storedRecord(*p, record));
      record.bytes_per_sector = 0;
      std::vector<uint8_t> bytes(sizeof record);
      std::memcpy(bytes.data(), &record, sizeof record);
      p->setAttributeValue(TMValue(bytes), kFATFormatParametersAttribute);
    }
    auto object = fatObject(*p);
    auto preview = context(disk, false);
    // Starts filled, so that the success cases prove that a resize empties the caller's error.
    Error error("stale", 99);
    const bool resized = object->resizeVolumeToSize(65536, *preview, nullptr, c.options, &error);
    if (!c.domain) {
      ASSERT_TRUE(resized) << error.domain() << " " << error.code();
      EXPECT_TRUE(error.isEmpty());
      EXPECT_EQ(map->partitionAt(2048)->size(), 65536u);
      // The recomputed geometry: more clusters, the new ones free.
      const uint64_t grownClusters = p->getFilesystemProperty(kPropNumClusters).uint64Value();
      EXPECT_GT(grownClusters, clusters);
      // kPropFreeCount holds bytes, not clusters. With 2048-byte clusters, 100 more clusters would
      // raise it by 204800.
      EXPECT_EQ(p->getFilesystemProperty(kPropFreeCount).uint64Value(),
                freeBytes + (grownClusters - clusters) * clusterBytes);
    } else {
      EXPECT_FALSE(resized);
      EXPECT_EQ(error.domain(), c.domain);
      EXPECT_EQ(error.code(), c.code);
      // Only the refusal for the validity brings a text of its own; the two geometry errors carry
      // just domain and code.
      if (c.code == 2 && std::string(c.domain) == PartitionSupportErrorDomain) {
        EXPECT_EQ(error.localizedDescription(),
                  "FAT filesystem resize failed because the volume is inconsistent. Check your filesystem for errors "
                  "(using Disk Utility or Windows, for example).");
      } else {
        EXPECT_TRUE(error.userInfoValue(kErrorLocalizedDescriptionKey).empty());
      }
      EXPECT_EQ(map->partitionAt(2048)->size(), 49152u);
    }
    // Without an error pointer: the same answer.
    PartitionMapRef again = mapCopy(disk);
    std::shared_ptr<PartitionObj> q = again->partitionAt(2048);
    q->setFilesystemValidity(c.validity);
    if (c.attribute == 1)
      q->setAttributeValue(TMValue(), kFATFormatParametersAttribute);
    // The case of the zeroed field is not repeated, since this fresh copy still has its good
    // record.
    if (c.attribute != 2) {
      EXPECT_EQ(fatObject(*q)->resizeVolumeToSize(65536, *preview, nullptr, c.options, nullptr), !c.domain);
    }
  }
}

// ---------------------------------------------------------------- committed errors and phases

TEST_F(FATResizeTest, EngineErrorsMapToTheTableAndPhasesAreNamedOnce) {
  REQUIRE_TOOL("mkfs.fat");
  REQUIRE_TOOL("sfdisk");
  struct Case {
    const char *what;
    int fatType;
    // BIG.BIN takes 12 MiB of the FAT16 volumes. 32768 sectors are 16 MiB and hold it, while 16384
    // are 8 MiB and cannot. 180224 one-sector clusters go far beyond FAT16's limit.
    uint64_t newSectors;
    bool readOnly;
    const char *domain; // null: success
    long code;
    const char *message;
    const char *fatError;
  } cases[] = {
      {"shrunk", 16, 32768, false, nullptr, 0, nullptr, nullptr},
      {"below the used space", 16, 16384, false, FATErrorDomain, 1,
       "FAT filesystem resize failed because there is not enough free space to shrink the filesystem to the "
       "requested size. Try again after increasing the size of the partition.",
       nullptr},
      {"writes fail", 16, 32768, true, kPOSIXErrorDomain, 5,
       "FAT filesystem resize failed because there was a problem reading or writing to the disk.", nullptr},
      {"too many clusters", 16, 180224, false, PartitionSupportErrorDomain, 4, nullptr, "7"},
      {"FAT12", 12, 12288, false, PartitionSupportErrorDomain, 4, nullptr, "4"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw;
    // FAT16 of one-sector clusters: its most is 65524 clusters.
    std::vector<std::string> mkfs{"-F", std::to_string(c.fatType), "-s", c.fatType == 16 ? "1" : "4"};
    const uint64_t sectors = c.fatType == 16 ? 49152 : 16384;
    const std::string vmdk =
        makeDisk(dir, "engine" + std::to_string(n++), 200 * kMiB, false, {{2048, sectors, "6", mkfs}}, &raw);
    putFile(dir, raw, 2048, "BIG.BIN", patternBytes(size_t(c.fatType == 16 ? 12 * kMiB : kMiB), 21));
    // Both branches are converted to KXDiskRef because the conditional needs one common type.
    KXDiskRef disk = c.readOnly ? KXDiskRef(ReadOnlyImageDisk::make(vmdk, raw)) : KXDiskRef(ImageDisk::make(vmdk));
    PartitionMapRef map = mapCopy(disk);
    ASSERT_TRUE(map);
    std::shared_ptr<PartitionObj> p = map->partitionAt(2048);
    ASSERT_TRUE(p);
    auto object = fatObject(*p);
    if (c.fatType == 12) {
      // A preview refuses too, so that a forced resize changes the entry
      // alone.
      Error previewError;
      auto preview = context(disk, false);
      EXPECT_FALSE(object->resizeVolumeToSize(c.newSectors, *preview, nullptr, kPartitionSupportResizeForce,
                                              &previewError));
      EXPECT_EQ(previewError.code(), 4);
      EXPECT_EQ(previewError.userInfoValue("FATError"), "4");
    }
    optest::RecordingOperationDelegate delegate;
    auto commit = context(disk, true);
    Error error;
    // The same object then takes the committing call, so for FAT12 this also shows that the
    // refused preview left it usable.
    const bool resized = object->resizeVolumeToSize(c.newSectors, *commit, &delegate,
                                                    kPartitionSupportResizeThroughPartitionCache, &error);
    // The program's caches are closed before outside tools read the raw image.
    controller->closeEverything();
    if (!c.domain) {
      ASSERT_TRUE(resized) << error.domain() << " " << error.code() << " " << error.localizedDescription();
      EXPECT_EQ(map->partitionAt(2048)->size(), c.newSectors);
      fat_format_parameters record{};
      ASSERT_TRUE(storedRecord(*p, record));
      EXPECT_EQ(uint64_t(record.total_sectors) * record.bytes_per_sector, c.newSectors * 512);
      // Each phase's name once, before its progress.
      std::vector<std::string> names;
      for (const std::string &call : delegate.calls())
        if (call.rfind("sub ", 0) == 0)
          names.push_back(call.substr(4));
      ASSERT_FALSE(names.empty());
      // std::unique drops only neighbours that are equal, hence the sort. It works on a copy, so a
      // failure still prints the names in the order of the calls.
      std::vector<std::string> unique = names;
      std::sort(unique.begin(), unique.end());
      EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << joined(names);
      // A phase need not occur, but a name outside this list fails.
      const std::vector<std::string> known{"Compacting data", "Moving data", "Moving FAT",
                                           "Initializing new FAT entries"};
      for (const std::string &name : names)
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
      // The first call must already be a name, so no progress is reported before it.
      EXPECT_EQ(delegate.calls().front().rfind("sub ", 0), 0u);
      Fsck f = fsck(extract(dir, raw, 2048, c.newSectors, "engine.fat"));
      EXPECT_TRUE(f.complaints.empty()) << joined(f.complaints);
    } else {
      EXPECT_FALSE(resized);
      EXPECT_EQ(error.domain(), c.domain);
      EXPECT_EQ(error.code(), c.code);
      if (c.message) {
        EXPECT_EQ(error.localizedDescription(), c.message);
      }
      if (c.fatError) {
        EXPECT_EQ(error.userInfoValue("FATError"), c.fatError);
      }
      // A failed commit must leave the entry's size in the map copy alone, as well as the volume.
      EXPECT_EQ(map->partitionAt(2048)->size(), sectors);
      if (!c.readOnly) {
        // The volume is as it was.
        Fsck f = fsck(extract(dir, raw, 2048, sectors, "unchanged.fat"));
        EXPECT_TRUE(f.complaints.empty()) << joined(f.complaints);
        EXPECT_TRUE(readFile(raw, 2048, "BIG.BIN") == patternBytes(size_t(c.fatType == 16 ? 12 * kMiB : kMiB), 21));
      }
    }
  }
}

TEST_F(FATResizeTest, AVolumeThatDoesNotOpenFailsWithCode1) {
  REQUIRE_TOOL("sfdisk");
  std::string raw;
  // The empty list of mkfs.fat arguments leaves the partition without a filesystem, so the map has
  // an entry but nothing can be opened in it.
  auto disk = ImageDisk::make(makeDisk(dir, "noopen", 64 * kMiB, false, {{2048, 49152, "6", {}}}, &raw));
  PartitionMapRef map = mapCopy(disk);
  auto object = fatObject(*map->partitionAt(2048));
  auto commit = context(disk, true);
  Error error;
  EXPECT_FALSE(object->resizeVolumeToSize(32768, *commit, nullptr, 0, &error));
  EXPECT_EQ(error.domain(), PartitionSupportErrorDomain);
  EXPECT_EQ(error.code(), 1);
  EXPECT_EQ(error.localizedDescription(), "Unable to open filesystem");
}

} // namespace
