// Group moves on Apple maps made by parted: the journal as the image bytes
// hold it, the counter written around the cache after the step's data, a
// replay that re-marks with the bytes already there, the states a crash
// during the marking or the final write can leave, and moves interrupted
// after each step and repaired from what the reader finds.
#include <gtest/gtest.h>

#include <set>

#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/log.h"
#include "shared/maps/apm/ApplePartitionMap.h"
#include "tests/shared/controllers/mover_test_support.h"
#include "tests/shared/operations/crash/crash_fixture.h"

using namespace movertest;

namespace {

constexpr uint64_t kImageBytes = crashtest::kImageBytes;

// The crash tests' Apple fixture (8 MiB, parted's map): a, b and c
// (Apple_HFS), each filled with its own pattern; the move puts a at 4096,
// b at 2048 and c at 7168.
struct Part {
  const char *name;
  uint64_t base, size, dest;
  uint32_t seed;
};
const std::vector<Part> kParts = [] {
  std::vector<Part> v;
  for (size_t i = 0; i < crashtest::fixtureParts().size(); i++) {
    const auto &p = crashtest::fixtureParts()[i];
    v.push_back({crashtest::appleName(i), p.base, p.size, p.dest, p.seed});
  }
  return v;
}();

uint32_t be32(const std::string &s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
         uint8_t(s[at + 3]);
}
void putBE32(std::string &s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    s[at + i] = char(v >> (24 - 8 * i));
}
std::string cField(const std::string &s, size_t at, size_t n) {
  std::string f = s.substr(at, n);
  return f.substr(0, f.find('\0'));
}

// With `mapEntryThird` the map partition's entry is in slot 3.
std::string makeFixture(const testsupport::TempDir &dir, const std::string &name = "apm.img",
                        bool mapEntryThird = false) {
  const std::string path = dir.file(name);
  testsupport::make_sparse_image(path, kImageBytes);
  crashtest::partitionAppleFixture(path, 512, mapEntryThird);
  return path;
}

struct ApmDisk {
  std::string path;
  cache *raw = nullptr;
  std::shared_ptr<DiskCache> cacheRef;
  std::shared_ptr<ApplePartitionMap> map;

