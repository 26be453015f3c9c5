#include "shared/operations/PartCloneOperation.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#include "app-common/KXApp/KXCondition.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/support/bitmaps/KXUsedBitmap.h"

// Hand-over states.
namespace {
constexpr int32_t kRunning = 0;       // the reader fills slots
constexpr int32_t kStopRequested = 1; // the writer asked the reader to stop
constexpr int32_t kReaderFinished = 2; // every range has been read
constexpr int32_t kReaderStopped = 3;  // read error or stop request; also before the reader starts
} // namespace

// One slot of the ring: a buffer of kSlotSize bytes and the range of the
// source partition it holds (length 0: empty).
struct PartCloneOperation::Slot {
  uint8_t *buffer = nullptr;
  bool locked = false;
  uint64_t offset = 0;
  uint64_t length = 0;
  Slot *next = nullptr;
};

// What the two threads share during one commit.  The slots' lengths and the
// state change only under the condition's lock, each change followed by a
// broadcast.  A slot's buffer is touched without the lock: by the reader
// only while the slot is empty, by the writer only while it is full.
struct PartCloneOperation::HandOver {
  Slot ring[kSlotCount];
  Slot *slot = nullptr; // the reader's next slot to fill
  std::shared_ptr<DiskCache> sourceCache;
  uint32_t alignment = 512;
  KXCondition *condition = nullptr;
  int32_t state = kReaderStopped;
  std::unique_ptr<KXRangeEnumerator> ranges;
  std::thread reader;

  HandOver() = default;
  HandOver(const HandOver &) = delete;
  HandOver &operator=(const HandOver &) = delete;
  // The reader has been joined by then (commitWithContext).
  ~HandOver() {
    for (Slot &s : ring) {
      if (s.locked)
        munlock(s.buffer, kSlotSize);
      std::free(s.buffer);
    }
  }
};

namespace {

bool sameDevice(const KXDiskRef &a, const KXDiskRef &b) { return a == b || (a && b && a->isEqual(*b)); }

// The ranges the reader copies: each raw range widened to the alignment,
// its end clamped to `limit` (the end of the smaller partition), and cut so
// that none is longer than a slot; empty ones are left out.
class CloneRanges : public KXRangeEnumerator {
public:
  CloneRanges(std::unique_ptr<KXRangeEnumerator> raw, uint32_t alignment, uint64_t limit)
      : raw_(std::move(raw)), alignment_(alignment), limit_(limit) {}

  std::optional<KXLargeRange> nextObject() override {
    while (pending_.length() == 0) {
      std::optional<KXLargeRange> next = raw_->nextObject();
      if (!next)
        return std::nullopt;
      if (next->length() == 0)
        continue;
      KXLargeRange widened = next->rangeAlignedTo(alignment_);
      if (widened.offset() >= limit_)
        continue;
      pending_ = KXLargeRange(widened.offset(), std::min(widened.end(), limit_) - widened.offset());
    }
    const uint64_t length = std::min<uint64_t>(pending_.length(), PartCloneOperation::kSlotSize);
    KXLargeRange answer(pending_.offset(), length);
    pending_ = KXLargeRange(pending_.offset() + length, pending_.length() - length);
    return answer;
  }

private:
  std::unique_ptr<KXRangeEnumerator> raw_;
  uint32_t alignment_;
  uint64_t limit_;
  KXLargeRange pending_;
};

// The raw ranges: the used extents of the bitmap (gaps up to kCoalesceGap
// joined, cut so that the widened form of each fits a slot), else the whole
// partition in slot-sized steps.
std::unique_ptr<KXRangeEnumerator> rawRanges(const std::shared_ptr<KXUsedBitmap> &bitmap, uint64_t sourceBytes,
                                             uint32_t alignment) {
  if (bitmap)
    return bitmap->iteratorCoalescingGapsOfSize(PartCloneOperation::kCoalesceGap,
                                                uint32_t(PartCloneOperation::kSlotSize - 2 * uint64_t(alignment)));
  return std::make_unique<KXSimpleChunkEnumerator>(0, uint32_t(PartCloneOperation::kSlotSize), sourceBytes);
}

// Page-aligned slot buffers linked in a ring, locked in memory where the
// system lets us (a refusal is logged once per process and the copy goes on).
bool allocateRing(PartCloneOperation::HandOver &h) {
  static std::atomic<bool> reported{false};
  const long page = sysconf(_SC_PAGESIZE);
  const size_t alignment = page > 0 ? size_t(page) : 4096;
  for (unsigned i = 0; i < PartCloneOperation::kSlotCount; i++) {
    PartCloneOperation::Slot &s = h.ring[i];
    void *buffer = nullptr;
    if (posix_memalign(&buffer, alignment, PartCloneOperation::kSlotSize) != 0) {
      log_printf("Clone: no memory for the copy buffers");
      return false;
    }
    s.buffer = static_cast<uint8_t *>(buffer);
    if (mlock(s.buffer, PartCloneOperation::kSlotSize) == 0) {
      s.locked = true;
    } else {
      const int error = errno;
      if (!reported.exchange(true))
        log_printf("Clone: copy buffers could not be locked in RAM (%s); going on unlocked", std::strerror(error));
    }
    s.next = &h.ring[(i + 1) % PartCloneOperation::kSlotCount];
  }
  h.slot = &h.ring[0];
  return true;
}

} // namespace

