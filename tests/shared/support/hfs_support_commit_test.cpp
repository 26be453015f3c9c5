// The HFS support class's changes as the queue commits them: resizes of
// HFS Plus, HFSX, journaled and wrapped volumes on parted-made Apple maps
// and sgdisk-made GUID maps (judged by parted, sgdisk, mmls, sleuthkit, our
// check and the kernel rig), the engine's compaction errors reaching the
// resize error table, the volume move on a 4096-byte-sector loop device and
// over a disk whose writes fail, and formats the kernel and hfsutils read.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libhfs/hfs.h"
#include "libhfs/hfs_internal.h"
#include "libhfs/hfs_wrapped.h"
#include "libhfs/hfs_write.h"
#include "platform/foundation/runloop.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/KXOperationController.h"
#include "shared/operations/PartOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/wrapper_fixture.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/support/support_test_classes.h"
#include "tests/support/judges.h"
#include "tests/shared/operations/operation_test_support.h"
#include "tests/shared/support/hfs_support_doubles.h"

using namespace supporttest;

namespace {

using namespace hfssupporttest;

// The layout in MiB: first partition 1 to 17, a 16 MiB gap, second partition 33 to 65, then 31 MiB
// free. The resizes below rely on both gaps: a growth to 48 MiB ends at 81 of 96, and a wrapped
// volume's partition may have to start earlier than 33.
constexpr uint64_t kMiB = 1ull << 20;
// The test disks (96 MiB): a 16 MiB partition at 1 MiB, free space, the
// partition the tests change (32 MiB at 33 MiB), free space to the end.
constexpr uint64_t kFirstStart = 2048, kFirstSectors = 32768;
// In 512-byte sectors, as are the other start and size constants here: 67584 / 2048 = 33 MiB and
// 65536 / 2048 = 32 MiB. Code that addresses bytes multiplies by 512 first.
constexpr uint64_t kSecondStart = 67584, kPartitionSectors = 65536;
constexpr uint64_t kPartitionBytes = kPartitionSectors * 512;
constexpr uint64_t kDiskBytes = 96 * kMiB;

// Selects the tool that writes the map in testDisk and the judges that read it back in
// expectJudgedMap, so a new kind needs a branch in both.
enum class MapKind { Apple, GUID };

// Small files, a folder and files of 1 to 4 MiB (so that a shrink finds data
// past the new end), written through the engine.
bool fill(HFSVolume *v) {
  // Files 0 to 2 take 9000, 18000 and 27000 bytes, files 3 to 6 take 1, 2, 3 and 4 MiB, about 10
  // MiB in sum. A shrink target has to stay above that plus the volume's own structures. With the
  // folder this makes eight entries, the number the tests demand of their first listing.
  for (int i = 0; i < 7; i++) {
    const bool large = i >= 3;
    const std::string name = (large ? "large " : "file ") + std::to_string(i);
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, name.c_str(), "w", 0u, 0u, 0);
    if (!f)
      return false;
    // Each file has its own letter, 'a' for file 0 up to 'g' for file 6, so a block that ends up
    // in another file changes that file's contents.
    std::string data(large ? size_t(i - 2) * kMiB : size_t(9000 * (i + 1)), char('a' + i));
    // The first byte of each 4096-byte piece carries the piece's number, modulo 256. Without it
    // the pieces of one file would be alike, and a move that swapped two of them would go
    // unnoticed; the numbers repeat after 256 pieces, which is 1 MiB.
    for (size_t k = 0; k < data.size(); k += 4096)
      data[k] = char(k / 4096);
    const bool ok = hfs_write(f, HFSDataFork, 0, data.data(), data.size()) == int64_t(data.size());
    // Closed before the result is looked at, so that a short write does not leave the file open on
    // the volume the caller still has to deal with.
    hfs_close(f);
    if (!ok)
      return false;
  }
  uint32_t cnid = 0;
  return hfs_mkdir(v, kHFSRootFolderID, "folder", &cnid) == 0;
}

// The kernel's listing of a volume, compared with sleuthkit's (where the
// rig runs here).
void expectKernelLists(const hfsrig::Volume &volume, const hfsrig::Listing &expected) {
  // Without the rig the function returns with no failure and no skip, so a test passes on its
  // other judges alone.
  if (!hfsrig::why_no_kernel_rig().empty())
    return;
  hfsrig::Listing kernel = hfsrig::kernel_list(volume);
  EXPECT_FALSE(kernel.empty());
  // HFS Plus keeps names in decomposed Unicode while a tool may print them composed. Both sides go
  // through the same normalisation, so that only real differences between the listings remain.
  std::vector<std::string> differences = hfsrig::compare_listings(hfsrig::nfc_listing(expected), hfsrig::nfc_listing(kernel));
  EXPECT_TRUE(differences.empty()) << hfstest::first_lines(differences);
}

