// The partition mover on PC disks made by sfdisk: layouts that trade,
// rotate and shift partitions with little free space, replay of an
// interrupted move without I/O, fast move with used-block bitmaps, failures
// and bad blocks injected in the fault cache, the dry run's refusal, and
// the safety switched off during a move.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

#include "libfsutils/bitmap.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/log.h"
#include "tests/shared/controllers/mover_test_support.h"

using namespace movertest;

namespace {

// 16384 blocks of 512 bytes. The layouts start their partitions at block 2048 or later, except the
// one of the refusal test that fills the whole disk, so 14336 blocks are usually left to share
// out.
constexpr uint64_t kDisk = 16384; // 8 MiB

// Compared word for word with the mover's failure reason. Lack of parking space and a destination
// below the first partition both end in this text, so the tests tell the two apart by the log
// line.
const char *const kNoRoom = "There is not enough free space on the disk to move these partitions safely.";

// Tests pick these by index: 0, 1, 2, 5, 7 and 8 are used directly. Append new layouts at the end,
// or those tests silently run on another case. Partitions must be listed in ascending order,
// because Disk::moves pairs destinations[i] with the i-th partition on disk. In the second layout
// the data ends at 2048 + 7000 + 7000 = 16048, which leaves 336 blocks for parking.
std::vector<Layout> fixedLayouts() {
  return {
      {"trade places", kDisk, {{2048, 3000}, {5048, 4000}}, {6048, 2048}},
      {"trade places, little free space", kDisk, {{2048, 7000}, {9048, 7000}}, {9048, 2048}},
      {"rotation of three", kDisk, {{2048, 2000}, {4048, 3000}, {7048, 2500}}, {4548, 6548, 2048}},
      {"shift up by less than the size", kDisk, {{2048, 5000}}, {3048}},
      {"shift down by less than the size", kDisk, {{2048, 1000}, {5048, 5000}}, {2048, 3048}},
      {"ending at the disk's end", kDisk, {{2048, 4000}, {6048, kDisk - 6560}}, {kDisk - 4000, 2048}},
      {"one moves, one stays", kDisk, {{2048, 3000}, {5048, 2000}, {7048, 3000}}, {10048, 5048, 2048}},
      {"into free space", kDisk, {{2048, 3000}}, {9048}},
      // Logical partitions: their boot records are free space to the mover.
      {"logical partitions trade places, one shifts",
       kDisk,
       {{2048, 2000}, {4096, 2000}, {6146, 3000}, {9148, 3000}},
       {2048, 4096, 9148, 6146},
       "label: dos\nunit: sectors\nstart=2048, size=2000, type=83\nstart=4096, size=2000, type=83\n"
       "start=6144, size=10240, type=5\nstart=6146, size=3000, type=83\nstart=9148, size=3000, type=83\n"},
      {"a logical partition shifts up",
       kDisk,
       {{2048, 2000}, {4096, 2000}, {6146, 3000}, {9148, 3000}},
       {2048, 4096, 6146, 10148},
       "label: dos\nunit: sectors\nstart=2048, size=2000, type=83\nstart=4096, size=2000, type=83\n"
       "start=6144, size=10240, type=5\nstart=6146, size=3000, type=83\nstart=9148, size=3000, type=83\n"},
  };
}

// Seeded layouts: up to four partitions put back in a shuffled order with
// other gaps; the free space is at least `minFree` blocks.
Layout randomLayout(uint32_t seed) {
  // Every draw comes from this one generator, so adding, removing or reordering a draw changes the
  // layout of every seed, including the one picked for its parked hole.
  std::mt19937 rng(seed);
  auto pick = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
  Layout l;
  l.name = "seed " + std::to_string(seed);
  l.diskBlocks = kDisk;
  const uint64_t usable = kDisk - 2048;
  const size_t k = size_t(pick(2, 4));
  std::vector<uint64_t> sizes;
  uint64_t sum = 0;
  for (size_t i = 0; i < k; i++) {
    // The upper limit keeps the sum at least 100 * k blocks below the usable space. With two
    // partitions each is at most 14336 / 2 - 100 = 7068 blocks, so 200 blocks or more stay free
    // and the subtraction below cannot wrap.
    sizes.push_back(pick(200, usable / k - 100));
    sum += sizes.back();
  }
  const uint64_t free = usable - sum;
  // Splits the free space at k random cuts. Together with the ends 0 and `free` the sorted cuts
  // give k + 1 differences that add up to `free` exactly. With 500 free blocks and cuts at 120 and
  // 300 the gaps are 120, 180 and 200. Equal cuts give a gap of 0, so partitions may touch.
  auto gaps = [&]() {
    std::vector<uint64_t> cuts{0, free};
    for (size_t i = 0; i < k; i++)
      cuts.push_back(pick(0, free));
    std::sort(cuts.begin(), cuts.end());
    std::vector<uint64_t> g;
    for (size_t i = 0; i + 1 < cuts.size(); i++)
      g.push_back(cuts[i + 1] - cuts[i]);
    return g; // k + 1 gaps
  };
  auto sourceGaps = gaps();
  std::vector<size_t> order(k);
  for (size_t i = 0; i < k; i++)
    order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  // Both gap lists add up to the same free space, so exchanging them whole leaves two layouts that
  // still fit the disk. Afterwards the lowest destination is never below the lowest source, which
  // the mover would refuse.
  auto destGaps = gaps();
  // Nothing moves below the first partition (the boot loader's space).
  if (destGaps[0] < sourceGaps[0])
    std::swap(sourceGaps, destGaps);
  uint64_t at = 2048;
  // The last gap is not used here: it is what remains between the last partition and the end of
  // the disk.
  for (size_t i = 0; i < k; i++) {
    at += sourceGaps[i];
    l.partitions.push_back({at, sizes[i]});
    at += sizes[i];
  }
  l.destinations.assign(k, 0);
  at = 2048;
  // order[j] is the partition that lands in place j, while destinations stays indexed by the
  // source order. With order {1, 0}, sizes {1000, 2000} and gaps {100, 50}, partition 1 goes to
  // 2148 and partition 0 to 2148 + 2000 + 50 = 4198.
  for (size_t j = 0; j < k; j++) {
    at += destGaps[j];
    l.destinations[order[j]] = at;
    at += sizes[order[j]];
  }
  return l;
}

std::vector<Layout> allLayouts() {
  auto v = fixedLayouts();
  // Seed 105 moves a partition whose data was partly parked by a hole made
  // for another: read in one piece from its old place, the parked part
  // would arrive as whatever had since been written there.
  for (uint32_t seed : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 105u})
    v.push_back(randomLayout(seed));
  return v;
}

