// Group moves on GUID disks made by sgdisk: the marks as the image bytes
// hold them, the counter written around the cache, a move interrupted after
// each durable step and repaired from what the reader finds on the disk,
// and the final map written over the marks.
#include <gtest/gtest.h>

#include <set>

#include "libfsutils/kxreadwrite.h"
#include "libfsutils/vmdk-cache.h"
#include "shared/disk/VMDKDisk.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "tests/shared/controllers/mover_test_support.h"

using namespace movertest;

namespace {

// In blocks of kBlock bytes. The last block, 16383, holds the alternate header, and the 32 before
// it the alternate entry array.
constexpr uint64_t kDisk = 16384;

// The GUID map whose counter update can stop the move.
using CrashingGPTMap = CrashingMap<GPTPartitionMap>;

// One open image with the caches and the map read from it. The destructor closes it, so it is not
// copyable: two copies would release the same raw cache.
struct GPTDisk {
  std::string path;
  // Owned here and released in close(). It stays null when the image is opened through a VMDK
  // descriptor.
  cache *raw = nullptr;
  std::shared_ptr<DiskCache> cacheRef;
  std::shared_ptr<GPTPartitionMap> map;
  std::shared_ptr<VMDKDisk> vmdkDisk;

  GPTDisk() = default;
  GPTDisk(const GPTDisk &) = delete;
  ~GPTDisk() { close(); }
  // Goes from the top down: the map, the DiskCache, the disk, and last the raw cache that the
  // DiskCache was made over. Each pointer is cleared, so a second call, as from the destructor
  // after an explicit close, does nothing.
  void close() {
    map.reset();
    if (cacheRef)
      cacheRef->close();
    cacheRef.reset();
    vmdkDisk.reset();
    if (raw)
      cache_release(raw);
    raw = nullptr;
  }
  // Opens the image (over a fault cache holding its bytes when asked) and
  // reads its map.
  bool open(const std::string &image, bool faultCache = false, bool uncached = false, bool throughVMDK = false) {
    // The same object can be opened again, as the tests do to reread a disk. What a failed open
    // leaves behind is let go by the next close.
    close();
    path = image;
    if (throughVMDK) {
      // The raw image behind a flat VMDK descriptor, as a VMDK disk.
      const std::string descriptor = image + ".vmdk";
      // The descriptor is written once for each image; later opens of the same image find it there
      // and reuse it.
      if (::access(descriptor.c_str(), F_OK) != 0 && vmdk_write_flat_descriptor(descriptor.c_str(), image.c_str()) != 0)
        return false;
      vmdkDisk = VMDKDisk::diskWithPath(descriptor);
      if (!vmdkDisk)
        return false;
      cacheRef = vmdkDisk->diskCacheWithOptions(&kKXDiskCacheOptionsWritable);
      if (!cacheRef)
        return false;
      Error error;
      // A null result, or a map of another class, ends as a null pointer, and the caller sees
      // false.
      map = std::dynamic_pointer_cast<GPTPartitionMap>(
          GPTPartitionMapScheme::shared().partitionMapWithDiskCache(*cacheRef, vmdkDisk, &error));
      return map != nullptr;
    }
    if (uncached) {
      raw = kx_open(nullptr, path.c_str(), O_RDWR);
      if (!raw)
        return false;
      cacheRef = DiskCache::diskCacheWithCache(raw); // every write reaches the file as it is made
    } else if (faultCache) {
      // The fault cache works on a copy of the bytes in memory, with no file descriptor under it.
      // Tests that open the disk this way therefore look at fault_cache_bytes and not at the image
      // file.
      std::string bytes = testsupport::read_file(path);
      raw = fault_cache_create(bytes.size());
      fault_cache_fill(raw, 0, bytes);
      cacheRef = DiskCache::diskCacheWithCache(raw);
    } else {
      raw = kx_open(nullptr, path.c_str(), O_RDWR);
      if (!raw)
        return false;
      cacheRef = DiskCache::diskCacheWithFileDescriptor(raw);
    }
    if (!cacheRef)
      return false;
    Error error;
    auto device = modeltest::makeDevice(kBlock, cacheRef->maxOffset(), path);
    auto read = GPTPartitionMapScheme::shared().partitionMapWithDiskCache(*cacheRef, device, &error);
    map = std::dynamic_pointer_cast<GPTPartitionMap>(read);
    return map != nullptr;
  }
  // The real partitions, without free and reserved spaces, sorted by position. The callers pair
  // index i here with entry i of a Layout, which holds only while the Layout lists its partitions
  // by rising start.
  std::vector<std::shared_ptr<PartitionObj>> partitionsByBase() const {
    std::vector<std::shared_ptr<PartitionObj>> v;
    for (const auto &p : map->partitions())
      if (!p->isFree() && !p->isReserved())
        v.push_back(p);
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a->base() < b->base(); });
    return v;
  }
  // Maps partition IDs to destinations, leaving out partitions that stay where they are. For
  // kTrade the partition at 2048 gets 6048 and the one at 5048 gets 2048. The layout must have an
  // entry for each partition found on the disk, since it is indexed without a check.
  std::map<int64_t, int64_t> moves(const Layout &layout) const {
    std::map<int64_t, int64_t> m;
    auto parts = partitionsByBase();
    for (size_t i = 0; i < parts.size(); i++)
      if (layout.destinations[i] != layout.partitions[i].first)
        m[parts[i]->partitionID()] = int64_t(layout.destinations[i]);
    return m;
  }
};