// A disk whose one in-memory fault cache holds a copy of an image.
class FaultDisk : public KXDisk {
public:
  // The image is read once and copied into memory; later writes go to the copy and the file at
  // `raw` keeps its bytes. Two disks made from one image therefore start out equal, whatever was
  // written to the first. To show the result to an outside tool, the contents must be written to a
  // file again.
  static std::shared_ptr<FaultDisk> make(const std::string &raw) {
    auto d = std::shared_ptr<FaultDisk>(new FaultDisk);
    const std::string bytes = testsupport::read_file(raw);
    d->faults = storagefixtures::fault_cache_create(bytes.size());
    storagefixtures::fault_cache_fill(d->faults, 0, bytes);
    d->name_ = raw;
    return d;
  }
  // The disk owns the reference made in make() and gives it up here, so the bare `faults` pointer
  // that tests use for rules and logs is to be used while the disk is held.
  ~FaultDisk() override { cache_release(faults); }
  uint64_t mediaSize() const override { return storagefixtures::fault_cache_length(faults); }
  std::string mediaName() const override { return name_; }
  std::string bestName() const override { return name_; }
  // The suffix keeps this disk's identifier apart from the plain image path. Two disks made from
  // the same image still share one identifier.
  std::string identifier() const override { return name_ + "-faults"; }
  KXImage mediaIcon() const override { return {}; }
  bool mediaIsEjectable() const override { return true; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &) override {}
  void unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &) override {}
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &) override {}
  bool answersDiskCacheWithOptions() const override { return true; }
  // The options are ignored and each call wraps the same cache, so whatever opens the disk meets
  // the same bytes, the same fault rules and the same log.
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *) override {
    return DiskCache::diskCacheWithCache(faults);
  }
  cache *faults = nullptr;

private:
  FaultDisk() = default;
  std::string name_;
};

// ---------------------------------------------------------------- fixture

class HFSSupportCommit : public SupportMapTest {
protected:
  // The test disk with the map of `kind`: parted's Apple map (its map entry
  // at blocks 1 to 63) or sgdisk's GUID map, both partitions Apple_HFS.
  KXDiskRef testDisk(MapKind kind, std::string *raw) {
    // The counter gives each disk of a test its own file name; the tests that loop over cases call
    // this many times in one directory.
    const std::string name = "disk" + std::to_string(disks_++);
    // Both tools take inclusive end sectors, hence the minus one: the first partition runs from
    // 2048 to 34815, the second from 67584 to 133119.
    const std::string first = std::to_string(kFirstStart), firstEnd = std::to_string(kFirstStart + kFirstSectors - 1);
    const std::string second = std::to_string(kSecondStart),
                      secondEnd = std::to_string(kSecondStart + kPartitionSectors - 1);
    std::string vmdk;
    if (kind == MapKind::Apple)
      vmdk = controllertest::partedImage(dir, name, kDiskBytes,
                                         {"-a", "none", "mklabel", "mac", "mkpart", "First", "hfs+", first + "s",
                                          firstEnd + "s", "mkpart", "Second", "hfs+", second + "s", secondEnd + "s"},
                                         raw);
    else
      vmdk = controllertest::sgdiskImage(dir, name, kDiskBytes,
                                         {"-o", "-n", "1:" + first + ":" + firstEnd, "-t", "1:AF00", "-c", "1:First",
                                          "-n", "2:" + second + ":" + secondEnd, "-t", "2:AF00", "-c", "2:Second"},
                                         raw);
    // The disk is opened through the VMDK, while `raw` names the image that the judges and the
    // engine's direct calls read. Either path reaches the same partitions, so a test closes one
    // side before it looks through the other.
    return VMDKDisk::diskWithPath(vmdk);
  }

  // The partition starting at `base` in the device's map as read now, once
  // the background jobs have finished.
  std::shared_ptr<PartitionObj> settledPartition(const KXDiskRef &disk, int64_t base) {
    // The first request starts the reading and its jobs, and the wait lets them end. The flush
    // then drops that map, so the second request reads the device again and not a map from before
    // a resize or format. `base` counts 512-byte sectors, also on the disk with 4096-byte sectors.
    controller->partitionMapForDevice(disk);
    controller->waitForBackgroundJobsToFinish();
    controller->flushPartitionMapsForDevice(disk, false);
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    EXPECT_TRUE(map);
    if (!map)
      return nullptr;
    // Held until the fixture goes, so a partition returned earlier still has its map behind it
    // when a later call reads a new one. Tests do go on using such older partitions after a
    // resize.
    maps_.push_back(map);
    for (const auto &p : map->partitions())
      if (p->base() == base)
        return p;
    ADD_FAILURE() << "no partition at " << base;
    return nullptr;
  }

  // Commits the queue on a worker while the main run loop turns.
  bool commit(const std::shared_ptr<KXOperationController> &ops) {
    return optest::commitOnWorker(*ops);
  }