// Blocks the move may write: moved destinations, free space of the map
// before, and free space of the map after (a moved partition's old place
// parks data once its contents have arrived).
bool writableBlock(const Layout &l, const PartitionMap &before, uint64_t block) {
  // The order of the checks carries the meaning: a moved partition's destination is accepted
  // before the test for occupied destinations, so that later test can only hit partitions that
  // stay. In "one moves, one stays" block 6000 is refused, as it belongs to the partition staying
  // at 5048, while block 8000, the old place of the third, falls through to the end and is
  // allowed.
  uint64_t first = l.diskBlocks;
  for (const auto &p : l.partitions)
    first = std::min(first, p.first);
  if (block < first)
    return false; // the MBR and the boot loader's space before the first partition
  for (size_t i = 0; i < l.partitions.size(); i++)
    if (l.destinations[i] != l.partitions[i].first && block >= l.destinations[i] &&
        block < l.destinations[i] + l.partitions[i].second)
      return true;
  // Zones are half open and signed, hence the casts. For the logical layouts they include the boot
  // records between the partitions.
  for (const auto &z : before.freeZones())
    if (int64_t(block) >= z->base() && int64_t(block) < z->end())
      return true;
  // Whatever gets past this loop is outside every destination, so it is space a moved partition
  // leaves behind.
  for (size_t i = 0; i < l.partitions.size(); i++)
    if (block >= l.destinations[i] && block < l.destinations[i] + l.partitions[i].second)
      return false;
  return block < l.diskBlocks;
}

// Holds copies of what the tests ask of a mover, because the mover itself is gone once runMover
// returns.
struct MoveResult {
  bool ok = false;
  std::string reason;
  std::vector<std::string> log;
  uint64_t progress = 0, total = 0;
};

// Runs one complete move through the counting cache and the recording map. `before` is called
// between construction and go(), the place to set a memory budget or to keep a pointer to the
// mover for a hook; such a pointer is valid only until this function returns.
MoveResult runMover(Disk &disk, TestMoveOperation &op, PartitionMoverBitmaps bitmaps = {},
             std::function<void(PartitionMover &)> before = nullptr) {
  // Created ahead of the mover, so that lines logged by its constructor are captured too.
  LogCapture capture;
  PartitionMover mover(op, disk.counting, disk.map, std::move(bitmaps));
  // From here each transfer is stamped with the mover's current counter, which is what ties I/O to
  // a step in the assertions.
  disk.counting->mover = &mover;
  if (before)
    before(mover);
  MoveResult r;
  r.ok = mover.go();
  r.reason = mover.failureReason();
  r.progress = mover.progress();
  r.total = mover.total();
  // The disk outlives this local mover, so the pointer must go before the return; later transfers
  // would otherwise ask a destroyed object for its counter.
  disk.counting->mover = nullptr;
  r.log = capture.lines();
  return r;
}

bool logHas(const MoveResult &r, const std::string &text) {
  for (const auto &l : r.log)
    if (l.find(text) != std::string::npos)
      return true;
  return false;
}

// The counters at which the move read or wrote.
std::set<uint64_t> writingSteps(const CountingDiskCache &c) {
  // Reads are left out, so a step that only loads data into memory is not in the set. A block move
  // counts, since it writes at its destination.
  std::set<uint64_t> s;
  for (const auto &t : c.transfers)
    if (t.kind != Transfer::Read)
      s.insert(t.counter);
  return s;
}

// The parameter chooses the backend: true copies the image into a fault cache, whose log shows
// each write, and false works on the image file itself.
class MoverLayouts : public ::testing::TestWithParam<bool> {};

// Checks each layout from three sides: the bytes before and after, the steps seen below the mover
// against the counters the map was told, and, on the fault cache, the place of every write.
TEST_P(MoverLayouts, EveryBlockArrivesAndNothingNeededIsOverwritten) {
  const bool overFaultCache = GetParam();
  for (const Layout &layout : allLayouts()) {
    SCOPED_TRACE(::testing::PrintToString(layout));
    testsupport::TempDir dir;
    Disk disk;
    ASSERT_TRUE(disk.open(makeImage(dir, layout, 7), overFaultCache));
    const std::string before = disk.bytes();
    TestMoveOperation op;
    op.moves = disk.moves(layout);
    MoveResult r = runMover(disk, op);
    ASSERT_TRUE(r.ok) << r.reason;
    const std::string after = disk.bytes();
    EXPECT_TRUE(dataArrived(before, after, layout));

    // Hooks: marks once, finish once, one update after each step that
    // wrote, the counter rising.
    EXPECT_EQ(disk.hooks->count("start"), 1u);
    EXPECT_EQ(disk.hooks->count("finished"), 1u);
    std::set<uint64_t> wrote = writingSteps(*disk.counting);
    // The two sets come from different observers, the counting cache and the map's hook. Equality
    // means no writing step went unreported and no counter was announced for a step without
    // writes.
    EXPECT_EQ(std::set<uint64_t>(disk.hooks->counters.begin(), disk.hooks->counters.end()), wrote);
    EXPECT_TRUE(std::is_sorted(disk.hooks->counters.begin(), disk.hooks->counters.end()));
    // A set drops duplicates, so equal sizes prove that no counter was reported twice. Together
    // with the sorted check the counters rise strictly.
    EXPECT_EQ(std::set<uint64_t>(disk.hooks->counters.begin(), disk.hooks->counters.end()).size(),
              disk.hooks->counters.size());

    // Only the fault cache keeps a log. Disk::open clears it at its end, so the log holds nothing
    // from setting up the disk.
    if (overFaultCache) {
      for (const FaultOp &w : fault_cache_log(disk.raw)) {
        if (w.kind != FaultOpKind::Write)
          continue;
        // The end is rounded up so that a partly written last block is checked as well: a write of
        // 700 bytes at offset 1024 covers blocks 2 and 3.
        for (uint64_t b = w.offset / kBlock; b < (w.offset + w.length + kBlock - 1) / kBlock; b++)
          ASSERT_TRUE(writableBlock(layout, *disk.map, b)) << "write at block " << b;
      }
    }

    // Progress: monotone, bounded in number, ending at 1.
    const auto &p = op.delegate.progress;
    // Must stop the test when it fails, because back() on an empty vector is undefined.
    ASSERT_FALSE(p.empty());
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
    // The limit does not depend on the layout, so the delegate must not be called for each block
    // or each transfer of a large move.
    EXPECT_LE(p.size(), 260u);
    EXPECT_FLOAT_EQ(p.back(), 1.0f);
    EXPECT_EQ(r.progress, r.total);
    EXPECT_FALSE(logHas(r, "warning: progress"));
    EXPECT_FALSE(logHas(r, "stored extents remain"));
    EXPECT_FALSE(logHas(r, "memory chunks remain"));
  }
}

