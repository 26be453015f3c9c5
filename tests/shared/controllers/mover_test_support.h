// Fixtures of the partition mover tests: PC disks made by sfdisk whose
// every block carries a seeded pattern, behind a disk cache over the image
// file or over the fault cache; a map class that records the mover's hooks;
// a disk cache that notes every transfer with the mover's step; a double of
// the group move operation; a recorder of the image file's writes and syncs.
#pragma once

#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libfsutils/kxreadwrite.h"
#include "platform/foundation/error.h"
#include "shared/controllers/PartitionMover.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/operations/PartOperation.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"
#include "tests/fixtures/storage/fault_cache.h"
#include "tests/shared/model/model_test_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/judges.h"

namespace movertest {

using namespace storagefixtures;

constexpr uint64_t kBlock = 512;

// What the map's hooks saw, and how they answer.
struct HookRecord {
  std::mutex m;
  std::vector<std::string> events;     // "start", "counter N", "finished"
  std::vector<uint64_t> counters;      // counters of the updates, in order
  uint64_t refuseCounter = 0;          // answer NO to the update of this counter (0: none)
  std::string refusalReason;           // set as the failure reason when refusing
  std::function<void(PartitionGroupMove &)> onUpdate;
  void note(const std::string &e) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(e);
  }
  size_t count(const std::string &e) {
    std::lock_guard<std::mutex> lock(m);
    return size_t(std::count(events.begin(), events.end(), e));
  }
};

// A map of the scheme `Map` whose counter update can stop the move (a
// crash) right after the counter of a given step reached the disk.
struct Crash {};
template <class Map> class CrashingMap : public Map {
public:
  static std::shared_ptr<CrashingMap> from(const PartitionMap &source, std::shared_ptr<HookRecord> record) {
    return std::shared_ptr<CrashingMap>(new CrashingMap(dynamic_cast<const Map &>(source), std::move(record)));
  }
  bool updateCounterForGroupMoveOperation(PartitionGroupMove &move) override {
    const bool replayed = move.repairCounter() >= move.counter();
    if (!Map::updateCounterForGroupMoveOperation(move))
      return false;
    if (!replayed) {
      record_->counters.push_back(move.counter());
      if (record_->refuseCounter == move.counter())
        throw Crash{};
    }
    return true;
  }

protected:
  CrashingMap(const Map &source, std::shared_ptr<HookRecord> record) : Map(source), record_(std::move(record)) {}
  std::shared_ptr<PartitionMap> clone() const override { return std::shared_ptr<CrashingMap>(new CrashingMap(*this)); }

private:
  std::shared_ptr<HookRecord> record_;
};

// A PC map whose group-move hooks record their calls (and write nothing,
// as the PC map's own do).
class RecordingPCMap : public PCPartitionMap {
public:
  static std::shared_ptr<RecordingPCMap> from(const PartitionMap &source, std::shared_ptr<HookRecord> record) {
    return std::shared_ptr<RecordingPCMap>(
        new RecordingPCMap(dynamic_cast<const PCPartitionMap &>(source), std::move(record)));
  }
  bool willStartGroupMoveOperation(PartitionGroupMove &) override {
    record_->note("start");
    return true;
  }
  bool updateCounterForGroupMoveOperation(PartitionGroupMove &move) override {
    if (move.repairCounter() >= move.counter())
      return true;
    record_->note("counter " + std::to_string(move.counter()));
    {
      std::lock_guard<std::mutex> lock(record_->m);
      record_->counters.push_back(move.counter());
    }
    if (record_->onUpdate)
      record_->onUpdate(move);
    if (record_->refuseCounter && move.counter() == record_->refuseCounter) {
      if (!record_->refusalReason.empty())
        move.setFailureReason(record_->refusalReason);
      errno = EIO;
      return false;
    }
    return true;
  }
  bool finishedGroupMoveOperation(PartitionGroupMove &) override {
    record_->note("finished");
    return true;
  }

protected:
  RecordingPCMap(const PCPartitionMap &source, std::shared_ptr<HookRecord> record)
      : PCPartitionMap(source), record_(std::move(record)) {}
  std::shared_ptr<PartitionMap> clone() const override {
    return std::shared_ptr<RecordingPCMap>(new RecordingPCMap(*this));
  }

private:
  std::shared_ptr<HookRecord> record_;
};

// One transfer seen below the mover, with the step it belonged to.
struct Transfer {
  enum Kind { Read, Write, Move } kind;
  uint64_t from, to, blocks; // bytes, bytes, 512-byte blocks (read: from; write: to)
  uint64_t counter;
};

// Forwards to a disk cache and notes every transfer with the mover's
// counter at that moment.
class CountingDiskCache : public DiskCache {
public:
  explicit CountingDiskCache(std::shared_ptr<DiskCache> inner) : inner_(std::move(inner)) {}
  PartitionGroupMove *mover = nullptr;
  std::vector<Transfer> transfers;

