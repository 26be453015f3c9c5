// Writing NTFS volumes: resizes committed through the operation queue and
// judged by ntfs-3g's tools, the resize error table, format with the MBR
// type rule, rename, the clone finish, and the boot sector's hidden sectors
// and geometry rewritten when the map is written (on a 4096-byte-sector
// loop device too).
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/foundation/log.h"
#include "shared/maps/pc/chs.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "tests/shared/maps/pc/pcmap_test_support.h"
#include "tests/shared/support/ntfs_support_test_support.h"
#include "tests/support/judges.h"

using namespace ntfssupporttest;

namespace {

// At 512 bytes a block this is 65536 blocks, and at 4096 bytes a cluster 8192 clusters; the tests
// below convert between the three units by hand.
constexpr uint64_t kVolumeBytes = 32 * kMiB;

// Files that spread over the volume: after a shrink to 24 MiB some lie
// across and past the new end (checked with ntfscluster below).
std::vector<PutFile> spreadFiles() {
  // The five files hold 17 MiB and 1000 bytes, so they still fit a volume of 24 MiB. A change to
  // these sizes must keep that true, or the shrinks fail for lack of room.
  return {{"/a.bin", 6 * kMiB, 11}, {"/b.bin", 6 * kMiB, 12}, {"/c.bin", 3 * kMiB, 13}, {"/d.bin", 2 * kMiB, 14},
          {"/small.txt", 1000, 15}};
}

// Holds the check shared by the resize tests that go through the queue. It looks at the raw image
// with outside tools, so a wrong result is not hidden by the code that wrote it.
class NTFSSupportWriting : public NTFSSupportTest {
protected:
  // The volume after a commit: the independent judges and the files.
  void expectJudgedVolume(const VolumeDisk &v, uint64_t blocks, const std::string &name) {
    // The tools expect a volume that starts at offset 0, so the partition's blocks are copied out
    // first. The caller passes the new size, because v.blocks still holds the size from before the
    // resize.
    const std::string volume = extract(dir, name, v.raw, v.base, blocks);
    EXPECT_TRUE(ntfsfixClean(volume));
    std::string out;
    EXPECT_EQ(ntfsresizeInfo(volume, &out), 0) << out;
    for (const auto &[path, sha] : v.files)
      EXPECT_EQ(ntfscatSHA(volume, path), sha) << path;
    // -f: the resized volume carries the dirty flag.
    const std::string info = testsupport::run_tool_ok({"ntfsinfo", "-f", "-m", volume});
    // The last 512-byte block of the partition lies outside the cluster count, as NTFS keeps its
    // backup boot sector there. For 24 MiB: (25165824 - 512) / 4096 gives 6143, not 6144. The
    // newline in the search text keeps 6143 from matching a longer number such as 61430.
    EXPECT_NE(info.find("Volume Size in Clusters: " + std::to_string((blocks * 512 - 512) / 4096) + "\n"),
              std::string::npos)
        << info;
  }
};

// ---------------------------------------------------------------- resize

TEST_F(NTFSSupportWriting, ResizesCommittedThroughTheQueuePassTheTools) {
  for (const char *tool : {"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "ntfsresize", "ntfsinfo", "ntfscluster", "sfdisk"})
    REQUIRE_TOOL(tool);
  // Each row fits the 64 MiB disk, the largest being 40 MiB from block 2048, so free space is
  // never what decides the outcome.
  struct Case {
    const char *what;
    uint64_t volumeBytes, newBytes;
    // The first flag has the volume marked dirty before the disk is used; the second is handed to
    // the resize operation.
    bool dirty, forced;
  } cases[] = {
      {"shrink with files across and past the new end", kVolumeBytes, 24 * kMiB, false, false},
      {"grow", 24 * kMiB, 40 * kMiB, false, false},
      {"forced shrink of a dirty volume", kVolumeBytes, 24 * kMiB, true, true},
  };
  // Counts up while the disk is named, so the first case uses "resize0" but then "before1" and
  // "after1". The names only have to differ between cases.
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ntfsfixtures::FormatOptions o;
    o.size = c.volumeBytes;
    o.label = "Resized";
    std::vector<PutFile> files = spreadFiles();
    // The smaller volume gets just the first three files, 15 MiB in all, which leaves room for the
    // filesystem's own data.
    if (c.volumeBytes < kVolumeBytes)
      files.resize(3);
    VolumeDisk v = volumeDisk("resize" + std::to_string(n++), o, Scheme::PC, files, 0x07, 64 * kMiB,
                              c.dirty ? markDirty : nullptr);
    // A shrink proves little if no file has to move, so the test first makes sure that one does.
    if (c.newBytes < c.volumeBytes) {
      const std::string before = extract(dir, "before" + std::to_string(n), v.raw, v.base, v.blocks);
      // After a shrink to 24 MiB the clusters run from 0 to 6142, so the first one lost is
      // 25165824 / 4096 - 1 = 6143. The range asked for is therefore 6143-8192, and a name ending
      // in .bin must own something in it.
      const std::string past = testsupport::run_tool_ok(
          {"ntfscluster", "-c", std::to_string(c.newBytes / 4096 - 1) + "-" + std::to_string(c.volumeBytes / 4096),
           before});
      ASSERT_NE(past.find(".bin"), std::string::npos) << "no file lies past the new end:\n" << past;
    }
    std::shared_ptr<PartitionObj> p = checkedPartition(v.disk);
    ASSERT_TRUE(p);
    // A volume with the dirty flag is not expected to be found valid, so only the other cases
    // require that.
    if (!c.dirty) {
      ASSERT_EQ(p->filesystemValidity(), kFilesystemValidityValid);
    }
    auto ops = KXOperationController::create(controller);
    const uint64_t newBlocks = c.newBytes / 512;
    // The operation gets the partition's ID and not the object, and its size in 512-byte blocks:
    // 24 MiB is 49152.
    ASSERT_TRUE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(v.disk, p->partitionID(), newBlocks,
                                                                                c.forced)))
        << errorText(controller->failureError().value_or(Error()));
    ASSERT_TRUE(commit(ops)) << errorText(controller->failureError().value_or(Error()));
    auto judged = testsupport::sfdiskJudge(v.raw);
    EXPECT_TRUE(judged) << judged.why << "\n" << judged.output;
    // The map must follow the volume: one partition, its start unmoved and its length the new one.
    // For the first case that is 49152 blocks.
    EXPECT_EQ(judged.layout, (std::vector<testsupport::JudgedPartition>{{uint64_t(kBase), newBlocks}}))
        << testsupport::layoutText(judged.layout);
    expectJudgedVolume(v, newBlocks, "after" + std::to_string(n));
  }
}