// Makes a sparse image, lets sgdisk write the table, then fills the space between the tables. The
// fill starts at block 34, after the protective MBR, the header and 32 blocks of entries, and
// stops 33 blocks before the end, so neither table is overwritten.
std::string makeGPTImage(const testsupport::TempDir &dir, const Layout &layout, uint32_t seed) {
  const std::string path = dir.file("gpt.img");
  testsupport::make_sparse_image(path, layout.diskBlocks * kBlock);
  // Alignment 1 keeps sgdisk from rounding starts such as 5048 to a coarser boundary, which would
  // break the positions that the layouts count on.
  std::vector<std::string> argv{"sgdisk", "-o", "-a", "1"};
  for (size_t i = 0; i < layout.partitions.size(); i++) {
    const auto [start, size] = layout.partitions[i];
    argv.push_back("-n");
    // sgdisk takes an inclusive end, hence the - 1: a start of 2048 and a size of 3000 become
    // 1:2048:5047.
    argv.push_back(std::to_string(i + 1) + ":" + std::to_string(start) + ":" + std::to_string(start + size - 1));
  }
  argv.push_back(path);
  testsupport::run_tool_ok(argv);
  // Data everywhere between the primary array and the alternate one.
  testsupport::fillPattern(path, 34 * kBlock, (layout.diskBlocks - 34 - 33) * kBlock, seed);
  return path;
}

// The two partitions fill [2048, 9048) and swap their order within it. The first goes to [6048,
// 9048), which lies on the second's old blocks, and the second to [2048, 6048), which covers the
// first and part of itself. Neither can simply be copied to its place without losing data.
const Layout kTrade{"trade places", kDisk, {{2048, 3000}, {5048, 4000}}, {6048, 2048}};

// The layout expected after the move, by position: for kTrade {2048, 4000}, then {6048, 3000}.
// Sorting is needed because the destinations are listed in the order of the sources.
std::vector<testsupport::JudgedPartition> destinationLayout(const Layout &l) {
  std::vector<testsupport::JudgedPartition> v;
  for (size_t i = 0; i < l.partitions.size(); i++)
    v.push_back({l.destinations[i], l.partitions[i].second});
  std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.start < b.start; });
  return v;
}

// Puts a judged layout in order of position, so that comparing it does not depend on the order in
// which the partitions were listed.
std::vector<testsupport::JudgedPartition> sorted(std::vector<testsupport::JudgedPartition> v) {
  std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.start < b.start; });
  return v;
}

// What the group move's commit does after the mover: the map after the
// move written over the marks.
bool writeFinalMap(GPTDisk &disk, const PartitionMover &mover) {
  // A copy is written, so the mover keeps its own destination map. The flush counts in the answer:
  // true means that the write and the flush both succeeded.
  auto finalMap = mover.destMap()->copy();
  return finalMap->writePartitionMapWithDiskCache(*disk.cacheRef) && disk.cacheRef->flush();
}

// A repair as the marks the map read describe it: their moves and counter,
// reserved spaces ignored.
void setUpRepair(TestMoveOperation &repair, const GPTDisk &disk) {
  // The moves are dereferenced without a check, so the disk must have been read as marked; both
  // callers assert that first.
  for (const auto &[id, dest] : *disk.map->repairMoves())
    repair.moves[id] = int64_t(dest);
  repair.repair = disk.map->repairCounter();
  repair.ignoreReserved = true;
}