  // A resize of the partition at kSecondStart queued and committed.
  bool commitResize(const KXDiskRef &disk, uint64_t newBlocks) {
    // The partition is looked up afresh, because its ID has to come from the map as it is now.
    // `newBlocks` is a count of 512-byte sectors, so 48 MiB is 98304. A missing partition, a
    // refused operation and a failed commit each record a test failure and return false.
    std::shared_ptr<PartitionObj> p = settledPartition(disk, kSecondStart);
    if (!p)
      return false;
    auto ops = KXOperationController::create(controller);
    if (!ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk, p->partitionID(), newBlocks, false))) {
      ADD_FAILURE() << "not queued: " << errorText(controller->failureError().value_or(Error()));
      return false;
    }
    const bool ok = commit(ops);
    if (!ok)
      ADD_FAILURE() << "not committed: " << errorText(controller->failureError().value_or(Error()));
    return ok;
  }

  // The map's judges: parted and mmls on an Apple map, sgdisk and mmls on
  // a GUID map, each listing the first partition and the changed one.
  void expectJudgedMap(MapKind kind, const std::string &raw, testsupport::JudgedPartition changed) {
    // The list is in disk order, since parted's and sgdisk's layouts are compared with it as a
    // whole: an extra, missing or swapped partition fails.
    std::vector<testsupport::JudgedPartition> expected{{kFirstStart, kFirstSectors}, changed};
    if (kind == MapKind::Apple) {
      // An Apple map lists itself as a partition, here blocks 1 to 63, so its entry goes in front
      // of the two volumes. A GUID map has no such entry.
      expected.insert(expected.begin(), {1, 63});
      auto parted = testsupport::partedJudge(raw);
      EXPECT_TRUE(parted) << parted.why << "\n" << parted.output;
      EXPECT_EQ(parted.layout, expected) << testsupport::layoutText(parted.layout);
    } else {
      auto sgdisk = testsupport::sgdiskJudge(raw);
      EXPECT_TRUE(sgdisk) << sgdisk.why << "\n" << sgdisk.output;
      EXPECT_EQ(sgdisk.layout, expected) << testsupport::layoutText(sgdisk.layout);
    }
    auto mmls = testsupport::mmlsJudge(raw, kind == MapKind::Apple ? "mac" : "gpt");
    EXPECT_TRUE(mmls) << mmls.why << "\n" << mmls.output;
    // For mmls each expected partition need only appear somewhere, because mmls also lists areas
    // that are not partitions, such as the tables and unallocated space.
    for (const auto &p : expected)
      EXPECT_NE(std::find(mmls.layout.begin(), mmls.layout.end(), p), mmls.layout.end())
          << p.start << "+" << p.size << " not in " << testsupport::layoutText(mmls.layout);
  }

  // A committing context of the controller.
  std::shared_ptr<KXOperationContext> committingContext(bool commit = true) {
    // The context has no operation controller and no current operation; a test that wants progress
    // reported sets an operation itself. After use the tests call closeAllCaches on it and
    // releaseClaimedDisks on the controller before anything else reads the disk.
    auto context = KXOperationContext::contextWithOperationController(nullptr);
    context->setMapController(controller);
    context->setShouldCommit(commit);
    return context;
  }

  // Grows with each settledPartition call and is not cleared within a test.
  std::vector<FrozenPartitionMapRef> maps_;

private:
  int disks_ = 0;
};

// ---------------------------------------------------------------- resizes

struct ResizeCase {
  const char *what;
  uint32_t type;
  uint8_t flags;
  // The new partition length in 512-byte sectors, not in the volume's allocation blocks.
  uint64_t newBlocks;
};

TEST_F(HFSSupportCommit, ResizesCommittedThroughTheQueueKeepTheFilesAndPassTheJudges) {
  for (const char *tool : {"parted", "sgdisk", "mmls", "fsstat", "fls", "tsk_recover"})
    REQUIRE_TOOL(tool);
  // Each kind of volume is both grown and shrunk from 32 MiB. The targets run from 14 MiB, a
  // little above the 10 MiB of files, to 48 MiB, which ends at 81 MiB and so stays within the
  // disk.
  const ResizeCase cases[] = {
      {"plain, grown", HFS_FORMAT_HFSPLUS, 0, 48 * kMiB / 512},
      {"plain, shrunk past the large files", HFS_FORMAT_HFSPLUS, 0, 14 * kMiB / 512},
      {"journaled, grown", HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, 40 * kMiB / 512},
      {"journaled, shrunk", HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, 16 * kMiB / 512},
      {"HFSX, grown", HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 44 * kMiB / 512},
      {"HFSX, shrunk", HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, 15 * kMiB / 512},
  };
  for (MapKind kind : {MapKind::Apple, MapKind::GUID}) {
    for (const ResizeCase &c : cases) {
      SCOPED_TRACE(std::string(kind == MapKind::Apple ? "Apple map: " : "GUID map: ") + c.what);
      std::string raw;
      KXDiskRef disk = testDisk(kind, &raw);
      {
        // The braces matter: the volume is closed and the image let go before the queue opens the
        // same disk, so the two never hold it together and the listing below reads finished data.
        hfstest::Image img(raw, O_RDWR);
        ASSERT_TRUE(img.c);
        hfs_format_parameters p = params(c.type, c.flags, "Sized");
        HFSVolume *v = hfs_fs_create(img.c, kSecondStart * 512, kPartitionBytes, &p);
        ASSERT_TRUE(v) << hfstest::last_error_text();
        ASSERT_TRUE(fill(v)) << hfstest::last_error_text();
        hfs_fs_close(v);
      }
      // Taken by sleuthkit from the old partition range. It is the reference for both the later
      // sleuthkit listing and the kernel's, so the resize is not judged by the engine that did it.
      const hfsrig::Listing before = hfsrig::sleuthkit_list({raw, kSecondStart * 512, kPartitionBytes});
      // Seven files and a folder. Without this floor, two listings that both came back empty would
      // compare as equal.
      ASSERT_GE(before.size(), 8u);
      ASSERT_TRUE(commitResize(disk, c.newBlocks));
      expectJudgedMap(kind, raw, {kSecondStart, c.newBlocks});
      expectVolumeChecks(raw, kSecondStart * 512, c.newBlocks * 512);
      const std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(kSecondStart), raw});
      const uint64_t blockSize = std::stoull(lineAfter(fs, "Allocation Block Size: "));
      // Shows that the volume itself took the new size and not just the map entry. With 4096-byte
      // blocks, 48 MiB gives 50331648 / 4096 = 12288 blocks, so the range must read "0 - 12287".
      // The block size is taken from fsstat's own output and not assumed.
      EXPECT_EQ(lineAfter(fs, "Block Range: "), "0 - " + std::to_string(c.newBlocks * 512 / blockSize - 1)) << fs;
      const hfsrig::Volume after{raw, kSecondStart * 512, c.newBlocks * 512};
      std::vector<std::string> differences = hfsrig::compare_listings(before, hfsrig::sleuthkit_list(after));
      EXPECT_TRUE(differences.empty()) << hfstest::first_lines(differences);
      // The kernel reads the Apple maps' volumes (its hfsplus driver
      // reads a volume the same on either map).
      if (kind == MapKind::Apple)
        expectKernelLists(after, before);
    }
  }
}