// Calls the support object directly, without the queue, so that the domain, code and text of each
// error can be compared as they come back.
TEST_F(NTFSSupportWriting, ResizeErrorsFollowTheTable) {
  for (const char *tool : {"mkntfs", "ntfscp", "sfdisk"})
    REQUIRE_TOOL(tool);
  // The volume is 24 MiB and later holds a 12 MiB file. A target of 8 MiB therefore cannot take
  // the data, while 32 MiB is a plain grow that fails only because of what the patch did.
  ntfsfixtures::FormatOptions o;
  o.size = 24 * kMiB;
  struct Case {
    const char *what;
    // Changes the volume before the disk is used; a null function leaves it as made.
    std::function<void(const std::string &)> patch;
    uint64_t newBlocks;
    // The rows with 1 and with 3 differ in the bit of value 2, which carries the resize past the
    // first check. The same damaged bitmap then gives a different domain, code and text.
    uint32_t options;
    std::string domain;
    long code;
    std::string text;
    // True where the failure must come before the first write. False means the disk is not
    // compared, not that a write has to have happened.
    bool writesNothing;
  } cases[] = {
      {"data that cannot be relocated (engine error 10)", nullptr, 8 * kMiB / 512, 1, PartitionSupportErrorDomain, 3,
       "Unable to resize the NTFS filesystem after failing to relocate data. Try running a defragmenter on the "
       "volume or increase the size.",
       false},
      {"another engine error (9: too small)", nullptr, 1, 1, PartitionSupportErrorDomain, 4,
       "Unable to resize the NTFS filesystem (error 9). Please report.", false},
      {"an inconsistent volume, checked first", clearFirstBitmapBit, 32 * kMiB / 512, 1, PartitionSupportErrorDomain, 2,
       "There are inconsistencies with this volume; repair your volume and try again", true},
      {"an inconsistent volume, forced past the first check", clearFirstBitmapBit, 32 * kMiB / 512, 3, NTFSErrorDomain,
       1, "integrity check after resize failed", false},
      {"a dirty volume, not forced", markDirty, 32 * kMiB / 512, 1, PartitionSupportErrorDomain, 1,
       "Unable to open filesystem", true},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    VolumeDisk v = volumeDisk("errors" + std::to_string(n++), o, Scheme::PC, {{"/data.bin", 12 * kMiB, 21}}, 0x07,
                              64 * kMiB, c.patch);
    std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(v.disk), kBase);
    ASSERT_TRUE(p);
    // Background jobs end before the hash is taken, so the comparison below sees only what the
    // resize did.
    controller->waitForBackgroundJobsToFinish();
    // Covers the whole disk, so a stray write to the map or outside the partition would show as
    // well.
    const std::string hash = testsupport::sha256OfRange(v.raw, 0, 64 * kMiB);
    auto committing = context(v.disk, true);
    // The resize may change the partition's entry, so it works on a copy of the controller's map.
    // The size of that copy is what is checked afterwards.
    PartitionMapRef copy = controller->partitionMapForDevice(v.disk)->copy();
    std::shared_ptr<PartitionObj> inCopy = copy->partitionAt(kBase);
    NTFSPartitionSupportObject object(*inCopy);
    Error error;
    EXPECT_FALSE(object.resizeVolumeToSize(c.newBlocks, *committing, nullptr, c.options, &error));
    EXPECT_EQ(error.domain(), c.domain) << errorText(error);
    EXPECT_EQ(error.code(), c.code) << errorText(error);
    EXPECT_EQ(error.localizedDescription(), c.text);
    EXPECT_EQ(inCopy->size(), v.blocks) << "the entry follows only a resize that passed";
    if (c.writesNothing) {
      EXPECT_EQ(testsupport::sha256OfRange(v.raw, 0, 64 * kMiB), hash);
    }
    // The disk is given back before the next case sets up its own disk and context.
    controller->releaseClaimedDisks();
  }
}