// Calls the marking directly and not through go(), so no partition data moves and each changed
// byte must belong to a mark.
TEST(GPTGroupMove, MarksAreExactlyWhereTheyBelong) {
  testsupport::TempDir dir;
  const std::string image = makeGPTImage(dir, kTrade, 3);
  const std::string before = testsupport::read_file(image);
  GPTDisk disk;
  ASSERT_TRUE(disk.open(image));
  TestMoveOperation op;
  op.moves = disk.moves(kTrade);
  LogCapture capture;
  PartitionMover mover(op, disk.cacheRef, disk.map);
  ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover)) << mover.failureReason();
  EXPECT_EQ(mover.counter(), 0u);
  // Without the flush the marks might still sit in the cache, and the file read next would not
  // show them.
  ASSERT_TRUE(disk.cacheRef->flush());
  std::string after = testsupport::read_file(image);

  // Decode the marks from the bytes and put the old bytes back field by
  // field: nothing else may differ.
  const uint64_t N = kDisk;
  // The signatures lie at the start of the primary header in block 1, at the start of the
  // alternate header in the last block, and in the last two bytes of the MBR.
  EXPECT_EQ(after.substr(kBlock, 8), "TamselGM");
  EXPECT_EQ(after.substr((N - 1) * kBlock, 8), "TamselGM");
  EXPECT_EQ(after.substr(510, 2), "tM");
  uint64_t myLBA;
  // Bytes 24 to 31 of a GPT header are its own block address, normally 1 in the primary. On a
  // marked disk they hold the step counter, 0 before the first step.
  std::memcpy(&myLBA, after.data() + kBlock + 24, 8);
  EXPECT_EQ(myLBA, 0u);
  std::string restored = after;
  restored.replace(kBlock, 8, before.substr(kBlock, 8));
  restored.replace(kBlock + 24, 8, before.substr(kBlock + 24, 8));
  restored.replace((N - 1) * kBlock, 8, before.substr((N - 1) * kBlock, 8));
  restored.replace(510, 2, before.substr(510, 2));
  for (size_t i = 0; i < kTrade.partitions.size(); i++) {
    // An entry is 128 bytes with its first block at offset 32, so for i = 1 the field begins 160
    // bytes into the array.
    const uint64_t field = 2 * kBlock + 128 * i + 32; // sgdisk puts partition i+1 in entry i
    uint64_t first;
    std::memcpy(&first, after.data() + field, 8);
    EXPECT_EQ(first, kTrade.destinations[i]);
    restored.replace(field, 8, before.substr(field, 8));
  }
  // This also pins what stays as it was: the header checksums, the alternate's entries, and the
  // address field of the alternate header, which does not take the counter.
  EXPECT_TRUE(restored == before) << "bytes other than the marks changed";

  // Independent tools find no table on a marked disk.
  auto blkid = testsupport::run_tool({"blkid", "-p", image});
  EXPECT_EQ(blkid.output.find("PTTYPE"), std::string::npos) << blkid.output;
  auto wipefs = testsupport::run_tool({"wipefs", "-n", image});
  EXPECT_EQ(wipefs.output.find("gpt"), std::string::npos) << wipefs.output;
  EXPECT_EQ(wipefs.output.find("PMBR"), std::string::npos) << wipefs.output;

  // sgdisk makes up an empty table; its judge passes that, so the listed
  // layout tells.
  auto printed = testsupport::run_tool({"sgdisk", "-p", image});
  EXPECT_NE(printed.output.find("Creating new GPT entries in memory."), std::string::npos) << printed.output;
  auto judged = testsupport::sgdiskJudge(image);
  EXPECT_TRUE(judged.layout.empty()) << testsupport::layoutText(judged.layout);

  // Our reader: repair state 1, no moves at counter 0 ...
  GPTDisk reread;
  ASSERT_TRUE(reread.open(image));
  EXPECT_EQ(reread.map->repairState(), 1);
  ASSERT_TRUE(reread.map->repairMoves());
  EXPECT_TRUE(reread.map->repairMoves()->empty());
  // ... and the moves once a step is counted.
  mover.setCounter(1);
  ASSERT_TRUE(disk.map->updateCounterForGroupMoveOperation(mover)) << mover.failureReason();
  ASSERT_TRUE(reread.open(image));
  EXPECT_EQ(reread.map->repairCounter(), 1u);
  ASSERT_TRUE(reread.map->repairMoves());
  // Keyed by the old start, not the ID, so that the result can be compared with plain block
  // numbers from the layout. The loop translates each ID through the partitions of the map just
  // read.
  std::map<uint64_t, uint64_t> found;
  auto parts = reread.partitionsByBase();
  for (const auto &[id, dest] : *reread.map->repairMoves())
    for (size_t i = 0; i < parts.size(); i++)
      if (parts[i]->partitionID() == id)
        found[kTrade.partitions[i].first] = dest;
  EXPECT_EQ(found, (std::map<uint64_t, uint64_t>{{2048, 6048}, {5048, 2048}}));
}

// A repair goes again through steps already counted on the disk. Writing their lower counters
// would make the disk claim less progress than was made, so with a repair counter of 5 an update
// to 3 succeeds without a write, and 6 is the first to be written.
TEST(GPTGroupMove, CountersAboveTheRepairCounterAloneAreWrittenAroundTheCache) {
  testsupport::TempDir dir;
  const std::string image = makeGPTImage(dir, kTrade, 3);
  GPTDisk disk;
  ASSERT_TRUE(disk.open(image));
  TestMoveOperation op;
  op.moves = disk.moves(kTrade);
  op.repair = 5;
  LogCapture capture;
  PartitionMover mover(op, disk.cacheRef, disk.map);
  ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover));
  ASSERT_TRUE(disk.cacheRef->flush());
  // Reads the file anew on each call, past disk.cacheRef, so it sees only what has reached the
  // image.
  auto counterOnDisk = [&] {
    uint64_t v;
    std::memcpy(&v, testsupport::read_file_range(image, kBlock + 24, 8).data(), 8);
    return v;
  };
  EXPECT_EQ(counterOnDisk(), 5u); // marked with the counter it replays to
  mover.setCounter(3);
  EXPECT_TRUE(disk.map->updateCounterForGroupMoveOperation(mover));
  EXPECT_EQ(counterOnDisk(), 5u);
  mover.setCounter(6);
  EXPECT_TRUE(disk.map->updateCounterForGroupMoveOperation(mover));
  // Straight on the file: no flush of the cache needed to see it.
  EXPECT_EQ(counterOnDisk(), 6u);
}

// Marking goes through the cache and works on the fault cache. The counter is written to the file
// descriptor underneath, and as there is none here, the update raises an assertion and not a plain
// failure.
TEST(GPTGroupMove, ACounterNeedsADescriptorAtTheBottom) {
  testsupport::TempDir dir;
  const std::string image = makeGPTImage(dir, kTrade, 3);
  GPTDisk disk;
  ASSERT_TRUE(disk.open(image, /*faultCache=*/true));
  TestMoveOperation op;
  op.moves = disk.moves(kTrade);
  LogCapture capture;
  PartitionMover mover(op, disk.cacheRef, disk.map);
  ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover)) << mover.failureReason();
  mover.setCounter(1);
  try {
    disk.map->updateCounterForGroupMoveOperation(mover);
    ADD_FAILURE() << "no assertion";
  } catch (const AssertionFailure &failure) {
    EXPECT_NE(std::string(failure.what()).find("Unable to get file descriptor!"), std::string::npos);
  }
}