TEST_F(HFSSupportCommit, AWrappedVolumeResizedThroughTheQueueStaysWhereItLies) {
  for (const char *tool : {"parted", "sgdisk", "mmls", "fls", "tsk_recover", "hmount", "hvol"})
    REQUIRE_TOOL(tool);
  for (MapKind kind : {MapKind::Apple, MapKind::GUID}) {
    for (uint64_t newBlocks : {uint64_t(48 * kMiB / 512), uint64_t(20 * kMiB / 512)}) {
      SCOPED_TRACE(std::string(kind == MapKind::Apple ? "Apple map, " : "GUID map, ") + std::to_string(newBlocks));
      std::string raw;
      KXDiskRef disk = testDisk(kind, &raw);
      {
        hfstest::Image img(raw, O_RDWR);
        hfs_format_parameters p = params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Inside");
        HFSVolume *v = hfs_fs_create(img.c, kSecondStart * 512, kPartitionBytes, &p);
        ASSERT_TRUE(v) << hfstest::last_error_text();
        // The engine answers the embedded volume.
        ASSERT_TRUE(fill(v)) << hfstest::last_error_text();
        hfs_fs_close(v);
      }
      std::shared_ptr<PartitionObj> read = settledPartition(disk, kSecondStart);
      ASSERT_TRUE(read);
      // Offset and size of the embedded volume in 512-byte sectors, the offset counted from the
      // partition's start. This partition object was read before the resize, so the values below
      // stay the old ones.
      const uint64_t oldOffset = read->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value();
      const uint64_t embeddedSectors = read->getFilesystemProperty(kHFSPropWrappedSize).uint64Value();
      ASSERT_GT(oldOffset, 0u);
      // The embedded volume's absolute byte address. It is computed once from the old layout and
      // used again after the resize, which is how the test proves that the data did not move.
      const uint64_t embeddedAt = (kSecondStart + oldOffset) * 512;
      const hfsrig::Listing before = hfsrig::sleuthkit_list({raw, embeddedAt, embeddedSectors * 512});
      ASSERT_GE(before.size(), 8u);

      ASSERT_TRUE(commitResize(disk, newBlocks));
      hfs_wrapper_geometry g{};
      // Works out afresh where a wrapper of the new length puts its embedded volume, using the
      // cluster size read before the resize.
      ASSERT_EQ(hfs_compute_wrapper_geometry(newBlocks * 512,
                                             uint32_t(read->getFilesystemProperty(kPropClusterSize).uint64Value()), 512,
                                             &g),
                0);
      const uint64_t newOffset = (uint64_t(g.first_alloc_sector) * 512 + uint64_t(g.embedded_start) * g.wrapper_block_size) / 512;
      // The embedded volume keeps its place, so the partition's start has to give way by the
      // change in offset. If the old offset were 40 sectors and the new one 56, the partition
      // would begin 16 sectors earlier, at 67584 + 40 - 56 = 67568.
      const uint64_t newBase = kSecondStart + oldOffset - newOffset;
      expectJudgedMap(kind, raw, {newBase, newBlocks});
      expectVolumeChecks(raw, newBase * 512, newBlocks * 512);
      // Same start as before, but the length comes from the new geometry: the count of wrapper
      // blocks given to the embedded volume times their size.
      const hfsrig::Volume embedded{raw, embeddedAt, uint64_t(g.embedded_count) * g.wrapper_block_size};
      std::vector<std::string> differences = hfsrig::compare_listings(before, hfsrig::sleuthkit_list(embedded));
      EXPECT_TRUE(differences.empty()) << "the embedded volume stays where it lay\n" << hfstest::first_lines(differences);
      // hfsutils reads the wrapper at the partition's new start.
      const std::string extracted = dir.file("wrapper" + std::to_string(newBlocks) + ".img");
      // Cut out into a file of its own, so that the wrapper begins at byte 0 of what hmount opens.
      testsupport::run_tool_ok({"dd", "if=" + raw, "of=" + extracted, "bs=512", "skip=" + std::to_string(newBase),
                                "count=" + std::to_string(newBlocks), "status=none"});
      // hfsutils remembers the mounted volume in a file in the home directory. With HOME set to
      // the test's directory, hmount, hvol and humount share that state and leave the user's own
      // alone.
      const std::string home = "HOME=" + dir.path();
      testsupport::run_tool_ok({"env", home, "hmount", extracted});
      const std::string hvol = testsupport::run_tool_ok({"env", home, "hvol"});
      testsupport::run_tool_ok({"env", home, "humount"});
      EXPECT_NE(hvol.find("Volume name is \"Inside\""), std::string::npos) << hvol;
      // The kernel is given the whole partition and has to find the embedded volume through the
      // wrapper, yet must list the same files.
      expectKernelLists({raw, newBase * 512, newBlocks * 512}, before);
    }
  }
}

// ---------------------------------------------------------------- errors