TEST_F(NTFSSupportWriting, ADiskErrorDuringTheResizeIsAPOSIXError) {
  for (const char *tool : {"mkntfs", "sfdisk"})
    REQUIRE_TOOL(tool);
  VolumeDisk v = volumeDisk("eio", {}, Scheme::PC);
  // A second disk over the same image, through which writes can be made to fail. The map, the
  // context and the copy must all come from this one; v.disk would bypass the faults.
  auto disk = FaultDisk::make(v.vmdk, v.raw);
  std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(disk), kBase);
  ASSERT_TRUE(p);
  // The faults are switched on only after the background jobs end, so that the resize is the one
  // to meet them.
  controller->waitForBackgroundJobsToFinish();
  // Reads pass (the open and the check), every write fails.
  storagefixtures::fault_cache_fail_writes_at(disk->faults, 0, storagefixtures::fault_cache_length(disk->faults));
  auto committing = context(disk, true);
  PartitionMapRef copy = controller->partitionMapForDevice(disk)->copy();
  // The support object refers to the partition and does not own it. The pointer returned here is
  // gone after this line, so the map copy must stay in scope as long as the object is used.
  NTFSPartitionSupportObject object(*copy->partitionAt(kBase));
  Error error;
  // Half the size is a real shrink, so it has to write and runs into the first failing write.
  EXPECT_FALSE(object.resizeVolumeToSize(v.blocks / 2, *committing, nullptr, 1, &error));
  EXPECT_TRUE(error.is(kPOSIXErrorDomain, EIO)) << errorText(error);
  EXPECT_EQ(error.localizedDescription(),
            "Unable to resize the NTFS filesystem due to a disk error; either a bad block or a hardware failure.");
  // Without an error pointer: NO and nothing built.
  EXPECT_FALSE(object.resizeVolumeToSize(v.blocks / 2, *committing, nullptr, 1, nullptr));
}