  ApmDisk() = default;
  ApmDisk(const ApmDisk &) = delete;
  ~ApmDisk() { close(); }
  void close() {
    map.reset();
    if (cacheRef)
      cacheRef->close();
    cacheRef.reset();
    if (raw)
      cache_release(raw);
    raw = nullptr;
  }
  bool open(const std::string &image, bool uncached = false) {
    close();
    path = image;
    raw = kx_open(nullptr, path.c_str(), O_RDWR);
    if (!raw)
      return false;
    cacheRef = uncached ? DiskCache::diskCacheWithCache(raw) : DiskCache::diskCacheWithFileDescriptor(raw);
    if (!cacheRef)
      return false;
    Error error;
    auto device = modeltest::makeDevice(kBlock, cacheRef->maxOffset(), path);
    map = std::dynamic_pointer_cast<ApplePartitionMap>(
        ApplePartitionMapScheme::shared().partitionMapWithDiskCache(*cacheRef, device, &error));
    return map != nullptr;
  }
  std::shared_ptr<PartitionObj> named(const std::string &name) const {
    for (const auto &p : map->partitions())
      if (p->storedPartitionName() == name && !p->isFree())
        return p;
    return nullptr;
  }
  std::map<int64_t, int64_t> moves() const {
    std::map<int64_t, int64_t> m;
    for (const auto &p : kParts)
      if (auto q = named(p.name))
        m[q->partitionID()] = int64_t(p.dest);
    return m;
  }
  // Source base -> destination of the repair data.
  std::map<uint64_t, uint64_t> repairMovesByBase() const {
    std::map<uint64_t, uint64_t> m;
    if (map->repairMoves())
      for (const auto &[id, dest] : *map->repairMoves())
        if (auto p = map->partitionByID(id))
          m[uint64_t(p->base())] = uint64_t(dest);
    return m;
  }
};

std::map<uint64_t, uint64_t> fixtureMoves() {
  std::map<uint64_t, uint64_t> m;
  for (const auto &p : kParts)
    m[p.base] = p.dest;
  return m;
}

// The slot (1-based) of the map partition's entry.
uint32_t mapSlot(const std::string &bytes, uint32_t R) {
  const uint32_t n = be32(bytes, R + 4);
  for (uint32_t i = 1; i <= n; i++)
    if (cField(bytes, size_t(i) * R + 48, 32) == "Apple_partition_map")
      return i;
  return 0;
}

// What the group move's commit does after the mover: the map after the
// move written over the journal.
bool writeFinalMap(ApmDisk &disk, const PartitionMover &mover) {
  auto finalMap = mover.destMap()->copy();
  return finalMap->writePartitionMapWithDiskCache(*disk.cacheRef) && disk.cacheRef->flush();
}

// The finished layout as the crash tests judge it (parted, mmls, partx,
// the decoded map, the patterns); "" when it is right.
std::string finalProblems(const std::string &image, const std::string &pristine) {
  ApmDisk disk;
  if (!disk.open(image))
    return "no Apple map";
  std::vector<std::pair<int64_t, uint64_t>> parts;
  for (const auto &p : disk.map->partitions())
    if (!p->isFree() && p->type() != "Apple_partition_map")
      parts.push_back({p->base(), p->size()});
  std::sort(parts.begin(), parts.end());
  std::string ours;
  for (const auto &[base, size] : parts)
    ours += (ours.empty() ? "" : " ") + std::to_string(base) + "+" + std::to_string(size);
  disk.close();
  return crashtest::appleFinalLayoutProblems(pristine, image, 512, ours);
}

// ---------------------------------------------------------------- the journal

class ApmJournal : public ::testing::TestWithParam<bool> {};

TEST_P(ApmJournal, DecodedByteByByte) {
  const bool mapFirst = GetParam();
  testsupport::TempDir dir;
  const std::string image = makeFixture(dir, "apm.img", !mapFirst);
  // What the plain rewrite leaves: our writer over a copy.
  const std::string copy = dir.file("plain.img");
  testsupport::make_sparse_image(copy, kImageBytes);
  testsupport::write_file_range(copy, 0, testsupport::read_file(image));
  {
    ApmDisk plain;
    ASSERT_TRUE(plain.open(copy));
    ASSERT_TRUE(plain.map->writePartitionMapWithDiskCache(*plain.cacheRef));
    ASSERT_TRUE(plain.cacheRef->flush());
  }
  const std::string plain = testsupport::read_file(copy);
  const uint32_t k = be32(plain, 516);
  ASSERT_EQ(mapSlot(plain, 512), mapFirst ? 1u : 3u);

  ApmDisk disk;
  ASSERT_TRUE(disk.open(image));
  TestMoveOperation op;
  op.moves = disk.moves();
  ASSERT_EQ(op.moves.size(), 3u);
  LogCapture capture;
  PartitionMover mover(op, disk.cacheRef, disk.map);
  ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover)) << mover.failureReason();
  EXPECT_EQ(mover.counter(), 1u);
  const std::string after = testsupport::read_file(image);

  std::string restored = after;
  for (uint32_t i = 1; i <= k; i++) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const size_t at = size_t(i) * 512;
    EXPECT_EQ(after.substr(at, 2), "tM");
    restored.replace(at, 2, "PM");
    const std::string type = cField(after, at + 48, 32), name = cField(after, at + 16, 32);
    if (type == "Apple_partition_map") {
      EXPECT_EQ(be32(after, at + 4), k);
      EXPECT_EQ(be32(after, at + 8), 1u) << "the counter of a newly marked move";
      putBE32(restored, at + 8, be32(plain, at + 8));
      continue;
    }
    uint32_t expected = be32(after, at + 8); // its own start
    for (const auto &p : kParts)
      if (name == p.name)
        expected = uint32_t(p.dest);
    EXPECT_EQ(be32(after, at + 4), expected);
    putBE32(restored, at + 4, k);
  }
  EXPECT_TRUE(restored == plain) << "bytes other than the journal's fields changed";

  // While the journal is on the disk, the independent tools see no table.
  auto blkid = testsupport::run_tool({"blkid", "-p", image});
  EXPECT_EQ(blkid.output.find("PTTYPE"), std::string::npos) << blkid.output;
  auto parted = testsupport::run_tool({"parted", "-s", image, "print"});
  EXPECT_NE((parted.output + parted.error).find("No valid partition map found"), std::string::npos)
      << parted.output << parted.error;
  auto mmls = testsupport::run_tool({"mmls", "-t", "mac", image});
  EXPECT_NE(mmls.exitStatus, 0) << mmls.output;
  auto partx = testsupport::run_tool({"partx", "-r", image});
  EXPECT_EQ(partx.output.find("Apple_HFS"), std::string::npos) << partx.output;

  // Counter 1: a repair with no moves at counter 0.
  {
    ApmDisk reread;
    ASSERT_TRUE(reread.open(image));
    EXPECT_EQ(reread.map->repairState(), 1);
    EXPECT_EQ(reread.map->repairCounter(), 0u);
    ASSERT_TRUE(reread.map->repairMoves());
    EXPECT_TRUE(reread.map->repairMoves()->empty());
  }
  // A step's counter: the moves, straight on the file.
  mover.setCounter(2);
  ASSERT_TRUE(disk.map->updateCounterForGroupMoveOperation(mover)) << mover.failureReason();
  ApmDisk reread;
  ASSERT_TRUE(reread.open(image));
  EXPECT_EQ(reread.map->repairCounter(), 2u);
  EXPECT_EQ(reread.repairMovesByBase(), fixtureMoves());
}

