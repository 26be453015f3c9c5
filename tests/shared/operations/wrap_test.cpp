// The wrap and unwrap operations on HFS Plus volumes made by our format in
// partitions of sgdisk (GUID) and parted (Apple) images: the committed wrap
// judged by sgdisk, parted, hvol, sleuthkit, our check and the kernel; the
// committed unwrap (of our wrap and of a wrapper our format made), which
// moves no data when the embedded volume is aligned and aligns it first on
// a disk of 4096-byte blocks; the preview's sizes and properties; the
// refusals and their codes; the failure texts; an unwrap that fails after
// aligning, which leaves the wrapper and its volume as they were; the queue's
// wrap and unwrap rules; and the texts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libfsutils/kxreadwrite.h"
#include "libhfs/hfs.h"
#include "libhfs/hfs_errors.h"
#include "libhfs/hfs_write.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartWrapOperation.h"
#include "shared/support/HFSPartitionSupportClass.h"
#include "shared/support/PartitionSupportClass.h"
#include "tests/fixtures/hfs/hfs_rig.h"
#include "tests/fixtures/hfs/hfs_test_util.h"
#include "tests/fixtures/hfs/move_test_util.h"
#include "tests/fixtures/hfs/wrapper_fixture.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/operations/edit_operations_support.h"
#include "tests/shared/support/hfs_support_doubles.h"
#include "tests/support/judges.h"

using namespace controllertest;
using namespace storagefixtures;
using edittest::endOfAction;

namespace {

using hfssupporttest::lineAfter;
using hfssupporttest::listingWithSums;

constexpr uint64_t kMiB = 1ull << 20;
// The HFS partition of the test disks: 32 MiB from 16 MiB on, free space on
// both sides.
constexpr uint64_t kBase = 32768, kSectors = 65536, kBytes = kSectors * 512;
// 96 MiB are 196608 sectors. The partition covers sectors 32768 to 98303, which leaves 16 MiB free
// in front and 48 MiB behind for a wrapper to grow into.
constexpr uint64_t kDiskBytes = 96 * kMiB;

// Our check of the volume at `offset` (a wrapper: of its embedded volume
// too); answers whether it was a wrapper.
bool expectVolumeChecks(const std::string &raw, uint64_t offset, uint64_t length) {
  hfstest::Image img(raw);
  HFSVolume *v = hfs_open(img.c, offset, offset, length, "r");
  EXPECT_TRUE(v) << hfstest::last_error_text();
  // An ASSERT cannot be used in a function that returns a value, so the missing volume is recorded
  // by the EXPECT and left here by hand.
  if (!v)
    return false;
  // Empties the engine's error list first, so the text gathered below belongs to this check and
  // not to an earlier call. The lambda that joins up to eight messages runs only when the
  // expectation fails.
  hfs_clear_errors();
  EXPECT_EQ(hfs_check_volume(v, false, true), 0) << [] {
    std::string all;
    for (size_t n = 0; n < 8; n++)
      if (const hfs_error_record *r = hfs_error_at(n))
        if (r->message)
          all += std::string(r->message) + "\n";
    return all;
  }();
  // Answered to the caller, which knows whether a wrapper or a plain volume should lie here. After
  // an unwrap, for example, the tests expect false.
  const bool wrapper = hfs_fs_is_wrapper(v);
  if (wrapper) {
    HFSVolume *e = hfs_fs_open_embedded(v, "r");
    EXPECT_TRUE(e) << hfstest::last_error_text();
    if (e) {
      EXPECT_EQ(hfs_check_volume(e, false, false), 0) << hfstest::last_error_text();
    }
    hfs_fs_close(e);
  }
  hfs_fs_close(v);
  return wrapper;
}

// hvol's report of the legacy HFS volume (a wrapper) `length` bytes at
// `offset`, copied out to a file of its own.
std::string hvolAt(const testsupport::TempDir &dir, const std::string &raw, uint64_t offset, uint64_t length) {
  // hmount is given a file that begins with the volume, so the range is copied out first. dd
  // counts in sectors: an offset of 16 MiB becomes skip=32768. Offset and length must be multiples
  // of 512, as the divisions drop any remainder.
  const std::string out = dir.file("extracted.img");
  testsupport::run_tool_ok({"dd", "if=" + raw, "of=" + out, "bs=512", "skip=" + std::to_string(offset / 512),
                            "count=" + std::to_string(length / 512), "conv=sparse", "status=none"});
  // hfsutils keep the mounted volume in $HOME: a home of its own each time.
  static int homes = 0;
  const std::string homeDir = dir.file("home" + std::to_string(homes++));
  testsupport::run_tool_ok({"mkdir", "-p", homeDir});
  const std::string home = "HOME=" + homeDir;
  // hvol reports on whatever volume is mounted in that home, so it has to run between hmount and
  // humount, with the same HOME for all three.
  testsupport::run_tool_ok({"env", home, "hmount", out});
  std::string report = testsupport::run_tool_ok({"env", home, "hvol"});
  testsupport::run_tool_ok({"env", home, "humount"});
  return report;
}

hfs_format_parameters params(uint32_t type, uint8_t flags, const char *name, uint32_t blockSize = 0) {
  // Fields not set here stay zero. The name is not copied at this point, so it must live until the
  // format call is over; the callers pass string literals.
  hfs_format_parameters p{};
  p.type = type;
  p.flags = flags;
  p.volume_name = name;
  p.block_size = blockSize;
  p.partition_block_size = 512;
  return p;
}

// Formats `size` bytes at `offset` of the image and writes a folder and
// files of 9000 to 36000 bytes (and one of 1 MiB).
void formatAt(const std::string &raw, uint64_t offset, uint64_t size, hfs_format_parameters p) {
  // Opened for writing, unlike the images that are only checked. Offset and size are in bytes
  // here, while listingWithSums takes its start in sectors.
  hfstest::Image img(raw, O_RDWR);
  ASSERT_TRUE(img.c);
  HFSVolume *v = hfs_fs_create(img.c, offset, size, &p);
  ASSERT_TRUE(v) << hfstest::last_error_text();
  for (int i = 0; i < 4; i++) {
    HFSFile *f = hfs_open_in_folder(v, kHFSRootFolderID, ("file " + std::to_string(i)).c_str(), "w", 0u, 0u, 0);
    ASSERT_TRUE(f) << hfstest::last_error_text();
    // The files hold 9000, 18000, 27000 and 1048576 bytes, filled with the letters a to d, so
    // there are both small files and one that spans many blocks.
    std::string data(size_t(i == 3 ? kMiB : 9000 * (i + 1)), char('a' + i));
    // Puts the sector's number at the start of each sector. Without it all sectors of a file would
    // be alike, and data moved to the wrong place would keep its checksum. The number wraps after
    // 256 sectors.
    for (size_t k = 0; k < data.size(); k += 512)
      data[k] = char(k / 512);
    EXPECT_EQ(hfs_write(f, HFSDataFork, 0, data.data(), data.size()), int64_t(data.size()));
    hfs_close(f);
  }
  // The folder is made on HFS Plus and HFSX volumes only; a plain HFS volume gets just the files.
  if (p.type != HFS_FORMAT_HFS) {
    uint32_t cnid = 0;
    EXPECT_EQ(hfs_mkdir(v, kHFSRootFolderID, "folder", &cnid), 0) << hfstest::last_error_text();
  }
  hfs_fs_close(v);
}

// The engine's option value that lifts the wrapper size limit, for one
// scope.
struct LargeWrappers {
  // The flag is global to the engine. Clearing it in the destructor brings the limit back even
  // when an assertion leaves the scope early.
  LargeWrappers() { hfs_set_option_flags(HFS_OPTION_LARGE_WRAPPER); }
  ~LargeWrappers() { hfs_clear_option_flags(HFS_OPTION_LARGE_WRAPPER); }
};

// The operations the user sees, in order.
std::vector<PartOperationRef> visible(const std::vector<PartOperationRef> &queue) {
  // The queue can also hold operations that are not shown to the user. The tests on count and
  // order look at the visible ones, so hidden ones do not upset them.
  std::vector<PartOperationRef> v;
  for (const auto &op : queue)
    if (op->shouldBeVisible())
      v.push_back(op);
  return v;
}

// ---------------------------------------------------------------- a disk over a file or a fault cache

// A disk of an image file, or of a fault cache holding its bytes, that
// reports `blockSize`-byte blocks; its caches may pass through a recording
// cache.
class WrapDisk : public KXDisk {
public:
  // Keeps the path only: every request for a cache opens the file anew, so what the operations
  // write lands in the image where the tools can read it. The file is read once here to learn its
  // size.
  static std::shared_ptr<WrapDisk> overFile(const std::string &raw, uint32_t blockSize = 512) {
    auto d = std::shared_ptr<WrapDisk>(new WrapDisk);
    d->path = raw;
    d->blockSize = blockSize;
    d->size = testsupport::read_file(raw).size();
    return d;
  }
  static std::shared_ptr<WrapDisk> inMemory(const std::string &raw, uint32_t blockSize = 512) {
    // Starts as a file disk to get the path and the size, then copies the bytes into a fault
    // cache. From then on writes stay in memory, and the file is stale until writeBack runs.
    auto d = overFile(raw, blockSize);
    const std::string bytes = testsupport::read_file(raw);
    d->faults = fault_cache_create(bytes.size(), blockSize);
    fault_cache_fill(d->faults, 0, bytes);
    return d;
  }
  ~WrapDisk() override {
    if (recording)
      cache_release(recording);
    if (faults)
      cache_release(faults);
  }
  // Every write from now on is recorded.
  void record() {
    // Has to be called before the writes of interest, since only caches handed out later pass
    // through the recorder. It sits on the fault cache if there is one, else on the file opened
    // for writing.
    cache *provider = faults ? faults : kx_open(nullptr, path.c_str(), O_RDWR);
    recording = hfstest::recording_cache_create(provider);
    // The file's cache was opened in this function, which gives up its reference once the recorder
    // stands on it. The fault cache belongs to the disk and is released in the destructor.
    if (!faults)
      cache_release(provider);
  }
  // The fault cache's bytes written back to the image file, for the tools.
  void writeBack() const {
    if (!faults)
      return;
    const std::string bytes = fault_cache_contents(faults, 0, fault_cache_length(faults));
    // Opened without truncation and written from the start, so the file keeps its length. The
    // tools and the listings read the file and not the cache, so this must come before them.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    ::close(fd);
  }

