#include "shared/operations/PartMapConvertOperation.h"

#include <algorithm>

#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/disk/DiskCache.h"
#include "shared/model/PartitionSupport.h"
#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/operations/PartResizeOperation.h"

const char *const kPartMapConvertOperationErrorDomain = "com.osgrove-systems.Tamsel.PartMapConvertOperation";

namespace {

bool sameDevice(const KXDiskRef &a, const KXDiskRef &b) { return a == b || (a && b && a->isEqual(*b)); }

Error convertError(long code, const std::string &description) {
  return Error(kPartMapConvertOperationErrorDomain, code, {{kErrorLocalizedDescriptionKey, description}});
}

} // namespace

std::shared_ptr<PartMapConvertOperation> PartMapConvertOperation::partMapConvertOperationForDevice(
    const KXDiskRef &device, const PartitionMapScheme &scheme) {
  return std::shared_ptr<PartMapConvertOperation>(new PartMapConvertOperation(device, scheme));
}

PartOperationRef PartMapConvertOperation::clone() const {
  return std::shared_ptr<PartMapConvertOperation>(new PartMapConvertOperation(*this));
}

std::string PartMapConvertOperation::descriptiveName() const {
  return KXLocalizedString("Change Partition Scheme");
}

std::string PartMapConvertOperation::command() const {
  return "convert " + (device() ? device()->identifier() : std::string("(null)")) + " to " +
         (scheme_ ? scheme_->className() : std::string("(null)"));
}

plist::Dictionary PartMapConvertOperation::parameters() const {
  plist::Dictionary parameters;
  if (scheme_)
    parameters["Scheme"] = scheme_->className();
  return parameters;
}

std::optional<std::string> PartMapConvertOperation::formattedParameters() const {
  return substituteFormat(KXLocalizedString("New scheme %@"), {scheme_ ? scheme_->userVisibleName() : ""});
}

std::vector<std::string> PartMapConvertOperation::warnings() const {
  std::vector<std::string> warnings;
  if (hasSystemPartitions_)
    warnings.push_back(KXLocalizedString("System partitions will be deleted."));
  if (haveReserved_)
    warnings.push_back(KXLocalizedString(
        "Some space has been temporarily reserved that will not be usable until after you have committed your "
        "operations."));
  return warnings;
}

bool PartMapConvertOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  if (!disk || !sameDevice(device(), disk->device()))
    return false;
  if (other.isKindOf(PartOperationKind::Resize))
    return static_cast<const PartResizeOperation &>(other).isGrow();
  return other.isKindOf(PartOperationKind::Wrap) || other.isKindOf(PartOperationKind::Create);
}

bool PartMapConvertOperation::addProperty(const TMPropertyRef &property, int64_t partitionID) {
  if (!property)
    return false;
  // A later value of the same property replaces the earlier one.
  for (PropertyRecord &record : properties_)
    if (record.partition == partitionID && record.property && record.property->key() == property->key()) {
      record = PropertyRecord{partitionID, property};
      return true;
    }
  // Only a property the new scheme can create, of a partition the map holds.
  if (!scheme_ || !scheme_->canCreatePartitionWithProperty(property->key()))
    return false;
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before || !before->partitionByID(partitionID))
    return false;
  // The property is recorded for the new map.
  properties_.push_back(PropertyRecord{partitionID, property});
  return true;
}