TEST_F(NTFSSupportWriting, AShrinkNamesEachPhaseOnce) {
  for (const char *tool : {"mkntfs", "ntfscp", "ntfsfix", "ntfsresize", "sfdisk"})
    REQUIRE_TOOL(tool);
  ntfsfixtures::FormatOptions o;
  o.size = kVolumeBytes;
  VolumeDisk v = volumeDisk("phases", o, Scheme::PC, spreadFiles());
  std::shared_ptr<PartitionObj> p = checkedPartition(v.disk);
  ASSERT_TRUE(p);
  auto committing = context(v.disk, true);
  PartitionMapRef copy = controller->partitionMapForDevice(v.disk)->copy();
  std::shared_ptr<PartitionObj> inCopy = copy->partitionAt(kBase);
  NTFSPartitionSupportObject object(*inCopy);
  optest::RecordingOperationDelegate delegate;
  Error error;
  // Through a window over the partition (option bit 2), where the queue's
  // resizes write through the whole disk.
  ASSERT_TRUE(object.resizeVolumeToSize(
      24 * kMiB / 512, *committing, &delegate,
      kPartitionSupportResizeKeepEmbeddedInPlace | kPartitionSupportResizeThroughPartitionCache, &error))
      << errorText(error);
  // The size is set in the copy that was handed in, here without any queued operation.
  EXPECT_EQ(inCopy->size(), 24 * kMiB / 512);
  std::vector<std::string> names;
  // The delegate records other calls too. Searching backwards from position 0 matches only at the
  // start of the string, so just the "sub " entries are kept, in order; a phase named twice would
  // make the list too long.
  for (const std::string &call : delegate.calls())
    if (call.rfind("sub ", 0) == 0)
      names.push_back(call);
  EXPECT_EQ(names, (std::vector<std::string>{"sub Relocating data", "sub Resizing volume"}));
  controller->releaseClaimedDisks();
  const std::string volume = extract(dir, "phases.part", v.raw, v.base, 24 * kMiB / 512);
  EXPECT_TRUE(ntfsfixClean(volume));
  std::string out;
  EXPECT_EQ(ntfsresizeInfo(volume, &out), 0) << out;
}

// ---------------------------------------------------------------- format