  uint64_t mediaSize() const override { return size; }
  uint32_t mediaBlockSize() const override { return blockSize; }
  std::string mediaName() const override { return "wrap disk"; }
  std::string bestName() const override { return "wrap disk"; }
  // Built from the object's address, so two of these disks that exist at the same time have
  // different identifiers.
  std::string identifier() const override { return "wrapdisk" + std::to_string(reinterpret_cast<uintptr_t>(this)); }
  KXImage mediaIcon() const override { return KXImage{{"drive-harddisk"}, {}, 0, 0}; }
  bool mediaIsEjectable() const override { return false; }
  void mountWithCallback(const std::shared_ptr<KXDiskMountCallback> &cb) override {
    if (cb)
      cb->mountSucceededForDisk(self());
  }
  void unmountWithOptions(uint32_t, const std::shared_ptr<KXDiskUnmountCallback> &cb) override {
    if (cb)
      cb->unmountSucceededForDisk(self());
  }
  using KXDisk::unmountWithOptions;
  void ejectWithCallback(const std::shared_ptr<KXDiskEjectCallback> &cb) override {
    if (cb)
      cb->ejectSucceededForDisk(self());
  }
  bool answersDiskCacheWithOptions() const override { return true; }
  std::shared_ptr<DiskCache> diskCacheWithOptions(const KXDiskCacheOptions *options) override {
    // Asked before the fault cache, because the recorder may lie on top of it; the other way round
    // writes would go past the recorder unseen.
    if (recording)
      return DiskCache::diskCacheWithCache(recording);
    if (faults)
      return DiskCache::diskCacheWithCache(faults);
    // Missing options mean read-only. The file is opened for writing only when the options ask for
    // it.
    cache *fd = kx_open(nullptr, path.c_str(), options && options->writable() ? O_RDWR : O_RDONLY);
    if (!fd)
      return nullptr;
    auto dc = DiskCache::diskCacheWithCache(fd);
    cache_release(fd);
    return dc;
  }

  std::string path;
  uint32_t blockSize = 512;
  uint64_t size = 0;
  cache *faults = nullptr;
  cache *recording = nullptr;

private:
  WrapDisk() = default;
};

// The commit's delegate that also notes the named steps of the operations.
class SubOperations : public edittest::CommitRecorder {
public:
  // Names are added and copied out under one lock, so a test can read them even if the commit
  // reports from another thread.
  void willPerformSubOperation(const std::string &name) override {
    std::lock_guard<std::mutex> lock(m_);
    names_.push_back(name);
  }
  std::vector<std::string> names() const {
    std::lock_guard<std::mutex> lock(m_);
    return names_;
  }

private:
  mutable std::mutex m_;
  std::vector<std::string> names_;
};

// The same, which runs `arm` once, when the alignment move reports that it
// is done.
class ArmAfterTheMove : public SubOperations {
public:
  // Replaces the recording of progress with a trigger. The action is swapped out under the lock,
  // so a second report of 1 finds nothing to run, and it is called after the lock is released, so
  // it may take its time or report back without blocking.
  void operationProgress(float progress) override {
    std::function<void()> run;
    {
      std::lock_guard<std::mutex> lock(armMutex);
      if (progress >= 1.0f)
        run.swap(arm);
    }
    if (run)
      run();
  }
  std::mutex armMutex;
  // Empty once it has run. The test reads that as proof that the move came to its end.
  std::function<void()> arm;
};

// ---------------------------------------------------------------- the fixture

enum class Scheme { GPT, Apple };

// Works with the real support classes, so the sizes and wrapper properties the tests compare come
// from a read of the volume and not from a double. `raw` names the flat image of the disk made
// last.
class WrapTest : public edittest::EditTest {
protected:
  void SetUp() override {
    EditTest::SetUp();
    registerFilesystemSupportClasses();
    // The option outlives a test, as it belongs to the engine and not to the fixture; each test
    // starts with the size limit in force.
    hfs_clear_option_flags(HFS_OPTION_LARGE_WRAPPER);
  }

  // A 96 MiB image with one Apple_HFS partition of 32 MiB at 16 MiB, named
  // `name` (sgdisk or parted), behind a VMDK descriptor.
  KXDiskRef schemeDisk(Scheme scheme, const std::string &name = "WrappedVol", uint64_t bytes = kDiskBytes,
                       uint64_t base = kBase, uint64_t sectors = kSectors) {
    // Numbers the files, because several tests make more than one disk in the same folder.
    const std::string file = "disk" + std::to_string(disks_++);
    std::string vmdk;
    // Both tools want the last sector itself and not the one after it: 32768 + 65536 - 1 = 98303.
    const std::string last = std::to_string(base + sectors - 1);
    if (scheme == Scheme::GPT)
      vmdk = sgdiskImage(dir, file, bytes,
                         {"-o", "-n", "1:" + std::to_string(base) + ":" + last, "-t", "1:AF00", "-c", "1:" + name},
                         &raw);
    else
      vmdk = partedImage(dir, file, bytes, {"mklabel", "mac", "mkpart", name, "hfs+", std::to_string(base) + "s", last + "s"},
                         &raw);
    return ImageDisk::make(vmdk);
  }

  // The partition at `base` of the map as read from disk now.
  std::shared_ptr<PartitionObj> onDisk(const KXDiskRef &disk, int64_t base) {
    // The tests write to the image behind the controller's back, so a cached map would be out of
    // date. It is dropped, read again, and the background jobs are awaited so that the filesystem
    // properties are settled before anyone looks at them.
    controller->flushPartitionMapsForDevice(disk, true);
    FrozenPartitionMapRef map = controller->partitionMapForDevice(disk);
    controller->waitForBackgroundJobsToFinish();
    // The caller gets only the partition. The fixture holds on to the map it belongs to, so the
    // partition can still reach its map after a later flush.
    keptMaps.push_back(map);
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : nullptr;
    // Only a partition that starts exactly at `base` counts; in every other case the answer is
    // null, which the callers test for.
    return p && p->base() == base ? p : nullptr;
  }