TEST_F(HFSSupportCommit, AFragmentedVolumeGivesTheTablesCannotShrinkError) {
  std::string raw;
  KXDiskRef disk = testDisk(MapKind::GUID, &raw);
  {
    hfstest::Image img(raw, O_RDWR);
    hfs_format_parameters p = params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_JOURNALED, "Stuck");
    // Fixes the numbers used below: with 4096-byte blocks the partition has 8192 blocks, and the
    // shrink to 16 MiB keeps the first 4096. Another block size would need another journal place
    // and another loop bound.
    p.block_size = 4096;
    HFSVolume *v = hfs_fs_create(img.c, kSecondStart * 512, kPartitionBytes, &p);
    ASSERT_TRUE(v) << hfstest::last_error_text();
    // The journal (never split) moved past the new end, and a filler file
    // leaving no free run longer than 64 blocks below it.
    HFSFile *j = hfs_open_in_folder(v, kHFSRootFolderID, ".journal", "r+");
    ASSERT_NE(nullptr, j);
    // `old` is a copy of the journal's first extent, so it still names the old blocks after the
    // move. `up` starts at block 6000, beyond the 4096 that remain, which forces the shrink to
    // bring the journal back down.
    HFSPlusExtentDescriptor old = hfs_file_fork(j, HFSDataFork)->extents[0], up{6000, old.blockCount};
    ASSERT_EQ(0, hfs_allocate_extent(v, &up));
    // The new blocks are taken first, then the data is moved, and only then are the old blocks
    // freed. Freeing before the filler is built also lets the loop below break up the space the
    // journal left.
    ASSERT_EQ(0, hfs_move_extent(j, HFSDataFork, nullptr, &old, &up, 0, nullptr, nullptr)) << hfstest::last_error_text();
    ASSERT_EQ(0, hfs_free_extent(v, &old));
    hfs_close(j);
    HFSFile *filler = hfs_open_in_folder(v, kHFSRootFolderID, "filler", "w", 0u, 0u, 0);
    ASSERT_NE(nullptr, filler);
    uint32_t run = 0;
    for (uint32_t b = 0; b <= 4096; b++) {
      HFSPlusExtentDescriptor one{b, 1};
      // Takes free blocks whose number modulo 128 is below 64: on an empty stretch 0 to 63 go to
      // the filler, 64 to 127 stay free, 128 to 191 go to the filler again. A block already in use
      // ends a run as well.
      if (b < 4096 && b % 128 < 64 && hfs_test_extent_free(v, &one) == 0) {
        run++;
        continue;
      }
      if (run) {
        // The run ended just before `b`. If blocks 0 to 9 were in use, the run would start at 10
        // and be flushed at 64 with 54 blocks, giving the extent {10, 54}.
        HFSPlusExtentDescriptor chunk{b - run, run};
        ASSERT_EQ(0, hfs_allocate_extent(v, &chunk));
        ASSERT_EQ(0, hfs_append_extent(filler, HFSDataFork, &chunk, false)) << hfstest::last_error_text();
      }
      run = 0;
    }
    // The extents were added without writing data, so the logical size is set by hand to fill
    // them, and the file is marked dirty ahead of the close.
    hfs_file_fork(filler, HFSDataFork)->logicalSize = uint64_t(hfs_file_fork(filler, HFSDataFork)->totalBlocks) * 4096;
    filler->flags |= HFSFF_DIRTY;
    hfs_close(filler);
    hfs_fs_close(v);
  }
  // Checked before the resize, so that a failure further down comes from the fragmentation and not
  // from a volume this setup damaged.
  expectVolumeChecks(raw, kSecondStart * 512, kPartitionBytes);

  // Committed through the queue: the operation fails with the text of
  // engine error 153.
  std::shared_ptr<PartitionObj> p = settledPartition(disk, kSecondStart);
  ASSERT_TRUE(p);
  auto ops = KXOperationController::create(controller);
  ASSERT_TRUE(ops->addOperation(PartResizeOperation::resizeOperationForDevice(disk, p->partitionID(), 16 * kMiB / 512, false)));
  EXPECT_FALSE(commit(ops));
  const Error error = controller->failureError().value_or(Error());
  EXPECT_EQ(error.domain(), PartitionSupportErrorDomain) << errorText(error);
  EXPECT_EQ(error.code(), kPartitionSupportErrorCannotShrink) << errorText(error);
  // Compared as a whole, so a change to any character of the message in the error table has to be
  // made here too.
  EXPECT_EQ(error.localizedDescription(),
            "It was not possible to compact your volume prior to shrinking. This was due to excessive fragmentation. "
            "Most kinds of fragmentation can be dealt with but, you have a rare case which cannot be automaticaly "
            "handled. Please try making the volume slightly larger, or you could try running a defragmenter such as "
            "Fennick.");
  auto judged = testsupport::sgdiskJudge(raw);
  EXPECT_TRUE(judged) << judged.why;
  EXPECT_EQ(judged.layout, (std::vector<testsupport::JudgedPartition>{{kFirstStart, kFirstSectors}, {kSecondStart, kPartitionSectors}}))
      << "the entry follows only a resize that passed: " << testsupport::layoutText(judged.layout);
  // Checked over the full old length: the refused shrink must leave a sound volume of 32 MiB, not
  // one already cut down.
  expectVolumeChecks(raw, kSecondStart * 512, kPartitionBytes);
}

// ---------------------------------------------------------------- moves

// A queued operation whose delegate the move reports its progress to.
std::shared_ptr<PartOperation> operationWithDelegate(const KXDiskRef &disk, const PartitionObj &p,
                                                     PartOperationDelegate *delegate) {
  // The size passed is the partition's own, so the operation asks for no change. It is never
  // queued; it serves to carry the delegate into the context. The delegate goes in as a bare
  // pointer and must outlive the operation.
  std::shared_ptr<PartOperation> op = PartResizeOperation::resizeOperationForDevice(disk, p.partitionID(), p.size(), false);
  op->setDelegate(delegate);
  return op;
}

