#include "shared/operations/PartWrapOperation.h"

#include <algorithm>

#include "libhfs/hfs.h"
#include "libhfs/hfs_app.h"
#include "libhfs/hfs_errors.h"
#include "libhfs/hfs_write.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/model/PartitionSupport.h"

namespace {

// The HFS support class's filesystem properties read and written here.
const char *const kWrappedKey = "Wrapped";
const char *const kVersionKey = "FS Version";
const char *const kWrappedGroupKey = "Wrapped Filesystem Group";
const char *const kWrappedOffsetKey = "Wrapped Offset";
const char *const kWrappedSizeKey = "Wrapped Size";
const char *const kWrappedMinimumKey = "Wrapped Minimum Size";
const char *const kWrappedMaximumKey = "Wrapped Maximum Size";
// Keys of the HFS format parameters.
const char *const kFormatWrappedKey = "Wrapped";
const char *const kFormatCaseSensitiveKey = "Case Sensitive";

bool largeWrappersAllowed() { return hfs_option_flags & HFS_OPTION_LARGE_WRAPPER; }

uint64_t roundUp(uint64_t n, uint64_t unit) { return unit ? (n + unit - 1) / unit * unit : n; }

// The map's block size and real block size of the partition (512 for a
// partition without a map).
struct Blocks {
  uint32_t bs = 512;
  uint32_t rbs = 512;
};
Blocks blocksOf(const PartitionObj &partition) {
  Blocks b;
  if (const PartitionMap *map = partition.partitionMap()) {
    b.bs = map->blockSize();
    b.rbs = map->realBlockSize() ? map->realBlockSize() : b.bs;
  }
  return b;
}

uint32_t clusterSizeOf(const PartitionObj &partition) {
  return uint32_t(partition.getFilesystemProperty(kPropClusterSize).uint64Value());
}

// The wrapper's length in map blocks, rounded up to the real block size.
uint64_t wrapperLength(const hfs_wrapper_geometry &geometry, const Blocks &b) {
  return roundUp(hfs_wrapper_size(&geometry), b.rbs) / b.bs;
}

// Where the embedded volume starts inside the wrapper, in map blocks.
uint64_t embeddedOffset(const hfs_wrapper_geometry &geometry, const Blocks &b) {
  return (uint64_t(geometry.embedded_start) * geometry.wrapper_block_size +
          uint64_t(geometry.first_alloc_sector) * 512) /
         b.bs;
}

// The length of the wrapper found for a volume of `bytes`; `fallback` when
// the search finds none.
uint64_t wrapperLengthFor(uint64_t bytes, uint32_t cluster, const Blocks &b, uint64_t fallback) {
  hfs_wrapper_geometry geometry{};
  if (hfs_find_wrapper_geometry(bytes, cluster, b.rbs, &geometry) != 0)
    return fallback;
  return wrapperLength(geometry, b);
}

std::string diskIdentifier(const KXDiskRef &device) { return device ? device->identifier() : std::string("(null)"); }

unsigned long indexInMap(const FrozenPartitionMapRef &map, int64_t id) {
  return map ? static_cast<unsigned long>(map->indexFromID(id)) : 0;
}

// The property list with the top-level entry of `key` replaced (appended
// when there is none); answers its index.
size_t replaceEntry(TMPropertyList &list, const std::string &key, const TMPropertyRef &property) {
  for (size_t i = 0; i < list.size(); i++)
    if (list[i] && list[i]->key() == key) {
      list[i] = property;
      return i;
    }
  list.push_back(property);
  return list.size() - 1;
}

TMPropertyRef named(const char *key, const char *name, const char *type, TMValue value) {
  return TMProperty::propertyWithKey(key, KXLocalizedString(name), type, std::move(value));
}

std::string withTrace(const char *format) {
  return substituteFormat(KXLocalizedString(format), {hfs_error_trace_string()});
}

// The controller's current map of the device and the partition in it.
std::shared_ptr<PartitionObj> currentPartition(KXOperationContext &context, const KXDiskRef &device, int64_t id,
                                               FrozenPartitionMapRef *map) {
  const auto &controller = context.operationController();
  *map = controller && device ? controller->partitionMapForDevice(device, kPMCMapOptionNoInteraction) : nullptr;
  return *map ? (*map)->partitionByID(id) : nullptr;
}

} // namespace