// ---------------------------------------------------------------- construction

std::shared_ptr<PartCloneOperation> PartCloneOperation::cloneOperationWithSourcePartition(const PartitionObj &source,
                                                                                         const PartitionMap &targetMap,
                                                                                         uint32_t options) {
  const PartitionMap *sourceMap = source.partitionMap();
  KXDiskRef sourceDisk = sourceMap ? kxDiskFromMapDevice(sourceMap->device()) : nullptr;
  KXDiskRef targetDisk = kxDiskFromMapDevice(targetMap.device());
  if (!sourceDisk || !targetDisk)
    return nullptr;
  std::optional<std::string> type =
      targetMap.scheme().mapPartitionTypeForPartition(&source, source.type(), sourceMap->scheme());
  std::string name = substituteFormat(KXLocalizedString("%@ Clone"), {source.name()});
  return std::shared_ptr<PartCloneOperation>(new PartCloneOperation(
      targetDisk, name, type, source.size(), sourceDisk, source.partitionID(), options));
}

PartCloneOperation::PartCloneOperation(const KXDiskRef &targetDisk, const std::optional<std::string> &name,
                                       const std::optional<std::string> &type, uint64_t size,
                                       const KXDiskRef &sourceDisk, int64_t sourcePartitionID, uint32_t options)
    : PartCreateOperation(targetDisk, name, type, 0, size, -1), srcDisk_(sourceDisk),
      srcPartitionID_(sourcePartitionID), options_(options) {}

PartCloneOperation::PartCloneOperation(const PartCloneOperation &source)
    : PartCreateOperation(source), DiskCacheDelegate(), srcDisk_(source.srcDisk_), srcPartDisk_(source.srcPartDisk_),
      srcPartitionID_(source.srcPartitionID_), srcPartName_(source.srcPartName_), options_(source.options_) {}

PartOperationRef PartCloneOperation::clone() const {
  return std::shared_ptr<PartCloneOperation>(new PartCloneOperation(*this));
}

// ---------------------------------------------------------------- texts

std::string PartCloneOperation::descriptiveName() const { return KXLocalizedString("Clone"); }

std::string PartCloneOperation::statusString() const {
  return substituteFormat(KXLocalizedString("Clone partition %@ to %@"),
                          {partitionNames(), device() ? device()->shortDisplayName() : ""});
}

std::string PartCloneOperation::command() const {
  return "clone " + (srcDisk_ ? srcDisk_->identifier() : std::string("(null)")) + " " +
         std::to_string(long(srcPartitionID_)) + " to " + (device() ? device()->identifier() : std::string("(null)"));
}

std::optional<std::string> PartCloneOperation::formattedParameters() const {
  return substituteFormat(KXLocalizedString("Source: %@"), {srcPartName_.value_or("(null)")});
}

std::vector<std::string> PartCloneOperation::warnings() const {
  if (safeClone_)
    return {};
  return {KXLocalizedString("Source partition does not appear to be have a clean file system that Tamsel "
                            "understands, which can lead to a bad clone.")};
}

bool PartCloneOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  return disk && sameDevice(device(), disk->device()) && disk->partition() == partition();
}

int PartCloneOperation::handleBadBlock() {
  PartOperationDelegate *d = delegate();
  return d ? d->badBlockHandling() : BAD_BLOCK_ABORT;
}

// ---------------------------------------------------------------- apply

std::shared_ptr<PartitionObj> PartCloneOperation::sourcePartition(KXOperationContext &context) const {
  const auto &controller = context.operationController();
  if (!controller || !srcDisk_)
    return nullptr;
  FrozenPartitionMapRef map = controller->partitionMapForDevice(srcDisk_, kPMCMapOptionNoInteraction);
  return map ? map->partitionByID(srcPartitionID_) : nullptr;
}