TEST_F(HFSSupportCommit, OnFourKiBSectorsAnEmbeddedVolumeMovesToTheAlignedStart) {
  REQUIRE_LOOP_DEVICES();
  for (const char *tool : {"sgdisk", "fls", "tsk_recover"})
    REQUIRE_TOOL(tool);
  const std::string image = dir.file("4k.img");
  testsupport::make_sparse_image(image, kDiskBytes);
  testsupport::LoopDevice loop(image, 4096);
  ASSERT_TRUE(loop.attached()) << loop.error();
  // A wrapper laid out for 512-byte blocks by hfsutils, its embedded volume
  // in its last free blocks, copied into the partition at 33 MiB.
  hfsrig::WrapperOptions options;
  // The wrapper is made exactly as long as the partition it is copied into. Its six files hold
  // 70000 to 420000 random bytes, seeded by their index, so their contents differ.
  options.size = kPartitionBytes;
  options.embeddedName = "Unaligned";
  for (int i = 0; i < 6; i++)
    options.embeddedFiles.emplace_back("file " + std::to_string(i), hfstest::random_bytes(size_t(70000 * (i + 1)), i));
  hfsrig::Wrapper wrapper;
  ASSERT_TRUE(hfsrig::make_wrapper(dir.file("wrapper.img"), options, &wrapper));
  // sgdisk counts in the device's own 4096-byte sectors here: 8448 × 4096 is 33 MiB.
  testsupport::run_tool_ok({"sgdisk", "-o", "-n", "1:8448:+32M", "-t", "1:AF00", loop.path()});
  const uint64_t base = 8448 * 4096ull;
  // `notrunc` writes into the device without cutting it, and `fsync` has dd finish only when the
  // data is down, before the disk is opened below.
  testsupport::run_tool_ok({"dd", "if=" + dir.file("wrapper.img"), "of=" + loop.path(), "bs=4096",
                            "seek=" + std::to_string(base / 4096), "conv=notrunc,fsync", "status=none"});
  uint64_t from = 0, length = 0;
  auto disk = LoopDisk::make(loop.path(), 4096, kDiskBytes);
  // The lookup wants 512-byte sectors, so the byte address is divided by 512 and not by the
  // device's sector size: 34603008 / 512 = 67584.
  std::shared_ptr<PartitionObj> p = settledPartition(disk, int64_t(base / 512));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->getFilesystemProperty(kHFSPropWrapped).boolValue());
  from = base + p->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value() * 512;
  length = p->getFilesystemProperty(kHFSPropWrappedSize).uint64Value() * 512;
  ASSERT_NE(from % 4096, 0u) << "the embedded volume must start off a device block";
  // Rounded down to a device block. The volume moves by less than 4096 bytes, so source and target
  // overlap almost entirely. Since `base` is itself a multiple of 4096, the result cannot fall
  // before the partition.
  const uint64_t to = from / 4096 * 4096;
  const hfsrig::Listing before = hfsrig::sleuthkit_list({loop.path(), from, length});
  ASSERT_GE(before.size(), 6u);

  auto object = p->supportObject();
  // `hfs` points into the object held by `object`, which therefore has to stay in scope for as
  // long as the move runs.
  auto *hfs = dynamic_cast<HFSPartitionSupportObject *>(object.get());
  ASSERT_TRUE(hfs);
  // Declared ahead of the context, so it is destroyed after the operation that points to it.
  RecordingDelegate delegate;
  auto context = committingContext();
  context->setCurrentOperation(operationWithDelegate(disk, *p, &delegate));
  EXPECT_TRUE(hfs->moveVolumeAt(int64_t(from), length, int64_t(to), *context)) << hfstest::last_error_text();
  // Caches are closed and the disk released before sleuthkit and the engine read the device by its
  // path; until then the move's last writes might not be there to see.
  context->closeAllCaches();
  controller->releaseClaimedDisks();
  ASSERT_FALSE(delegate.fractions.empty());
  // Progress must not run backwards, and it has to end at exactly the whole.
  EXPECT_TRUE(std::is_sorted(delegate.fractions.begin(), delegate.fractions.end()));
  EXPECT_FLOAT_EQ(delegate.fractions.back(), 1.0f);

  std::vector<std::string> differences = hfsrig::compare_listings(before, hfsrig::sleuthkit_list({loop.path(), to, length}));
  EXPECT_TRUE(differences.empty()) << hfstest::first_lines(differences);
  hfstest::Image img(loop.path());
  HFSVolume *moved = hfs_open(img.c, to, to, length, "r");
  ASSERT_TRUE(moved) << hfstest::last_error_text();
  EXPECT_EQ(hfs_check_volume(moved, false, false), 0) << hfstest::last_error_text();
  hfs_fs_close(moved);
  // The controller belongs to the fixture and outlives this function's locals, so what it still
  // holds on the device is closed before `loop` goes.
  controller->closeEverything();
}