// The generator turns the parameter into a readable test name; the names must be unique within the
// suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, MoverLayouts, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "FaultCache" : "ImageFile"; });

TEST(PartitionMover, PCLayoutAfterTheMoveIsTheDestination) {
  // The mover leaves the map to its operation, which writes the map before
  // with the moves applied; sfdisk then lists the destination layout.
  for (size_t which : {2u, 8u}) {
    // Index 2 is the rotation of three primary partitions, index 8 the trade between logical ones,
    // whose boot records have to be rewritten with the map.
    const Layout layout = fixedLayouts()[which];
    SCOPED_TRACE(layout.name);
    testsupport::TempDir dir;
    Disk disk;
    ASSERT_TRUE(disk.open(makeImage(dir, layout, 3), false));
    const std::string before = disk.bytes();
    TestMoveOperation op;
    op.moves = disk.moves(layout);
    LogCapture capture;
    PartitionMover mover(op, disk.counting, disk.map);
    ASSERT_TRUE(mover.go()) << mover.failureReason();
    // The moves are applied to a copy, because disk.map must keep describing the source layout
    // that the mover was given.
    auto after = disk.map->copy();
    ASSERT_TRUE(after->movePartitions(op.moves));
    ASSERT_TRUE(after->writePartitionMapWithDiskCache(*disk.base));
    // sfdisk opens the image by its path, so the map has to leave the cache before the tool is
    // run.
    ASSERT_TRUE(disk.base->flush());
    EXPECT_TRUE(dataArrived(before, disk.bytes(), layout));
    auto judged = testsupport::sfdiskJudge(disk.path);
    ASSERT_TRUE(judged) << judged.why << judged.output;
    // Built in source order, while sfdisk lists by table entry; both lists are sorted by start so
    // that the comparison does not depend on either order.
    std::vector<testsupport::JudgedPartition> expected;
    for (size_t i = 0; i < layout.partitions.size(); i++)
      expected.push_back({layout.destinations[i], layout.partitions[i].second});
    std::sort(expected.begin(), expected.end(), [](auto &a, auto &b) { return a.start < b.start; });
    std::vector<testsupport::JudgedPartition> got;
    // The container is recognised by its size alone. That works because no data partition of these
    // two layouts has 10240 blocks; a layout added to this test must keep it so.
    for (const auto &p : judged.layout)
      if (p.size != 10240) // the extended container
        got.push_back(p);
    std::sort(got.begin(), got.end(), [](auto &a, auto &b) { return a.start < b.start; });
    EXPECT_EQ(got, expected) << testsupport::layoutText(judged.layout);
  }
}

// ---------------------------------------------------------------- replay

class MoverReplay : public ::testing::TestWithParam<bool> {};