PartitionMapRef PartCloneOperation::applyWithContext(KXOperationContext &context) {
  // The source partition, in the source disk's current map.
  std::shared_ptr<PartitionObj> source = sourcePartition(context);
  if (!source)
    return nullptr;
  // Its name, kept for the operation's description.
  srcPartName_ = source->name();
  // A safe clone needs a valid source filesystem: a commit refuses an invalid one, a preview notes the validity.
  const bool valid = source->filesystemValidity() == kFilesystemValidityValid;
  if (context.shouldCommit()) {
    if (safeClone_ && !valid)
      return nullptr;
  } else {
    safeClone_ = valid;
  }
  // The target is created at the source's size.
  setSize(source->size());
  PartitionMapRef result = PartCreateOperation::applyWithContext(context);
  if (!result)
    return nullptr;
  // The source disk, kept for the commit.
  srcPartDisk_ = source->disk();
  // The created partition must have the source's size.
  std::shared_ptr<PartitionObj> made = result->partitionByID(partition());
  if (!made || made->size() != size())
    return nullptr;
  // It takes the source's filesystem properties, size bounds and validity.
  made->setFilesystemProperties(source->filesystemProperties());
  made->setMinimumSize(source->realMinimumSize());
  made->setMaximumSize(source->realMaximumSize());
  made->setFilesystemValidity(source->filesystemValidity());
  // The source is read through a cache, the target written uncached.
  context.willRequireCacheForPartition(source, nullptr);
  context.willRequireCacheForPartition(made, &kKXDiskCacheOptionsWritableUncached);
  // The map with the new partition.
  return result;
}

// ---------------------------------------------------------------- commit

void PartCloneOperation::readThread(HandOver &h) {
  // The reader names its thread and takes the source cache's callbacks.
  pthread_setname_np(pthread_self(), "Clone Reader");
  h.sourceCache->setDelegate(this);
  // The first range to copy.
  std::optional<KXLargeRange> range = h.ranges->nextObject();
  h.condition->lock();
  if (!range) {
    // Nothing to copy: the reader has finished.
    h.state = kReaderFinished;
  } else {
    // Each range is read into the ring's next empty slot, waiting while the writer has not emptied it.
    for (;;) {
      Slot *slot = h.slot;
      if (slot->length != 0) {
        if (h.state == kRunning) {
          h.condition->wait();
          continue;
        }
        h.state = kReaderStopped;
        break;
      }
      if (h.state != kRunning) {
        h.state = kReaderStopped;
        break;
      }
      h.condition->unlock();
      bool read = false;
      int error = 0;
      try {
        read = h.sourceCache->readFromIntoBufferBlockCount(range->offset(), slot->buffer, range->length() / 512);
        error = errno;
      } catch (const std::exception &e) {
        log_printf("Clone read failed: %s", e.what());
        error = EIO;
      }
      if (!read) {
        log_printf("Clone read error: %d", error);
        h.condition->lock();
        h.state = kReaderStopped;
        break;
      }
      h.condition->lock();
      slot->offset = range->offset();
      slot->length = range->length();
      h.slot = slot->next;
      h.condition->unlock();
      h.condition->broadcast();
      range = h.ranges->nextObject();
      h.condition->lock();
      if (!range) {
        h.state = kReaderFinished;
        break;
      }
    }
  }
  // The writer is woken and the source cache let go.
  h.condition->unlock();
  h.condition->broadcast();
  h.sourceCache->setDelegate(nullptr);
}