TEST_F(NTFSSupportWriting, AFormatKeepsOnlyNTFSTypesAndPassesTheTools) {
  for (const char *tool : {"mkntfs", "sfdisk", "ntfsfix", "ntfsresize", "ntfslabel"})
    REQUIRE_TOOL(tool);
  struct Case {
    const char *what;
    // The type in the map before the format, and the one expected after it. The two NTFS types
    // stay as they are, hidden or not; the others become 0x07.
    uint32_t code, after;
  } cases[] = {
      {"NTFS", 0x07, 0x07},
      {"hidden NTFS", 0x17, 0x17},
      {"FAT32", 0x0C, 0x07},
      {"a type no class serves", 0x83, 0x07},
  };
  const NTFSPartitionSupportClass &cls = NTFSPartitionSupportClass::shared();
  FormatParameters parameters;
  // The request has to name the class that formats. The loop below sends the same object a request
  // naming the base class and expects a refusal.
  parameters.set(kFormatFilesystemSupportClass, static_cast<const PartitionSupportClass *>(&cls));
  parameters.set(kFormatVolumeName, "Fresh Volume");
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "format" + std::to_string(n++);
    char script[128];
    // The type is written in hex without a prefix, so 0x0C gives "start=2048, size=65536, type=c".
    // The cast matches the %llu format whatever type uint64_t is on the platform.
    std::snprintf(script, sizeof script, "label: dos\nstart=2048, size=%llu, type=%x\n",
                  (unsigned long long)(kVolumeBytes / 512), c.code);
    // Filled in by hand because the partition must start without a volume. The base is not set
    // here and keeps its default, which the extract below relies on.
    VolumeDisk v;
    v.vmdk = controllertest::sfdiskImage(dir, name, 64 * kMiB, script, &v.raw);
    v.disk = VMDKDisk::diskWithPath(v.vmdk);
    v.blocks = kVolumeBytes / 512;
    std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(v.disk), kBase);
    ASSERT_TRUE(p);
    // The preview runs first and each pass takes a new copy of the map. The type set by the
    // preview therefore cannot make the commit look right.
    for (bool commitNow : {false, true}) {
      PartitionMapRef copy = controller->partitionMapForDevice(v.disk)->copy();
      std::shared_ptr<PartitionObj> inCopy = copy->partitionAt(kBase);
      auto object = cls.supportObjectWithPartition(*inCopy);
      PartitionSupportFormatting *formatting = formattingSupport(object.get());
      ASSERT_TRUE(formatting);
      auto ctx = context(v.disk, commitNow);
      optest::RecordingOperationDelegate delegate;
      EXPECT_TRUE(formatting->formatVolumeWithParameters(parameters, *ctx, &delegate)) << commitNow;
      // The type changes in the preview as well, so a pending format already shows the type it
      // will end with.
      EXPECT_EQ(inCopy->mbrType(), c.after) << (commitNow ? "commit" : "preview");
      if (commitNow) {
        EXPECT_EQ(delegate.calls(), (std::vector<std::string>{"indeterminate", "progress 1.000000"}));
      } else {
        // A preview reports no progress.
        EXPECT_TRUE(delegate.calls().empty());
      }
      // A request for another class is refused.
      FormatParameters other;
      other.set(kFormatFilesystemSupportClass, static_cast<const PartitionSupportClass *>(&FilesystemSupportClass::base()));
      EXPECT_FALSE(formatting->formatVolumeWithParameters(other, *ctx, nullptr));
    }
    controller->releaseClaimedDisks();
    const std::string volume = extract(dir, name + ".part", v.raw, v.base, v.blocks);
    EXPECT_TRUE(ntfsfixClean(volume));
    std::string out;
    EXPECT_EQ(ntfsresizeInfo(volume, &out), 0) << out;
    std::string label = testsupport::run_tool_ok({"ntfslabel", volume});
    EXPECT_EQ(label, "Fresh Volume\n");
    // The counter has already gone up, so 1 means the first case. Mounting once is enough, and it
    // is left out when the helper gives a reason why FUSE cannot be used.
    if (n == 1 && ntfsfixtures::why_no_fuse().empty()) {
      testsupport::TempDir mountpoint;
      {
        // Mounts the extracted copy, not the disk image, so the file written here never reaches
        // the disk.
        ntfsfixtures::FuseMount mount(volume, mountpoint.path());
        ASSERT_TRUE(mount.ok()) << mount.error();
        FILE *f = std::fopen(mountpoint.file("taken.txt").c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("a file in the new volume\n", f);
        // The text may still be in the stream's buffer until now, so a failed write can first show
        // here.
        EXPECT_EQ(std::fclose(f), 0);
        // Unmounted by hand so that the result can be checked, and before ntfscat reads the same
        // file from outside the mount.
        EXPECT_TRUE(mount.unmount());
      }
      EXPECT_EQ(testsupport::run_tool_ok({"ntfscat", volume, "/taken.txt"}), "a file in the new volume\n");
      EXPECT_TRUE(ntfsfixClean(volume));
    }
  }
}

TEST_F(NTFSSupportWriting, AFailedFormatWriteIsLoggedAndGivesTheReason) {
  REQUIRE_TOOL("sfdisk");
  VolumeDisk v;
  v.vmdk = controllertest::sfdiskImage(dir, "failing", 64 * kMiB, "label: dos\nstart=2048, size=65536, type=7\n",
                                       &v.raw);
  auto disk = FaultDisk::make(v.vmdk, v.raw);
  std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(disk), kBase);
  ASSERT_TRUE(p);
  // The range runs from 0 over the full length, so the very first write of the format fails.
  storagefixtures::fault_cache_fail_writes_at(disk->faults, 0, storagefixtures::fault_cache_length(disk->faults));
  PartitionMapRef copy = controller->partitionMapForDevice(disk)->copy();
  NTFSPartitionSupportObject object(*copy->partitionAt(kBase));
  FormatParameters parameters;
  parameters.set(kFormatFilesystemSupportClass,
                 static_cast<const PartitionSupportClass *>(&NTFSPartitionSupportClass::shared()));
  auto ctx = context(disk, true);
  // Starts just before the format, so that messages from the setup are not captured.
  LogCapture log;
  EXPECT_FALSE(object.formatVolumeWithParameters(parameters, *ctx, nullptr));
  // 5 is EIO, the error of the failed write.
  EXPECT_TRUE(log.contains("NTFS format failed: 5")) << testing::PrintToString(log.lines());
  // The format returns only a bool, so the reason for the user is read from the controller.
  EXPECT_EQ(controller->failureReason(), "NTFS filesystem format failed.");
}