INSTANTIATE_TEST_SUITE_P(MapEntry, ApmJournal, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "First" : "Third"; });

// With 2048-byte real blocks on 512-byte sectors the destination is in
// real blocks and the reader gives it back in 512-byte blocks; a counter of
// 7 reads back as 7.
TEST(ApmGroupMove, RealBlocksOf2048) {
  testsupport::TempDir dir;
  const std::string image = dir.file("r2048.img");
  const uint64_t bytes = 48 << 20;
  testsupport::make_sparse_image(image, bytes);
  {
    // Our writer for a device of 2048-byte blocks, over the image.
    cache *raw = kx_open(nullptr, image.c_str(), O_RDWR);
    ASSERT_TRUE(raw);
    auto dc = DiskCache::diskCacheWithFileDescriptor(raw);
    auto map = ApplePartitionMap::make(modeltest::makeDevice(2048, bytes, "r2048"));
    ASSERT_EQ(map->realBlockSize(), 2048u);
    ASSERT_TRUE(map->createPartitionOfType("Apple_HFS", 4096, 4096, std::string("data"), -1, nullptr));
    ASSERT_TRUE(map->writePartitionMapWithDiskCache(*dc));
    ASSERT_TRUE(dc->flush());
    dc->close();
    cache_release(raw);
  }
  ApmDisk disk;
  ASSERT_TRUE(disk.open(image));
  ASSERT_EQ(disk.map->realBlockSize(), 2048u);
  auto data = disk.named("data");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->base(), 4096);
  TestMoveOperation op;
  op.moves = {{data->partitionID(), 81920}};
  LogCapture capture;
  PartitionMover mover(op, disk.cacheRef, disk.map);
  ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover)) << mover.failureReason();
  mover.setCounter(7);
  ASSERT_TRUE(disk.map->updateCounterForGroupMoveOperation(mover)) << mover.failureReason();
  const std::string after = testsupport::read_file(image);
  bool seen = false;
  for (uint32_t i = 1; i <= be32(after, 2048 + 4); i++)
    if (cField(after, size_t(i) * 2048 + 16, 32) == "data") {
      seen = true;
      EXPECT_EQ(after.substr(size_t(i) * 2048, 2), "tM");
      EXPECT_EQ(be32(after, size_t(i) * 2048 + 4), 20480u);
      EXPECT_EQ(be32(after, size_t(i) * 2048 + 8), 1024u);
    }
  EXPECT_TRUE(seen);
  ApmDisk reread;
  ASSERT_TRUE(reread.open(image));
  EXPECT_EQ(reread.map->repairCounter(), 7u);
  EXPECT_EQ(reread.repairMovesByBase(), (std::map<uint64_t, uint64_t>{{4096, 81920}}));
}