bool PartCloneOperation::copyPartition(KXOperationContext &context, const std::shared_ptr<PartitionObj> &source,
                                       HandOver &h) {
  // The source is read uncached.
  const KXDiskCacheOptions sourceOptions{KXDiskCacheOptions::kUncachedMask};
  h.sourceCache = context.cacheForPartition(source, &sourceOptions);
  if (!h.sourceCache)
    return false;
  // The target partition in the map this operation leaves.
  const FrozenPartitionMapRef &after = partitionMapAfter();
  std::shared_ptr<PartitionObj> target = after ? after->partitionByID(partition()) : nullptr;
  if (!target)
    return false;
  // The source's used-block bitmap (of metadata only when asked) limits the copy to the blocks in use.
  std::shared_ptr<KXUsedBitmap> bitmap;
  {
    std::unique_ptr<PartitionSupportObject> support = source->supportObject();
    if (PartitionSupportUsedBitmap *used = usedBitmapSupport(support.get()))
      bitmap = used->usedBitmapWithContext(&context, options_ & kCloneMetadataOnly);
  }
  // Every cache is flushed and emptied before the raw copy.
  DiskCache::flushAndInvalidateAllCaches();
  // The ring of slots the reader fills and the writer empties.
  if (!allocateRing(h))
    return false;
  // Transfers are aligned to the larger block size of the two disks (a power of two, at least 512 bytes).
  const uint32_t sourceBlock = srcDisk_->mediaBlockSize(), targetBlock = device()->mediaBlockSize();
  h.alignment = std::max({sourceBlock, targetBlock, 512u});
  if ((h.alignment & (h.alignment - 1)) != 0 || h.alignment > kSlotSize / 4) {
    log_printf("Clone: cannot copy with a block size of %u bytes", h.alignment);
    return false;
  }
  // Ranges stay inside both partitions.
  const uint64_t limit = std::min(source->sizeInBytes(), target->sizeInBytes());
  uint64_t total = 0;
  {
    CloneRanges counting(rawRanges(bitmap, source->sizeInBytes(), h.alignment), h.alignment, limit);
    while (std::optional<KXLargeRange> r = counting.nextObject())
      total += r->length();
  }
  h.ranges = std::make_unique<CloneRanges>(rawRanges(bitmap, source->sizeInBytes(), h.alignment), h.alignment, limit);
  // The writer keeps its own pointer, starting at the reader's slot.
  Slot *slot = h.slot;
  h.state = kRunning;
  try {
    h.reader = std::thread([this, &h] { readThread(h); });
  } catch (...) {
    h.state = kReaderStopped;
    throw;
  }
  // The target is written uncached.
  std::shared_ptr<DiskCache> targetCache = context.cacheForPartition(target, &kKXDiskCacheOptionsWritableUncached);
  if (!targetCache)
    return false;
  // Progress starts at 0 and moves every thousandth of the total.
  PartOperationDelegate *progress = delegate();
  if (progress)
    progress->operationProgress(0.0f);
  const uint64_t step = total / 1000;
  uint64_t mark = step, written = 0;
  // The writer empties the ring slot by slot until the reader finishes or stops.
  for (;;) {
    h.condition->lock();
    while (slot->length == 0 && h.state == kRunning)
      h.condition->wait();
    const int32_t state = h.state;
    const uint64_t length = slot->length;
    h.condition->unlock();
    if (state == kReaderStopped)
      return false;
    if (length == 0)
      return written == total;
    if (!targetCache->writeToFromBufferBlockCount(slot->offset, slot->buffer, length / 512)) {
      const int error = errno;
      if (error == EIO)
        context.setFailureError(diskIOError());
      else
        log_printf("Clone write error: %d", error);
      return false;
    }
    written += length;
    if (written >= mark) {
      if (progress)
        progress->operationProgress(total ? float(double(written) / double(total)) : 1.0f);
      mark = std::min(mark + step, total);
    }
    h.condition->lock();
    slot->length = 0;
    slot = slot->next;
    h.condition->unlock();
    h.condition->broadcast();
  }
}

bool PartCloneOperation::commitWithContext(KXOperationContext &context) {
  // The condition the reader and the writer share.
  KXCondition condition;
  condition.setName(std::string("Clone"));
  HandOver h;
  h.condition = &condition;
  h.state = kReaderStopped;

  bool copied = false;
  try {
    // The source partition; a safe clone of an invalid filesystem copies nothing.
    std::shared_ptr<PartitionObj> source = sourcePartition(context);
    if (source && !(safeClone_ && source->filesystemValidity() != kFilesystemValidityValid)) {
      // The target is created, then the source copied into it.
      if (PartCreateOperation::commitWithContext(context))
        copied = copyPartition(context, source, h);
    }
  } catch (const std::exception &e) {
    log_printf("Clone failed: %s", e.what());
    copied = false;
  } catch (...) {
    log_printf("Clone failed with an exception");
    copied = false;
  }

  // The reader is stopped and joined before its record, the condition
  // and the buffers go.
  condition.lock();
  if (h.state == kRunning) {
    h.state = kStopRequested;
    condition.broadcast();
    while (h.state == kRunning || h.state == kStopRequested)
      condition.wait();
  }
  condition.unlock();
  if (h.reader.joinable())
    h.reader.join();

  // After a full copy, a valid target filesystem is finished by its support class.
  if (!copied)
    return false;
  const FrozenPartitionMapRef &after = partitionMapAfter();
  std::shared_ptr<PartitionObj> target = after ? after->partitionByID(partition()) : nullptr;
  if (target && target->filesystemValidity() == kFilesystemValidityValid) {
    std::unique_ptr<PartitionSupportObject> support = target->supportObject();
    return finishCloningPartitionWithContext(support.get(), context);
  }
  return true;
}