  // A wrap (or unwrap) of the partition at `base` performed once against
  // the disk's on-disk map (or `map`).
  std::shared_ptr<PartWrapOperation> previewWrap(const KXDiskRef &disk, int64_t base, bool *applied,
                                                 FrozenPartitionMapRef map = nullptr) {
    // With a map given, the partition and its ID come from that map and not from the disk. When no
    // partition is found, the ID 9999 stands for a missing one and the operation fails by itself
    // with -2.
    std::shared_ptr<PartitionObj> p = map ? map->partitionAt(base) : onDisk(disk, base);
    auto wrap = PartWrapOperation::wrapOperationForDevice(disk, p ? p->partitionID() : 9999);
    *applied = perform(disk, wrap, false, map);
    return wrap;
  }

  std::string raw;
  int disks_ = 0;
};

// ---------------------------------------------------------------- the committed wrap

class WrapCommit : public WrapTest, public ::testing::WithParamInterface<Scheme> {};

TEST_P(WrapCommit, ThePartitionGrowsAroundTheVolumeWhichTheToolsReadInsideTheWrapper) {
  for (const char *tool : {"sgdisk", "parted", "fls", "icat", "hmount", "hvol", "fsstat"})
    REQUIRE_TOOL(tool);
  const Scheme scheme = GetParam();
  KXDiskRef disk = schemeDisk(scheme);
  formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "WrappedVol"));
  // Taken at the volume's own sector and not at the partition's. The wrap must leave the volume
  // where it lies, so the same sector gives the same listing afterwards, although the partition
  // then starts earlier.
  const std::string before = listingWithSums(raw, kBase);
  hfsrig::Listing ours;
  {
    hfstest::Image img(raw);
    HFSVolume *v = hfs_open(img.c, kBase * 512, 0, kBytes, "r");
    ASSERT_TRUE(v);
    std::string failure;
    // The engine's own listing from before the wrap, kept for the comparison with the kernel. Both
    // pass through nfc_listing, so names with accents are spelled alike.
    ours = hfsrig::nfc_listing(hfstest::walk_volume(v, &failure));
    hfs_fs_close(v);
    ASSERT_EQ(failure, "");
  }

  std::shared_ptr<PartitionObj> plain = onDisk(disk, kBase);
  ASSERT_TRUE(plain);
  ASSERT_FALSE(plain->getFilesystemProperty(kHFSPropWrapped).boolValue());
  // The bounds of the plain volume, noted before the wrap. The wrapped partition must carry them
  // on as the limits of its embedded volume, since its own bounds are then those of the wrapper.
  const uint64_t minimum = plain->realMinimumSize(), maximum = plain->realMaximumSize();

  auto wrap = PartWrapOperation::wrapOperationForDevice(disk, plain->partitionID());
  ASSERT_TRUE(ops->addOperation(wrap)) << failure();
  endOfAction();
  // One visible operation: with free space on both sides the wrap needs no move of another
  // partition to make room.
  ASSERT_EQ(ops->numVisibleOperations(), 1u);
  EXPECT_EQ(wrap->failureCode(), 0);

  // The preview: the grown extent and the group of the volume before.
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  keptMaps.push_back(previewed);
  // Looked up by ID, because the wrap changes the base and a search at kBase would no longer find
  // a partition that starts there.
  std::shared_ptr<PartitionObj> grown = previewed->partitionByID(plain->partitionID());
  ASSERT_TRUE(grown);
  // The distance in sectors from the start of the wrapper to the volume inside. If it were 40, the
  // partition would start at 32768 - 40 = 32728. The end has to move out as well, as the check of
  // the last sector shows.
  const uint64_t offset = grown->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value();
  ASSERT_GT(offset, 0u);
  EXPECT_EQ(grown->base(), int64_t(kBase - offset));
  EXPECT_GT(grown->base() + int64_t(grown->size()), int64_t(kBase + kSectors));
  EXPECT_TRUE(grown->getFilesystemProperty(kHFSPropWrapped).boolValue());
  EXPECT_EQ(grown->getFilesystemProperty(kHFSPropWrappedSize).uint64Value(), kSectors);
  EXPECT_EQ(grown->getFilesystemProperty(kHFSPropWrappedMinimumSize).uint64Value(), minimum);
  EXPECT_EQ(grown->getFilesystemProperty(kHFSPropWrappedMaximumSize).uint64Value(), maximum);
  // Where the partition will lie is decided by the preview. The commit must write exactly this
  // extent, so it is noted before and compared with what the tools list.
  const int64_t newBase = grown->base();
  const uint64_t newSize = grown->size();

  ASSERT_TRUE(commit()) << failure();

  // The map as the tools list it.
  testsupport::JudgeResult judged =
      scheme == Scheme::GPT ? testsupport::sgdiskJudge(raw) : testsupport::partedJudge(raw);
  ASSERT_TRUE(judged) << judged.why << judged.output;
  const testsupport::JudgedPartition expected{uint64_t(newBase), newSize};
  EXPECT_NE(std::find(judged.layout.begin(), judged.layout.end(), expected), judged.layout.end())
      << testsupport::layoutText(judged.layout);
  if (scheme == Scheme::GPT) {
    // The number is compared together with the blank behind it, so a longer number that merely
    // begins with the same digits, such as 327280 for 32728, does not pass.
    const std::string info = testsupport::run_tool_ok({"sgdisk", "-i", "1", raw});
    EXPECT_EQ(lineAfter(info, "First sector: ").substr(0, std::to_string(newBase).size() + 1),
              std::to_string(newBase) + " ");
    EXPECT_EQ(lineAfter(info, "Last sector: ").substr(0, std::to_string(newBase + newSize - 1).size() + 1),
              std::to_string(newBase + newSize - 1) + " ");
  }

  // The wrapper, and the volume where it lay.
  const std::string hvol = hvolAt(dir, raw, uint64_t(newBase) * 512, newSize * 512);
  EXPECT_NE(hvol.find("Volume name is \"WrappedVol\""), std::string::npos) << hvol;
  EXPECT_EQ(listingWithSums(raw, kBase), before);
  EXPECT_TRUE(expectVolumeChecks(raw, uint64_t(newBase) * 512, newSize * 512));

  // The support class's read of the partition now.
  std::shared_ptr<PartitionObj> read = onDisk(disk, newBase);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->getFilesystemProperty(kHFSPropWrapped).boolValue());
  EXPECT_TRUE(TMProperty::find(read->filesystemProperties().get(), kHFSPropWrappedGroup));
  EXPECT_EQ(read->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value(), offset);
  // At least the volume's size and not exactly that: the wrapper records the embedded extent in
  // whole blocks of its own, which may round it up. The preview above still gives the exact size.
  EXPECT_GE(read->getFilesystemProperty(kHFSPropWrappedSize).uint64Value(), kSectors);

  // The kernel is asked only for the GUID image and only where the machine can mount it. The other
  // checks do not depend on it, so the test still counts without.
  if (scheme == Scheme::GPT && hfsrig::why_no_kernel_rig().empty()) {
    hfsrig::Volume partition{raw, uint64_t(newBase) * 512, newSize * 512};
    auto kernel = hfsrig::nfc_listing(hfsrig::kernel_list(partition));
    auto d = hfsrig::compare_listings(ours, kernel);
    EXPECT_TRUE(d.empty()) << hfstest::first_lines(d);
  }
}

// Runs the test once for each partition scheme. The names become part of the test's name, which
// allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, WrapCommit, ::testing::Values(Scheme::GPT, Scheme::Apple),
                         [](const ::testing::TestParamInfo<Scheme> &info) {
                           return std::string(info.param == Scheme::GPT ? "GPT" : "Apple");
                         });

// ---------------------------------------------------------------- the committed unwrap