// A replay re-marks the journal with the bytes it holds; its replayed
// steps write nothing, and the first step beyond them writes its counter.
TEST(ApmGroupMove, AReplayKeepsTheJournalAndWritesOnlyNewCounters) {
  testsupport::TempDir dir;
  const std::string image = makeFixture(dir);
  {
    ApmDisk disk;
    ASSERT_TRUE(disk.open(image));
    TestMoveOperation op;
    op.moves = disk.moves();
    LogCapture capture;
    PartitionMover mover(op, disk.cacheRef, disk.map);
    ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover)) << mover.failureReason();
    mover.setCounter(5);
    ASSERT_TRUE(disk.map->updateCounterForGroupMoveOperation(mover)) << mover.failureReason();
  }
  const std::string journal = testsupport::read_file(image);
  ApmDisk disk;
  ASSERT_TRUE(disk.open(image));
  ASSERT_EQ(disk.map->repairCounter(), 5u);
  TestMoveOperation op;
  for (const auto &[id, dest] : *disk.map->repairMoves())
    op.moves[id] = dest;
  op.repair = 5;
  LogCapture capture;
  PartitionMover mover(op, disk.cacheRef, disk.map);
  ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover)) << mover.failureReason();
  EXPECT_TRUE(testsupport::read_file(image) == journal) << "the re-marking changed the journal";
  for (uint64_t replayed : {2u, 5u}) {
    mover.setCounter(replayed);
    ASSERT_TRUE(disk.map->updateCounterForGroupMoveOperation(mover));
    EXPECT_TRUE(testsupport::read_file(image) == journal) << "replayed step " << replayed << " wrote";
  }
  mover.setCounter(6);
  ASSERT_TRUE(disk.map->updateCounterForGroupMoveOperation(mover));
  EXPECT_EQ(be32(testsupport::read_file_range(image, 512, 512), 8), 6u);
}

// The mover as a map's hooks see it, without a plan (one the mover could
// not make for a map like the one below).
class BareMove : public PartitionGroupMove {
public:
  MapDiskCache *cache = nullptr;
  std::map<int64_t, int64_t> planned;
  std::string reason;
  uint64_t count = 0;
  std::shared_ptr<void> data;
  MapDiskCache *diskCache() override { return cache; }
  std::shared_ptr<const PartitionMap> sourceMap() const override { return nullptr; }
  std::shared_ptr<const PartitionMap> destMap() const override { return nullptr; }
  const std::map<int64_t, int64_t> &moves() const override { return planned; }
  uint64_t repairCounter() const override { return 0; }
  uint64_t counter() const override { return count; }
  void setCounter(uint64_t c) override { count = c; }
  void saveUserData(std::shared_ptr<void> d) override { data = std::move(d); }
  std::shared_ptr<void> userData() const override { return data; }
  void setFailureReason(const std::string &r) override { reason = r; }
};

TEST(ApmGroupMove, WithoutTheMapPartitionTheMoveIsRefusedBeforeAnyWrite) {
  testsupport::TempDir dir;
  const std::string image = makeFixture(dir);
  std::string type(32, '\0');
  type.replace(0, 10, "Apple_Void");
  testsupport::write_file_range(image, 512 + 48, type);
  const std::string before = testsupport::read_file(image);
  ApmDisk disk;
  ASSERT_TRUE(disk.open(image));
  ASSERT_FALSE(disk.map->partitionMapPartition());
  BareMove move;
  move.cache = disk.cacheRef.get();
  move.planned = disk.moves();
  LogCapture capture;
  EXPECT_FALSE(disk.map->willStartGroupMoveOperation(move));
  EXPECT_TRUE(capture.contains("Can't find the partition table entry"));
  ASSERT_TRUE(disk.cacheRef->flush());
  EXPECT_TRUE(testsupport::read_file(image) == before);
}

// ---------------------------------------------------------------- writes and syncs