TEST(NTFSSupportFormatBounds, BoundsAndPropertiesAfterAFormat) {
  // This test has no fixture and no disk, so it registers the classes itself.
  registerFilesystemSupportClasses();
  // 1 << 20 blocks are 512 MiB, the size behind the 4096-byte cluster expected below.
  auto p = PartitionObj::partitionWithBase(2048, 1 << 20, "Windows_NTFS", std::nullopt, 1);
  NTFSPartitionSupportObject object(*p);
  FormatParameters parameters;
  parameters.set(kFormatVolumeName, "After");
  // 8 MiB and one block, 16385 blocks. Null parameters are accepted here.
  EXPECT_EQ(object.minimumSizeAfterFormatWithParameters(nullptr), 0x800000u / 512 + 1);
  // 0xFFFFFFFF200 bytes are 2^32 - 1 clusters of 4096 bytes and one more block of 512, which makes
  // 34359738361 blocks. The minimum has the same extra block.
  EXPECT_EQ(object.maximumSizeAfterFormatWithParameters(&parameters), 0xFFFFFFFF200ull / 512);
  auto properties = object.filesystemPropertiesAfterFormatWithParameters(&parameters);
  ASSERT_TRUE(properties);
  std::vector<std::string> seen;
  // The properties are joined into one line each, so the comparison covers their order as well as
  // key, name, type and value.
  for (const auto &prop : *properties)
    seen.push_back(prop->key() + "|" + prop->name() + "|" + prop->type() + "|" + prop->value().description());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      std::string(kPropVolumeName) + "|Volume name|String|After",
                      std::string(kPropFSType) + "|Type|String|NTFS",
                      std::string(kPropClusterSize) + "|Cluster size|Size (Bytes)|4096",
                      std::string(kPropSectorSize) + "|Sector size|Size (Bytes)|512",
                      std::string(kNTFSPropVersion) + "|Version|String|3.1",
                  }));
}

// ---------------------------------------------------------------- rename and clone