TEST(GPTGroupMove, AFailedFlushBeforeACounterStopsTheMoveWithoutTheCounter) {
  testsupport::TempDir dir;
  const std::string image = makeGPTImage(dir, kTrade, 3);
  GPTDisk disk;
  ASSERT_TRUE(disk.open(image, /*faultCache=*/true));
  TestMoveOperation op;
  op.moves = disk.moves(kTrade);
  LogCapture capture;
  PartitionMover mover(op, disk.cacheRef, disk.map);
  ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover)) << mover.failureReason();
  // Added only after the marking, whose own syncs must succeed for the test to get as far as the
  // counter.
  FaultRule rule;
  rule.kind = FaultOpKind::Sync;
  rule.error = EIO;
  fault_cache_add_rule(disk.raw, rule);
  mover.setCounter(1);
  // A plain false, where the same kind of disk raised an assertion in the test before: the flush
  // comes first, and its failure ends the update before the descriptor is asked for.
  EXPECT_FALSE(disk.map->updateCounterForGroupMoveOperation(mover));
  EXPECT_EQ(mover.failureReason(), "Disk error (error 5, Input/output error)");
  uint64_t v;
  std::memcpy(&v, fault_cache_bytes(disk.raw) + kBlock + 24, 8);
  // The header still shows counter 0, so the disk does not claim a step whose data may not have
  // been stored.
  EXPECT_EQ(v, 0u);
}

// The whole move, uninterrupted and interrupted after each step that wrote
// (its counter on the disk), then repaired from what the reader finds.
class GPTRepair : public ::testing::TestWithParam<bool> {};

TEST_P(GPTRepair, InterruptedAfterEachStepTheRepairFinishesTheLayout) {
  const bool vmdk = GetParam();
  // The rotation packs three partitions in a new order: the third goes to 2048 and ends at 4548,
  // where the first goes; that ends at 6548, where the second goes, ending at 9548 as before. Each
  // destination overlaps blocks that another partition still holds.
  for (const Layout &layout :
       {kTrade, Layout{"rotation", kDisk, {{2048, 2000}, {4048, 3000}, {7048, 2500}}, {4548, 6548, 2048}}}) {
    SCOPED_TRACE(layout.name);
    testsupport::TempDir dir;
    const std::string image = makeGPTImage(dir, layout, 5);
    // Boot code in sector 0 survives the marks and the final write.
    std::string bootCode(440, '\0');
    for (size_t i = 0; i < bootCode.size(); i++)
      bootCode[i] = char(i * 13 + 1);
    testsupport::write_file_range(image, 0, bootCode);
    // Taken after the boot code is written, so it is both the state restored before each
    // interrupted run and the source that the arrived data is compared with.
    const std::string pristine = testsupport::read_file(image);
    std::vector<uint64_t> steps;
    {
      GPTDisk disk;
      ASSERT_TRUE(disk.open(image, false, false, vmdk));
      auto hooks = std::make_shared<HookRecord>();
      // Wraps the map just read, so that each counter written is noted in hooks and a chosen one
      // can stop the move.
      auto map = CrashingGPTMap::from(*disk.map, hooks);
      TestMoveOperation op;
      op.moves = disk.moves(layout);
      LogCapture capture;
      PartitionMover mover(op, disk.cacheRef, map);
      ASSERT_TRUE(mover.go()) << mover.failureReason();
      ASSERT_TRUE(writeFinalMap(disk, mover));
      // The counters of the complete run are the points at which the move is interrupted below.
      steps = hooks->counters;
      const std::string after = testsupport::read_file(image);
      EXPECT_TRUE(dataArrived(pristine, after, layout));
      auto judged = testsupport::sgdiskJudge(image);
      EXPECT_TRUE(judged) << judged.why << judged.output;
      EXPECT_EQ(sorted(judged.layout), destinationLayout(layout));
    }
    // With no steps the loop below would pass without testing a single interruption.
    ASSERT_FALSE(steps.empty());
    for (uint64_t s : steps) {
      SCOPED_TRACE("interrupted after step " + std::to_string(s));
      // Puts back the whole image, table and data, so that no run sees what an earlier one left.
      testsupport::write_file_range(image, 0, pristine);
      {
        GPTDisk disk;
        ASSERT_TRUE(disk.open(image, false, false, vmdk));
        auto hooks = std::make_shared<HookRecord>();
        // The move stops at this counter after it has reached the disk, as the reader's check of
        // repairCounter() below confirms.
        hooks->refuseCounter = s;
        auto map = CrashingGPTMap::from(*disk.map, hooks);
        TestMoveOperation op;
        op.moves = disk.moves(layout);
        LogCapture capture;
        PartitionMover mover(op, disk.cacheRef, map);
        EXPECT_THROW(mover.go(), Crash);
        // The process ends here: what the cache still holds is lost.
        disk.cacheRef->invalidate();
      }
      GPTDisk disk;
      ASSERT_TRUE(disk.open(image, false, false, vmdk));
      ASSERT_EQ(disk.map->repairState(), 1);
      // The counter is there although the cached writes were thrown away, because it went around
      // the cache.
      ASSERT_EQ(disk.map->repairCounter(), s);
      ASSERT_TRUE(disk.map->repairMoves());
      TestMoveOperation repair;
      setUpRepair(repair, disk);
      LogCapture capture;
      PartitionMover mover(repair, disk.cacheRef, disk.map);
      // The repair runs on the plain map, which does not stop it, and has to finish from the marks
      // alone: the original op and mover are gone.
      ASSERT_TRUE(mover.go()) << mover.failureReason();
      ASSERT_TRUE(writeFinalMap(disk, mover));
      const std::string after = testsupport::read_file(image);
      // Compared with the image from before the interrupted move, so a block lost or copied twice
      // wrongly on either side of the interruption shows.
      EXPECT_TRUE(dataArrived(pristine, after, layout));
      auto judged = testsupport::sgdiskJudge(image);
      EXPECT_TRUE(judged) << judged.why << judged.output;
      EXPECT_EQ(sorted(judged.layout), destinationLayout(layout));
      EXPECT_EQ(after.substr(0, 440), bootCode);
      GPTDisk reread;
      ASSERT_TRUE(reread.open(image, false, false, vmdk));
      // The final write has replaced the marks, so the disk no longer asks for a repair.
      EXPECT_EQ(reread.map->repairState(), 0);
    }
  }
}

