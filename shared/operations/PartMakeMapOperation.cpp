#include "shared/operations/PartMakeMapOperation.h"

#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/maps/PartitionMapDetector.h"

std::shared_ptr<PartMakeMapOperation> PartMakeMapOperation::createNewPartitionMapOfType(
    const PartitionMapScheme &scheme, const KXDiskRef &device) {
  return std::shared_ptr<PartMakeMapOperation>(new PartMakeMapOperation(device, scheme));
}

PartOperationRef PartMakeMapOperation::clone() const {
  return std::shared_ptr<PartMakeMapOperation>(new PartMakeMapOperation(*this));
}

std::optional<std::string> PartMakeMapOperation::formattedParameters() const {
  return substituteFormat(KXLocalizedString("Partition map type \"%@\""),
                          {partitionTableType_ ? partitionTableType_->userVisibleName() : ""});
}

std::string PartMakeMapOperation::descriptiveName() const { return KXLocalizedString("Make Map"); }

std::string PartMakeMapOperation::statusString() const {
  return substituteFormat(KXLocalizedString("Create partition map on %@"),
                          {device() ? device()->shortDisplayName() : ""});
}

std::string PartMakeMapOperation::command() const {
  return "makemap " + (device() ? device()->identifier() : std::string("(null)")) + " " +
         (partitionTableType_ ? partitionTableType_->userVisibleName() : std::string("(null)"));
}

std::vector<std::string> PartMakeMapOperation::warnings() const {
  return {KXLocalizedString("All data on this device will be lost.")};
}

plist::Dictionary PartMakeMapOperation::parameters() const {
  plist::Dictionary parameters;
  if (partitionTableType_)
    parameters["Scheme"] = partitionTableType_->className();
  return parameters;
}

PartitionMapRef PartMakeMapOperation::applyWithContext(KXOperationContext &context) {
  if (!partitionTableType_ || !device())
    return nullptr;
  // The new map, its zones numbered as at the last apply.
  PartitionMap::usePartitionIDs(partitionIDs_ ? *partitionIDs_ : PartitionIDSet{});
  PartitionMapRef map = partitionTableType_->makeMap(device());
  partitionIDs_ = PartitionMap::stopUsingPartitionIDs();
  if (!map)
    return nullptr;

  // In a preview there is no cache, and nothing more to do; committing,
  // a disk that cannot be claimed refuses the operation.
  std::shared_ptr<DiskCache> cache = context.cacheForDisk(device(), &kKXDiskCacheOptionsWritable);
  if (!context.shouldCommit())
    return map;
  if (!cache)
    return nullptr;

  // Every other scheme's signatures go; a scheme that cannot wipe its own
  // does not stop the new map.
  const std::vector<const PartitionMapScheme *> schemes =
      PartitionMapDetector::sharedPartitionMapDetector().schemes();
  for (const PartitionMapScheme *scheme : schemes)
    if (scheme && scheme != partitionTableType_)
      scheme->invalidateWithDiskCache(*cache, *device());
  // The wiped blocks reach the disk before the new map is written through
  // a cache of its own.
  cache->flush();

  // The base flow writes the new map.
  return map;
}