  ::cache *cache() const override { return inner_->cache(); }
  ::cache *fileDescriptor() const override { return inner_->fileDescriptor(); }
  bool isOpen() const override { return inner_->isOpen(); }
  void setDelegate(DiskCacheDelegate *d) override {
    DiskCache::setDelegate(d);
    inner_->setDelegate(d);
  }
  bool readFrom(uint64_t o, void *b, uint64_t n) override {
    note({Transfer::Read, o, 0, (n + kBlock - 1) / kBlock, 0});
    return inner_->readFrom(o, b, n);
  }
  bool writeTo(uint64_t o, const void *b, uint64_t n) override {
    note({Transfer::Write, 0, o, (n + kBlock - 1) / kBlock, 0});
    return inner_->writeTo(o, b, n);
  }
  bool readFromIntoBufferBlockCount(uint64_t o, void *b, uint64_t n) override {
    note({Transfer::Read, o, 0, n, 0});
    return inner_->readFromIntoBufferBlockCount(o, b, n);
  }
  bool writeToFromBufferBlockCount(uint64_t o, const void *b, uint64_t n) override {
    note({Transfer::Write, 0, o, n, 0});
    return inner_->writeToFromBufferBlockCount(o, b, n);
  }
  bool moveFrom(uint64_t f, uint64_t t, uint64_t n) override {
    note({Transfer::Move, f, t, n, 0});
    return inner_->moveFrom(f, t, n);
  }
  bool flush() override { return inner_->flush(); }
  void invalidate() override { inner_->invalidate(); }
  bool synchronize() override { return inner_->synchronize(); }
  bool writeDirect(uint64_t o, const void *b, uint64_t n) override {
    note({Transfer::Write, 0, o, (n + kBlock - 1) / kBlock, 0});
    return inner_->writeDirect(o, b, n);
  }
  uint64_t maxOffset() const override { return inner_->maxOffset(); }
  uint32_t sectorSize() const override { return inner_->sectorSize(); }
  bool writable() const override { return inner_->writable(); }

private:
  void note(Transfer t) {
    t.counter = mover ? mover->counter() : 0;
    transfers.push_back(t);
  }
  std::shared_ptr<DiskCache> inner_;
};

class RecordingDelegate : public PartOperationDelegate {
public:
  void operationProgress(float p) override { progress.push_back(p); }
  int badBlockHandling() override {
    badBlocks++;
    return answer;
  }
  std::vector<float> progress;
  int badBlocks = 0;
  int answer = 2;
};

class TestMoveOperation : public PartitionMoverOperation {
public:
  std::map<int64_t, int64_t> moves;
  uint64_t repair = 0;
  bool ignoreReserved = false;
  RecordingDelegate delegate;
  std::map<int64_t, int64_t> combinedMoves() const override { return moves; }
  bool ignoreReservedSpaces() const override { return ignoreReserved; }
  uint64_t repairCounter() const override { return repair; }
  PartOperationDelegate *operationDelegate() const override { return const_cast<RecordingDelegate *>(&delegate); }
};

// A disk layout: partitions (start, size) in disk order and where each
// goes, in 512-byte blocks.
struct Layout {
  std::string name;
  uint64_t diskBlocks = 0;
  std::vector<std::pair<uint64_t, uint64_t>> partitions;
  std::vector<uint64_t> destinations;
  // An sfdisk script for layouts with extended partitions (partitions then
  // lists the data partitions only); empty for a plain layout.
  std::string script = {};
};

inline std::ostream &operator<<(std::ostream &os, const Layout &l) {
  os << l.name << " (" << l.diskBlocks << " blocks):";
  for (size_t i = 0; i < l.partitions.size(); i++)
    os << " " << l.partitions[i].first << "+" << l.partitions[i].second << "->" << l.destinations[i];
  return os;
}

// Makes the image with sfdisk and fills every block after sector 0 (with a
// script of its own, every data partition) with the pattern of `seed`.
inline std::string makeImage(const testsupport::TempDir &dir, const Layout &layout, uint32_t seed,
                             const std::string &name = "disk.img") {
  const std::string path = dir.file(name);
  testsupport::make_sparse_image(path, layout.diskBlocks * kBlock);
  std::string script = "label: dos\nunit: sectors\n";
  for (const auto &[start, size] : layout.partitions)
    script += "start=" + std::to_string(start) + ", size=" + std::to_string(size) + ", type=83\n";
  if (!layout.script.empty())
    script = layout.script;
  testsupport::run_tool_ok({"sfdisk", "--no-reread", "--no-tell-kernel", "-q", path}, script);
  if (layout.script.empty()) {
    testsupport::fillPattern(path, kBlock, (layout.diskBlocks - 1) * kBlock, seed);
  } else {
    // The boot records of the logical partitions stay as sfdisk wrote them.
    for (const auto &[start, size] : layout.partitions)
      testsupport::fillPattern(path, start * kBlock, size * kBlock, seed);
  }
  return path;
}