// ---------------------------------------------------------------- wrap

std::shared_ptr<PartWrapOperation> PartWrapOperation::wrapOperationForDevice(const KXDiskRef &device,
                                                                            int64_t partitionID) {
  return std::shared_ptr<PartWrapOperation>(new PartWrapOperation(device, partitionID));
}

PartOperationRef PartWrapOperation::clone() const {
  return std::shared_ptr<PartWrapOperation>(new PartWrapOperation(*this));
}

bool PartWrapOperation::isEligible(const PartitionObj &partition) {
  TMPropertyRef wrapped = TMProperty::find(partition.filesystemProperties().get(), kWrappedKey);
  if (!wrapped || wrapped->value().boolValue())
    return false;
  // HFS Plus only: 0 is legacy HFS, whose volume a wrapper cannot name, and
  // 5 is HFSX.
  const uint64_t version = partition.getFilesystemProperty(kVersionKey).uint64Value();
  if (version < 1 || version > 4)
    return false;
  return largeWrappersAllowed() || partition.sizeInBytes() <= HFS_WRAPPER_MAX_SIZE;
}

uint64_t PartWrapOperation::sizeBeforeForSizeAfter(uint64_t size, const PartitionObj &partition) const {
  const Blocks b = blocksOf(partition);
  hfs_wrapper_geometry geometry{};
  if (hfs_compute_wrapper_geometry(size * b.bs, clusterSizeOf(partition), b.rbs, &geometry) != 0)
    return size;
  const uint64_t embedded = uint64_t(geometry.embedded_count) * geometry.wrapper_block_size;
  return roundUp(embedded, b.rbs) / b.bs;
}

uint64_t PartWrapOperation::sizeAfterForSizeBefore(uint64_t size, const PartitionObj &partition) const {
  const Blocks b = blocksOf(partition);
  return wrapperLengthFor(size * b.bs, clusterSizeOf(partition), b, size);
}

std::string PartWrapOperation::descriptiveName() const { return KXLocalizedString("Wrap"); }

std::string PartWrapOperation::command() const {
  return "wrap " + diskIdentifier(device()) + " " + std::to_string(indexInMap(partitionMapBefore(), partition()));
}

std::vector<std::string> PartWrapOperation::warnings() const {
  return {KXLocalizedString("Wrapped partitions cannot grow over 256GB in size")};
}