TEST_F(WrapTest, UnwrappingOurWrapGivesBackThePlainVolumeWithItsFiles) {
  for (const char *tool : {"sgdisk", "fls", "icat", "fsstat"})
    REQUIRE_TOOL(tool);
  KXDiskRef disk = schemeDisk(Scheme::GPT);
  formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "WrappedVol"));
  const std::string before = listingWithSums(raw, kBase);
  std::shared_ptr<PartitionObj> plain = onDisk(disk, kBase);
  ASSERT_TRUE(plain);
  const int64_t id = plain->partitionID();
  ASSERT_TRUE(ops->addOperation(PartWrapOperation::wrapOperationForDevice(disk, id))) << failure();
  // The wrap chooses the new start, so it is read from the preview before the commit; afterwards
  // the partition is looked for at that sector.
  const int64_t wrappedBase = ops->partitionMapForDevice(disk)->partitionByID(id)->base();
  ASSERT_TRUE(commit()) << failure();

  std::shared_ptr<PartitionObj> w = onDisk(disk, wrappedBase);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->getFilesystemProperty(kHFSPropWrapped).boolValue());

  // Uses the ID from the map just read and not the one from before the commit, since the map has
  // been built anew from the disk.
  ASSERT_TRUE(ops->addOperation(PartUnwrapOperation::unwrapOperationForDevice(disk, w->partitionID()))) << failure();
  ASSERT_TRUE(commit()) << failure();
  testsupport::JudgeResult judged = testsupport::sgdiskJudge(raw);
  ASSERT_TRUE(judged) << judged.why << judged.output;
  // The whole layout is compared: one partition, again at sector 32768 with 65536 sectors, so both
  // the part added in front and the part added behind are given back.
  EXPECT_EQ(judged.layout, (std::vector<testsupport::JudgedPartition>{{kBase, kSectors}}))
      << testsupport::layoutText(judged.layout);
  const std::string fs = testsupport::run_tool_ok({"fsstat", "-o", std::to_string(kBase), raw});
  EXPECT_NE(fs.find("HFS+"), std::string::npos) << fs;
  EXPECT_FALSE(expectVolumeChecks(raw, kBase * 512, kBytes)) << "a plain volume";
  EXPECT_EQ(listingWithSums(raw, kBase), before);
  std::shared_ptr<PartitionObj> unwrapped = onDisk(disk, kBase);
  ASSERT_TRUE(unwrapped);
  EXPECT_FALSE(unwrapped->getFilesystemProperty(kHFSPropWrapped).boolValue());
}

TEST_F(WrapTest, UnwrappingAnAlignedWrapperOfOurFormatWritesOnlyTheMapAndTheVolumesHeaders) {
  for (const char *tool : {"sgdisk", "fls", "icat", "fsstat"})
    REQUIRE_TOOL(tool);
  // Called for the image in `raw`. The operations then run on a WrapDisk over the same file,
  // because that one can record writes.
  schemeDisk(Scheme::GPT);
  formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Formatted Wrapper"));
  auto disk = WrapDisk::overFile(raw);
  std::shared_ptr<PartitionObj> w = onDisk(disk, kBase);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->getFilesystemProperty(kHFSPropWrapped).boolValue());
  const uint64_t offset = w->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value();
  const uint64_t length = w->getFilesystemProperty(kHFSPropWrappedSize).uint64Value();
  const std::string before = listingWithSums(raw, kBase + offset);

  ASSERT_TRUE(ops->addOperation(PartUnwrapOperation::unwrapOperationForDevice(disk, w->partitionID()))) << failure();
  // Switched on after the unwrap is queued, so the record holds the commit's writes and nothing
  // from the preview.
  disk->record();
  ASSERT_TRUE(commit()) << failure();

  // Writes only to the map (the first and last 34 sectors) and to the
  // volume's two header sectors.
  hfstest::RunSet allowed;
  // The primary GUID map takes 34 sectors: the protective MBR, the header and 32 sectors of
  // entries. The backup at the end has no MBR and takes 33, here sectors 196575 to 196607.
  allowed.add(0, 34);
  allowed.add(kDiskBytes / 512 - 33, 33);
  const uint64_t start = kBase + offset;
  // An HFS Plus volume keeps its header 1024 bytes from the start, which is sector 2, and a copy
  // in the sector before the last.
  allowed.add(start + 2, 1);
  allowed.add(start + length - 2, 1);
  hfstest::RunSet wrote = hfstest::recording_cache_writes(disk->recording, 0);
  // Nothing may be written between the two headers, which is where the files and catalog lie, nor
  // between the map and the first header. A single write there would mean that data was moved
  // although the volume was already aligned. `allowed` serves the message only.
  EXPECT_EQ(wrote.clip(start + 3, start + length - 2).total(), 0u) << wrote.difference(allowed);
  EXPECT_EQ(wrote.clip(34, start + 2).total(), 0u) << wrote.difference(allowed);

  testsupport::JudgeResult judged = testsupport::sgdiskJudge(raw);
  ASSERT_TRUE(judged) << judged.why << judged.output;
  // The partition shrinks to the embedded volume's extent, so the wrapper's own sectors on either
  // side fall outside it.
  EXPECT_EQ(judged.layout, (std::vector<testsupport::JudgedPartition>{{start, length}}))
      << testsupport::layoutText(judged.layout);
  EXPECT_FALSE(expectVolumeChecks(raw, start * 512, length * 512));
  EXPECT_EQ(listingWithSums(raw, start), before);
}

// ---------------------------------------------------------------- 4096-byte blocks

// A GUID map of 4096-byte sectors (made by sgdisk on a loop device of that
// sector size) with one Apple_HFS partition of 32 MiB at 16 MiB, holding a
// wrapper made by hformat around a volume of our format (the wrapper
// fixture) whose embedded volume does not start on a 4096-byte boundary.
// `wholeBlocks`: the embedded volume's length is a multiple of 4096 bytes
// (the unwrap keeps it), else not (the unwrap shortens it to one and
// rewrites its header).  Answers the embedded volume's sector.
uint64_t unalignedWrapperImage(const testsupport::TempDir &dir, const std::string &raw, bool wholeBlocks) {
  testsupport::make_sparse_image(raw, kDiskBytes);
  {
    // Lives in a scope of its own, so the loop device is detached before anything else writes to
    // or reads from the file.
    testsupport::LoopDevice loop(raw, 4096);
    EXPECT_TRUE(loop.attached()) << loop.error();
    if (!loop.attached())
      return 0;
    // sgdisk counts in the device's 4096-byte sectors here: sector 4096 is byte 16 MiB, which is
    // kBase in sectors of 512 bytes.
    testsupport::run_tool_ok({"sgdisk", "-o", "-n", "1:4096:+32M", "-t", "1:AF00", "-c", "1:Aligned", loop.path()});
  }
  // The number of free blocks after the embedded volume changes the wrapper's layout. Up to
  // sixteen layouts are tried until one has an unaligned start and the kind of length that was
  // asked for.
  for (uint32_t after = 0; after < 16; after++) {
    const std::string image = dir.file("wrapper.img");
    hfsrig::WrapperOptions options;
    options.size = kBytes;
    options.label = "Aligned";
    options.freeBlocksAfter = after;
    options.embeddedFiles = {{"inside", std::string(70000, 'i')}, {"second", std::string(5000, 's')}};
    hfsrig::Wrapper made;
    if (!hfsrig::make_wrapper(image, options, &made))
      return 0;
    const bool whole = uint64_t(made.embeddedCount) * made.blockSize % 4096 == 0;
    if (made.embedded.offset % 4096 == 0 || whole != wholeBlocks)
      continue;
    // Copies the wrapper into the partition. notrunc keeps the map and the rest of the disk.
    // Blocks of zeros can be skipped because that part of the new image is still zero.
    testsupport::run_tool_ok({"dd", "if=" + image, "of=" + raw, "bs=512", "seek=" + std::to_string(kBase),
                              "conv=notrunc,sparse", "status=none"});
    // Answered in sectors of 512 bytes from the start of the disk. An embedded volume 21504 bytes
    // into the wrapper would give 32768 + 42 = 32810, two sectors past a 4096-byte boundary. 0 is
    // kept for failure, and the callers assert that they got more.
    return kBase + made.embedded.offset / 512;
  }
  ADD_FAILURE() << "no unaligned embedded volume";
  return 0;
}