PartitionMapRef PartMapConvertOperation::buildNewMap(const PartitionMap &before) {
  PartitionMapRef map;
  for (;;) {
    // 3.1 The new map, its zones numbered as at the last apply.
    PartitionMap::usePartitionIDs(partitionIDs_ ? *partitionIDs_ : PartitionIDSet{});
    map = scheme_->makeMap(before.device(), size_t(newMapRequiredSize_));
    partitionIDs_ = PartitionMap::stopUsingPartitionIDs();
    if (!map)
      return nullptr;
    // 3.2, 3.3
    map->setIgnoreOverlappingZones(before.ignoreOverlappingZones());
    hasSystemPartitions_ = false;

    // 3.4 Every partition carried over in entry order.
    for (const std::shared_ptr<PartitionObj> &old : before.partitions()) {
      if (!old || old->isFree())
        continue;
      std::optional<std::string> type = scheme_->mapPartitionTypeForPartition(old.get(), old->type(), before.scheme());
      if (!type) {
        if (old->isSystem()) {
          hasSystemPartitions_ = true;
          continue;
        }
        setFailureError(convertError(
            kPartMapConvertErrorUnmappableType,
            substituteFormat(KXLocalizedString("Unable to map partition type for partition %@."), {old->name()})));
        return nullptr;
      }
      TMPropertyList gathered;
      for (const PropertyRecord &record : properties_)
        if (record.partition == old->partitionID() && record.property)
          gathered.push_back(record.property);
      std::shared_ptr<PartitionObj> carried = scheme_->convertPartition(*old);
      if (!carried)
        return nullptr;
      carried->setType(*type);
      if (!map->addPartitionWithProperties(carried, gathered.empty() ? nullptr : &gathered))
        return nullptr;
      // The filesystem is still recognised under its new type.
      if (const PartitionSupportClass *cls = PartitionSupportClass::supportClassFor(*old))
        carried->setAttributeValue(TMValue(cls->className()), kSupportClass);
    }

    // 3.5 A table too small for its entries is built again at the size
    //     it needs; later replays start at that size.
    newMapRequiredSize_ = map->requiredSize();
    if (map->requiredSize() <= map->actualSize())
      break;
  }
  // The new map's system partitions are worked out.
  if (!map->recomputeSystemPartitions())
    return nullptr;
  return map;
}

uint64_t PartMapConvertOperation::spaceToReserve(const PartitionMap &before, const PartitionMap &after) {
  // 5.1 Where the new usable area reaches past the old one.
  uint64_t reserve = 0;
  if (before.usableStart() > after.usableStart())
    reserve += before.usableStart() - after.usableStart();
  if (after.usableEnd() > before.usableEnd())
    reserve += after.usableEnd() - before.usableEnd();
  // 5.2 What the old map's partitions, dropped ones included, still hold
  //     that the new map shows free.
  const int64_t usableFrom = int64_t(after.usableStart());
  const int64_t usableTo = int64_t(after.usableEnd()) + 1;
  for (const std::shared_ptr<PartitionObj> &old : before.partitions()) {
    if (!old || old->ignoreForMoving())
      continue;
    const int64_t from = std::max(old->base(), usableFrom);
    const int64_t to = std::min(old->end(), usableTo);
    int64_t at = from;
    while (at < to) {
      DiskRegionRef zone = after.zoneAtOrAfter(at);
      if (!zone || zone->base() >= to)
        break;
      if (zone->isFree()) {
        const int64_t overlapFrom = std::max(zone->base(), from);
        const int64_t overlapTo = std::min(zone->end(), to);
        if (overlapTo > overlapFrom)
          reserve += uint64_t(overlapTo - overlapFrom);
      }
      if (zone->end() <= at)
        break; // an empty zone: nothing further to walk
      at = zone->end();
    }
  }
  return reserve;
}

PartitionMapRef PartMapConvertOperation::applyWithContext(KXOperationContext &context) {
  // The old map must be a recognised one, and the new scheme and the disk known.
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before || !before->isRecognised() || !scheme_ || !device())
    return nullptr;

  // The new map is built before anything on the disk changes, so that
  // a map that cannot be built leaves the old scheme readable.
  PartitionMapRef map = buildNewMap(*before);
  if (!map)
    return nullptr;

  if (!context.shouldCommit()) {
    // The commit's whole-disk cache, declared.
    context.cacheForDisk(device(), &kKXDiskCacheOptionsWritable);
    // The blocks the old map still holds until the commit.
    if (const uint64_t reserve = spaceToReserve(*before, *map)) {
      map->setTemporarilyReservedSpace(reserve);
      haveReserved_ = true;
    }
    return map;
  }

  // The old scheme's signatures go, now that the new map is known.
  std::shared_ptr<DiskCache> cache = context.cacheForDisk(device(), &kKXDiskCacheOptionsWritable);
  if (!cache)
    return nullptr;
  const bool invalidated = before->scheme().invalidateWithDiskCache(*cache, *device()) && cache->flush();

  // The new map is not written over a scheme that may still be read.
  if (!invalidated) {
    setFailureError(convertError(kPartMapConvertErrorInvalidation,
                                 KXLocalizedString("Tamsel could not remove the old partition scheme, so the new "
                                                   "partition scheme was not written. The old scheme may be partly "
                                                   "erased.")));
    return nullptr;
  }
  // The base flow writes it.
  return map;
}