TEST_F(HFSSupportCommit, AMoveWhoseWriteFailsHalfwayLeavesTheVolumeWhereItWas) {
  for (const char *tool : {"sgdisk", "fls", "tsk_recover"})
    REQUIRE_TOOL(tool);
  std::string raw;
  testDisk(MapKind::GUID, &raw);
  // A plain volume of 14 MiB at 18 MiB into the partition, to be moved to
  // its start (the two places apart, so that the old one is only read).
  const uint64_t volumeBytes = 14 * kMiB, from = kSecondStart * 512 + 18 * kMiB, to = kSecondStart * 512;
  {
    hfstest::Image img(raw, O_RDWR);
    hfs_format_parameters p = params(HFS_FORMAT_HFSPLUS, 0, "Stays");
    HFSVolume *v = hfs_fs_create(img.c, from, volumeBytes, &p);
    ASSERT_TRUE(v) << hfstest::last_error_text();
    ASSERT_TRUE(fill(v)) << hfstest::last_error_text();
    hfs_fs_close(v);
  }
  const hfsrig::Listing before = hfsrig::sleuthkit_list({raw, from, volumeBytes});
  // The move's writes listed on one copy of the disk; on another every
  // write to the place of the one halfway through fails (retries too).
  std::vector<storagefixtures::FaultOp> writes;
  // The order is fixed: the trial fills `writes`, and the second round picks its fault from that
  // list. Both rounds start from the same unchanged image, so the same writes are to be expected
  // again.
  for (bool trial : {true, false}) {
    SCOPED_TRACE(trial ? "trial" : "failing");
    auto disk = FaultDisk::make(raw);
    std::shared_ptr<PartitionObj> p = settledPartition(disk, kSecondStart);
    ASSERT_TRUE(p);
    auto object = p->supportObject();
    auto *hfs = dynamic_cast<HFSPartitionSupportObject *>(object.get());
    ASSERT_TRUE(hfs);
    // Emptied after the map has been read, so that the log holds what the move does and nothing
    // from the setup.
    storagefixtures::fault_cache_clear_log(disk->faults);
    if (!trial) {
      storagefixtures::FaultRule rule;
      rule.kind = storagefixtures::FaultOpKind::Write;
      // The rule covers the place of the middle write. By then part of the target has been
      // written, so the failure strikes in the middle of the copy and not at its start.
      rule.offset = writes[writes.size() / 2].offset;
      rule.length = writes[writes.size() / 2].length;
      storagefixtures::fault_cache_add_rule(disk->faults, rule);
    }
    auto context = committingContext();
    // The expected result is `trial` itself: the move succeeds in the first round and has to
    // report failure in the second.
    EXPECT_EQ(hfs->moveVolumeAt(int64_t(from), volumeBytes, int64_t(to), *context), trial);
    // Closed before the log is read, so that writes held back until the close are counted too.
    context->closeAllCaches();
    controller->releaseClaimedDisks();
    size_t failed = 0;
    for (const auto &op : storagefixtures::fault_cache_log(disk->faults)) {
      if (op.kind != storagefixtures::FaultOpKind::Write)
        continue;
      if (op.error)
        failed++;
      else if (trial)
        writes.push_back(op);
    }
    if (trial) {
      // Five writes or more put the middle index at 2 or higher, neither first nor last. It also
      // guards the indexing in the second round, since a failed assertion leaves the test here.
      ASSERT_GT(writes.size(), 4u);
      controller->closeEverything();
      continue;
    }
    EXPECT_GT(failed, 0u) << "the fault fired";
    const std::string after = dir.file("after.img");
    testsupport::make_sparse_image(after, kDiskBytes);
    // The failed disk exists in memory alone, so its contents are written to a file for sleuthkit
    // and the check, which look for the volume at its old place.
    testsupport::write_file_range(after, 0, storagefixtures::fault_cache_contents(disk->faults, 0, kDiskBytes));
    std::vector<std::string> differences = hfsrig::compare_listings(before, hfsrig::sleuthkit_list({after, from, volumeBytes}));
    EXPECT_TRUE(differences.empty()) << hfstest::first_lines(differences);
    expectVolumeChecks(after, from, volumeBytes);
    controller->closeEverything();
  }
}

// ---------------------------------------------------------------- formats