TEST_F(WrapTest, OnFourKiBBlocksAnUnalignedEmbeddedVolumeIsAlignedFirst) {
  REQUIRE_LOOP_DEVICES();
  for (const char *tool : {"sgdisk", "fls", "icat"})
    REQUIRE_TOOL(tool);
  raw = dir.file("4k.raw");
  const uint64_t embedded = unalignedWrapperImage(dir, raw, true);
  ASSERT_GT(embedded, 0u);
  const std::string before = listingWithSums(raw, embedded);
  auto disk = WrapDisk::overFile(raw, 4096);
  std::shared_ptr<PartitionObj> w = onDisk(disk, kBase);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->getFilesystemProperty(kHFSPropWrapped).boolValue());
  // The property counts in sectors of 512 bytes even though this disk reports blocks of 4096, so
  // it can be added to kBase directly.
  ASSERT_EQ(kBase + w->getFilesystemProperty(kHFSPropWrappedOffset).uint64Value(), embedded);

  SubOperations steps;
  ops->setDelegate(&steps);
  auto unwrap = PartUnwrapOperation::unwrapOperationForDevice(disk, w->partitionID());
  ASSERT_TRUE(ops->addOperation(unwrap)) << failure();
  ASSERT_TRUE(commit()) << failure();
  // `steps` is a local object, so the queue gets the fixture's recorder back before the test ends.
  ops->setDelegate(&recorder);
  const std::vector<std::string> calls = steps.names();
  // The alignment is a named step of the unwrap. Seeing it exactly once shows that the volume was
  // moved, and moved a single time.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Aligning embedded volume"), 1);

  // Eight sectors make one 4096-byte block, and the division rounds the start down: 32810 would
  // become 32808. The volume therefore moves towards the front, into space that held the wrapper.
  std::shared_ptr<PartitionObj> plain = onDisk(disk, embedded / 8 * 8);
  ASSERT_TRUE(plain) << "the partition starts at the aligned start";
  EXPECT_FALSE(plain->getFilesystemProperty(kHFSPropWrapped).boolValue());
  EXPECT_FALSE(expectVolumeChecks(raw, uint64_t(plain->base()) * 512, plain->sizeInBytes()));
  EXPECT_EQ(listingWithSums(raw, uint64_t(plain->base())), before);
}

TEST_F(WrapTest, AnUnwrapThatFailsAfterAligningMovesTheVolumeBack) {
  REQUIRE_LOOP_DEVICES();
  for (const char *tool : {"sgdisk", "fls", "icat", "hmount", "hvol"})
    REQUIRE_TOOL(tool);
  struct Case {
    const char *what;
    bool mapWrite; // the map write fails, else the header rewrite at the aligned start
  } cases[] = {{"the header rewrite at the aligned start fails", false}, {"the map write fails", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    raw = dir.file(std::string("fault") + (c.mapWrite ? "map" : "header") + ".raw");
    // The length of the embedded volume picks the path. Only a length that is not a multiple of
    // 4096 makes the unwrap rewrite the header, so the header case needs that one and the map case
    // takes the other.
    const uint64_t embedded = unalignedWrapperImage(dir, raw, c.mapWrite);
    ASSERT_GT(embedded, 0u);
    const std::string before = listingWithSums(raw, embedded);
    const uint64_t aligned = embedded / 8 * 8;
    // The wrapper's bytes the aligned volume covers for a while, and the map.
    const std::string covered = testsupport::sha256OfRange(raw, aligned * 512, (embedded - aligned) * 512);
    // Six blocks of 4096 bytes hold the primary map: the protective MBR, the header and four
    // blocks of entries.
    const std::string map = testsupport::sha256OfRange(raw, 0, 6 * 4096);
    auto disk = WrapDisk::inMemory(raw, 4096);
    std::shared_ptr<PartitionObj> w = onDisk(disk, kBase);
    ASSERT_TRUE(w);
    ASSERT_TRUE(ops->addOperation(PartUnwrapOperation::unwrapOperationForDevice(disk, w->partitionID())))
        << failure();
    FaultRule rule;
    rule.kind = FaultOpKind::Write;
    // The caches try each write five times before they give up.
    rule.times = 5;
    if (c.mapWrite) {
      rule.offset = 4096; // the primary header
      rule.length = 4096;
    } else {
      // The header of the moved volume, once the move is done.
      rule.offset = aligned * 512 + 1024;
      rule.length = 512;
    }
    ArmAfterTheMove delegate;
    // The map rule can be set right away, since the move stays inside the partition and does not
    // touch the map. The header rule has to wait for the end of the move: the move writes to the
    // same sector, and would fail in place of the rewrite.
    if (c.mapWrite)
      fault_cache_add_rule(disk->faults, rule);
    else
      delegate.arm = [&] { fault_cache_add_rule(disk->faults, rule); };
    ops->setDelegate(&delegate);
    EXPECT_FALSE(commit());
    ops->setDelegate(&recorder);
    EXPECT_FALSE(delegate.arm) << "the move reported its end";
    // The move back after the failure is not announced as a step of its own, so the name appears
    // once.
    EXPECT_EQ(delegate.names(), std::vector<std::string>{"Aligning embedded volume"});
    // The rules go first, so that reading the cache back and the later checks meet no fault. The
    // file must then be brought up to date, as everything below reads it.
    fault_cache_clear_rules(disk->faults);
    disk->writeBack();

    // The wrapper and its volume read as before.
    EXPECT_EQ(listingWithSums(raw, embedded), before);
    EXPECT_TRUE(expectVolumeChecks(raw, kBase * 512, kBytes));
    const std::string hvol = hvolAt(dir, raw, kBase * 512, kBytes);
    EXPECT_NE(hvol.find("Volume name is \"Aligned\""), std::string::npos) << hvol;
    // These sectors of the wrapper were overwritten while the volume lay at the aligned start.
    // Moving the volume back is not enough; their old contents must be put back too.
    EXPECT_EQ(testsupport::sha256OfRange(raw, aligned * 512, (embedded - aligned) * 512), covered);
    // Compared only when the header fails, since the map is then not reached. When the map write
    // itself fails, other blocks of the map may have been written already.
    if (!c.mapWrite) {
      EXPECT_EQ(testsupport::sha256OfRange(raw, 0, 6 * 4096), map) << "the map is not written";
    }
    ops->cancelAllOperations();
    endOfAction();
  }
}

// ---------------------------------------------------------------- the preview

TEST_F(WrapTest, WrappingThenUnwrappingInThePreviewGivesBackTheExtent) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = schemeDisk(Scheme::GPT);
  formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "WrappedVol"));
  bool applied = false;
  auto wrap = previewWrap(disk, kBase, &applied);
  ASSERT_TRUE(applied) << wrap->failureCode();
  // perform leaves the resulting map in the table. It is taken from there because the unwrap below
  // has to start from the wrapped state, which exists only in memory.
  FrozenPartitionMapRef afterWrap = table->entry(disk);
  keptMaps.push_back(afterWrap);
  std::shared_ptr<PartitionObj> grown = afterWrap->partitionByID(wrap->partition());
  ASSERT_TRUE(grown);
  EXPECT_LT(grown->base(), int64_t(kBase));
  // The grown partition's bounds are wrappers' sizes, its maximum no more
  // than the limit.
  EXPECT_LE(grown->realMaximumSize(), HFS_WRAPPER_MAX_SIZE / 512);
  EXPECT_GE(grown->realMinimumSize(), grown->getFilesystemProperty(kHFSPropWrappedMinimumSize).uint64Value());

  auto unwrap = PartUnwrapOperation::unwrapOperationForDevice(disk, wrap->partition());
  // Passes the previewed map on. Without it the unwrap would meet the map on disk, where the
  // volume is still plain and has no wrapper to remove.
  ASSERT_TRUE(perform(disk, unwrap, false, afterWrap));
  FrozenPartitionMapRef afterUnwrap = table->entry(disk);
  keptMaps.push_back(afterUnwrap);
  std::shared_ptr<PartitionObj> back = afterUnwrap->partitionByID(wrap->partition());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->base(), int64_t(kBase));
  EXPECT_EQ(back->size(), kSectors);
  EXPECT_FALSE(back->getFilesystemProperty(kHFSPropWrapped).boolValue());
  EXPECT_FALSE(TMProperty::find(back->filesystemProperties().get(), kHFSPropWrappedGroup));
  // Nothing was committed, so the disk still holds the plain volume. Its fresh bounds are the
  // measure for what the unwrap restored from the wrapper's properties.
  std::shared_ptr<PartitionObj> plain = onDisk(disk, kBase);
  EXPECT_EQ(back->realMinimumSize(), plain->realMinimumSize());
  EXPECT_EQ(back->realMaximumSize(), plain->realMaximumSize());

  // The texts.
  EXPECT_EQ(wrap->command(), "wrap " + disk->identifier() + " 0");
  EXPECT_EQ(unwrap->command(), "unwrap " + disk->identifier() + " 0");
  EXPECT_EQ(wrap->descriptiveName(), "Wrap");
  EXPECT_EQ(unwrap->descriptiveName(), "Unwrap");
  EXPECT_EQ(wrap->warnings(), std::vector<std::string>{"Wrapped partitions cannot grow over 256GB in size"});
  EXPECT_EQ(unwrap->warnings(),
            std::vector<std::string>{"Partition will not support booting into OS 9 or booting on older systems"});
}

