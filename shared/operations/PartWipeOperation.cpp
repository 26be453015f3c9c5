#include "shared/operations/PartWipeOperation.h"

#include <algorithm>
#include <cerrno>

#include "libfsutils/cache.h"
#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/model/PartitionSupportCapabilities.h"

namespace {

// The partition's cache that is flushed before the zeros and invalidated
// after them (writable), and the one they go through (writable, uncached).
constexpr KXDiskCacheOptions kWipeFlushOptions{0x01};
constexpr KXDiskCacheOptions kWipeZeroOptions{0x05};

bool sameDevice(const KXDiskRef &a, const KXDiskRef &b) { return a == b || (a && b && a->isEqual(*b)); }

} // namespace

std::shared_ptr<PartWipeOperation> PartWipeOperation::wipeOperationForDevice(const KXDiskRef &device,
                                                                             int64_t partitionID) {
  return std::shared_ptr<PartWipeOperation>(new PartWipeOperation(device, partitionID));
}

PartOperationRef PartWipeOperation::clone() const {
  return std::shared_ptr<PartWipeOperation>(new PartWipeOperation(*this));
}

std::string PartWipeOperation::descriptiveName() const { return KXLocalizedString("Wipe"); }

std::string PartWipeOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  return "wipe " + (device() ? device()->identifier() : std::string("(null)")) + " " + std::to_string(index);
}

std::vector<std::string> PartWipeOperation::warnings() const {
  return {KXLocalizedString("Partition will be wiped.")};
}

std::optional<KXAffectedPartitions> PartWipeOperation::affectedPartitions() const {
  return KXAffectedPartitions{
      KXAffectedPartition::affectedPartitionWithPartition(partitionRef(), KXOverwritesPartition | KXWipesPartition)};
}

bool PartWipeOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  return disk && other.isKindOf(PartOperationKind::Destroy) && sameDevice(device(), disk->device()) &&
         disk->partition() == partition();
}

PartitionMapRef PartWipeOperation::applyWithContext(KXOperationContext &context) {
  (void)context;
  // The partition, on a copy of the map before this operation.
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  std::shared_ptr<PartitionObj> p = copy->partitionByID(partition());
  if (!p)
    return nullptr;
  // Nothing is known of the filesystem any more, nor of its limits.
  p->setFilesystemValidity(kFilesystemValidityInvalid);
  p->setFilesystemProperties(nullptr);
  p->setMinimumSize(1);
  p->setMaximumSize(kPartitionNoMaximumSize);
  return copy;
}

bool PartWipeOperation::commitWithContext(KXOperationContext &context) {
  // The partition, as the map names it now.
  const auto &controller = context.operationController();
  if (!controller || !device())
    return false;
  FrozenPartitionMapRef map = controller->partitionMapForDevice(device(), kPMCMapOptionNoInteraction);
  std::shared_ptr<PartitionObj> p = map ? map->partitionByID(partition()) : nullptr;
  if (!p)
    return false;
  const uint64_t total = p->sizeInBytes();

  // Cached data of the partition is written out first.
  std::shared_ptr<DiskCache> cached = context.cacheForPartition(p, &kWipeFlushOptions);
  if (!cached || !cached->flush()) {
    setFailureReason(KXLocalizedString("Unable to flush cache for wipe operation."));
    return false;
  }

  // Progress starts at 0 and the partition is opened uncached; without that cache the context has recorded why.
  PartOperationDelegate *progress = delegate();
  if (progress)
    progress->operationProgress(0.0f);
  std::shared_ptr<DiskCache> uncached = context.cacheForPartition(p, &kWipeZeroOptions);
  ::cache *zeroed = uncached ? uncached->cache() : nullptr;
  if (!zeroed)
    return false;

  // The partition is zeroed step by step, with progress.
  for (uint64_t position = 0; position < total;) {
    if (progress)
      progress->operationProgress(float(position) / float(total));
    const uint64_t length = std::min(kWipeStepBytes, total - position);
    if (cache_zero(zeroed, position, length) < 0) {
      const int error = errno;
      std::string format = KXLocalizedString("Wipe failed. %@ (code %u).");
      if (size_t at = format.find("%u"); at != std::string::npos)
        format.replace(at, 2, std::to_string(unsigned(error)));
      setFailureReason(substituteFormat(format, {Error::posix(error).localizedDescription()}));
      return false;
    }
    position += length;
  }

  // The controller's map is frozen and shared: the partition is read
  // again on a copy, which takes its place for the operations after
  // this one.
  if (progress)
    progress->operationProgress(1.0f);
  cached->invalidate();
  PartitionMapRef refreshed = map->copy();
  if (std::shared_ptr<PartitionObj> q = refreshed->partitionByID(partition()))
    q->updateFileSystemData();
  controller->setPartitionMap(PartitionMap::freeze(refreshed), device());
  return true;
}