PartitionMapRef PartWrapOperation::applyWithContext(KXOperationContext &context) {
  failureCode_ = kWrapFailureNone;
  // The partition, on a copy of the map before this operation.
  const FrozenPartitionMapRef &before = partitionMapBefore();
  PartitionMapRef copy = before ? before->copy() : nullptr;
  std::shared_ptr<PartitionObj> p = copy ? copy->partitionByID(partition()) : nullptr;
  if (!p) {
    failureCode_ = kWrapFailureMissing;
    return nullptr;
  }
  // Its sizes, position, block sizes and cluster size.
  const uint64_t realMaximum = p->realMaximumSize(), realMinimum = p->realMinimumSize(), size = p->size();
  const int64_t base = p->base();
  const Blocks b = blocksOf(*p);
  const uint32_t cluster = clusterSizeOf(*p);
  // Only an eligible volume gets a wrapper.
  if (!isEligible(*p)) {
    failureCode_ = kWrapFailureIneligible;
    return nullptr;
  }
  // The wrapper's geometry for the volume's size.
  hfs_wrapper_geometry geometry{};
  if (hfs_find_wrapper_geometry(p->sizeInBytes(), cluster, b.rbs, &geometry) != 0) {
    failureCode_ = kWrapFailureNoRoom;
    return nullptr;
  }
  // Where the volume starts inside the wrapper, in map blocks.
  const uint64_t offset = embeddedOffset(geometry, b);
  // The wrapper's length; a large wrapper only where large wrappers are allowed.
  const uint64_t newLength = wrapperLength(geometry, b);
  if (newLength * b.bs > HFS_WRAPPER_MAX_SIZE && !largeWrappersAllowed()) {
    failureCode_ = kWrapFailureIneligible;
    return nullptr;
  }
  // The wrapper starts `offset` blocks before the volume.
  if (int64_t(offset) > base || !copy->resizeAndMovePartitionWithID(partition(), newLength, base - int64_t(offset))) {
    failureCode_ = kWrapFailureNoRoom;
    return nullptr;
  }
  // A bound no wrapper is found for stays at the new length.
  const uint64_t newMinimum = wrapperLengthFor(realMinimum * b.bs, cluster, b, newLength);
  uint64_t newMaximum = wrapperLengthFor(uint64_t(0xFFFFFFFF) * cluster, cluster, b, newLength);
  if (newMaximum * b.bs > HFS_WRAPPER_MAX_SIZE && !largeWrappersAllowed())
    newMaximum = HFS_WRAPPER_MAX_SIZE / b.bs;

  // The wrapped filesystem's properties: the wrapper flag and its group (offset, length and size bounds).
  auto list = p->filesystemProperties() ? std::make_shared<TMPropertyList>(*p->filesystemProperties())
                                        : std::make_shared<TMPropertyList>();
  const size_t at =
      replaceEntry(*list, kWrappedKey, TMProperty::boolPropertyWithKey(kWrappedKey, KXLocalizedString("Has wrapper"), true));
  auto children = std::make_shared<TMPropertyList>(TMPropertyList{
      named(kWrappedOffsetKey, "Offset", kTMPropertyTypeBlockNumber, TMValue(offset)),
      named(kWrappedSizeKey, "Length", kTMPropertyTypeSizeBlocks, TMValue(size)),
      named(kWrappedMinimumKey, "Minimum Length", kTMPropertyTypeSizeBlocks, TMValue(realMinimum)),
      named(kWrappedMaximumKey, "Maximum Length", kTMPropertyTypeSizeBlocks, TMValue(realMaximum)),
  });
  list->insert(list->begin() + long(at),
               TMProperty::propertyWithKey(kWrappedGroupKey, KXLocalizedString("Wrapped Filesystem"),
                                           kTMPropertyTypeNil, TMValue(), children));
  // The moved partition takes the new properties and bounds (the copy's partition may have been replaced by the move).
  std::shared_ptr<PartitionObj> moved = copy->partitionByID(partition());
  if (!moved) {
    failureCode_ = kWrapFailureNoRoom;
    return nullptr;
  }
  moved->setFilesystemProperties(list);
  moved->setMaximumSize(newMaximum);
  moved->setMinimumSize(newMinimum);

  // The commit writes the wrapper through the whole disk.
  if (!context.shouldCommit())
    context.willRequireCacheForDisk(device(), &kKXDiskCacheOptionsWritable);
  return copy;
}

bool PartWrapOperation::commitWithContext(KXOperationContext &context) {
  // The partition, as the map names it now.
  FrozenPartitionMapRef map;
  std::shared_ptr<PartitionObj> p = currentPartition(context, device(), partition(), &map);
  if (!p)
    return false;
  const Blocks b = blocksOf(*p);
  const uint32_t cluster = clusterSizeOf(*p);
  // Only an eligible volume gets a wrapper.
  if (!isEligible(*p)) {
    setFailureReason(KXLocalizedString("Only HFS+ filesystems less than 256GB in size may have a wrapper."));
    return false;
  }
  // The wrapper's geometry for the volume's size.
  hfs_clear_errors();
  hfs_wrapper_geometry geometry{};
  if (hfs_find_wrapper_geometry(p->sizeInBytes(), cluster, b.rbs, &geometry) != 0) {
    setFailureReason(withTrace("Unable to create wrapper; HFS errors:\n\n%@"));
    return false;
  }
  // Where the volume starts inside the wrapper, and the wrapper's size on disk.
  const uint64_t offset = embeddedOffset(geometry, b);
  const uint64_t wrapperBytes = roundUp(hfs_wrapper_size(&geometry), b.rbs) / b.bs * b.bs;
  // The wrapper must start inside the disk.
  if (int64_t(offset) > p->base()) {
    setFailureReason(withTrace("Unable to create wrapper; HFS errors:\n\n%@"));
    return false;
  }
  const uint64_t wrapperStart = uint64_t(p->base() - int64_t(offset)) * b.bs;
  // The wrapper is built around the volume through the whole disk.
  std::shared_ptr<DiskCache> cache = context.cacheForDisk(device(), &kKXDiskCacheOptionsWritable);
  if (!cache || !cache->cache())
    return false;
  HFSVolume *wrapper =
      hfs_build_wrapper(cache->cache(), wrapperStart, wrapperBytes, p->name().c_str(), cluster, b.rbs);
  // A wrapper that could not be built is reported with the HFS errors.
  if (!wrapper) {
    setFailureReason(withTrace("Unable to create wrapper; HFS errors:\n\n%@"));
    return false;
  }
  // The embedded volume's header is written again through the wrapper.
  HFSVolume *embedded = hfs_fs_open_embedded(wrapper, "w");
  hfs_fs_close(wrapper);
  const bool written = embedded && hfs_fs_flush_header(embedded) == 0;
  hfs_fs_close(embedded);
  if (!written || !cache->flush()) {
    setFailureReason(withTrace("Unabled to modify HFS+ volume for wrap operation; HFS errors:\n\n%@"));
    return false;
  }
  // The base flow writes the map.
  return PartDiskOperation::commitWithContext(context);
}