TEST_F(WrapTest, TheSizeBeforeTheWrapperAroundASizeIsNeverBelowItNorAWrapperBlockAbove) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = schemeDisk(Scheme::GPT);
  formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "Sizes"));
  std::shared_ptr<PartitionObj> p = onDisk(disk, kBase);
  ASSERT_TRUE(p);
  const uint32_t cluster = uint32_t(p->getFilesystemProperty(kPropClusterSize).uint64Value());
  auto wrap = PartWrapOperation::wrapOperationForDevice(disk, p->partitionID());
  // Grows by half each round, and the 28672 bytes added keep the sizes from being round numbers.
  // The first two are 10485760 and 15757312 bytes, which are 20480 and 30776 sectors; all are
  // multiples of 4096 bytes.
  for (uint64_t bytes = 10 * kMiB; bytes <= (200ull << 30); bytes = bytes * 3 / 2 + 4096 * 7) {
    const uint64_t size = bytes / 4096 * 4096 / 512;
    SCOPED_TRACE(size);
    const uint64_t after = wrap->sizeAfterForSizeBefore(size, *p);
    EXPECT_GT(after, size);
    // Goes back from the wrapper's size to the size of a volume that fits inside. It need not give
    // the same number, because the space inside is counted in whole wrapper blocks.
    const uint64_t back = wrap->sizeBeforeForSizeAfter(after, *p);
    hfs_wrapper_geometry g{};
    // Asked for the wrapper's block size at this very size, which is the tolerance below. With
    // blocks of 4096 bytes, or 8 sectors, the way back may gain at most 7 sectors and must never
    // lose one, or the volume would be cut.
    ASSERT_EQ(hfs_compute_wrapper_geometry(after * 512, cluster, 512, &g), 0);
    EXPECT_GE(back, size);
    EXPECT_LT(back, size + g.wrapper_block_size / 512);
  }
}

// ---------------------------------------------------------------- refusals

TEST_F(WrapTest, RefusalsHaveTheirCodesAndTheCommitItsText) {
  for (const char *tool : {"sgdisk", "hformat"})
    REQUIRE_TOOL(tool);
  struct Case {
    const char *what;
    // In these cases -3 means that the filesystem cannot have a wrapper and -1 that there is no
    // room beside the partition. The code -2, for a partition that is not in the map, is tried
    // after the loop.
    int32_t code;
    // A function and not a finished disk, because each one sets `raw` when it is made. Building
    // them all up front would leave `raw` at the last image.
    std::function<KXDiskRef()> make;
  };
  const std::vector<Case> cases = {
      {"HFSX", -3,
       [&] {
         KXDiskRef d = schemeDisk(Scheme::GPT);
         formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSX, HFS_FORMAT_CASE_SENSITIVE, "X"));
         return d;
       }},
      {"already wrapped", -3,
       [&] {
         KXDiskRef d = schemeDisk(Scheme::GPT);
         formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "W"));
         return d;
       }},
      {"legacy HFS made by hformat", -3,
       [&] {
         KXDiskRef d = schemeDisk(Scheme::GPT);
         const std::string legacy = dir.file("legacy.img");
         testsupport::make_sparse_image(legacy, kBytes);
         testsupport::run_tool_ok({"env", "HOME=" + dir.path(), "hformat", "-l", "Legacy", legacy});
         testsupport::run_tool_ok({"dd", "if=" + legacy, "of=" + raw, "bs=512", "seek=" + std::to_string(kBase),
                                   "conv=notrunc,sparse", "status=none"});
         return d;
       }},
      {"no free space in front", -1,
       [&] {
         // The first partition ends at sector 32767, directly before the HFS partition at 32768,
         // so the wrapper has nowhere to put its front part although there is plenty of space
         // behind.
         KXDiskRef d = ImageDisk::make(sgdiskImage(dir, "front" + std::to_string(disks_++), kDiskBytes,
                                                   {"-o", "-n", "1:2048:32767", "-n", "2:32768:98303", "-t", "2:AF00"},
                                                   &raw));
         formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "Front"));
         return d;
       }},
      {"no free space behind", -1,
       [&] {
         KXDiskRef d = ImageDisk::make(sgdiskImage(dir, "behind" + std::to_string(disks_++), kDiskBytes,
                                                   {"-o", "-n", "1:32768:98303", "-t", "1:AF00", "-n", "2:98304:131071"},
                                                   &raw));
         formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "Behind"));
         return d;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk = c.make();
    const std::string image = testsupport::sha256OfRange(raw, 0, kDiskBytes);
    // Starts as true, so the check that follows proves that the refusal itself set it to false.
    bool applied = true;
    auto wrap = previewWrap(disk, kBase, &applied);
    EXPECT_FALSE(applied);
    EXPECT_EQ(wrap->failureCode(), c.code);
    if (c.code == -3) {
      // At commit: the reason, and nothing written.
      EXPECT_FALSE(perform(disk, wrap, true));
      EXPECT_EQ(failure(), std::string(kPartOperationErrorDomain) +
                               " 1: Only HFS+ filesystems less than 256GB in size may have a wrapper.");
      controller->releaseClaimedDisks();
    }
    // A volume that cannot be wrapped is refused by the queue at once. The cases without room are
    // not tried here, because the queue may find room by moving a neighbour, which has its own
    // test.
    if (c.code == -3) {
      EXPECT_FALSE(ops->addOperation(PartWrapOperation::wrapOperationForDevice(disk, wrap->partition())));
      EXPECT_EQ(ops->numVisibleOperations(), 0u);
    }
    ops->cancelAllOperations();
    endOfAction();
    // Compares the whole image and not just the partition, so neither the map nor a neighbour may
    // have changed in a refused attempt.
    EXPECT_EQ(testsupport::sha256OfRange(raw, 0, kDiskBytes), image) << "nothing written";
  }
  // A partition that is not there.
  KXDiskRef disk = schemeDisk(Scheme::GPT);
  auto missing = PartWrapOperation::wrapOperationForDevice(disk, 9999);
  EXPECT_FALSE(perform(disk, missing, false));
  EXPECT_EQ(missing->failureCode(), -2);
}