// First runs the move whole to learn its writing steps, then interrupts it at each of them and
// repairs it with a second mover. The repair gets no bitmaps even when the first run had them, so
// both runs have to number their steps alike, or the repair counter would point at a different
// place in the plan.
TEST_P(MoverReplay, StepsUpToTheRepairCounterDoNoIO) {
  const bool bitmapsFirst = GetParam();
  for (const Layout &layout : {fixedLayouts()[1], fixedLayouts()[2], fixedLayouts()[5], randomLayout(8)}) {
    SCOPED_TRACE(::testing::PrintToString(layout));
    testsupport::TempDir dir;
    // Made once for all runs. Each Disk below copies it into its own fault cache, so the file
    // stays as it was and every run starts from the same bytes.
    const std::string image = makeImage(dir, layout, 11);
    // A bitmap of every moved partition: runs of free and used blocks.
    auto bitmapsFor = [&](Disk &disk) {
      PartitionMoverBitmaps bitmaps;
      if (!bitmapsFirst)
        return bitmaps;
      // The fixed seed and the disk order of the partitions make every call return the same
      // bitmaps. The comparison after the repair relies on this when it builds them again to learn
      // which blocks were in use.
      std::mt19937 rng(99);
      for (const auto &p : disk.dataPartitions()) {
        auto bm = KXUsedBitmap::create();
        used_bitmap *rec = bm->usedBitmap();
        // Sector and block size are equal, so one bit stands for one disk block and the length is
        // the partition's size.
        rec->sectorSize = 512;
        rec->blockSize = 512;
        rec->length = p->size();
        rec->bitmap_bytes = (rec->length + 7) / 8;
        rec->bitmap = static_cast<uint8_t *>(calloc(rec->bitmap_bytes, 1));
        // Runs of 1 to 40 blocks are wholly used or wholly free. Bits are numbered from the top of
        // each byte: block 10 is bit 0x20 of byte 1. The last run is cut off at the bitmap's
        // length.
        for (uint64_t b = 0; b < rec->length;) {
          uint64_t run = std::uniform_int_distribution<uint64_t>(1, 40)(rng);
          bool used = rng() & 1;
          for (uint64_t i = b; i < std::min(rec->length, b + run); i++)
            if (used)
              rec->bitmap[i / 8] |= uint8_t(0x80u >> (i % 8));
          b += run;
        }
        // The free count has to agree with the bits, since the mover refuses a bitmap whose count
        // differs.
        rec->free = rec->length - bitmap_count_set_bits(rec->bitmap, 0, rec->length);
        bitmaps[p->partitionID()] = bm;
      }
      return bitmaps;
    };

    // The uninterrupted run.
    std::string whole, before;
    std::vector<uint64_t> steps;
    {
      Disk disk;
      ASSERT_TRUE(disk.open(image, true));
      before = disk.bytes();
      TestMoveOperation op;
      op.moves = disk.moves(layout);
      MoveResult r = runMover(disk, op, bitmapsFor(disk));
      ASSERT_TRUE(r.ok) << r.reason;
      whole = disk.bytes();
      // Only writing steps report a counter, so these are the points at which an interruption can
      // leave the disk changed.
      steps = disk.hooks->counters;
    }
    // With no steps the loop below would not run and the test would pass without checking
    // anything.
    ASSERT_FALSE(steps.empty());
    for (uint64_t s : steps) {
      SCOPED_TRACE("interrupted at step " + std::to_string(s));
      Disk disk;
      ASSERT_TRUE(disk.open(image, true));
      TestMoveOperation op;
      op.moves = disk.moves(layout);
      // The hook refuses this counter after the step's data was written. The disk is then in the
      // state of a crash between a step's writes and the recording of its counter.
      disk.hooks->refuseCounter = s;
      MoveResult crashed = runMover(disk, op, bitmapsFor(disk));
      ASSERT_FALSE(crashed.ok);
      EXPECT_EQ(crashed.reason, "Disk error (error 5, Input/output error)");

      // The repair: a new mover, no bitmaps, over the same bytes.
      disk.hooks = std::make_shared<HookRecord>();
      auto map = RecordingPCMap::from(*disk.map, disk.hooks);
      disk.map = map;
      // Leaves only the repair's own I/O for the check of the counters below.
      disk.counting->transfers.clear();
      TestMoveOperation repair;
      repair.moves = op.moves;
      // Counter s was refused, so s - 1 is the last step taken as done and step s runs a second
      // time over its own result. For s = 1 this gives 0, the value of an ordinary move.
      repair.repair = s - 1;
      MoveResult r = runMover(disk, repair);
      ASSERT_TRUE(r.ok) << r.reason;
      for (const Transfer &t : disk.counting->transfers)
        ASSERT_GE(t.counter, s) << "I/O in a replayed step";
      for (uint64_t c : disk.hooks->counters)
        EXPECT_GE(c, s);
      const std::string after = disk.bytes();
      // The interrupted run may have left free blocks uncopied before the repair took over without
      // bitmaps, so a comparison of the whole disk would be too strict here.
      if (bitmapsFirst) {
        // Blocks the filesystem does not use may differ; used ones arrive.
        auto bitmaps = bitmapsFor(disk);
        auto parts = disk.dataPartitions();
        // The index i counts the layout's partitions and parts is in disk order, so both name the
        // same partition.
        EXPECT_TRUE(dataArrived(before, after, layout, [&](size_t i, uint64_t b) {
          return !used_bitmap_test(bitmaps.at(parts[i]->partitionID())->usedBitmap(), b);
        }));
      } else {
        // Stronger than the arrival of the data: parking space and vacated places must hold the
        // same bytes too, so the replay has to make the same choices as the whole run.
        EXPECT_TRUE(after == whole) << "the repaired disk differs from the uninterrupted run's";
        EXPECT_TRUE(dataArrived(before, after, layout));
      }
      // Replayed steps must be counted as progress although they do no I/O, otherwise the total
      // would not be reached.
      EXPECT_EQ(r.progress, r.total);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, MoverReplay, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "BitmapsThenNone" : "NoBitmaps"; });

// ---------------------------------------------------------------- fast move

struct BitmapCase {
  // Bytes covered by one bit of the bitmap.
  uint32_t blockSize;
  // Distance in 512-byte sectors from the start of the partition to the block of bit 0.
  uint64_t offsetSectors;
};

class MoverFastMove : public ::testing::TestWithParam<BitmapCase> {};

// Marks by its own scan which blocks lie in long free runs, then holds the mover's total, the
// arrived data and each transfer against that. Source and destination do not overlap (2048 to 8048
// and 9000 to 15000), so a position on the disk belongs to one of them at most.
TEST_P(MoverFastMove, LongFreeRunsAreNeitherReadNorWritten) {
  const BitmapCase bc = GetParam();
  const Layout layout{"fast", kDisk, {{2048, 6000}}, {9000}};
  testsupport::TempDir dir;
  Disk disk;
  ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), true));
  const std::string before = disk.bytes();
  auto p = disk.dataPartitions().at(0);
  // 1 for blocks of 512 bytes, 8 for blocks of 4096.
  const uint64_t perBit = bc.blockSize / kBlock;
  const uint64_t g = bc.offsetSectors;
  auto bm = KXUsedBitmap::create();
  used_bitmap *rec = bm->usedBitmap();
  rec->offset = bc.offsetSectors;
  rec->sectorSize = 512;
  rec->blockSize = bc.blockSize;
  // With blocks of 4096 bytes and an offset of 64 this is 5936 / 8 - 3 = 739 bits. They cover
  // partition blocks 64 to 5975; the 64 blocks in front and the 24 behind have no bit and must be
  // treated as data.
  rec->length = (p->size() - g) / perBit - 3; // some blocks lie beyond the bitmap
  rec->bitmap_bytes = (rec->length + 7) / 8;
  rec->bitmap = static_cast<uint8_t *>(calloc(rec->bitmap_bytes, 1));
  std::mt19937 rng(bc.blockSize + uint32_t(g));
  for (uint64_t b = 0; b < rec->length;) {
    // Runs of up to 20 bits fall on both sides of the limit of 8, and neighbouring runs of the
    // same state join into longer ones.
    const uint64_t run = std::uniform_int_distribution<uint64_t>(1, 20)(rng);
    const bool used = rng() & 1;
    for (uint64_t i = b; i < std::min(rec->length, b + run); i++)
      if (used)
        rec->bitmap[i / 8] |= uint8_t(0x80u >> (i % 8));
    b += run;
  }
  rec->free = rec->length - bitmap_count_set_bits(rec->bitmap, 0, rec->length);

  // Blocks of the partition in free runs of 8 bits or more.
  std::vector<bool> longFree(p->size(), false);
  // Finds each maximal free run i to j - 1 and converts it into blocks of the partition. Free bits
  // 3 to 12 with 8 blocks per bit and an offset of 64 mark blocks 88 to 167. Blocks without a bit
  // keep the initial false and so count as data.
  for (uint64_t i = 0; i < rec->length;) {
    if (used_bitmap_test(rec, i)) {
      i++;
      continue;
    }
    uint64_t j = i;
    while (j < rec->length && !used_bitmap_test(rec, j))
      j++;
    // The limit is in bits, not in disk blocks. Shorter runs are expected to be moved like data,
    // so they stay unmarked and enter the total.
    if (j - i >= 8)
      for (uint64_t k = g + i * perBit; k < g + j * perBit; k++)
        longFree[k] = true;
    i = j;
  }
  uint64_t dataBlocks = 0;
  for (bool f : longFree)
    dataBlocks += f ? 0 : 1;

  TestMoveOperation op;
  op.moves = disk.moves(layout);
  MoveResult r = runMover(disk, op, {{p->partitionID(), bm}});
  ASSERT_TRUE(r.ok) << r.reason;
  // The total has two units for each block that is moved, and the skipped runs must not be in it.
  EXPECT_EQ(r.total, 2 * dataBlocks);
  EXPECT_EQ(r.progress, r.total);
  const std::string after = disk.bytes();
  EXPECT_TRUE(dataArrived(before, after, layout, [&](size_t, uint64_t b) { return longFree[b]; }));
  const uint64_t src = layout.partitions[0].first, dst = layout.destinations[0];
  for (const Transfer &t : disk.counting->transfers) {
    // Turns a transfer's byte offset into blocks and looks up those that fall inside the
    // partition's place at `base`; blocks outside that place are ignored.
    auto touches = [&](uint64_t bytes, uint64_t base) {
      for (uint64_t b = bytes / kBlock; b < bytes / kBlock + t.blocks; b++)
        if (b >= base && b < base + p->size() && longFree[b - base])
          return true;
      return false;
    };
    // A block move has both a source and a destination, so it passes this check and the next one,
    // while plain reads and writes meet just the one whose offset they carry.
    if (t.kind != Transfer::Write) {
      EXPECT_FALSE(touches(t.from, src)) << "read of a free run at " << t.from / kBlock;
    }
    if (t.kind != Transfer::Read) {
      EXPECT_FALSE(touches(t.to, dst)) << "write of a free run at " << t.to / kBlock;
    }
  }
}