TEST_F(HFSSupportCommit, FormattedVolumesAreMountedByTheKernelAndLegacyOnesReadByHfsutils) {
  for (const char *tool : {"sgdisk", "fls", "tsk_recover", "hmount", "hls", "hcopy", "hvol"})
    REQUIRE_TOOL(tool);
  // Without the kernel rig only hfsutils judge (the legacy row).
  const bool rig = hfsrig::why_no_kernel_rig().empty();
  // One row for each variant of the parameters. The rows are not const, because the loop adds the
  // support class, and for the journal device two more entries, to the row's own parameters.
  struct Case {
    const char *what;
    FormatParameters parameters;
    bool journaled;  // the kernel mounts it read-only
    // Sends the row to the hfsutils checks; the kernel part is then skipped.
    bool legacy;
    // Has the loop hand over the first partition of the same disk as the place for the journal.
    bool journalDevice;
  } cases[] = {
      {"no parameters", {{kFormatVolumeName, "Plain"}}, false, false, false},
      {"journaled", {{kFormatVolumeName, "Journal"}, {"Journaled", FormatValue(FormatNull{})}}, true, false, false},
      {"journaled with a size", {{kFormatVolumeName, "Sized"}, {"Journaled", 1048576}}, true, false, false},
      {"case sensitive", {{kFormatVolumeName, "Cases"}, {"Case Sensitive", 1}}, false, false, false},
      {"wrapped", {{kFormatVolumeName, "Wrapped"}, {"Wrapped", FormatValue(FormatNull{})}}, false, false, false},
      {"journal device", {{kFormatVolumeName, "External"}, {"Journaled", FormatValue(FormatNull{})}}, true, false, true},
      {"legacy", {{kFormatVolumeName, "Old"}, {"Legacy HFS", 1}}, false, true, false},
  };
  auto operations = std::make_shared<MapsOperationController>(controller);
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string raw;
    KXDiskRef disk = testDisk(MapKind::GUID, &raw);
    std::shared_ptr<PartitionObj> p = settledPartition(disk, kSecondStart);
    ASSERT_TRUE(p);
    if (c.journalDevice) {
      // This reads the map a second time. `p` comes from the earlier map, which maps_ still holds,
      // so it can be used for the format below.
      std::shared_ptr<PartitionObj> journal = settledPartition(disk, kFirstStart);
      ASSERT_TRUE(journal);
      c.parameters.set("Journal Device", FormatValue(PartitionRef::partitionRefWithPartition(*journal)));
      c.parameters.set(kFormatOperationController, FormatValue(operations));
    }
    c.parameters.set(kFormatFilesystemSupportClass, FormatValue(&HFSPartitionSupportClass::shared()));
    auto object = p->supportObject();
    auto *hfs = dynamic_cast<HFSPartitionSupportObject *>(object.get());
    ASSERT_TRUE(hfs);
    auto context = committingContext();
    ASSERT_TRUE(hfs->formatVolumeWithParameters(c.parameters, *context, nullptr)) << hfstest::last_error_text();
    // The format's writes have to be out and the disk released before dd, the kernel or sleuthkit
    // read the raw image.
    context->closeAllCaches();
    controller->releaseClaimedDisks();
    const std::string name = c.parameters.find(kFormatVolumeName)->stringValue();

    if (c.legacy) {
      // hfsutils: the name, a file copied in, listed and copied back out.
      const std::string volume = dir.file("legacy.img"), in = dir.file("in.txt"), out = dir.file("out.txt");
      testsupport::run_tool_ok({"dd", "if=" + raw, "of=" + volume, "bs=512", "skip=" + std::to_string(kSecondStart),
                                "count=" + std::to_string(kPartitionSectors), "status=none"});
      testsupport::make_sparse_image(in, 30000);
      // The file must exist before a range can be written to it, hence the sparse image of the
      // same length first. Random bytes show up any conversion on the way in or out.
      testsupport::write_file_range(in, 0, hfstest::random_bytes(30000, 7));
      const std::string home = "HOME=" + dir.path();
      testsupport::run_tool_ok({"env", home, "hmount", volume});
      const std::string hvol = testsupport::run_tool_ok({"env", home, "hvol"});
      EXPECT_NE(hvol.find("Volume name is \"" + name + "\""), std::string::npos) << hvol;
      EXPECT_EQ(testsupport::run_tool_ok({"env", home, "hls", "-1"}), "") << "a new volume is empty";
      // `-r` copies the data unchanged, without translating line ends, so the file that comes back
      // can be compared byte for byte. The leading colon marks a path on the HFS volume.
      testsupport::run_tool_ok({"env", home, "hcopy", "-r", in, ":note"});
      EXPECT_EQ(testsupport::run_tool_ok({"env", home, "hls", "-1"}), "note\n");
      testsupport::run_tool_ok({"env", home, "hcopy", "-r", ":note", out});
      testsupport::run_tool_ok({"env", home, "humount"});
      EXPECT_EQ(testsupport::read_file(out), testsupport::read_file(in));
      continue;
    }

    if (!rig)
      continue;
    const hfsrig::Volume volume{raw, kSecondStart * 512, kPartitionBytes};
    if (c.journaled) {
      // Read-only: the kernel lists what sleuthkit lists.
      expectKernelLists(volume, hfsrig::sleuthkit_list(volume));
      continue;
    }
    // The kernel writes a folder and a file, then lists them.
    hfsrig::KernelOptions o;
    o.writable = true;
    // Unmounting and mounting again read-only makes the listing come from what reached the disk
    // and not from the kernel's memory of the files it had just written.
    hfsrig::KernelRun run = hfsrig::run_kernel(
        volume,
        "rig_mount rw\n"
        "mkdir /mnt/written && echo kernel > /mnt/written/note\n"
        "umount /mnt && rig_mount ro && rig_list /mnt\n",
        o);
    ASSERT_TRUE(run.ok) << run.error << "\n" << run.output;
    hfsrig::Listing kernel = hfsrig::parse_kernel_listing(run.output);
    ASSERT_TRUE(kernel.count("/written/note")) << run.output;
    // The seven bytes are "kernel" and the newline that echo adds.
    EXPECT_EQ(kernel["/written/note"].md5, hfsrig::md5_hex("kernel\n", 7));
    expectVolumeChecks(raw, volume.offset, volume.length);
    // Read again because `p` dates from before the format and cannot tell whether the new volume
    // is wrapped.
    std::shared_ptr<PartitionObj> read = settledPartition(disk, kSecondStart);
    ASSERT_TRUE(read);
    // sleuthkit is given the embedded volume when there is one: its offset in sectors times 512 is
    // added to the partition's start, and its own size replaces the partition's. An unwrapped
    // volume keeps the full range.
    uint64_t at = volume.offset;
    if (read->getFilesystemProperty(kHFSPropWrapped).boolValue())
      at += read->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value() * 512;
    hfsrig::Listing sleuthkit =
        hfsrig::sleuthkit_list({raw, at, read->getFilesystemProperty(kHFSPropWrapped).boolValue()
                                             ? read->getFilesystemProperty(kHFSPropWrappedSize).uint64Value() * 512
                                             : volume.length});
    // The kernel made its hidden folder for hard links when it mounted the
    // volume writable; it does not list it.
    std::erase_if(sleuthkit, [](const auto &entry) { return entry.first.find("HFS+ Private Data") != std::string::npos; });
    std::vector<std::string> differences =
        hfsrig::compare_listings(hfsrig::nfc_listing(sleuthkit), hfsrig::nfc_listing(kernel));
    EXPECT_TRUE(differences.empty()) << hfstest::first_lines(differences);
  }
}

} // namespace