// The parameter chooses how the image is opened: directly as a file, or as a VMDK disk behind a
// flat descriptor.
INSTANTIATE_TEST_SUITE_P(Disks, GPTRepair, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "VMDKDescriptor" : "ImageFile"; });

} // namespace

namespace {

// A disk whose alternate table is lost: the map is written whole before it
// is marked, and a write that fails there says so.
TEST(GPTGroupMove, AMissingAlternateIsWrittenBeforeTheMarks) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "alternate unwritable" : "alternate written");
    testsupport::TempDir dir;
    const std::string image = makeGPTImage(dir, kTrade, 3);
    // Blanks only the alternate header. The reader then has just the primary table to go by, which
    // is the premise asserted through status() below.
    testsupport::write_file_range(image, (kDisk - 1) * kBlock, std::string(kBlock, '\0'));
    GPTDisk disk;
    ASSERT_TRUE(disk.open(image, /*faultCache=*/true));
    ASSERT_EQ(disk.map->status() & 3, 1);
    // The last 33 blocks are the alternate's entry array and its header, so the write of the
    // missing table fails while the primary's place stays writable.
    if (failing)
      fault_cache_fail_writes_at(disk.raw, (kDisk - 33) * kBlock, 33 * kBlock);
    TestMoveOperation op;
    op.moves = disk.moves(kTrade);
    LogCapture capture;
    PartitionMover mover(op, disk.cacheRef, disk.map);
    const bool ok = disk.map->willStartGroupMoveOperation(mover);
    if (failing) {
      EXPECT_FALSE(ok);
      // The reason names the write of the original map, which tells this failure from one in the
      // marking itself.
      EXPECT_EQ(mover.failureReason(), "Failed to write original partition map to disk (error 5 - Input/output error)");
      continue;
    }
    ASSERT_TRUE(ok) << mover.failureReason();
    const uint8_t *bytes = fault_cache_bytes(disk.raw);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes + (kDisk - 1) * kBlock), 8), "TamselGM");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes + kBlock), 8), "TamselGM");
    // The alternate array written holds the positions before the move.
    uint64_t first;
    // Offset 32 of the first entry in the alternate array. It must read 2048, the old start, and
    // not the destination 6048, since the marks put destinations in the primary entries only.
    std::memcpy(&first, bytes + (kDisk - 33) * kBlock + 32, 8);
    EXPECT_EQ(first, kTrade.partitions[0].first);
  }
}

// The same disk with its entries out of disk order: the write of the
// missing alternate renumbers them by position, and the marks that follow
// still name each partition's own entry.  Interrupted after the marks and
// repaired, or run through, the layout is the destination.
TEST(GPTGroupMove, AMissingAlternateRenumbersTheEntriesBeforeTheyAreMarked) {
  for (bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "interrupted after the marks" : "run through");
    testsupport::TempDir dir;
    const std::string image = dir.file("gpt.img");
    testsupport::make_sparse_image(image, kTrade.diskBlocks * kBlock);
    // Entry 2 holds the second partition on the disk, entry 3 the first
    // (entry 1, which the write keeps in its place, is empty).
    const auto [firstStart, firstSize] = kTrade.partitions[0];
    // Giving the partitions entries 2 and 3 against their order on the disk makes the renumbering
    // visible: marks placed by the old entry numbers would give each partition the other's
    // destination.
    const auto [secondStart, secondSize] = kTrade.partitions[1];
    testsupport::run_tool_ok({"sgdisk", "-o", "-a", "1", "-n",
                              "2:" + std::to_string(secondStart) + ":" + std::to_string(secondStart + secondSize - 1),
                              "-n", "3:" + std::to_string(firstStart) + ":" + std::to_string(firstStart + firstSize - 1),
                              image});
    testsupport::fillPattern(image, 34 * kBlock, (kDisk - 34 - 33) * kBlock, 7);
    testsupport::write_file_range(image, (kDisk - 1) * kBlock, std::string(kBlock, '\0'));
    // Read after the alternate header is blanked. It serves as the source for the data check at
    // the end of both runs.
    const std::string pristine = testsupport::read_file(image);
    {
      GPTDisk disk;
      ASSERT_TRUE(disk.open(image));
      ASSERT_EQ(disk.map->status() & 3, 1);
      auto hooks = std::make_shared<HookRecord>();
      // Refusing counter 1 stops the move at its first step; with 0 the move runs to its end.
      hooks->refuseCounter = interrupted ? 1 : 0;
      auto map = CrashingGPTMap::from(*disk.map, hooks);
      TestMoveOperation op;
      op.moves = disk.moves(kTrade);
      // The moves are keyed by ID, so two partitions sharing one would leave a single entry and
      // the test would move only one of them.
      ASSERT_EQ(op.moves.size(), 2u);
      LogCapture capture;
      PartitionMover mover(op, disk.cacheRef, map);
      if (interrupted) {
        EXPECT_THROW(mover.go(), Crash);
        // Drops what the cache still holds, as a process that died would. The repair below must
        // find its moves on the disk.
        disk.cacheRef->invalidate();
      } else {
        ASSERT_TRUE(mover.go()) << mover.failureReason();
        ASSERT_TRUE(writeFinalMap(disk, mover));
      }
    }
    if (interrupted) {
      GPTDisk disk;
      ASSERT_TRUE(disk.open(image));
      ASSERT_EQ(disk.map->repairState(), 1);
      ASSERT_TRUE(disk.map->repairMoves());
      TestMoveOperation repair;
      // The IDs come from the renumbered entries as now read, not from those that op was built
      // with.
      setUpRepair(repair, disk);
      LogCapture capture;
      PartitionMover mover(repair, disk.cacheRef, disk.map);
      ASSERT_TRUE(mover.go()) << mover.failureReason();
      ASSERT_TRUE(writeFinalMap(disk, mover));
    }
    EXPECT_TRUE(dataArrived(pristine, testsupport::read_file(image), kTrade));
    auto judged = testsupport::sgdiskJudge(image);
    EXPECT_TRUE(judged) << judged.why << judged.output;
    EXPECT_EQ(sorted(judged.layout), destinationLayout(kTrade));
  }
}

} // namespace