// The map entry (slot 1) as a write carries it, or "".
std::string mapEntryIn(const IORecord &r) {
  if (r.kind != IORecord::Write || r.offset > 512 || r.offset + r.length < 1024)
    return {};
  return r.written.substr(size_t(512 - r.offset), 512);
}

// A counter write: the map entry's sector (the cache's sector, which may
// hold more than the entry) with a "tM" map entry whose counter is above 1.
bool isCounterWrite(const IORecord &r) {
  const std::string e = mapEntryIn(r);
  return !e.empty() && e.compare(0, 2, "tM") == 0 && be32(e, 8) > 1;
}

TEST(ApmGroupMove, EachCounterFollowsItsStepsDataAndPrecedesTheNextStep) {
  testsupport::TempDir dir;
  const std::string image = makeFixture(dir);
  ApmDisk disk;
  ASSERT_TRUE(disk.open(image));
  TestMoveOperation op;
  op.moves = disk.moves();
  IORecorder recorder;
  recorder.path = image;
  LogCapture capture;
  {
    Observing observing(recorder);
    PartitionMover mover(op, disk.cacheRef, disk.map);
    ASSERT_TRUE(mover.go()) << mover.failureReason();
  }
  const auto &ev = recorder.events;
  size_t counters = 0, sinceLastCounter = 0;
  uint64_t last = 1;
  bool marked = false;
  for (size_t i = 0; i < ev.size(); i++) {
    if (!isCounterWrite(ev[i])) {
      if (ev[i].kind == IORecord::Write && marked)
        sinceLastCounter++;
      if (mapEntryIn(ev[i]).compare(0, 2, "tM") == 0)
        marked = true;
      continue;
    }
    counters++;
    const uint32_t counter = be32(mapEntryIn(ev[i]), 8);
    SCOPED_TRACE("counter " + std::to_string(counter));
    EXPECT_GT(counter, last);
    last = counter;
    ASSERT_GT(i, 0u);
    ASSERT_LT(i + 1, ev.size());
    EXPECT_EQ(ev[i - 1].kind, IORecord::Sync) << "the step's data is not synchronised before its counter";
    EXPECT_EQ(ev[i + 1].kind, IORecord::Sync) << "the counter is not synchronised before the next step";
    EXPECT_GT(sinceLastCounter, 0u) << "a counter without data before it";
    sinceLastCounter = 0;
  }
  EXPECT_GT(counters, 0u);
}

TEST(ApmGroupMove, AFailedSyncBeforeACounterStopsTheMove) {
  testsupport::TempDir dir;
  const std::string image = makeFixture(dir);
  // The syncs of the marking, counted on an uninterrupted move.
  size_t markingSyncs = 0;
  {
    ApmDisk disk;
    ASSERT_TRUE(disk.open(image));
    TestMoveOperation op;
    op.moves = disk.moves();
    IORecorder recorder;
    recorder.path = image;
    LogCapture capture;
    Observing observing(recorder);
    PartitionMover mover(op, disk.cacheRef, disk.map);
    ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover));
    markingSyncs = recorder.syncs;
  }
  const std::string fresh = makeFixture(dir, "fresh.img");
  ApmDisk disk;
  ASSERT_TRUE(disk.open(fresh));
  TestMoveOperation op;
  op.moves = disk.moves();
  IORecorder recorder;
  recorder.path = fresh;
  recorder.failSyncNumber = markingSyncs + 1;
  LogCapture capture;
  Observing observing(recorder);
  PartitionMover mover(op, disk.cacheRef, disk.map);
  EXPECT_FALSE(mover.go());
  EXPECT_EQ(mover.failureReason(), "Disk error (error 5, Input/output error)");
  for (const auto &r : recorder.events)
    EXPECT_FALSE(isCounterWrite(r)) << "a counter was written";
}