// Offset 37 is not a multiple of 8, so bit 0 is not aligned to a group of eight sectors; 64 is the
// aligned counterpart for the larger block size.
INSTANTIATE_TEST_SUITE_P(Bitmaps, MoverFastMove,
                         ::testing::Values(BitmapCase{512, 0}, BitmapCase{512, 37}, BitmapCase{4096, 0},
                                           BitmapCase{4096, 64}),
                         [](const auto &info) {
                           return "Block" + std::to_string(info.param.blockSize) + "Offset" +
                                  std::to_string(info.param.offsetSectors);
                         });

// A bitmap that contradicts itself cannot tell which blocks may be left behind, so the whole move
// has to be refused, and before the first read.
TEST(PartitionMover, FreeCountMismatchStopsBeforeAnythingIsWritten) {
  const Layout layout = fixedLayouts()[0];
  testsupport::TempDir dir;
  Disk disk;
  ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), true));
  auto p = disk.dataPartitions().at(0);
  auto bm = KXUsedBitmap::create();
  used_bitmap *rec = bm->usedBitmap();
  rec->sectorSize = 512;
  rec->blockSize = 4096;
  rec->length = p->size() / 8;
  rec->bitmap_bytes = (rec->length + 7) / 8;
  rec->bitmap = static_cast<uint8_t *>(calloc(rec->bitmap_bytes, 1));
  // Four used blocks at the start. The partition has 3000 / 8 = 375 bitmap blocks, so 371 are free
  // by the bits while the record below claims 372.
  rec->bitmap[0] = 0xF0;
  rec->free = rec->length - 4 + 1;
  TestMoveOperation op;
  op.moves = disk.moves(layout);
  MoveResult r = runMover(disk, op, {{p->partitionID(), bm}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason,
            "Tamsel detected inconsistencies on your disk. Please check and repair all volumes before proceeding.");
  // The log names the count taken from the bits first and the recorded one second.
  EXPECT_TRUE(logHas(r, "inconsistencies detected: free count mismatch (" + p->name() + ", " +
                            std::to_string(rec->length - 4) + ", " + std::to_string(rec->free) + ")"));
  EXPECT_TRUE(disk.counting->transfers.empty());
  EXPECT_EQ(fault_cache_count(disk.raw, FaultOpKind::Write), 0u);
  // Not even the start hook may run, since a real map would mark the disk as being moved there.
  EXPECT_TRUE(disk.hooks->events.empty());
}

// ---------------------------------------------------------------- refusal

TEST(PartitionMover, TradingPlacesWithoutFreeSpaceIsRefusedUntouched) {
  // The partitions fill blocks 1 to 16383, which leaves only block 0, the MBR, outside them. The
  // second has 8383 blocks and would end exactly where the first is to begin, at 8384.
  const Layout layout{"no free space", kDisk, {{1, 8000}, {8001, kDisk - 8001}}, {kDisk - 8000, 1}};
  testsupport::TempDir dir;
  Disk disk;
  ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), true));
  const std::string before = disk.bytes();
  TestMoveOperation op;
  op.moves = disk.moves(layout);
  MoveResult r = runMover(disk, op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, kNoRoom);
  EXPECT_TRUE(disk.bytes() == before);
  // Stricter than the equal bytes above: it also rules out reads, and writes that put the old
  // contents back.
  EXPECT_TRUE(disk.counting->transfers.empty());
  EXPECT_TRUE(disk.hooks->events.empty());
}

// The space between the MBR and the first partition holds the boot
// loader's core image on Linux disks (the pattern the images carry in
// blocks 1 to 2047 stands for it): it is never parking space nor a
// destination.  A move that needs it for room is refused before anything
// is written; one with room elsewhere is done and leaves it whole.
TEST(PartitionMover, TheBootLoadersSpaceBeforeTheFirstPartitionIsNeverWritten) {
  // The first case fills the disk from block 2048 to its end, so its only free blocks are those
  // below the first partition. The second needs no parking at all, but its destination at 2048
  // reaches below its own start at 4048. The last two find room behind the first partition and
  // must succeed.
  struct Case {
    Layout layout;
    bool done;
    const char *logged; // part of the refusal's log line
  } cases[] = {
      {{"room only below the first partition", kDisk, {{2048, 4000}, {6048, kDisk - 6048}}, {kDisk - 4000, 2048}},
       false, "group move refused: No usable free space for storing things"},
      {{"into the space below the first partition", kDisk, {{4048, 5000}}, {2048}},
       false, "inside the boot loader's space below block 4048"},
      {fixedLayouts()[1], true, nullptr},
      {fixedLayouts()[5], true, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.layout));
    testsupport::TempDir dir;
    Disk disk;
    ASSERT_TRUE(disk.open(makeImage(dir, c.layout, 11), true));
    const std::string before = disk.bytes();
    // front() is the lowest partition because layouts list them in disk order.
    const uint64_t first = c.layout.partitions.front().first;
    TestMoveOperation op;
    op.moves = disk.moves(c.layout);
    MoveResult r = runMover(disk, op);
    const std::string after = disk.bytes();
    EXPECT_TRUE(after.compare(0, first * kBlock, before, 0, first * kBlock) == 0) << "the boot loader's space changed";
    // The comparison of the bytes would miss a write that was later undone; the log shows it.
    for (const FaultOp &w : fault_cache_log(disk.raw))
      if (w.kind == FaultOpKind::Write) {
        EXPECT_GE(w.offset, first * kBlock) << "write at block " << w.offset / kBlock;
      }
    if (c.done) {
      ASSERT_TRUE(r.ok) << r.reason;
      EXPECT_TRUE(dataArrived(before, after, c.layout));
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.reason, kNoRoom);
      // Both refusals give the same reason, so only the log proves that the expected rule was the
      // one that applied.
      EXPECT_TRUE(logHas(r, c.logged));
      EXPECT_TRUE(after == before);
      EXPECT_TRUE(disk.hooks->events.empty());
    }
  }
}