TEST_F(WrapTest, AboveTheWrapperLimitOnlyTheLargeWrapperOptionLetsAWrapThrough) {
  REQUIRE_TOOL("sgdisk");
  // The first volume is too large in itself. The second is 8 sectors, or 4096 bytes, below the
  // limit and would pass alone, so it shows that the size with the wrapper around it is what
  // counts.
  struct Case {
    const char *what;
    uint64_t sectors;
  } cases[] = {
      {"a partition above the limit", HFS_WRAPPER_MAX_SIZE / 512 + 2048},
      {"a partition whose wrapper would be above it", HFS_WRAPPER_MAX_SIZE / 512 - 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Room for the wrapper's metadata (blocks of some MiB at this size) on
    // both sides.
    const uint64_t base = 262144;
    // Adds 262144 sectors, 128 MiB, on either side of the partition. A lack of room would give -1
    // and hide the -3 that the test is after.
    const uint64_t bytes = (c.sectors + 2 * base) * 512;
    KXDiskRef disk = schemeDisk(Scheme::GPT, "Large", bytes, base, c.sectors);
    formatAt(raw, base * 512, c.sectors * 512, params(HFS_FORMAT_HFSPLUS, 0, "Large"));
    bool applied = true;
    auto wrap = previewWrap(disk, base, &applied);
    EXPECT_FALSE(applied);
    EXPECT_EQ(wrap->failureCode(), -3);
    {
      // Lifts the limit for this block only. The next round of the loop has to be refused again
      // before it is allowed.
      LargeWrappers large;
      auto allowed = previewWrap(disk, base, &applied);
      EXPECT_TRUE(applied) << allowed->failureCode();
      EXPECT_EQ(allowed->failureCode(), 0);
    }
  }
}

TEST_F(WrapTest, AFailingWrapperWriteLeavesTheMapAndTheVolume) {
  for (const char *tool : {"sgdisk", "fls", "icat"})
    REQUIRE_TOOL(tool);
  schemeDisk(Scheme::GPT);
  formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "WrappedVol"));
  const std::string before = listingWithSums(raw, kBase);
  auto disk = WrapDisk::inMemory(raw);
  std::shared_ptr<PartitionObj> p = onDisk(disk, kBase);
  ASSERT_TRUE(p);
  ASSERT_TRUE(ops->addOperation(PartWrapOperation::wrapOperationForDevice(disk, p->partitionID()))) << failure();
  FrozenPartitionMapRef previewed = ops->partitionMapForDevice(disk);
  keptMaps.push_back(previewed);
  // The wrap chooses where the wrapper starts, so the place of the fault is known only after the
  // operation has been queued and previewed.
  const int64_t wrapperStart = previewed->partitionByID(p->partitionID())->base();
  // The wrapper's master directory block cannot be written.
  fault_cache_fail_writes_at(disk->faults, uint64_t(wrapperStart) * 512 + 1024, 512);
  EXPECT_FALSE(commit());
  const std::string reason = failure();
  // The message has two parts: the operation's own sentence and the engine's errors after it. Both
  // are looked for, so the cause stays visible to the user and is not replaced by a general text.
  EXPECT_NE(reason.find("Unable to create wrapper; HFS errors:\n\n"), std::string::npos) << reason;
  EXPECT_NE(reason.find("(44) Unable to build a new MDB on disk"), std::string::npos) << "the engine's trace: " << reason;
  fault_cache_clear_rules(disk->faults);
  disk->writeBack();
  testsupport::JudgeResult judged = testsupport::sgdiskJudge(raw);
  ASSERT_TRUE(judged) << judged.why << judged.output;
  // The map still has the old extent, so a wrapper that cannot be written stops the commit before
  // the map changes. The other order would leave a partition that begins with an unfinished
  // wrapper.
  EXPECT_EQ(judged.layout, (std::vector<testsupport::JudgedPartition>{{kBase, kSectors}}));
  EXPECT_EQ(listingWithSums(raw, kBase), before);
  EXPECT_FALSE(expectVolumeChecks(raw, kBase * 512, kBytes));
}

// ---------------------------------------------------------------- the queue

TEST_F(WrapTest, TheQueuesRules) {
  REQUIRE_TOOL("sgdisk");
  // Unwrap after wrap, and wrap after unwrap: both gone.
  {
    KXDiskRef disk = schemeDisk(Scheme::GPT);
    formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "Plain"));
    std::shared_ptr<PartitionObj> p = partitionAt(disk, kBase);
    ASSERT_TRUE(p);
    ASSERT_TRUE(ops->addOperation(PartWrapOperation::wrapOperationForDevice(disk, p->partitionID())));
    ASSERT_EQ(ops->numVisibleOperations(), 1u);
    // Takes the same ID that the wrap used, as the partition keeps it in the preview. The two
    // requests cancel each other, so the unwrap is accepted while nothing is left to do.
    ASSERT_TRUE(ops->addOperation(PartUnwrapOperation::unwrapOperationForDevice(disk, p->partitionID())));
    EXPECT_EQ(ops->numVisibleOperations(), 0u);
    std::shared_ptr<PartitionObj> again = partitionAt(disk, kBase);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), kSectors);
    endOfAction();
  }
  {
    KXDiskRef disk = schemeDisk(Scheme::GPT);
    formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, HFS_FORMAT_WRAPPED, "Wrapped"));
    std::shared_ptr<PartitionObj> p = partitionAt(disk, kBase);
    ASSERT_TRUE(p);
    ASSERT_TRUE(ops->addOperation(PartUnwrapOperation::unwrapOperationForDevice(disk, p->partitionID())));
    ASSERT_EQ(ops->numVisibleOperations(), 1u);
    ASSERT_TRUE(ops->addOperation(PartWrapOperation::wrapOperationForDevice(disk, p->partitionID())));
    EXPECT_EQ(ops->numVisibleOperations(), 0u);
    endOfAction();
  }
  // A resize after a queued wrap: the size before the wrap, placed before it.
  {
    KXDiskRef disk = schemeDisk(Scheme::GPT);
    formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "Plain"));
    std::shared_ptr<PartitionObj> p = partitionAt(disk, kBase);
    ASSERT_TRUE(p);
    auto wrap = PartWrapOperation::wrapOperationForDevice(disk, p->partitionID());
    ASSERT_TRUE(ops->addOperation(wrap));
    FrozenPartitionMapRef wrapped = ops->partitionMapForDevice(disk);
    keptMaps.push_back(wrapped);
    std::shared_ptr<PartitionObj> w = wrapped->partitionByID(p->partitionID());
    ASSERT_TRUE(w);
    // 81920 sectors, meant as the size of the partition with its wrapper, since that is what the
    // user sees once the wrap is queued.
    const uint64_t target = 40 * kMiB / 512;
    auto resize = PartResizeOperation::resizeOperationForDevice(disk, p->partitionID(), target, false);
    ASSERT_TRUE(ops->addOperation(resize)) << failure();
    std::vector<PartOperationRef> queue = visible(ops->operations());
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0], resize);
    EXPECT_EQ(queue[1], wrap);
    // The resize runs before the wrap and works on the plain volume, so it must carry the
    // converted size and not the target. Its original size is likewise the plain 65536 sectors and
    // not the wrapped size.
    EXPECT_EQ(resize->size(), wrap->sizeBeforeForSizeAfter(target, *w));
    EXPECT_EQ(resize->origSize(), kSectors);
    std::shared_ptr<PartitionObj> after = ops->partitionMapForDevice(disk)->partitionByID(p->partitionID());
    ASSERT_TRUE(after);
    // Allows 16 sectors below the target for the rounding on the way to the inner size and back:
    // 81904 sectors or more will do.
    EXPECT_GE(after->size(), target - 16);
    ops->cancelAllOperations();
    endOfAction();
  }
  // A wrap without room behind, free space past the next partition: the
  // wrap is queued and the disk recalculated, and the move solver moves the
  // next partition out of the wrapper's way.
  {
    // The second partition begins right behind the first, at sector 98304, but ends at 131071. The
    // rest of the disk, up to about sector 196608, is free for it to move into.
    KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "solved", kDiskBytes,
                                                 {"-o", "-n", "1:32768:98303", "-t", "1:AF00", "-n", "2:98304:131071"},
                                                 &raw));
    formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "Tight"));
    std::shared_ptr<PartitionObj> p = partitionAt(disk, kBase);
    ASSERT_TRUE(p);
    auto wrap = PartWrapOperation::wrapOperationForDevice(disk, p->partitionID());
    ASSERT_TRUE(ops->addOperation(wrap)) << failure();
    std::vector<PartOperationRef> queue = visible(ops->operations());
    ASSERT_EQ(queue.size(), 2u);
    // Looks for the wrap anywhere in the queue. The checks on the resulting extent show that the
    // move and the wrap fit together.
    EXPECT_NE(std::find(queue.begin(), queue.end(), wrap), queue.end());
    EXPECT_TRUE(std::any_of(queue.begin(), queue.end(),
                            [](const PartOperationRef &op) { return op->className() == "GroupPartMoveOperation"; }));
    std::shared_ptr<PartitionObj> after = ops->partitionMapForDevice(disk)->partitionByID(p->partitionID());
    ASSERT_TRUE(after);
    EXPECT_LT(after->base(), kBase);
    EXPECT_GT(after->base() + after->size(), kBase + kSectors);
    ops->cancelAllOperations();
    endOfAction();
  }
  // A wrap without room behind and nowhere to move the next partition to:
  // a resize to the larger of the size and the wrapper around the minimum
  // goes through the queue, whose answer is the rule's.
  {
    // An end of 0 lets sgdisk take the last sector it can, so the second partition fills the disk
    // and has no place to move to.
    KXDiskRef disk = ImageDisk::make(sgdiskImage(dir, "noroom", kDiskBytes,
                                                 {"-o", "-n", "1:32768:98303", "-t", "1:AF00", "-n", "2:98304:0"},
                                                 &raw));
    formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "Tight"));
    std::shared_ptr<PartitionObj> p = partitionAt(disk, kBase);
    ASSERT_TRUE(p);
    auto wrap = PartWrapOperation::wrapOperationForDevice(disk, p->partitionID());
    // Both answers are accepted here, and the rest of the block checks what each must leave
    // behind. The wrap's own code is -1 either way.
    const bool answer = ops->addOperation(wrap);
    EXPECT_EQ(wrap->failureCode(), -1);
    std::vector<PartOperationRef> queue = visible(ops->operations());
    // The resize must not shrink the partition below its present 65536 sectors, so the larger
    // value wins: if the wrapper around the minimum needs less than that, the size stays as it is.
    const uint64_t room = std::max(kSectors, wrap->sizeAfterForSizeBefore(p->minimumSize(), *p));
    if (answer) {
      // The resize, and the group move its recalculation may have found.
      std::shared_ptr<PartResizeOperation> resize;
      for (const PartOperationRef &op : queue) {
        if (auto r = std::dynamic_pointer_cast<PartResizeOperation>(op))
          resize = r;
        else
          EXPECT_EQ(op->className(), "GroupPartMoveOperation");
      }
      ASSERT_TRUE(resize);
      EXPECT_EQ(resize->size(), room);
      // When the resize takes its place, the wrap itself must not stay in the queue as well.
      EXPECT_EQ(std::find(queue.begin(), queue.end(), wrap), queue.end());
    } else {
      EXPECT_TRUE(queue.empty());
    }
    ops->cancelAllOperations();
    endOfAction();
  }
}