bool PartWrapOperation::canUpdateFormatOperation(const FormatParameters &parameters,
                                                 const PartitionObj &partition) const {
  // Absent counts as false; the null object (and a number YES) as set, as
  // the format reads them.
  if (parameters.isFlagSet(kFormatWrappedKey))
    return false;
  // Read as the format reads it.
  if (parameters.isFlagSet(kFormatCaseSensitiveKey))
    return false;
  return largeWrappersAllowed() || partition.sizeInBytes() <= HFS_WRAPPER_MAX_SIZE;
}

// ---------------------------------------------------------------- unwrap

std::shared_ptr<PartUnwrapOperation> PartUnwrapOperation::unwrapOperationForDevice(const KXDiskRef &device,
                                                                                  int64_t partitionID) {
  return std::make_shared<PartUnwrapOperation>(device, partitionID);
}

PartOperationRef PartUnwrapOperation::clone() const {
  return std::shared_ptr<PartUnwrapOperation>(new PartUnwrapOperation(*this));
}

std::string PartUnwrapOperation::descriptiveName() const { return KXLocalizedString("Unwrap"); }

std::string PartUnwrapOperation::command() const {
  return "unwrap " + diskIdentifier(device()) + " " + std::to_string(indexInMap(partitionMapBefore(), partition()));
}

std::vector<std::string> PartUnwrapOperation::warnings() const {
  return {KXLocalizedString("Partition will not support booting into OS 9 or booting on older systems")};
}

PartitionMapRef PartUnwrapOperation::applyWithContext(KXOperationContext &context) {
  // The wrapped partition, in the map before this operation.
  const FrozenPartitionMapRef &before = partitionMapBefore();
  std::shared_ptr<PartitionObj> p = before ? before->partitionByID(partition()) : nullptr;
  if (!p)
    return nullptr;
  TMPropertyRef wrapped = TMProperty::find(p->filesystemProperties().get(), kWrappedKey);
  if (!wrapped || !wrapped->value().boolValue())
    return nullptr;
  PartitionMapRef copy = before->copy();
  // The embedded volume's place and size, aligned to the map.
  const PartitionMap *map = p->partitionMap();
  if (!map)
    return nullptr;
  const uint64_t bs = map->blockSize();
  const uint64_t wrappedOffset = p->getFilesystemProperty(kWrappedOffsetKey).uint64Value();
  const uint64_t wrappedSize = p->getFilesystemProperty(kWrappedSizeKey).uint64Value();
  const uint64_t newSize = p->roundSizeInBytes(bs * wrappedSize) / bs;
  const int64_t newBase = map->roundBaseInBytes(int64_t(bs * (uint64_t(p->base()) + wrappedOffset))) / int64_t(bs);
  // The entry shrinks to the embedded volume and moves to it.
  if (!copy->resizePartitionWithID(partition(), newSize) || !copy->movePartitionWithID(partition(), newBase))
    return nullptr;
  // It takes the embedded volume's size bounds.
  std::shared_ptr<PartitionObj> q = copy->partitionByID(partition());
  if (!q)
    return nullptr;
  q->setMaximumSize(p->getFilesystemProperty(kWrappedMaximumKey).uint64Value());
  q->setMinimumSize(p->getFilesystemProperty(kWrappedMinimumKey).uint64Value());
  // The wrapper's properties go.
  auto list = q->filesystemProperties() ? std::make_shared<TMPropertyList>(*q->filesystemProperties())
                                        : std::make_shared<TMPropertyList>();
  replaceEntry(*list, kWrappedKey, TMProperty::boolPropertyWithKey(kWrappedKey, KXLocalizedString("Has wrapper"), false));
  list->erase(std::remove_if(list->begin(), list->end(),
                             [](const TMPropertyRef &entry) { return entry && entry->key() == kWrappedGroupKey; }),
              list->end());
  q->setFilesystemProperties(list);

  // The commit may move the volume and rewrites its header through the
  // partition.
  if (!context.shouldCommit())
    if (std::shared_ptr<PartitionObj> current = before->partitionByID(partition()))
      context.willRequireCacheForPartition(current, &kKXDiskCacheOptionsWritable);
  return copy;
}