// ---------------------------------------------------------------- failures

struct FailureCase {
  const char *name;
  // Index into fixedLayouts().
  size_t layout;
  // The fault, given the layout.
  std::function<void(cache *, const Layout &)> inject;
  const char *reason;
};

class MoverFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MoverFailures, DiskErrorsEndTheMoveWithTheirText) {
  const FailureCase fc = GetParam();
  const Layout layout = fixedLayouts()[fc.layout];
  testsupport::TempDir dir;
  Disk disk;
  ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), true));
  // Set after open(), which fills the fault cache and reads the map through it; a fault set
  // earlier could hit the setup instead of the move.
  fc.inject(disk.raw, layout);
  TestMoveOperation op;
  op.moves = disk.moves(layout);
  MoveResult r = runMover(disk, op);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.reason, fc.reason);
  // The start hook has run by the time of the failure, so the fault struck the move itself and not
  // the checks ahead of it.
  EXPECT_EQ(disk.hooks->count("start"), 1u);
}

// In layout 0 the data ends at 5048 + 4000 = 9048, so the 7336 blocks made to fail run to the end
// of the disk at 16384. The second and third cases inject the same read fault and differ only in
// the layout, which decides whether the mover reads into memory or uses a block move, and so which
// text is reported.
INSTANTIATE_TEST_SUITE_P(
    Faults, MoverFailures,
    ::testing::Values(
        // Trading places: the first hole parks the first partition's data
        // from memory into the free space at the end.
        FailureCase{"ParkingWrite", 0,
                    [](cache *c, const Layout &) { fault_cache_fail_writes_at(c, 9048 * kBlock, 7336 * kBlock); },
                    "Disk block write failed (error 5 - Input/output error)"},
        FailureCase{"HoleRead", 0,
                    [](cache *c, const Layout &) { fault_cache_fail_reads_at(c, 2048 * kBlock, 3000 * kBlock); },
                    "Disk block read failed (error 5 - Input/output error)"},
        // A shift into free space is one block move.
        FailureCase{"BlockMove", 7,
                    [](cache *c, const Layout &) { fault_cache_fail_reads_at(c, 2048 * kBlock, 3000 * kBlock); },
                    "Disk block move failed (error 5 - Input/output error)"}),
    [](const auto &info) { return info.param.name; });

TEST(PartitionMover, CounterUpdateRefusedKeepsItsReasonElseDiskError) {
  for (const char *reason : {"the map's own reason", ""}) {
    const Layout layout = fixedLayouts()[1];
    testsupport::TempDir dir;
    Disk disk;
    ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), true));
    TestMoveOperation op;
    op.moves = disk.moves(layout);
    // Only a starting value. The hook calls onUpdate before it compares counters, so the
    // assignment there makes it refuse the very first update, whatever its counter.
    disk.hooks->refuseCounter = 1;
    disk.hooks->refusalReason = reason;
    // The first step that writes has counter 1 at the earliest; refuse
    // whichever comes first.
    disk.hooks->onUpdate = [&](PartitionGroupMove &move) { disk.hooks->refuseCounter = move.counter(); };
    MoveResult r = runMover(disk, op);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, *reason ? std::string(reason) : "Disk error (error 5, Input/output error)");
    // One update means the mover stopped at the refusal and neither repeated the step nor went on
    // to the next.
    EXPECT_EQ(disk.hooks->counters.size(), 1u);
  }
}

struct BadBlockCase {
  const char *name;
  // What the delegate returns when asked about a bad block: 1 skips it, 2 gives up, 3 reads again.
  int answer;
  // 0 still makes the read fail, which the skip and abort cases depend on. Retry uses 3, so that
  // the read gets through once the three failures are spent.
  uint64_t times; // how often the read fails
  bool succeeds;
  bool zeroFilled;
};

class MoverBadBlocks : public ::testing::TestWithParam<BadBlockCase> {};

TEST_P(MoverBadBlocks, TheDelegateDecides) {
  const BadBlockCase bc = GetParam();
  const Layout layout = fixedLayouts()[7]; // one block move from 2048 to 9048
  testsupport::TempDir dir;
  Disk disk;
  ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), true));
  const std::string before = disk.bytes();
  // Block 3548 on the disk is block 1500 of the partition and is due at 9048 + 1500 = 10548. It
  // lies well inside the partition, so good blocks on both sides have to survive the error.
  const uint64_t bad = 2048 + 1500;
  FaultRule rule;
  rule.kind = FaultOpKind::Read;
  rule.offset = bad * kBlock;
  rule.length = kBlock;
  rule.times = bc.times;
  fault_cache_add_rule(disk.raw, rule);
  TestMoveOperation op;
  op.moves = disk.moves(layout);
  op.delegate.answer = bc.answer;
  MoveResult r = runMover(disk, op);
  // A lower limit only, because a retry may fail and ask again.
  EXPECT_GE(op.delegate.badBlocks, 1);
  EXPECT_EQ(r.ok, bc.succeeds) << r.reason;
  if (!bc.succeeds) {
    EXPECT_EQ(r.reason, "Disk block move failed (error 5 - Input/output error)");
    return;
  }
  const std::string after = disk.bytes();
  const uint64_t badIndex = bad - 2048;
  // Leaves out just the one bad block: its neighbours must arrive even if they were part of the
  // same failed transfer.
  EXPECT_TRUE(dataArrived(before, after, layout, [&](size_t, uint64_t b) { return b == badIndex; }));
  const std::string arrived = after.substr((9048 + badIndex) * kBlock, kBlock);
  // A skipped block must arrive as zeros. Leaving the destination alone would keep the old pattern
  // there, which would pass for real data.
  if (bc.zeroFilled) {
    EXPECT_EQ(arrived, std::string(kBlock, '\0'));
    EXPECT_TRUE(logHas(r, "Bad block at offset " + std::to_string(bad * kBlock) + ", skipping"));
  } else {
    EXPECT_EQ(arrived, before.substr(bad * kBlock, kBlock));
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, MoverBadBlocks,
                         ::testing::Values(BadBlockCase{"Skip", 1, 0, true, true},
                                           BadBlockCase{"Abort", 2, 0, false, false},
                                           BadBlockCase{"Retry", 3, 3, true, false}),
                         [](const auto &info) { return info.param.name; });

// ---------------------------------------------------------------- safety off