TEST_F(NTFSSupportWriting, RenameCutsLongNamesAndRefusesAVolumeThatDoesNotOpen) {
  for (const char *tool : {"mkntfs", "sfdisk", "ntfslabel", "blkid"})
    REQUIRE_TOOL(tool);
  ntfsfixtures::FormatOptions o;
  o.label = "Old";
  VolumeDisk v = volumeDisk("rename", o, Scheme::PC);
  std::shared_ptr<PartitionObj> p = partitionAt(controller->partitionMapForDevice(v.disk), kBase);
  ASSERT_TRUE(p);
  controller->waitForBackgroundJobsToFinish();
  std::string long130(130, 'x');
  // The different first letter shows which end is cut: a name shortened from the front would lose
  // the L.
  long130[0] = 'L';
  struct Case {
    // The name asked for and the one ntfslabel must print. The first has accented letters in UTF-8
    // and must come back unchanged; the second is cut from 130 to 128 characters.
    std::string name, shown;
  } cases[] = {{"Renamed \xC3\xA9t\xC3\xA9", "Renamed \xC3\xA9t\xC3\xA9"}, {long130, long130.substr(0, 128)}};
  for (const Case &c : cases) {
    PartitionMapRef copy = controller->partitionMapForDevice(v.disk)->copy();
    NTFSPartitionSupportObject object(*copy->partitionAt(kBase));
    auto ctx = context(v.disk, true);
    EXPECT_TRUE(object.setVolumeName(c.name, *ctx));
    controller->releaseClaimedDisks();
    const std::string volume = extract(dir, "renamed.part", v.raw, v.base, v.blocks);
    EXPECT_EQ(testsupport::run_tool_ok({"ntfslabel", volume}), c.shown + "\n");
  }

  // The clone finish: the copy takes the partition's name and a new serial.
  const std::string serial = testsupport::run_tool_ok(
      {"blkid", "-p", "-O", std::to_string(v.base * 512), "-s", "UUID", "-o", "value", v.raw});
  {
    PartitionMapRef copy = controller->partitionMapForDevice(v.disk)->copy();
    std::shared_ptr<PartitionObj> inCopy = copy->partitionAt(kBase);
    // The name is set only in the map copy; the clone finish has to take it from there and write
    // it into the volume.
    inCopy->setName(std::string("Clone"));
    NTFSPartitionSupportObject object(*inCopy);
    auto ctx = context(v.disk, true);
    EXPECT_TRUE(finishCloningPartitionWithContext(&object, *ctx));
    controller->releaseClaimedDisks();
  }
  const std::string renewed = testsupport::run_tool_ok(
      {"blkid", "-p", "-O", std::to_string(v.base * 512), "-s", "UUID", "-o", "value", v.raw});
  EXPECT_NE(renewed, serial);
  // Both strings end in the tool's newline, so equal lengths mean that the new serial has the same
  // form and is not empty.
  EXPECT_EQ(renewed.size(), serial.size());
  const std::string volume = extract(dir, "cloned.part", v.raw, v.base, v.blocks);
  EXPECT_EQ(testsupport::run_tool_ok({"ntfslabel", volume}), "Clone\n");

  // A partition without a volume: logged, NO, and nothing written.
  testsupport::write_file_range(v.raw, uint64_t(v.base) * 512, std::string(512, '\0'));
  // Taken after the clearing, so it describes the state that both refused calls must leave alone.
  const std::string hash = testsupport::sha256OfRange(v.raw, 0, 64 * kMiB);
  PartitionMapRef copy = controller->partitionMapForDevice(v.disk)->copy();
  NTFSPartitionSupportObject object(*copy->partitionAt(kBase));
  auto ctx = context(v.disk, true);
  LogCapture log;
  EXPECT_FALSE(object.setVolumeName("Nope", *ctx));
  EXPECT_TRUE(log.contains("couldn't open NTFS volume to change name")) << testing::PrintToString(log.lines());
  EXPECT_FALSE(finishCloningPartitionWithContext(&object, *ctx));
  controller->releaseClaimedDisks();
  EXPECT_EQ(testsupport::sha256OfRange(v.raw, 0, 64 * kMiB), hash);
}

// ---------------------------------------------------------------- the map write

TEST_F(NTFSSupportWriting, AMapWriteSetsHiddenSectorsAndGeometryInBothBootSectors) {
  for (const char *tool : {"mkntfs", "sfdisk", "ntfsfix", "ntfscat", "file"})
    REQUIRE_TOOL(tool);
  ntfsfixtures::FormatOptions o;
  // These three values are picked to be wrong for this disk, so that each field has to change for
  // the test to pass.
  o.hidden = 0;
  o.heads = 16;
  o.sectors = 32;
  VolumeDisk v = volumeDisk("mapwrite", o, Scheme::PC);
  // A second NTFS-typed partition that holds no volume.
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "--append", v.raw},
                           "start=40960, size=8192, type=7\n");
  const std::string before = extract(dir, "mapwrite.before", v.raw, v.base, v.blocks);
  // The journal's content is kept for comparison, since updating the boot sectors must not touch
  // it.
  const std::string logFile = ntfscatSHA(before, "$LogFile");
  EXPECT_EQ(fileField(before, 0, "hidden sectors"), 0);

  std::shared_ptr<PartitionObj> p = checkedPartition(v.disk);
  ASSERT_TRUE(p);
  const chs geometry = chs_geometry_for_disk(*p->partitionMap()->device());
  // With equal head counts the check below would pass even if nothing had been written.
  ASSERT_NE(geometry.head, 16u) << "the disk's geometry must differ from the volume's";
  auto ops = KXOperationController::create(controller);
  // A new partition elsewhere, blocks 61440 to 69631, gives the queue a reason to write the map.
  // Neither NTFS partition is edited, so their boot sectors are updated by the map write alone.
  ASSERT_TRUE(ops->addOperation(
      PartCreateOperation::createOperationForDevice(v.disk, std::nullopt, std::string("Linux_Ext2FS"), 61440, 8192, -1)));
  LogCapture log;
  // The commit must succeed although one NTFS partition holds no volume: that one costs only the
  // warning looked for next.
  ASSERT_TRUE(commit(ops)) << errorText(controller->failureError().value_or(Error()));
  EXPECT_TRUE(log.contains("warning: couldn't update hidden sectors for NTFS volume"))
      << testing::PrintToString(log.lines());

  const std::string after = extract(dir, "mapwrite.after", v.raw, v.base, v.blocks);
  // The main boot sector is the first block of the partition and the backup is its last, hence
  // v.blocks - 1.
  for (uint64_t sector : {uint64_t(0), v.blocks - 1}) {
    SCOPED_TRACE("boot sector at " + std::to_string(sector));
    EXPECT_EQ(fileField(after, sector * 512, "hidden sectors"), kBase);
    EXPECT_EQ(fileField(after, sector * 512, "heads"), int64_t(geometry.head));
    EXPECT_EQ(fileField(after, sector * 512, "sectors/track"), int64_t(geometry.sector));
  }
  EXPECT_TRUE(ntfsfixClean(after));
  EXPECT_EQ(ntfscatSHA(after, "$LogFile"), logFile);
  auto judged = testsupport::sfdiskJudge(v.raw);
  EXPECT_TRUE(judged) << judged.why << "\n" << judged.output;
}

