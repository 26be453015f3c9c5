#include "shared/controllers/PartitionMover.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "libfsutils/bitmap.h"
#include "libfsutils/block_move.h"
#include "libfsutils/cache.h"
#include "platform/foundation/assertion.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/PMCDiskCache.h"
#include "shared/maps/gpt/GPTPartitionMap.h"
#include "shared/maps/pc/PCPartition.h"
#include "shared/maps/pc/PCPartitionMap.h"
#include "shared/operations/PartOperation.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"

namespace {

constexpr uint64_t kBlockBytes = 512;

std::string formatted(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string formatted(const char *format, ...) {
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  const int length = vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string text(size_t(std::max(length, 0)), '\0');
  vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

// The member of a list ordered by base that contains `block`, or npos.
template <class List> size_t indexContaining(const List &list, int64_t block) {
  auto after = std::upper_bound(list.begin(), list.end(), block,
                                [](int64_t b, const auto &member) { return b < member->base(); });
  if (after == list.begin())
    return SIZE_MAX;
  size_t i = size_t(after - list.begin()) - 1;
  return list[i]->end() > block ? i : SIZE_MAX;
}

// The base of the first member that starts after `block`, or INT64_MAX.
template <class List> int64_t nextBaseAfter(const List &list, int64_t block) {
  auto after = std::upper_bound(list.begin(), list.end(), block,
                                [](int64_t b, const auto &member) { return b < member->base(); });
  return after == list.end() ? INT64_MAX : (*after)->base();
}

// The start of the first partition of a disk whose sector 0 is a PC MBR
// (a PC map, or a GUID map whose MBR is a hybrid one), else 0.  Boot
// loaders keep their code between the MBR and that partition (GRUB's core
// image from sector 1 on): the map counts it as free, the mover must not.
int64_t bootAreaEndOf(const PartitionMap &map) {
  bool mbr = dynamic_cast<const PCPartitionMap *>(&map) != nullptr;
  if (auto gpt = dynamic_cast<const GPTPartitionMap *>(&map)) {
    const auto slots = gpt->getMbrPartitions();
    mbr = slots[1] != -1 || slots[2] != -1 || slots[3] != -1;
  }
  if (!mbr)
    return 0;
  int64_t first = INT64_MAX;
  for (const auto &p : map.partitions()) {
    if (p->isFree() || p->base() <= 0 || p->isTemporary())
      continue;
    if (auto pc = std::dynamic_pointer_cast<const PCPartitionObj>(p); pc && pc->isBootRecord())
      continue;
    first = std::min(first, p->base());
  }
  return first == INT64_MAX ? 0 : first;
}

void insertByBase(std::vector<GPMRegionRef> &list, GPMRegionRef region) {
  auto at = std::lower_bound(list.begin(), list.end(), region,
                             [](const GPMRegionRef &a, const GPMRegionRef &b) { return zone_compare(*a, *b) < 0; });
  list.insert(at, std::move(region));
}

// Takes [from, to) out of member i: what lies before stays in the member,
// what lies after becomes a member of its own (sharing the memory that
// holds the data; the pages of [from, to) go back).
void removeFromExtent(std::vector<GPMRegionRef> &list, size_t i, int64_t from, int64_t to) {
  GPMRegionRef member = list[i];
  const int64_t base = member->base(), end = member->end();
  KX_ASSERT(from >= base && to <= end && from < to);
  GPMRegionRef after;
  if (to < end) {
    after = std::make_shared<GPMRegion>(static_cast<const DiskRegion &>(*member));
    after->setBase(to);
    after->setSize(uint64_t(end - to));
    if (const auto &data = member->data())
      after->setData(data, member->dataOffset() + uint64_t(to - base) * kBlockBytes);
  }
  if (const auto &data = member->data())
    data->release(member->dataOffset() + uint64_t(from - base) * kBlockBytes, uint64_t(to - from) * kBlockBytes);
  if (from > base) {
    member->setEnd(from);
  } else {
    list.erase(list.begin() + std::ptrdiff_t(i));
  }
  if (after)
    insertByBase(list, std::move(after));
}

std::string movesText(const std::map<int64_t, int64_t> &moves) {
  std::string text = "{";
  for (const auto &[id, base] : moves)
    text += (text.size() > 1 ? ", " : "") + std::to_string(id) + " = " + std::to_string(base);
  return text + "}";
}

// The storage-library cache and move options under a disk cache (seen
// through the map controller's wrapper); null when it has none.
StandardDiskCache *standardCacheOf(DiskCache &diskCache) {
  if (auto *standard = dynamic_cast<StandardDiskCache *>(&diskCache))
    return standard->cache() ? standard : nullptr;
  if (auto *wrapper = dynamic_cast<PMCDiskCache *>(&diskCache))
    return wrapper->wrappedCache() ? standardCacheOf(*wrapper->wrappedCache()) : nullptr;
  return nullptr;
}

template <class List> std::string extentsText(const List &list) {
  std::string text = "(";
  for (const auto &member : list)
    text += (text.size() > 1 ? ", " : "") + member->description();
  return text + ")";
}

} // namespace

// ---------------------------------------------------------------- set-up

PartitionMover::PartitionMover(PartitionMoverOperation &operation, std::shared_ptr<DiskCache> diskCache,
                               const std::shared_ptr<const PartitionMap> &startMap, PartitionMoverBitmaps usedBitmaps)
    : operation_(operation), diskCache_(std::move(diskCache)), moves_(operation.combinedMoves()),
      usedBitmaps_(std::move(usedBitmaps)) {
  KX_ASSERT(startMap);
  pmap_ = startMap->copy();
  bootAreaEnd_ = bootAreaEndOf(*pmap_);
  pmapDest_ = pmap_->copy();
  if (!pmapDest_->movePartitions(moves_, operation.ignoreReservedSpaces()))
    assertion_failed("Failed to move partitions!");
  pmapDestWhole_ = pmapDest_->copy();
  pmap_->stripPartitionsIgnoredWhenMoving();
  pmapDest_->stripPartitionsIgnoredWhenMoving();
  if (pmap_->blockSize() != kBlockBytes)
    assertion_failed("We can't handle anything other than 512 byte blocks");
}

PartitionMover::~PartitionMover() = default;

std::shared_ptr<const PartitionMap> PartitionMover::destMap() const {
  if (startingMove_) {
    // The same moves on the source map as the hook has left it.
    PartitionMapRef again = pmap_->copy();
    if (again->movePartitions(moves_, operation_.ignoreReservedSpaces())) {
      again->stripPartitionsIgnoredWhenMoving();
      pmapDest_ = again;
    }
  }
  return pmapDest_;
}

PartitionMover::Plan PartitionMover::Plan::deepCopy() const {
  Plan copy = *this;
  auto copyList = [](auto &list) {
    for (auto &member : list)
      member = std::static_pointer_cast<typename std::decay_t<decltype(*member)>>(member->copyRegion());
  };
  copyList(copy.freeExtents);
  copyList(copy.usableFreeExtents);
  copyList(copy.completedExtents);
  // The data held in memory is not copied: a dry run only counts it.
  copyList(copy.storedExtents);
  copyList(copy.memoryChunks);
  return copy;
}

bool PartitionMover::freeCountCheck() {
  for (const auto &[id, bitmap] : usedBitmaps_) {
    auto partition = pmap_->partitionByID(id);
    auto dest = pmapDest_->partitionByID(id);
    if (!bitmap || !partition || !dest || dest->base() == partition->base())
      continue;
    const used_bitmap *record = bitmap->usedBitmap();
    const uint64_t bits = record->bitmap ? std::min(record->length, record->bitmap_bytes * 8) : 0;
    const uint64_t set = bits ? bitmap_count_set_bits(record->bitmap, 0, bits) : 0;
    const uint64_t counted = record->length - set;
    if (counted != record->free) {
      log_printf("inconsistencies detected: free count mismatch (%s, %llu, %llu)", partition->name().c_str(),
                 (unsigned long long)counted, (unsigned long long)record->free);
      setFailureReason(KXLocalizedString(
          "Tamsel detected inconsistencies on your disk. Please check and repair all volumes before proceeding."));
      return false;
    }
  }
  return true;
}

bool PartitionMover::destinationsKeepTheBootArea() {
  for (const auto &[id, base] : moves_) {
    auto source = pmap_->partitionByID(id);
    if (!source || source->base() == base || base >= bootAreaEnd_)
      continue;
    log_printf("group move refused: %s would start at block %lld, inside the boot loader's space below block %lld",
               source->name().c_str(), (long long)base, (long long)bootAreaEnd_);
    setFailureReason(KXLocalizedString("There is not enough free space on the disk to move these partitions safely."));
    return false;
  }
  return true;
}

bool PartitionMover::setUpPlan() {
  plan_ = Plan{};
  total_ = 0;
  for (const auto &zone : pmap_->freeZones()) {
    const int64_t base = std::max(zone->base(), bootAreaEnd_);
    if (zone->end() > base)
      insertAndMerge(plan_.freeExtents, DiskRegion::regionWithBase(base, uint64_t(zone->end() - base), nullptr));
  }

  auto moves = [this](const DiskRegion &zone) {
    if (zone.isFree() || !zone.isPartition())
      return false;
    auto source = pmap_->partitionByID(static_cast<const PartitionObj &>(zone).partitionID());
    return source && source->base() != zone.base();
  };
  const auto &zones = pmapDest_->orderedZones();
  size_t first = zones.size(), last = zones.size();
  for (size_t i = 0; i < zones.size(); i++)
    if (moves(*zones[i])) {
      if (first == zones.size())
        first = i;
      last = i;
    }
  if (first == zones.size())
    return false;
  // Below the first moved partition; a partition moved to block 0 still
  // leaves one completed extent before the unfinished space.
  if (zones[first]->base() > 0)
    markCompletedBetween(0, zones[first]->base());
  else
    markCompletedBetween(-1, zones[first]->base());
  for (size_t i = first + 1; i < last; i++)
    if (!moves(*zones[i]) && zones[i]->size() > 0)
      markCompletedBetween(zones[i]->base(), zones[i]->end());
  markCompletedBetween(zones[last]->end(), INT64_MAX);

  uint64_t dataBlocks = 0;
  for (size_t i = first; i <= last; i++) {
    if (!moves(*zones[i]))
      continue;
    DiskRegion rest(zones[i]->base(), zones[i]->size(), nullptr);
    while (auto piece = getFirstSourceExtentWithin(rest, false)) {
      if (piece->hasData())
        dataBlocks += piece->size();
      rest.setBaseFixingEnd(rest.base() + int64_t(piece->size()));
    }
  }
  total_ = 2 * dataBlocks;
  return true;
}

// ---------------------------------------------------------------- source extents

GPMRegionRef PartitionMover::getFirstSourceExtentWithin(const DiskRegion &r, bool source) const {
  if (r.size() == 0)
    return nullptr;
  const PartitionMap &map = source ? *pmap_ : *pmapDest_;
  DiskRegionRef zone = map.zoneAtOrAfter(r.base());
  auto piece = std::make_shared<GPMRegion>(r.base(), r.size());
  if (!zone || zone->base() >= r.end())
    return piece; // no zone there: nothing to copy
  if (zone->base() > r.base()) {
    piece->setEnd(zone->base()); // space before the zone belongs to no zone
    return piece;
  }
  piece->setEnd(std::min(r.end(), zone->end()));
  if (zone->isFree() || !zone->isPartition())
    return piece;
  const auto &partition = static_cast<const PartitionObj &>(*zone);
  std::shared_ptr<PartitionObj> sourcePartition = pmap_->partitionByID(partition.partitionID());
  if (!sourcePartition)
    assertion_failed("partition " + std::to_string(partition.partitionID()) + " missing from the map before");
  if (!source)
    piece->setBase(piece->base() + sourcePartition->base() - partition.base());
  piece->setHasData(true);

  auto found = usedBitmaps_.find(partition.partitionID());
  if (found == usedBitmaps_.end() || !found->second)
    return piece;
  const used_bitmap *record = found->second->usedBitmap();
  if (!record->bitmap || record->blockSize == 0 || record->blockSize % kBlockBytes != 0 ||
      (record->offset * record->sectorSize) % kBlockBytes != 0)
    return piece; // a bitmap we cannot map onto 512-byte blocks: copy everything
  const uint64_t blocksPerBit = record->blockSize / kBlockBytes;
  const uint64_t bits = std::min(record->length, record->bitmap_bytes * 8);
  const int64_t g = int64_t(record->offset * record->sectorSize / kBlockBytes);
  const int64_t partitionBase = sourcePartition->base();
  const int64_t o = piece->base() - partitionBase, oe = piece->end() - partitionBase;
  if (o < g) {
    piece->setEnd(partitionBase + std::min(oe, g));
    return piece;
  }
  if (uint64_t(o - g) >= bits * blocksPerBit)
    return piece; // beyond the bitmap
  const int64_t scale = std::max<int64_t>(1, pmapDest_->blockScaleFactor());
  auto bitPosition = [&](uint64_t bit) { return partitionBase + g + int64_t(bit * blocksPerBit); };
  auto roundUp = [&](int64_t block) { return (block + scale - 1) / scale * scale; };
  auto roundDown = [&](int64_t block) { return block / scale * scale; };
  const uint64_t firstBit = uint64_t(o - g) / blocksPerBit;
  const uint64_t lastBit = std::min(uint64_t(oe - 1 - g) / blocksPerBit, bits - 1);
  const uint8_t *map8 = record->bitmap;

  uint64_t scanFrom = firstBit + 1;
  if (!used_bitmap_test(record, firstBit)) {
    const uint64_t back = bitmap_clear_run_length_backwards(map8, firstBit, bits, kMinimumFreeRun);
    const uint64_t forward =
        bitmap_clear_run_length(map8, firstBit, bits, std::max<uint64_t>(lastBit - firstBit + 1, kMinimumFreeRun));
    if (back + forward >= kMinimumFreeRun) {
      const int64_t runEnd = bitPosition(firstBit + forward);
      if (runEnd >= piece->end()) {
        piece->setHasData(false);
        return piece; // free to the piece's end
      }
      const int64_t cut = roundDown(runEnd);
      if (cut > piece->base()) {
        piece->setEnd(std::min(cut, piece->end()));
        piece->setHasData(false);
        return piece;
      }
      // Rounding left nothing: the run counts as data.
    }
    scanFrom = firstBit + std::max<uint64_t>(forward, 1);
  }
  // Data up to the first run of enough clear bits that starts inside the
  // piece.
  const uint64_t scanEnd = std::min(lastBit + kMinimumFreeRun, bits);
  uint64_t bit = scanFrom;
  while (bit <= lastBit && bit < scanEnd) {
    uint64_t clear;
    if (bitmap_find_clear_bit(map8, bit, lastBit + 1, &clear) != 0)
      break;
    const uint64_t run = bitmap_clear_run_length(map8, clear, bits, kMinimumFreeRun);
    if (run >= kMinimumFreeRun) {
      const int64_t cut = roundUp(bitPosition(clear));
      if (cut < piece->end())
        piece->setEnd(cut);
      return piece;
    }
    bit = clear + run + 1;
  }
  return piece;
}

// ---------------------------------------------------------------- bookkeeping

void PartitionMover::markCompletedBetween(int64_t first, int64_t end) {
  auto &list = plan_.completedExtents;
  auto at = std::lower_bound(list.begin(), list.end(), first,
                             [](const DiskRegionRef &member, int64_t b) { return member->base() < b; });
  size_t i = size_t(at - list.begin());
  const bool joinsBefore = i > 0 && list[i - 1]->end() == first;
  const bool joinsAfter = i < list.size() && list[i]->base() == end;
  if (joinsBefore && joinsAfter) {
    list[i - 1]->setEnd(list[i]->end());
    list.erase(list.begin() + std::ptrdiff_t(i));
  } else if (joinsBefore) {
    list[i - 1]->setEnd(end);
  } else if (joinsAfter) {
    list[i]->setBaseFixingEnd(first);
  } else {
    list.insert(at, DiskRegion::regionWithBase(first, uint64_t(end - first), nullptr));
  }
}

void PartitionMover::progressDelta(uint64_t blocks) {
  plan_.progress += blocks;
  reportProgress();
}

void PartitionMover::reportProgress() {
  if (mode_ != Mode::Real || plan_.progress < nextProgressPoint_)
    return;
  if (PartOperationDelegate *delegate = operation_.operationDelegate())
    delegate->operationProgress(total_ ? float(double(plan_.progress) / double(total_)) : 1.0f);
  if (plan_.progress >= total_)
    nextProgressPoint_ = UINT64_MAX; // 1.0 is told once
  else
    nextProgressPoint_ = std::min(plan_.progress + std::max<uint64_t>(total_ / 256, 1), total_);
}

int32_t PartitionMover::progressed(int64_t blocksDone) {
  plan_.progress = uint64_t(blocksDone) * progressFactor_ + progressAtStart_;
  reportProgress();
  return 0;
}

int PartitionMover::didEncounterBadBlock() {
  PartOperationDelegate *delegate = operation_.operationDelegate();
  return delegate ? delegate->badBlockHandling() : BAD_BLOCK_ABORT;
}

void PartitionMover::setSafetyDisabled(bool disabled) {
  // Once the destination map is on disk the safety cannot come back.
  if (!disabled && counterWhenSafetyDisabledSet_.load())
    return;
  safetyDisabled_.store(disabled);
}

bool PartitionMover::replaying() const { return operation_.repairCounter() >= plan_.counter; }

bool PartitionMover::failWithErrno(const char *format) {
  const int error = errno;
  setFailureReason(formatted(KXLocalizedString(format).c_str(), error, strerror(error)));
  return false;
}

bool PartitionMover::syncMovedData() {
  if (!movedDataUnsynced_)
    return true;
  movedDataUnsynced_ = false;
  if (!diskCache_->synchronize())
    return failWithErrno("Disk error (error %d, %s)");
  return true;
}

bool PartitionMover::updateCounter() {
  if (!syncMovedData())
    return false;
  if (pmap_->updateCounterForGroupMoveOperation(*this))
    return true;
  if (failureReason_.empty())
    failWithErrno("Disk error (error %d, %s)");
  return false;
}

// A block move under the delegate's progress reports.  A step only ever
// writes into space that holds nothing still needed, so its moves are
// between disjoint ranges: they go in ascending order, one buffer at a time
// (the block mover steps top-down when the destination lies above, which
// defeats read-ahead), and leave the sync to the end of the step
// (syncMovedData), before the counter that says the data is there.
bool PartitionMover::moveBlocks(int64_t from, int64_t to, uint64_t count, uint32_t factor) {
  const uint64_t start = plan_.progress;
  progressAtStart_ = start;
  progressFactor_ = factor;
  const bool disjoint = to >= from + int64_t(count) || from >= to + int64_t(count);
  StandardDiskCache *standard = disjoint ? standardCacheOf(*diskCache_) : nullptr;
  if (standard) {
    block_move_options options = standard->moveOptions();
    options.flags |= BM_CALLER_SYNCS;
    const uint64_t piece = std::max<uint64_t>(BLOCK_MOVE_BUFFER_BYTES / kBlockBytes, 1);
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = std::min(piece, count - done);
      progressAtStart_ = start + done * factor;
      movedDataUnsynced_ = true;
      if (cache_move(standard->cache(), uint64_t(from + int64_t(done)) * kBlockBytes,
                     uint64_t(to + int64_t(done)) * kBlockBytes, n * kBlockBytes, &options) != 0)
        return failWithErrno("Disk block move failed (error %d - %s)");
      done += n;
    }
  } else if (!diskCache_->moveFrom(uint64_t(from) * kBlockBytes, uint64_t(to) * kBlockBytes, count)) {
    return failWithErrno("Disk block move failed (error %d - %s)");
  }
  somethingDone_ = true;
  plan_.progress = progressAtStart_ + count * factor;
  reportProgress();
  return true;
}

// ---------------------------------------------------------------- steps

bool PartitionMover::switchOffSafetyIfAsked() {
  if (mode_ != Mode::Real || plan_.runningWithoutSafety || !safetyDisabled_.load())
    return true;
  // A step that is replayed finds its data where the marks left it: the
  // safety goes once the replay has caught up with the disk.
  if (operation_.repairCounter() > plan_.counter)
    return true;
  std::string why;
  if (!dryRun(true, &why)) {
    log_printf("safety not disabled at %llu: not enough free space", (unsigned long long)plan_.counter);
    safetyDisabled_.store(false);
    return true;
  }
  // A boot record of the destination written where a moving partition's
  // data still waits would destroy that data: the safety stays then.
  if (const std::shared_ptr<PartitionObj> record = bootRecordOverMovingData()) {
    log_printf("safety not disabled at %llu: the boot record at %lld lies on data still to move",
               (unsigned long long)plan_.counter, (long long)record->base());
    safetyDisabled_.store(false);
    return true;
  }
  // The whole map, logical partitions and their boot records with it.
  if (!pmapDestWhole_->writePartitionMapWithDiskCache(*diskCache_) || !diskCache_->flush())
    return failWithErrno("Disk error (error %d, %s)");
  diskCache_->invalidate();
  log_printf("safety disabled at %llu", (unsigned long long)plan_.counter);
  counterWhenSafetyDisabled_ = plan_.counter;
  counterWhenSafetyDisabledSet_.store(true);
  plan_.runningWithoutSafety = true;
  return true;
}

std::shared_ptr<PartitionObj> PartitionMover::bootRecordOverMovingData() const {
  for (const auto &record : pmapDestWhole_->partitions()) {
    if (record->isFree() || !record->ignoreForMoving())
      continue;
    for (const auto &source : pmap_->partitions()) {
      if (source->isFree())
        continue;
      auto dest = pmapDest_->partitionByID(source->partitionID());
      if (!dest || dest->base() == source->base())
        continue;
      if (record->base() < source->end() && source->base() < record->end())
        return record;
    }
  }
  return nullptr;
}

bool PartitionMover::makeHole() {
  auto &completed = plan_.completedExtents;
  if (completed.size() <= 1)
    return false;
  int64_t holeBase = completed[0]->end(), holeEnd = completed[1]->base();
  for (bool skipped = true; skipped;) {
    skipped = false;
    for (const auto &f : plan_.freeExtents)
      if (f->base() <= holeBase && holeBase < f->end()) {
        holeBase = f->end();
        skipped = true;
      }
  }
  if (holeBase >= holeEnd)
    assertion_failed("makeHole: unexpected result");
  for (const auto &f : plan_.freeExtents)
    if (f->base() > holeBase && f->base() < holeEnd)
      holeEnd = f->base();

  const bool safety = !plan_.runningWithoutSafety;
  int64_t delta = 0;
  if (safety) {
    auto &usable = plan_.usableFreeExtents;
    if (usable.empty())
      assertion_failed("No usable free space for storing things");
    DiskRegionRef parking = usable.front();
    usable.erase(usable.begin());
    const uint64_t holeSize = uint64_t(holeEnd - holeBase);
    if (parking->size() < holeSize)
      holeEnd = holeBase + int64_t(parking->size());
    else if (parking->size() > holeSize)
      insertAndMerge(usable, DiskRegion::regionWithBase(parking->base() + int64_t(holeSize),
                                                        parking->size() - holeSize, nullptr));
    delta = parking->base() - holeBase;
  }

  plan_.counter++;
  somethingDone_ = false;
  const bool io = performsIO();
  const bool countsMemory = io || mode_ == Mode::Simulated;
  for (int64_t pos = holeBase; pos < holeEnd;) {
    GPMRegionRef piece = getFirstSourceExtentWithin(DiskRegion(pos, uint64_t(holeEnd - pos), nullptr), true);
    const uint64_t n = piece->size();
    if (!piece->hasData()) {
      if (!safety) {
        // Its space is free once the hole is made; the fill that reaches
        // it must know not to free it again.
        insertByBase(plan_.memoryChunks, piece);
      }
      pos += int64_t(n);
      continue;
    }
    if (!countsMemory) {
      progressDelta(n); // replayed
      pos += int64_t(n);
      continue;
    }
    int64_t at = pos;
    uint64_t left = n;
    if (plan_.memoryUsed < memoryBudget_) {
      const uint64_t k = std::min(left, memoryBudget_ - plan_.memoryUsed);
      auto chunk = std::make_shared<GPMRegion>(at, k);
      chunk->setHasData(true);
      if (io) {
        auto data = std::make_shared<GPMData>(k * kBlockBytes);
        if (!diskCache_->readFromIntoBufferBlockCount(uint64_t(at) * kBlockBytes, data->bytes(), k))
          return failWithErrno("Disk block read failed (error %d - %s)");
        if (safety) {
          if (!diskCache_->writeToFromBufferBlockCount(uint64_t(at + delta) * kBlockBytes, data->bytes(), k))
            return failWithErrno("Disk block write failed (error %d - %s)");
          somethingDone_ = true;
        }
        chunk->setData(std::move(data));
      }
      insertByBase(plan_.memoryChunks, chunk);
      plan_.memoryUsed += k;
      progressDelta(k);
      at += int64_t(k);
      left -= k;
    }
    if (left > 0) {
      if (!safety) {
        holeEnd = at; // the memory budget ran out
        break;
      }
      if (io) {
        if (!moveBlocks(at, at + delta, left, 1))
          return false;
      } else {
        progressDelta(left);
      }
    }
    pos += int64_t(n);
  }
  if (somethingDone_ && (safety ? !updateCounter() : !syncMovedData()))
    return false;
  insertAndMerge(plan_.freeExtents, DiskRegion::regionWithBase(holeBase, uint64_t(holeEnd - holeBase), nullptr));
  if (safety) {
    auto stored = std::make_shared<GPMRegion>(holeBase, uint64_t(holeEnd - holeBase));
    stored->setStoredLocationDelta(delta);
    insertByBase(plan_.storedExtents, std::move(stored));
  }
  return true;
}

bool PartitionMover::fillInRegion(const DiskRegion &f) {
  const bool io = performsIO();
  // Where copied data sat, joined while the places follow each other.
  int64_t runBase = 0, runEnd = 0;
  auto flushRun = [&] {
    if (runEnd > runBase)
      insertAndMerge(plan_.freeExtents, DiskRegion::regionWithBase(runBase, uint64_t(runEnd - runBase), nullptr));
    runBase = runEnd = 0;
  };
  auto freePlace = [&](int64_t place, uint64_t n) {
    if (runEnd > runBase && runEnd == place) {
      runEnd += int64_t(n);
      return;
    }
    flushRun();
    runBase = place;
    runEnd = place + int64_t(n);
  };

  for (int64_t cur = f.base(); cur < f.end();) {
    GPMRegionRef piece = getFirstSourceExtentWithin(DiskRegion(cur, uint64_t(f.end() - cur), nullptr), false);
    if (piece->base() == cur)
      assertion_failed(formatted("unexpected result from getFirstSourceExtent:between:and:inSourceMap: base: %llu, "
                                 "partition map: %s, moves: %s, %s",
                                 (unsigned long long)cur, pmap_->description().c_str(), movesText(moves_).c_str(),
                                 piece->description().c_str()));
    const int64_t src = piece->base();
    uint64_t n = piece->size();
    // Cut the piece where its data changes place: at the end of a chunk
    // in memory or a parked extent holding it, and where one begins.
    const size_t inMemory = indexContaining(plan_.memoryChunks, src);
    const size_t parked = indexContaining(plan_.storedExtents, src);
    n = std::min<uint64_t>(n, uint64_t((inMemory != SIZE_MAX ? plan_.memoryChunks[inMemory]->end()
                                                              : nextBaseAfter(plan_.memoryChunks, src)) -
                                       src));
    n = std::min<uint64_t>(n, uint64_t((parked != SIZE_MAX ? plan_.storedExtents[parked]->end()
                                                            : nextBaseAfter(plan_.storedExtents, src)) -
                                       src));

    if (inMemory != SIZE_MAX) {
      const GPMRegionRef chunk = plan_.memoryChunks[inMemory];
      if (piece->hasData()) {
        if (!chunk->hasData())
          assertion_failed("data expected in memory at " + std::to_string(src));
        if (io) {
          const uint8_t *bytes = chunk->dataBytes() + uint64_t(src - chunk->base()) * kBlockBytes;
          if (!diskCache_->writeToFromBufferBlockCount(uint64_t(cur) * kBlockBytes, bytes, n))
            return failWithErrno("Disk block write failed (error %d - %s)");
          somethingDone_ = true;
        }
        progressDelta(n);
      }
      if (chunk->hasData())
        plan_.memoryUsed -= n;
      removeFromExtent(plan_.memoryChunks, inMemory, src, src + int64_t(n));
    }
    int64_t place = src;
    if (parked != SIZE_MAX) {
      place = src + plan_.storedExtents[parked]->storedLocationDelta();
      removeFromExtent(plan_.storedExtents, parked, src, src + int64_t(n));
    }
    if (piece->hasData() && inMemory == SIZE_MAX) {
      const uint32_t factor = parked != SIZE_MAX ? 1 : 2;
      if (io) {
        if (!moveBlocks(place, cur, n, factor))
          return false;
      } else {
        progressDelta(n * factor);
      }
    }
    // A chunk in memory that was never parked came from a hole whose
    // space is already free.
    if (parked != SIZE_MAX || inMemory == SIZE_MAX)
      freePlace(place, n);
    cur += int64_t(n);
  }
  flushRun();
  return true;
}

bool PartitionMover::fillFreeExtent() {
  if (!switchOffSafetyIfAsked())
    return false;
  auto &freeList = plan_.freeExtents;
  auto &completed = plan_.completedExtents;
  if (freeList.empty())
    return makeHole();
  for (size_t i = 0; i < freeList.size(); i++) {
    DiskRegionRef f = freeList[i];
    // The completed extent that overlaps f or is the first after it.
    auto at = std::upper_bound(completed.begin(), completed.end(), f->base(),
                               [](int64_t b, const DiskRegionRef &member) { return b < member->end(); });
    KX_ASSERT(at != completed.end());
    const DiskRegionRef c = *at;
    if (f->base() >= c->base() || f->end() > c->base()) {
      // f reaches space that needs nothing: that part can park data.
      const int64_t insideBase = std::max(f->base(), c->base());
      const int64_t insideEnd = std::min(f->end(), c->end());
      const int64_t fEnd = f->end();
      if (f->base() < c->base()) {
        f->setEnd(c->base());
        fixOrderingFor(freeList, i);
      } else {
        freeList.erase(freeList.begin() + std::ptrdiff_t(i));
      }
      insertAndMerge(plan_.usableFreeExtents,
                     DiskRegion::regionWithBase(insideBase, uint64_t(insideEnd - insideBase), nullptr));
      if (fEnd > c->end())
        insertAndMerge(freeList, DiskRegion::regionWithBase(c->end(), uint64_t(fEnd - c->end()), nullptr));
      return true;
    }
    const int64_t spaceBase = at == completed.begin() ? f->base() : (*(at - 1))->end();
    const uint64_t space = uint64_t(c->base() - spaceBase);
    bool fillNow = f->size() > kLargeFreeExtent || space < 2 * f->size();
    if (!fillNow) {
      const auto &usable = plan_.usableFreeExtents;
      const uint64_t largestUsable = usable.empty() ? 0 : usable.front()->size();
      fillNow = largestUsable < 2 * f->size() &&
                (!plan_.runningWithoutSafety || plan_.memoryUsed >= memoryBudget_);
    }
    if (!fillNow)
      continue;
    freeList.erase(freeList.begin() + std::ptrdiff_t(i));
    plan_.counter++;
    somethingDone_ = false;
    if (!fillInRegion(*f))
      return false;
    if (somethingDone_ && (plan_.runningWithoutSafety ? !syncMovedData() : !updateCounter()))
      return false;
    markCompletedBetween(f->base(), f->end());
    return completed.size() > 1;
  }
  return makeHole();
}

// ---------------------------------------------------------------- the move

bool PartitionMover::dryRun(bool withoutSafety, std::string *why) {
  // The copy is played; the plan itself (with the data held in memory)
  // comes back untouched.
  Plan original = std::move(plan_);
  plan_ = original.deepCopy();
  const uint64_t savedNext = nextProgressPoint_;
  const bool savedDone = somethingDone_;
  mode_ = Mode::Simulated;
  if (withoutSafety)
    plan_.runningWithoutSafety = true;
  bool finished = true;
  try {
    while (fillFreeExtent()) {
    }
    plannedSteps_ = plan_.counter - original.counter;
    if (!plan_.storedExtents.empty())
      assertion_failed("stored extents remain " + extentsText(plan_.storedExtents));
    if (!plan_.memoryChunks.empty())
      assertion_failed("memory chunks remain");
  } catch (const AssertionFailure &failure) {
    finished = false;
    if (why)
      *why = failure.what();
  } catch (const TMException &failure) {
    finished = false;
    if (why)
      *why = failure.what();
  }
  mode_ = Mode::Real;
  plan_ = std::move(original);
  nextProgressPoint_ = savedNext;
  somethingDone_ = savedDone;
  return finished;
}

bool PartitionMover::runSteps() {
  while (fillFreeExtent()) {
  }
  return failureReason_.empty();
}

bool PartitionMover::go() {
  if (!freeCountCheck() || !destinationsKeepTheBootArea())
    return false;
  if (!setUpPlan())
    return true;
  // The whole plan is played once before the marks go to disk: a plan that
  // cannot finish is refused while the disk is untouched.
  std::string why;
  if (!dryRun(false, &why)) {
    log_printf("group move refused: %s", why.c_str());
    setFailureReason(KXLocalizedString("There is not enough free space on the disk to move these partitions safely."));
    return false;
  }
  setUpPlan();

  startingMove_ = true;
  const bool started = pmap_->willStartGroupMoveOperation(*this);
  startingMove_ = false;
  if (!started) {
    if (failureReason_.empty())
      failWithErrno("Disk error (error %d, %s)");
    return false;
  }
  // A stored counter past the plan's last step is damaged, not "every step
  // done": the finished map would be written over data that never moved.
  // The marks stay as they are (a replay re-marks with the bytes the disk
  // holds), for a later repair or another tool.
  if (operation_.repairCounter() > plan_.counter + plannedSteps_) {
    log_printf("repair refused: counter %llu, the move has %llu steps after %llu",
               (unsigned long long)operation_.repairCounter(), (unsigned long long)plannedSteps_,
               (unsigned long long)plan_.counter);
    setFailureReason(KXLocalizedString(
        "The interrupted move cannot be finished: its record on the disk says more steps were done than the move has. "
        "Nothing was changed on the disk."));
    return false;
  }
  if (!diskCache_->flush())
    return failWithErrno("Disk error (error %d, %s)");
  diskCache_->invalidate();
  plan_.memoryChunks.clear();
  plan_.storedExtents.clear();
  plan_.memoryUsed = 0;
  plan_.progress = 0;
  nextProgressPoint_ = 0;
  reportProgress();

  DiskCacheDelegate *oldDelegate = diskCache_->delegate();
  diskCache_->setDelegate(this);
  try {
    runSteps();
  } catch (...) {
    log_printf("exception thrown whilst moving partitions (counter %llu)", (unsigned long long)plan_.counter);
    diskCache_->setDelegate(oldDelegate);
    throw;
  }
  diskCache_->setDelegate(oldDelegate);
  if (failureReason_.empty())
    syncMovedData();

  if (!pmap_->finishedGroupMoveOperation(*this) && failureReason_.empty())
    failWithErrno("Disk error (error %d, %s)");
  if (!failureReason_.empty())
    return false;
  if (plan_.progress != total_)
    log_printf("warning: progress (%llu) != total (%llu)", (unsigned long long)plan_.progress,
               (unsigned long long)total_);
  if (!plan_.storedExtents.empty())
    assertion_failed(formatted("stored extents remain %s, map before: %s, moves: %s, safety disabled at: %llu, "
                               "repair counter: %llu)",
                               extentsText(plan_.storedExtents).c_str(), pmap_->description().c_str(),
                               movesText(moves_).c_str(), (unsigned long long)counterWhenSafetyDisabled_,
                               (unsigned long long)operation_.repairCounter()));
  if (!plan_.memoryChunks.empty())
    assertion_failed("memory chunks remain");
  return true;
}