TEST(PartitionMover, SafetySwitchedOffFromAnotherThreadWritesTheDestinationMap) {
  const Layout layout = fixedLayouts()[0];
  testsupport::TempDir dir;
  Disk disk;
  ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), false));
  const std::string before = disk.bytes();
  TestMoveOperation op;
  op.moves = disk.moves(layout);
  PartitionMover *running = nullptr;
  uint64_t switchedAfter = 0;
  // The hook runs inside go(), and the join makes the mover's thread wait there for the other one.
  // setSafetyDisabled therefore must not need anything the mover holds while it calls the hook, or
  // both would wait forever.
  disk.hooks->onUpdate = [&](PartitionGroupMove &move) {
    if (switchedAfter)
      return;
    switchedAfter = move.counter();
    std::thread([&] { running->setSafetyDisabled(true); }).join();
  };
  MoveResult r = runMover(disk, op, {}, [&](PartitionMover &m) { running = &m; });
  ASSERT_TRUE(r.ok) << r.reason;
  ASSERT_NE(switchedAfter, 0u);
  EXPECT_TRUE(logHas(r, "safety disabled at " + std::to_string(switchedAfter))) << ::testing::PrintToString(r.log);
  // The switch happens at the first update and no other follows: with the safety off the mover no
  // longer reports counters to the map.
  EXPECT_EQ(disk.hooks->counters, std::vector<uint64_t>{switchedAfter});
  // bytes() also flushes the cache, so it has to come before sfdisk reads the file.
  EXPECT_TRUE(dataArrived(before, disk.bytes(), layout));
  // The map on disk is the destination map.
  auto judged = testsupport::sfdiskJudge(disk.path);
  ASSERT_TRUE(judged) << judged.why << judged.output;
  // The destinations of layout 0 in disk order. The test writes no map itself, so this layout can
  // only come from the mover.
  std::vector<testsupport::JudgedPartition> expected{{2048, 4000}, {6048, 3000}};
  auto got = judged.layout;
  std::sort(got.begin(), got.end(), [](auto &a, auto &b) { return a.start < b.start; });
  EXPECT_EQ(got, expected) << testsupport::layoutText(got);
}

// Safety off on a disk with two primary and three logical partitions: the
// map written when the safety goes is the map the move's end writes, its
// logical partitions and their boot records with it, so sfdisk, parted and
// mmls list every partition where it went; a boot record that would land
// on data still to move keeps the safety on.
TEST(PartitionMover, SafetyOffKeepsTheLogicalPartitions) {
  REQUIRE_TOOL("parted");
  REQUIRE_TOOL("mmls");
  // The extended partition runs from 6144 to the disk's end at 16384. Each logical partition
  // starts two blocks after the previous end, for example 6146 + 2000 + 2 = 8148, which leaves
  // space for its boot record.
  const std::string script = "label: dos\nunit: sectors\nstart=2048, size=1500, type=83\n"
                             "start=3600, size=1500, type=83\nstart=6144, size=10240, type=5\n"
                             "start=6146, size=2000, type=83\nstart=8148, size=2000, type=83\n"
                             "start=10150, size=2000, type=83\n";
  const std::vector<std::pair<uint64_t, uint64_t>> parts{
      {2048, 1500}, {3600, 1500}, {6146, 2000}, {8148, 2000}, {10150, 2000}};
  struct Case {
    const char *name;
    std::vector<uint64_t> destinations;
    bool safetyGoes;
  };
  auto sorted = [](std::vector<testsupport::JudgedPartition> v) {
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.start < b.start; });
    return v;
  };
  // In the second case the last logical partition shifts up by 500 blocks. Its boot record has to
  // go in front of 10650, inside the old place from 10150 to 12150 that still holds data, so
  // writing the new map early would destroy some of it.
  for (const Case &c : {Case{"a primary and a logical move", {2048, 4000, 6146, 8148, 12400}, true},
                        Case{"a logical shifts over its own boot record", {2048, 4000, 6146, 8148, 10650}, false}}) {
    SCOPED_TRACE(c.name);
    const Layout layout{c.name, kDisk, parts, c.destinations, script};
    testsupport::TempDir dir;
    Disk disk;
    ASSERT_TRUE(disk.open(makeImage(dir, layout, 9), false));
    const std::string before = disk.bytes();
    TestMoveOperation op;
    op.moves = disk.moves(layout);
    PartitionMover *running = nullptr;
    bool asked = false;
    disk.hooks->onUpdate = [&](PartitionGroupMove &) {
      // Asked once and directly from the hook, so here the request comes from the mover's own
      // thread.
      if (!asked)
        running->setSafetyDisabled(true);
      asked = true;
    };
    MoveResult r = runMover(disk, op, {}, [&](PartitionMover &m) { running = &m; });
    ASSERT_TRUE(r.ok) << r.reason;
    ASSERT_TRUE(asked);
    EXPECT_EQ(logHas(r, "safety disabled at "), c.safetyGoes) << ::testing::PrintToString(r.log);
    EXPECT_EQ(logHas(r, "lies on data still to move"), !c.safetyGoes) << ::testing::PrintToString(r.log);
    const std::string after = disk.bytes();
    EXPECT_TRUE(dataArrived(before, after, layout));
    if (!c.safetyGoes)
      continue; // the map on disk is the operation's to write
    // What the move's end writes, on a copy of the disk as the move left it.
    const std::string reference = dir.file("reference.img");
    // The stream is a temporary: it is closed at the end of this statement, so the reference file
    // is complete before it is opened below.
    std::ofstream(reference, std::ios::binary) << after;
    {
      // The inner scope closes this disk before the tools read the reference file.
      Disk ref;
      ASSERT_TRUE(ref.open(reference, false));
      auto map = disk.map->copy();
      ASSERT_TRUE(map->movePartitions(op.moves));
      ASSERT_TRUE(map->writePartitionMapWithDiskCache(*ref.base));
      ASSERT_TRUE(ref.base->flush());
    }
    auto expected = testsupport::sfdiskJudge(reference);
    ASSERT_TRUE(expected) << expected.why << expected.output;
    // More entries than data partitions shows that the container is listed too; without it the
    // comparisons below would say nothing about the extended partition.
    ASSERT_GT(expected.layout.size(), parts.size()) << "no extended partition: " << expected.output;
    for (size_t i = 0; i < parts.size(); i++) {
      const testsupport::JudgedPartition want{c.destinations[i], parts[i].second};
      EXPECT_NE(std::find(expected.layout.begin(), expected.layout.end(), want), expected.layout.end())
          << testsupport::layoutText(expected.layout);
    }
    auto sfdisk = testsupport::sfdiskJudge(disk.path);
    ASSERT_TRUE(sfdisk) << sfdisk.why << sfdisk.output;
    EXPECT_EQ(sorted(sfdisk.layout), sorted(expected.layout)) << testsupport::layoutText(sfdisk.layout);
    auto parted = testsupport::partedJudge(disk.path);
    ASSERT_TRUE(parted) << parted.why << parted.output;
    // Each listing is compared with the same tool's view of the reference, so differences between
    // the tools in what they list do not matter.
    EXPECT_EQ(sorted(parted.layout), sorted(testsupport::partedJudge(reference).layout))
        << testsupport::layoutText(parted.layout);
    auto mmls = testsupport::mmlsJudge(disk.path, "dos");
    ASSERT_TRUE(mmls) << mmls.why << mmls.output;
    // Only looks for the wanted partitions, so further entries in the mmls listing are allowed.
    for (size_t i = 0; i < parts.size(); i++) {
      const testsupport::JudgedPartition want{c.destinations[i], parts[i].second};
      EXPECT_NE(std::find(mmls.layout.begin(), mmls.layout.end(), want), mmls.layout.end())
          << testsupport::layoutText(mmls.layout);
    }
  }
}

} // namespace

