#include "shared/operations/PartDestroyOperation.h"

#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/model/PartitionSupport.h"

std::shared_ptr<PartDestroyOperation> PartDestroyOperation::destroyOperationForDevice(const KXDiskRef &device,
                                                                                     int64_t partitionID) {
  return std::shared_ptr<PartDestroyOperation>(new PartDestroyOperation(device, partitionID));
}

PartOperationRef PartDestroyOperation::clone() const {
  return std::shared_ptr<PartDestroyOperation>(new PartDestroyOperation(*this));
}

std::string PartDestroyOperation::descriptiveName() const { return KXLocalizedString("Destroy"); }

std::string PartDestroyOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  return "destroy " + (device() ? device()->identifier() : std::string("(null)")) + " " + std::to_string(index);
}

std::vector<std::string> PartDestroyOperation::warnings() const {
  return {KXLocalizedString("Partition will be deleted.")};
}

PartitionMapRef PartDestroyOperation::applyWithContext(KXOperationContext &context) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  // A partition that is gone: dropped without a reason.
  PartitionMapRef copy = before->copy();
  std::shared_ptr<PartitionObj> partition = copy->partitionByID(this->partition());
  if (!partition)
    return nullptr;

  // Recorded in a preview; at commit the partition is claimed (and so
  // unmounted).  A failed claim has recorded its error.
  if (!context.claimPartition(partition))
    return nullptr;

  // The filesystem's veto.
  std::unique_ptr<PartitionSupportObject> support = partition->supportObject();
  if (PartitionSupportDestruction *destruction = destructionSupport(support.get()))
    if (!destruction->willDestroyPartitionWithContext(context))
      return nullptr;

  // The entry goes.
  if (!copy->destroyPartitionWithID(this->partition())) {
    setFailureReason(KXLocalizedString("Unable to delete the specified partition."));
    return nullptr;
  }
  return copy;
}

bool PartDestroyOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  if (!disk || !device() || !disk->device())
    return false;
  if (device() != disk->device() && !device()->isEqual(*disk->device()))
    return false;
  return other.isKindOf(PartOperationKind::GroupMove) || other.isKindOf(PartOperationKind::Format);
}
