#include "shared/operations/PartSortOperation.h"

#include "platform/foundation/localized.h"
#include "shared/maps/apm/ApplePartitionMap.h"

std::shared_ptr<PartSortOperation> PartSortOperation::sortOperationForDevice(const KXDiskRef &device) {
  return std::shared_ptr<PartSortOperation>(new PartSortOperation(device));
}

PartOperationRef PartSortOperation::clone() const {
  return std::shared_ptr<PartSortOperation>(new PartSortOperation(*this));
}

std::string PartSortOperation::descriptiveName() const { return KXLocalizedString("Sort"); }

std::string PartSortOperation::statusString() const {
  return substituteFormat(KXLocalizedString("Sort partition map on %@"),
                          {device() ? device()->shortDisplayName() : ""});
}

std::string PartSortOperation::command() const {
  return "sort " + (device() ? device()->identifier() : std::string("(null)"));
}

PartitionMapRef PartSortOperation::applyWithContext(KXOperationContext &) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  // Only the Apple map sorts; the others refuse without a reason.
  auto *apple = dynamic_cast<ApplePartitionMap *>(copy.get());
  if (!apple)
    return nullptr;
  if (!apple->sortPartitions()) {
    setFailureReason(KXLocalizedString("Unexpected error trying to sort partitions."));
    return nullptr;
  }
  return copy;
}
