/*
 * Gives the partition that holds the map's own entries its size bounds, and resizes it through the
 * map object. The bounds follow from the number of entries, so updateFileSystemData has to run
 * before resizeVolumeToSize can test a size against the minimum.
 */
#include "shared/support/ApplePartitionMapSupportClass.h"

#include <algorithm>

#include "platform/foundation/error.h"
#include "platform/foundation/localized.h"
#include "shared/model/DiskRegion.h"
#include "shared/model/PartitionMap.h"

const ApplePartitionMapSupportClass &ApplePartitionMapSupportClass::shared() {
  static const ApplePartitionMapSupportClass cls;
  return cls;
}

std::unique_ptr<PartitionSupportObject> ApplePartitionMapSupportClass::makeSupportObject(PartitionObj &partition) const {
  return std::make_unique<ApplePartitionMapSupportObject>(partition);
}

std::optional<std::string> ApplePartitionMapSupportClass::displayName() const {
  return KXLocalizedString("Apple Partition Map");
}

void ApplePartitionMapSupportObject::updateFileSystemData() {
  PartitionObj &p = partition();
  const PartitionMap *map = p.partitionMap();
  // A partition outside a map keeps its previous bounds and validity.
  if (!map)
    return;
  const uint64_t R = map->realBlockSize();
  const uint64_t B = map->blockSize();
  const DiskRegionRef next = map->zoneStartingAt(p.end());
  const bool freeAfter = next && next->isFree();
  // One more entry is counted unless free space already follows, leaving room for the free zone
  // that shrinking would open there.
  const uint64_t entries = uint64_t(map->realPartitionCount()) + (freeAfter ? 0 : 1);
  // Entries take real blocks while sizes count map blocks: 10 entries with R 2048 and B 512 need
  // 40. The cap keeps the minimum from exceeding the current size.
  p.setMinimumSize(std::min<uint64_t>(entries * R / B, p.size()));
  p.setMaximumSize(R * 1024);
  p.setFilesystemValidity(kFilesystemValidityValid);
}

bool ApplePartitionMapSupportObject::resizeVolumeToSize(uint64_t size, KXOperationContext &context,
                                                        PartOperationDelegate *delegate, uint32_t options,
                                                        Error *error) {
  (void)context;
  (void)delegate;
  (void)options;
  PartitionObj &p = partition();
  if (size < p.minimumSize()) {
    if (error)
      *error = Error(PartitionSupportErrorDomain, kPartitionSupportErrorOther);
    return false;
  }
  // A missing map or a refused resize returns false and leaves the error untouched.
  PartitionMap *map = p.partitionMap();
  return map && map->resizePartitionWithID(p.partitionID(), size);
}