// The marking and the final map write stopped before each of their writes
// and syncs, with the writes since the last sync on the medium in any
// selection (a device may put a later write there first): the disk reads
// as the old layout, as a journal without moves, or as the final layout;
// never as something else, and never as no map.
class ApmCrashPoints : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(ApmCrashPoints, EveryCrashDuringMarkingOrFinishingReadsAsAKnownState) {
  const auto [mapFirst, uncached] = GetParam();
  testsupport::TempDir dir;
  const std::string image = makeFixture(dir, "apm.img", !mapFirst);
  const std::string pristine = testsupport::read_file(image);
  IORecorder recorder;
  recorder.path = image;
  size_t moveEnd = 0, markingEnd = 0;
  {
    // The marking alone, to know where it ends in the whole move's events.
    ApmDisk disk;
    ASSERT_TRUE(disk.open(image, uncached));
    TestMoveOperation op;
    op.moves = disk.moves();
    LogCapture capture;
    Observing observing(recorder);
    PartitionMover mover(op, disk.cacheRef, disk.map);
    ASSERT_TRUE(disk.map->willStartGroupMoveOperation(mover)) << mover.failureReason();
    markingEnd = recorder.events.size();
  }
  testsupport::write_file_range(image, 0, pristine);
  recorder.events.clear();
  {
    ApmDisk disk;
    ASSERT_TRUE(disk.open(image, uncached));
    TestMoveOperation op;
    op.moves = disk.moves();
    LogCapture capture;
    Observing observing(recorder);
    PartitionMover mover(op, disk.cacheRef, disk.map);
    ASSERT_TRUE(mover.go()) << mover.failureReason();
    moveEnd = recorder.events.size();
    ASSERT_TRUE(writeFinalMap(disk, mover));
    ASSERT_TRUE(disk.cacheRef->synchronize());
  }
  const std::string finalBytes = testsupport::read_file(image);
  const auto &ev = recorder.events;
  ASSERT_GE(ev.size(), moveEnd);

  std::vector<size_t> points;
  for (size_t k = 0; k <= markingEnd; k++)
    points.push_back(k);
  for (size_t k = moveEnd; k <= ev.size(); k++)
    points.push_back(k);
  std::set<std::string> seen;
  for (size_t k : points) {
    // The writes since the last sync before the stop.
    size_t pendingFrom = k;
    while (pendingFrom > 0 && ev[pendingFrom - 1].kind != IORecord::Sync)
      pendingFrom--;
    const size_t pending = k - pendingFrom;
    ASSERT_LE(pending, 12u);
    for (uint32_t kept = 0; kept < (1u << pending); kept++) {
      SCOPED_TRACE("stopped before event " + std::to_string(k) + ", unsynchronised writes kept " +
                   std::to_string(kept));
      std::string bytes = finalBytes;
      for (size_t j = ev.size(); j-- > pendingFrom;) {
        const bool keep = j < k && (kept >> (j - pendingFrom)) & 1;
        if (ev[j].kind == IORecord::Write && !keep)
          bytes.replace(size_t(ev[j].offset), size_t(ev[j].length), ev[j].before);
      }
      // A kept write over an undone later one: put the kept ones back last.
      for (size_t j = pendingFrom; j < k; j++)
        if (ev[j].kind == IORecord::Write && ((kept >> (j - pendingFrom)) & 1))
          bytes.replace(size_t(ev[j].offset), size_t(ev[j].length), ev[j].written);
      const std::string crashed = dir.file("crashed.img");
      testsupport::make_sparse_image(crashed, bytes.size());
      testsupport::write_file_range(crashed, 0, bytes);
      ApmDisk read;
      LogCapture quiet;
      ASSERT_TRUE(read.open(crashed)) << "no Apple map";
      std::map<std::string, uint64_t> bases;
      for (const auto &p : kParts)
        if (auto q = read.named(p.name))
          bases[p.name] = uint64_t(q->base());
      const std::map<std::string, uint64_t> oldBases{{"a", 2048}, {"b", 4096}, {"c", 6144}},
          newBases{{"a", 4096}, {"b", 2048}, {"c", 7168}};
      if (read.map->repairState() == 0) {
        if (bases == oldBases)
          seen.insert("old layout");
        else if (bases == newBases)
          seen.insert("final layout");
        else
          ADD_FAILURE() << "a layout that is neither";
        continue;
      }
      // The final map's write cut short: the finished layout, no moves,
      // for the repair to write again.
      if (bases == newBases) {
        ASSERT_TRUE(read.map->repairMoves());
        EXPECT_TRUE(read.map->repairMoves()->empty());
        seen.insert("final map to be written again");
        continue;
      }
      ASSERT_EQ(bases, oldBases) << "a journal lists the layout before the move";
      ASSERT_TRUE(read.map->repairMoves());
      if (read.map->repairMoves()->empty()) {
        seen.insert("journal, no moves");
        continue;
      }
      EXPECT_EQ(read.repairMovesByBase(), fixtureMoves());
      seen.insert("journal with moves");
    }
  }
  EXPECT_TRUE(seen.count("old layout"));
  EXPECT_TRUE(seen.count("journal, no moves"));
  EXPECT_TRUE(seen.count("journal with moves")); // the last counter, before the final map
  EXPECT_TRUE(seen.count("final layout"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ApmCrashPoints,
                         ::testing::Combine(::testing::Values(true, false), ::testing::Values(false, true)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param) ? "MapEntryFirst" : "MapEntryThird") +
                                  (std::get<1>(info.param) ? "Uncached" : "BlockCache");
                         });