namespace {

// The safety asked off after each step in turn, with a memory budget small
// enough to run out on these disks: the move always finishes with every
// block in place; the switch happens, or is refused when the rest could not
// be done from memory.
TEST(PartitionMover, SafetyOffAtEveryStepFinishesOrIsRefused) {
  // Counted over all layouts and budgets. Single steps may go either way, but both outcomes have
  // to occur, or one branch below would never have been tested.
  size_t switched = 0, refused = 0;
  for (const Layout &layout : {fixedLayouts()[0], fixedLayouts()[1], fixedLayouts()[2], randomLayout(3), randomLayout(105)}) {
    for (uint64_t budget : {256u, 2048u}) {
      std::vector<uint64_t> steps;
      testsupport::TempDir dir;
      const std::string image = makeImage(dir, layout, 9);
      {
        Disk disk;
        ASSERT_TRUE(disk.open(image, true));
        TestMoveOperation op;
        op.moves = disk.moves(layout);
        // Uses the same budget as the runs below, because the budget may change the steps and the
        // recorded counters must exist in those runs.
        MoveResult r = runMover(disk, op, {}, [&](PartitionMover &m) { m.setMemoryBudget(budget); });
        ASSERT_TRUE(r.ok) << r.reason;
        steps = disk.hooks->counters;
      }
      for (uint64_t k : steps) {
        SCOPED_TRACE(::testing::PrintToString(layout) + ", budget " + std::to_string(budget) + ", after step " +
                     std::to_string(k));
        Disk disk;
        ASSERT_TRUE(disk.open(image, true));
        const std::string before = disk.bytes();
        TestMoveOperation op;
        op.moves = disk.moves(layout);
        PartitionMover *running = nullptr;
        disk.hooks->onUpdate = [&](PartitionGroupMove &move) {
          if (move.counter() == k)
            std::thread([&] { running->setSafetyDisabled(true); }).join();
        };
        MoveResult r = runMover(disk, op, {}, [&](PartitionMover &m) {
          m.setMemoryBudget(budget);
          running = &m;
        });
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_TRUE(dataArrived(before, disk.bytes(), layout));
        EXPECT_EQ(r.progress, r.total);
        const bool on = logHas(r, "safety disabled at " + std::to_string(k));
        const bool off = logHas(r, "safety not disabled at " + std::to_string(k) + ": not enough free space");
        EXPECT_FALSE(on && off);
        // A request made at the last writing step may find no later step at which the mover could
        // act on it, so silence is accepted there and nowhere else.
        if (!on && !off) {
          EXPECT_EQ(k, steps.back()) << "asked before a step, neither honoured nor refused";
        } else if (on) {
          switched++;
          EXPECT_EQ(disk.hooks->counters.back(), k) << "a counter update after the safety went";
        } else {
          refused++;
          // Equal counters show that a refused request leaves the rest of the plan as it was in
          // the run without one.
          EXPECT_EQ(disk.hooks->counters, steps) << "the safety went although refused";
        }
      }
    }
  }
  EXPECT_GT(switched, 0u);
  EXPECT_GT(refused, 0u);
}

} // namespace

namespace {

TEST(PartitionMover, AnExceptionIsLoggedAndPassedOnWithTheOldDelegateBack) {
  const Layout layout = fixedLayouts()[0];
  testsupport::TempDir dir;
  Disk disk;
  ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), true));
  DiskCacheDelegate earlier;
  // The counting cache hands the delegate on to the cache below it, so the mover has to put the
  // earlier one back on both levels, as the last checks require.
  disk.counting->setDelegate(&earlier);
  disk.hooks->onUpdate = [](PartitionGroupMove &) { assertion_failed("broken on purpose"); };
  TestMoveOperation op;
  op.moves = disk.moves(layout);
  LogCapture capture;
  // Built here and not through runMover, since go() is expected to throw and the captured log has
  // to be examined afterwards.
  PartitionMover mover(op, disk.counting, disk.map);
  EXPECT_THROW(mover.go(), AssertionFailure);
  EXPECT_TRUE(capture.contains("exception thrown whilst moving partitions (counter 1)"));
  EXPECT_EQ(disk.counting->delegate(), &earlier);
  EXPECT_EQ(disk.base->delegate(), &earlier);
  // `earlier` is declared after the disk and so destroyed before it; clearing the pointer keeps
  // both caches from holding a dead delegate while the disk closes.
  disk.counting->setDelegate(nullptr);
}

TEST(PartitionMover, AMoveTheMapRefusesIsAFailedAssertion) {
  const Layout layout = fixedLayouts()[2];
  testsupport::TempDir dir;
  Disk disk;
  ASSERT_TRUE(disk.open(makeImage(dir, layout, 5), true));
  TestMoveOperation op;
  auto parts = disk.dataPartitions();
  // Only the first partition is given a move, so the second still occupies the place it is sent to
  // and the map cannot apply the moves.
  op.moves = {{parts[0]->partitionID(), parts[1]->base()}}; // onto a partition that stays
  try {
    // The assertion is expected from the constructor. go() is never called, so an impossible plan
    // is rejected before the move can begin.
    PartitionMover mover(op, disk.counting, disk.map);
    ADD_FAILURE() << "no assertion";
  } catch (const AssertionFailure &failure) {
    EXPECT_NE(std::string(failure.what()).find("Failed to move partitions!"), std::string::npos) << failure.what();
  }
}

} // namespace