TEST_F(NTFSSupportWriting, HiddenSectorsCountTheVolumesOwnSectorsOnA4KDevice) {
  REQUIRE_LOOP_DEVICES();
  for (const char *tool : {"mkntfs", "sfdisk", "blockdev", "file"})
    REQUIRE_TOOL(tool);
  const std::string image = dir.file("4k.img");
  testsupport::make_sparse_image(image, 64 * kMiB);
  // The loop device reports 4096-byte sectors, so sfdisk counts in those: 4096 of them make the 16
  // MiB that the volume takes.
  testsupport::LoopDevice loop(image, 4096);
  ASSERT_TRUE(loop.attached()) << loop.error();
  // 1 MiB in: device block 256, map block 2048.
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", loop.path()},
                           "label: dos\nstart=256, size=4096, type=7\n");
  ntfsfixtures::FormatOptions o;
  o.size = 16 * kMiB;
  o.sector = 4096;
  const std::string volume = dir.file("4k.ntfs");
  ASSERT_TRUE(ntfsfixtures::make_volume(volume, o));
  // With blocks of 1 MiB, seeking by one puts the volume exactly at the partition's start. The
  // fsync gets the data out before the buffers are dropped.
  testsupport::run_tool_ok({"dd", "if=" + volume, "of=" + loop.path(), "bs=1M", "seek=1", "conv=notrunc,fsync",
                            "status=none"});
  testsupport::run_tool_ok({"blockdev", "--flushbufs", loop.path()});
  {
    pctest::ReadMap r = pctest::readImage(loop.path(), 4096);
    ASSERT_TRUE(r.map);
    std::shared_ptr<PartitionObj> p = r.map->partitionAt(2048);
    ASSERT_TRUE(p && p->base() == 2048);
    // The partition must be served by the NTFS class, or the map write would have no volume to
    // update.
    ASSERT_TRUE(dynamic_cast<NTFSPartitionSupportObject *>(p->supportObject().get()));
    // The map is written back without an edit, which is enough to set the field.
    ASSERT_TRUE(r.map->writePartitionMapWithDiskCache(*r.cache));
  }
  testsupport::run_tool_ok({"blockdev", "--flushbufs", loop.path()});
  // The field counts in the volume's own sectors: 1 MiB / 4096 = 256, where the map's 512-byte
  // blocks would give 2048.
  EXPECT_EQ(fileField(loop.path(), kMiB, "hidden sectors"), 256);
  std::string sector = testsupport::read_file_range(loop.path(), kMiB, 512);
  // The same field read straight from the bytes, four of them in little-endian order at 0x1C, so
  // the result does not rest on one tool's reading.
  EXPECT_EQ(ntfsfixtures::get_le(sector, 0x1C, 4), 256u);
}

} // namespace