// A request to format with the HFS class, with "Wrapped" and "Case
// Sensitive" as given (absent when nothing is given).
FormatParameters hfsRequest(std::optional<FormatValue> wrapped, std::optional<FormatValue> sensitive = std::nullopt) {
  // An argument left out adds no entry, while a FormatNull adds an entry whose value is null. The
  // cases below depend on the difference: a wrap changes a format without the entry but is refused
  // by one with a null.
  FormatParameters p{{kFormatFilesystemSupportClass, FormatValue(&HFSPartitionSupportClass::shared())},
                     {kFormatVolumeName, FormatValue("Formatted")}};
  if (wrapped)
    p.set("Wrapped", *wrapped);
  if (sensitive)
    p.set("Case Sensitive", *sensitive);
  return p;
}

TEST_F(WrapTest, AWrapOrUnwrapAfterAnHFSFormatChangesTheFormat) {
  REQUIRE_TOOL("sgdisk");
  struct Case {
    const char *what;
    bool wrap; // else an unwrap
    FormatParameters format;
    bool answer;
    // The format's "Wrapped" afterwards: absent, or its value.
    std::optional<bool> wrappedAfter;
  } cases[] = {
      {"wrap after a plain format", true, hfsRequest(std::nullopt), true, true},
      {"wrap after a format with Wrapped NO", true, hfsRequest(FormatValue(false)), true, true},
      {"wrap after a wrapped format", true, hfsRequest(FormatValue(true)), false, true},
      {"wrap after a format with Wrapped null", true, hfsRequest(FormatValue(FormatNull())), false, std::nullopt},
      {"wrap after a case-sensitive format", true, hfsRequest(std::nullopt, FormatValue(true)), false, std::nullopt},
      {"unwrap after a wrapped format", false, hfsRequest(FormatValue(true)), true, std::nullopt},
      {"unwrap after a format with Wrapped null", false, hfsRequest(FormatValue(FormatNull())), true, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    KXDiskRef disk = schemeDisk(Scheme::GPT);
    formatAt(raw, kBase * 512, kBytes, params(HFS_FORMAT_HFSPLUS, 0, "Old"));
    std::shared_ptr<PartitionObj> p = partitionAt(disk, kBase);
    ASSERT_TRUE(p);
    const int64_t id = p->partitionID();
    ASSERT_TRUE(ops->addOperation(PartFormatOperation::formatOperationForDevice(disk, id, c.format))) << failure();
    // The two operations have different types, so both sides are turned into the common pointer
    // type to give the conditional a single one.
    PartOperationRef added = c.wrap ? PartOperationRef(PartWrapOperation::wrapOperationForDevice(disk, id))
                                    : PartOperationRef(PartUnwrapOperation::unwrapOperationForDevice(disk, id));
    // False does not mean that the queue is damaged: a wrap after a format that already asks for a
    // wrapper has nothing to change and is refused, and the format stays as it was.
    EXPECT_EQ(ops->addOperation(added), c.answer);
    std::vector<PartOperationRef> queue = visible(ops->operations());
    // No wrap or unwrap is queued; the format stays, changed or not.
    ASSERT_EQ(queue.size(), 1u);
    auto format = std::dynamic_pointer_cast<PartFormatOperation>(queue[0]);
    ASSERT_TRUE(format);
    const FormatValue *wrapped = format->formatParameters().find("Wrapped");
    // An expected value must be present, not null and equal. An accepted request or an unwrap
    // without an expected value must leave no entry at all. For the two refused wraps with nothing
    // expected, only the queue and the volume name are checked.
    if (c.wrappedAfter) {
      ASSERT_TRUE(wrapped);
      EXPECT_FALSE(wrapped->isNull());
      EXPECT_EQ(wrapped->boolValue(), *c.wrappedAfter);
    } else if (c.answer || !c.wrap) {
      EXPECT_FALSE(wrapped) << wrapped->description();
    }
    // The change touches the wrapper setting alone; the other parameters of the queued format have
    // to survive it.
    EXPECT_EQ(format->formatParameters().find(kFormatVolumeName)->stringValue(), "Formatted");
    ops->cancelAllOperations();
    endOfAction();
  }
}

TEST_F(WrapTest, AnUnwrapPrecedesAResizeOfItsPartitionAndEveryGroupMoveOfItsDisk) {
  REQUIRE_TOOL("sgdisk");
  KXDiskRef disk = schemeDisk(Scheme::GPT);
  KXDiskRef other = schemeDisk(Scheme::GPT);
  // These operations are only compared and are neither queued nor performed. The ID 5 therefore
  // serves just to be equal to or different from the ID in the other operation.
  auto unwrap = PartUnwrapOperation::unwrapOperationForDevice(disk, 5);
  // A resize has to name the same disk and the same partition. A group move concerns the whole
  // disk, so the disk alone decides. The wrap shows that sharing the partition is not enough for
  // other kinds of operation.
  struct Case {
    const char *what;
    PartOperationRef other;
    bool precedes;
  } cases[] = {
      {"a resize of the partition", PartResizeOperation::resizeOperationForDevice(disk, 5, 100, false), true},
      {"a resize of another partition", PartResizeOperation::resizeOperationForDevice(disk, 6, 100, false), false},
      {"a resize on another disk", PartResizeOperation::resizeOperationForDevice(other, 5, 100, false), false},
      {"a group move of the disk", GroupPartMoveOperation::groupMoveOperationForDevice(disk), true},
      {"a wrap of the partition", PartWrapOperation::wrapOperationForDevice(disk, 5), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(unwrap->shouldPrecede(*c.other), c.precedes) << c.what;
}

} // namespace