// A disk cache over the image file, or over a fault cache holding its
// bytes, with the PC map read through it.
struct Disk {
  bool overFaultCache = false;
  std::string path;
  cache *raw = nullptr; // the kx_fd or the fault cache
  std::shared_ptr<DiskCache> base;
  std::shared_ptr<CountingDiskCache> counting;
  std::shared_ptr<HookRecord> hooks = std::make_shared<HookRecord>();
  std::shared_ptr<RecordingPCMap> map;

  Disk() = default;
  Disk(const Disk &) = delete;
  ~Disk() {
    counting.reset();
    if (base)
      base->close();
    base.reset();
    if (raw)
      cache_release(raw);
  }

  // Opens `path`; over a fault cache the image's bytes are copied in.
  bool open(const std::string &imagePath, bool faultCache) {
    path = imagePath;
    overFaultCache = faultCache;
    if (faultCache) {
      std::string bytes = testsupport::read_file(path);
      raw = fault_cache_create(bytes.size());
      fault_cache_fill(raw, 0, bytes);
      base = DiskCache::diskCacheWithCache(raw);
    } else {
      raw = kx_open(nullptr, path.c_str(), O_RDWR);
      if (!raw)
        return false;
      base = DiskCache::diskCacheWithFileDescriptor(raw);
    }
    if (!base)
      return false;
    counting = std::make_shared<CountingDiskCache>(base);
    auto device = modeltest::makeDevice(kBlock, base->maxOffset(), path);
    Error error;
    auto read = PCPartitionMapScheme::shared().partitionMapWithDiskCache(*base, device, &error);
    if (!read)
      return false;
    map = RecordingPCMap::from(*read, hooks);
    if (faultCache)
      fault_cache_clear_log(raw);
    return true;
  }

  // The data partitions in disk order.
  std::vector<std::shared_ptr<PartitionObj>> dataPartitions() const {
    std::vector<std::shared_ptr<PartitionObj>> v;
    for (const auto &p : map->partitions()) {
      auto pc = std::dynamic_pointer_cast<PCPartitionObj>(p);
      if (pc && !pc->isBootRecord())
        v.push_back(p);
    }
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a->base() < b->base(); });
    return v;
  }

  std::map<int64_t, int64_t> moves(const Layout &layout) const {
    std::map<int64_t, int64_t> m;
    auto parts = dataPartitions();
    for (size_t i = 0; i < parts.size() && i < layout.destinations.size(); i++)
      m[parts[i]->partitionID()] = int64_t(layout.destinations[i]);
    return m;
  }

  // All bytes as they are now (the cache flushed first).
  std::string bytes() {
    base->flush();
    if (overFaultCache)
      return fault_cache_contents(raw, 0, fault_cache_length(raw));
    return testsupport::read_file(path);
  }
};

// Whether `after` holds, for every moved partition, at its destination what
// `before` held at its source, and the rest of every partition unchanged;
// `skip` says which 512-byte blocks of a partition (by index) need not
// arrive.
inline ::testing::AssertionResult dataArrived(const std::string &before, const std::string &after,
                                              const Layout &layout,
                                              std::function<bool(size_t, uint64_t)> skip = nullptr) {
  for (size_t i = 0; i < layout.partitions.size(); i++) {
    const auto [start, size] = layout.partitions[i];
    const uint64_t dest = layout.destinations[i];
    for (uint64_t b = 0; b < size; b++) {
      if (skip && skip(i, b))
        continue;
      if (before.compare((start + b) * kBlock, kBlock, after, (dest + b) * kBlock, kBlock) != 0)
        return ::testing::AssertionFailure() << "partition " << i << " block " << b << " (source " << start + b
                                             << ", destination " << dest + b << ") differs";
    }
  }
  return ::testing::AssertionSuccess();
}

// Every positioned write and sync of the image file, with the bytes a write
// replaced, and a sync that can be made to fail.
struct IORecord {
  enum Kind { Write, Sync } kind;
  uint64_t offset = 0, length = 0;
  std::string before, written;
};

struct IORecorder {
  std::string path;
  std::vector<IORecord> events;
  size_t failSyncNumber = 0; // fail the n-th sync (1 = the first), 0: none
  size_t syncs = 0;

  static int observe(const kx_io_event *e, bool after, long, void *context) {
    auto *self = static_cast<IORecorder *>(context);
    if (after || !e->path || self->path != e->path)
      return 0;
    if (e->kind == KX_IO_SYNC) {
      if (++self->syncs == self->failSyncNumber)
        return EIO;
      self->events.push_back({IORecord::Sync, 0, 0, {}, {}});
      return 0;
    }
    IORecord r{IORecord::Write, e->offset, e->length, {}, {}};
    r.before = testsupport::read_file_range(self->path, e->offset, size_t(e->length));
    r.before.resize(size_t(e->length), '\0');
    r.written.assign(static_cast<const char *>(e->buffer), size_t(e->length));
    self->events.push_back(std::move(r));
    return 0;
  }
};

class Observing {
public:
  explicit Observing(IORecorder &r) { kx_set_io_observer(&IORecorder::observe, &r); }
  ~Observing() { kx_set_io_observer(nullptr, nullptr); }
};

} // namespace movertest