namespace {

// Reads eight bytes in the host's order, which matches the little-endian fields of a GPT on a
// little-endian machine. The caller must make sure that at + 8 bytes are there.
uint64_t le64(const std::string &s, size_t at) {
  uint64_t v;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

// A counter write: the marked primary header, straight at LBA 1.
bool isCounterWrite(const IORecord &r) {
  // The length is compared before the bytes are looked at, so le64 has a whole header to read. The
  // last condition separates a counter from the marking, which writes the same header with 0 in
  // that field.
  return r.kind == IORecord::Write && r.offset == kBlock && r.length == kBlock && r.written.compare(0, 8, "TamselGM") == 0 &&
         le64(r.written, 24) > 0;
}

TEST(GPTGroupMove, EachCounterFollowsItsStepsDataAndPrecedesTheNextStep) {
  testsupport::TempDir dir;
  const std::string image = makeGPTImage(dir, kTrade, 5);
  GPTDisk disk;
  ASSERT_TRUE(disk.open(image));
  auto hooks = std::make_shared<HookRecord>();
  auto map = CrashingGPTMap::from(*disk.map, hooks);
  TestMoveOperation op;
  op.moves = disk.moves(kTrade);
  IORecorder recorder;
  recorder.path = image;
  LogCapture capture;
  {
    // The observer and the mover both end with this block, before the recorded events are
    // examined.
    Observing observing(recorder);
    PartitionMover mover(op, disk.cacheRef, map);
    ASSERT_TRUE(mover.go()) << mover.failureReason();
  }
  const auto &ev = recorder.events;
  std::vector<uint64_t> counters;
  size_t sinceLastCounter = 0;
  bool marked = false;
  for (size_t i = 0; i < ev.size(); i++) {
    if (!isCounterWrite(ev[i])) {
      if (ev[i].kind == IORecord::Write && marked)
        sinceLastCounter++;
      if (ev[i].kind == IORecord::Sync)
        marked = true; // the marks end with syncs; data follows them
      continue;
    }
    counters.push_back(le64(ev[i].written, 24));
    SCOPED_TRACE("counter " + std::to_string(counters.back()));
    // These two guards make the looks at the events before and after the counter valid.
    ASSERT_GT(i, 0u);
    ASSERT_LT(i + 1, ev.size());
    // Were the counter to reach the disk before its data, a repair would take as done a step whose
    // blocks were never stored. Were the next step to start before the counter is stored, it could
    // overwrite blocks that a repair still needs for this one.
    EXPECT_EQ(ev[i - 1].kind, IORecord::Sync) << "the step's data is not synchronised before its counter";
    EXPECT_EQ(ev[i + 1].kind, IORecord::Sync) << "the counter is not synchronised before the next step";
    EXPECT_GT(sinceLastCounter, 0u) << "a counter without data before it";
    sinceLastCounter = 0;
  }
  // The counters found in the writes agree, in number and order, with those the map was asked for,
  // so none was skipped or written twice.
  EXPECT_EQ(counters, hooks->counters);
}

TEST(GPTGroupMove, AFailedSyncBeforeACounterStopsTheMove) {
  testsupport::TempDir dir;
  const std::string image = makeGPTImage(dir, kTrade, 5);
  GPTDisk disk;
  ASSERT_TRUE(disk.open(image));
  TestMoveOperation op;
  op.moves = disk.moves(kTrade);
  IORecorder recorder;
  recorder.path = image;
  recorder.failSyncNumber = 4; // the marks take three; the fourth is the first step's
  LogCapture capture;
  Observing observing(recorder);
  PartitionMover mover(op, disk.cacheRef, disk.map);
  // The whole move is run here, so the failure has to travel from the counter update through go(),
  // with its reason kept.
  EXPECT_FALSE(mover.go());
  EXPECT_EQ(mover.failureReason(), "Disk error (error 5, Input/output error)");
  for (const auto &r : recorder.events)
    EXPECT_FALSE(isCounterWrite(r)) << "a counter was written";
}

// The marking and the final map write stopped before each of their writes
// and syncs, with what had not been synchronised kept or lost: the disk
// reads as the old layout, as an interrupted move without moves, as the
// marked move, or as the final layout.
class GPTCrashPoints : public ::testing::TestWithParam<bool> {};

// Records one full run, then rebuilds the disk as it stood at each chosen event and reads it.
// Stops between the data steps are left out here, as GPTRepair covers interrupted steps.
TEST_P(GPTCrashPoints, EveryCrashDuringMarkingOrFinishingReadsAsAKnownState) {
  const bool uncached = GetParam();
  testsupport::TempDir dir;
  const std::string image = makeGPTImage(dir, kTrade, 5);
  const std::string pristine = testsupport::read_file(image);
  IORecorder recorder;
  recorder.path = image;
  size_t moveEnd = 0, markingEnd = 0;
  std::map<uint64_t, uint64_t> expectedMoves; // source base -> destination
  for (size_t i = 0; i < kTrade.partitions.size(); i++)
    expectedMoves[kTrade.partitions[i].first] = kTrade.destinations[i];
  {
    GPTDisk disk;
    ASSERT_TRUE(disk.open(image, false, uncached));
    TestMoveOperation op;
    op.moves = disk.moves(kTrade);
    LogCapture capture;
    Observing observing(recorder);
    PartitionMover mover(op, disk.cacheRef, disk.map);
    ASSERT_TRUE(mover.go()) << mover.failureReason();
    // The index of the first event of the final write, as the mover has made all of its own by
    // now.
    moveEnd = recorder.events.size();
    ASSERT_TRUE(writeFinalMap(disk, mover));
    // Brings the last writes to the file, so that the bytes read below contain each recorded write
    // and can be undone from the end.
    ASSERT_TRUE(disk.cacheRef->synchronize());
  }
  size_t syncs = 0;
  // The marking ends with its third sync, and markingEnd counts the events up to and including it:
  // if that sync is event 8, markingEnd is 9.
  for (size_t i = 0; i < recorder.events.size() && !markingEnd; i++)
    if (recorder.events[i].kind == IORecord::Sync && ++syncs == 3)
      markingEnd = i + 1;
  ASSERT_GT(markingEnd, 0u);
  const std::string finalBytes = testsupport::read_file(image);
  const auto &ev = recorder.events;

  // A point k means that events 0 to k - 1 took place. Both loops include their upper end, so the
  // finished marking and the finished final write are tested too.
  std::vector<size_t> points;
  for (size_t k = 0; k <= markingEnd; k++)
    points.push_back(k);
  for (size_t k = moveEnd; k <= ev.size(); k++)
    points.push_back(k);
  std::set<std::string> seen;
  for (size_t k : points) {
    for (bool loseUnsynced : {false, true}) {
      SCOPED_TRACE("stopped before event " + std::to_string(k) + (loseUnsynced ? ", unsynchronised writes lost" : ""));
      // Each recorded write carries the bytes it replaced, so an earlier state is made by starting
      // from the finished image and taking writes back.
      std::string bytes = finalBytes;
      size_t undoFrom = k;
      // Steps back to just after the last sync before k. With write, sync, write, write and k = 4,
      // undoFrom becomes 2 and the last two writes are lost.
      if (loseUnsynced)
        while (undoFrom > 0 && ev[undoFrom - 1].kind != IORecord::Sync)
          undoFrom--;
      // Goes from the newest write to the oldest. Where writes overlap, as on the header, any
      // other order would leave bytes of a later state. The decrement in the condition lets the
      // index reach 0 without wrapping.
      for (size_t j = ev.size(); j-- > undoFrom;)
        if (ev[j].kind == IORecord::Write)
          bytes.replace(size_t(ev[j].offset), size_t(ev[j].length), ev[j].before);
      const std::string crashed = dir.file("crashed.img");
      testsupport::make_sparse_image(crashed, bytes.size());
      testsupport::write_file_range(crashed, 0, bytes);
      GPTDisk read;
      LogCapture quiet;
      // Whatever the crash point, the reader must still find a GUID map; a disk that reads as
      // nothing fails the test.
      ASSERT_TRUE(read.open(crashed)) << "no GUID map";
      auto parts = read.partitionsByBase();
      std::vector<uint64_t> bases;
      for (const auto &p : parts)
        bases.push_back(uint64_t(p->base()));
      // Both layouts begin at 2048, so the size of the first partition is checked as well: 3000 in
      // the old order, 4000 in the new one.
      const std::vector<uint64_t> oldBases{2048, 5048}, newBases{2048, 6048};
      if (read.map->repairState() == 0) {
        if (bases == oldBases && parts[0]->size() == 3000)
          seen.insert("old layout");
        else if (bases == newBases && parts[0]->size() == 4000)
          seen.insert("final layout");
        else
          ADD_FAILURE() << "a layout that is neither";
        continue;
      }
      ASSERT_EQ(read.map->repairState(), 1);
      ASSERT_TRUE(read.map->repairMoves());
      // A final write cut after the primary array: the headers are still
      // marked over the final entries, which the reader lists as they are,
      // with nothing left to move.
      if (bases == newBases && parts[0]->size() == 4000) {
        EXPECT_TRUE(read.map->repairMoves()->empty());
        seen.insert("marked, final entries");
        continue;
      }
      ASSERT_EQ(bases, oldBases) << "a marked disk lists the layout before the move";
      // Marked but still at counter 0: no step is on record, so the reader offers nothing to move.
      if (read.map->repairMoves()->empty()) {
        seen.insert("marked, no moves");
        continue;
      }
      // IDs are translated to source positions, the form in which expectedMoves was written down.
      std::map<uint64_t, uint64_t> moves;
      for (const auto &[id, dest] : *read.map->repairMoves())
        for (const auto &p : parts)
          if (p->partitionID() == id)
            moves[uint64_t(p->base())] = dest;
      EXPECT_EQ(moves, expectedMoves);
      seen.insert("marked move");
    }
  }
  // Each crash point was checked on its own above. These make sure that the points really spanned
  // the marking and the final write, and did not all read as one state.
  EXPECT_TRUE(seen.count("old layout"));
  EXPECT_TRUE(seen.count("marked, no moves"));
  EXPECT_TRUE(seen.count("final layout"));
}

// Uncached sends each write to the file as it is made, so the recorded order is that of the code;
// BlockCache shows the order in which the block cache passes writes on.
INSTANTIATE_TEST_SUITE_P(Caches, GPTCrashPoints, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Uncached" : "BlockCache"; });

} // namespace

namespace {

// On 4096-byte sectors the marked destination is in 512-byte blocks, as
// the reader takes it.
TEST(GPTGroupMove, OnFourKiBSectorsTheMarkIsIn512ByteBlocks) {
  REQUIRE_LOOP_DEVICES();
  REQUIRE_TOOL("sgdisk");
  testsupport::TempDir dir;
  const std::string image = dir.file("4k.img");
  testsupport::make_sparse_image(image, 16 << 20);
  // A loop device can present 4096-byte sectors, so that sgdisk and the reader both see them; the
  // image has 4096 such sectors.
  testsupport::LoopDevice loop(image, 4096);
  ASSERT_TRUE(loop.attached()) << loop.error();
  // Device blocks: a partition at 512 (512-byte block 4096), to go to 256
  // (512-byte block 2048).
  testsupport::run_tool_ok({"sgdisk", "-o", "-a", "1", "-n", "1:512:767", loop.path()});
  cache *raw = kx_open(nullptr, loop.path().c_str(), O_RDWR);
  ASSERT_NE(raw, nullptr) << strerror(errno);
  {
    auto dc = DiskCache::diskCacheWithFileDescriptor(raw);
    ASSERT_TRUE(dc);
    // The premise of the test: with 512-byte sectors both units would be equal and nothing would
    // be shown.
    ASSERT_EQ(dc->sectorSize(), 4096u);
    auto device = modeltest::makeDevice(4096, dc->maxOffset(), loop.path());
    // Discards cached blocks before each read, so that the map comes from the device. This matters
    // after the counter, which is written around the cache.
    auto readMap = [&] {
      Error error;
      dc->invalidate();
      return std::dynamic_pointer_cast<GPTPartitionMap>(
          GPTPartitionMapScheme::shared().partitionMapWithDiskCache(*dc, device, &error));
    };
    auto map = readMap();
    ASSERT_TRUE(map);
    std::shared_ptr<PartitionObj> p;
    for (const auto &q : map->partitions())
      if (!q->isFree() && !q->isReserved())
        p = q;
    ASSERT_TRUE(p);
    ASSERT_EQ(p->base(), 4096);
    TestMoveOperation op;
    // The destination is given in 512-byte blocks like base(): 2048 stands for device block 256, a
    // factor of 8.
    op.moves = {{p->partitionID(), 2048}};
    LogCapture capture;
    PartitionMover mover(op, dc, map);
    ASSERT_TRUE(map->willStartGroupMoveOperation(mover)) << mover.failureReason();
    // The marks must be on the device before readMap runs again, since its invalidate would drop
    // them if they were only cached.
    ASSERT_TRUE(dc->synchronize());
    std::string entry(128, '\0');
    // The entries start at device block 2, byte 8192 here. The field at offset 32 holds 2048, so
    // the mark is not converted to device blocks, where it would be 256.
    ASSERT_TRUE(dc->readFrom(2 * 4096, entry.data(), entry.size()));
    EXPECT_EQ(le64(entry, 32), 2048u);
    // No data has been moved. The counter is raised by hand because the reader reports moves only
    // once it is above 0.
    mover.setCounter(1);
    ASSERT_TRUE(map->updateCounterForGroupMoveOperation(mover)) << mover.failureReason();
    auto marked = readMap();
    ASSERT_TRUE(marked);
    EXPECT_EQ(marked->repairState(), 1);
    ASSERT_TRUE(marked->repairMoves());
    ASSERT_EQ(marked->repairMoves()->size(), 1u);
    // Still 2048: the reader takes the mark as 512-byte blocks and does not multiply it by 8 as it
    // does an ordinary start.
    EXPECT_EQ(marked->repairMoves()->begin()->second, 2048u);
    // Closed inside the block, so that the mover, the maps and the DiskCache are gone before the
    // raw cache under them is released.
    dc->close();
  }
  cache_release(raw);
}

} // namespace