bool PartUnwrapOperation::commitWithContext(KXOperationContext &context) {
  // The wrapped partition, as the map names it now.
  FrozenPartitionMapRef map;
  std::shared_ptr<PartitionObj> p = currentPartition(context, device(), partition(), &map);
  if (!p)
    return false;
  // The embedded volume's place and size in bytes, and both aligned to the map.
  const int64_t bs = int64_t(map->blockSize());
  const int64_t b = bs * (p->base() + int64_t(p->getFilesystemProperty(kWrappedOffsetKey).uint64Value()));
  const int64_t c = map->roundBaseInBytes(b);
  const uint64_t e = uint64_t(bs) * p->getFilesystemProperty(kWrappedSizeKey).uint64Value();
  const uint64_t f = p->roundSizeInBytes(e);

  // A volume whose aligned start differs from its place in the wrapper is moved there.
  std::unique_ptr<PartitionSupportObject> support = p->supportObject();
  PartitionSupportMoving *moving = movingSupport(support.get());
  // The wrapper's bytes the aligned volume will cover, [c, b), kept so that
  // a failure can give them back.
  std::string covered;
  bool aligned = false;
  if (b != c) {
    if (PartOperationDelegate *d = delegate())
      d->willPerformSubOperation(KXLocalizedString("Aligning embedded volume"));
    if (!moving)
      return false;
    {
      std::shared_ptr<DiskCache> cache = context.cacheForPartition(p, &kKXDiskCacheOptionsWritable);
      covered.resize(size_t(b - c));
      if (!cache || !cache->readFrom(uint64_t(c - p->baseInBytes()), covered.data(), covered.size())) {
        setFailureError(diskIOError());
        return false;
      }
    }
    if (!moving->moveVolumeAt(b, f, c, context))
      return false;
    aligned = true;
  }
  // From here a failure puts the volume back where the wrapper on disk
  // names it, and the wrapper's bytes it covered: moved to c and left there,
  // neither the wrapper nor a plain read would find it.
  auto failed = [&] {
    if (!aligned)
      return false;
    bool restored = moving->moveVolumeAt(c, f, b, context);
    if (restored) {
      std::shared_ptr<DiskCache> cache = context.cacheForPartition(p, &kKXDiskCacheOptionsWritable);
      restored = cache && cache->writeTo(uint64_t(c - p->baseInBytes()), covered.data(), covered.size()) &&
                 cache->flush();
    }
    if (!restored)
      log_printf("Unable to move the embedded volume back to its place in the wrapper (%lld to %lld)",
                 static_cast<long long>(c), static_cast<long long>(b));
    return false;
  };

  // A volume whose aligned size differs has its header written at the new size.
  if (f != e) {
    hfs_clear_errors();
    std::shared_ptr<DiskCache> cache = context.cacheForPartition(p, &kKXDiskCacheOptionsWritable);
    HFSVolume *volume =
        cache && cache->cache() ? hfs_open(cache->cache(), uint64_t(c - p->baseInBytes()), 0, f, "w") : nullptr;
    const bool written = volume && hfs_fs_flush_header(volume) == 0;
    hfs_fs_close(volume);
    if (!written) {
      setFailureReason(withTrace("Unabled to modify HFS+ volume for unwrap operation; HFS errors:\n\n%@"));
      return failed();
    }
  }
  // The base flow writes the map; a failure moves the volume back.
  if (!PartDiskOperation::commitWithContext(context))
    return failed();
  return true;
}

bool PartUnwrapOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  if (!disk || !KXDiskRefEqual()(device(), disk->device()))
    return false;
  if (other.isKindOf(PartOperationKind::Resize) && disk->partition() == partition())
    return true;
  return other.isKindOf(PartOperationKind::GroupMove);
}