// ---------------------------------------------------------------- whole moves

// The whole move, uninterrupted and interrupted after each step's counter,
// then repaired from what the reader finds; the finished disk as the
// independent tools and the bytes say.
using CrashingApmMap = CrashingMap<ApplePartitionMap>;

class ApmRepair : public ::testing::TestWithParam<bool> {};

TEST_P(ApmRepair, InterruptedAfterEachStepTheRepairFinishesTheLayout) {
  const bool mapFirst = GetParam();
  testsupport::TempDir dir;
  const std::string image = makeFixture(dir, "apm.img", !mapFirst);
  const std::string pristine = testsupport::read_file(image);
  std::vector<uint64_t> steps;
  {
    ApmDisk disk;
    ASSERT_TRUE(disk.open(image));
    auto hooks = std::make_shared<HookRecord>();
    auto map = CrashingApmMap::from(*disk.map, hooks);
    TestMoveOperation op;
    op.moves = disk.moves();
    LogCapture capture;
    PartitionMover mover(op, disk.cacheRef, map);
    ASSERT_TRUE(mover.go()) << mover.failureReason();
    ASSERT_TRUE(writeFinalMap(disk, mover));
    steps = hooks->counters;
    EXPECT_EQ(finalProblems(image, pristine), "");
  }
  ASSERT_FALSE(steps.empty());
  for (uint64_t s : steps) {
    SCOPED_TRACE("interrupted after step " + std::to_string(s));
    testsupport::write_file_range(image, 0, pristine);
    {
      ApmDisk disk;
      ASSERT_TRUE(disk.open(image));
      auto hooks = std::make_shared<HookRecord>();
      hooks->refuseCounter = s;
      auto map = CrashingApmMap::from(*disk.map, hooks);
      TestMoveOperation op;
      op.moves = disk.moves();
      LogCapture capture;
      PartitionMover mover(op, disk.cacheRef, map);
      EXPECT_THROW(mover.go(), Crash);
      disk.cacheRef->invalidate(); // the process ends: what the cache holds is lost
    }
    ApmDisk disk;
    ASSERT_TRUE(disk.open(image));
    ASSERT_EQ(disk.map->repairState(), 1);
    ASSERT_EQ(disk.map->repairCounter(), s);
    ASSERT_EQ(disk.repairMovesByBase(), fixtureMoves());
    TestMoveOperation repair;
    for (const auto &[id, dest] : *disk.map->repairMoves())
      repair.moves[id] = dest;
    repair.repair = s;
    LogCapture capture;
    PartitionMover mover(repair, disk.cacheRef, disk.map);
    ASSERT_TRUE(mover.go()) << mover.failureReason();
    ASSERT_TRUE(writeFinalMap(disk, mover));
    disk.close();
    EXPECT_EQ(finalProblems(image, pristine), "");
    ApmDisk reread;
    ASSERT_TRUE(reread.open(image));
    EXPECT_EQ(reread.map->repairState(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(MapEntry, ApmRepair, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "First" : "Third"; });

} // namespace
