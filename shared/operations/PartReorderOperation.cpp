/*
 * Moves a partition's entry to another index on a copy of the map and leaves preview, commit and
 * map writing to the base flow. The partition is held by ID and its present index is looked up
 * anew on each run, so earlier changes to the entry order do not make it stale.
 */
#include "shared/operations/PartReorderOperation.h"

#include "platform/foundation/localized.h"

std::shared_ptr<PartReorderOperation> PartReorderOperation::reorderOperationForDevice(const KXDiskRef &device,
                                                                                     int64_t partitionID,
                                                                                     uint64_t newIndex) {
  return std::shared_ptr<PartReorderOperation>(new PartReorderOperation(device, partitionID, newIndex));
}

PartOperationRef PartReorderOperation::clone() const {
  return std::shared_ptr<PartReorderOperation>(new PartReorderOperation(*this));
}

std::string PartReorderOperation::descriptiveName() const { return KXLocalizedString("Reorder"); }

std::string PartReorderOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  // Index 0 stands in when there is no map before.
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  return "reorder " + (device() ? device()->identifier() : std::string("(null)")) + " " + std::to_string(index) +
         " " + std::to_string(static_cast<unsigned long>(opIndex_));
}

plist::Dictionary PartReorderOperation::parameters() const { return {{"Index", int64_t(opIndex_)}}; }

PartitionMapRef PartReorderOperation::applyWithContext(KXOperationContext &) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  if (!copy->canReorderPartition(partition()))
    return nullptr;
  const size_t index = copy->indexFromID(partition());
  // Guards against an ID without an entry: with 4 partitions, indexes 0 to 3 pass and 4 or more
  // gives null. The target index is judged by reorderPartition().
  if (index >= copy->partitions().size())
    return nullptr;
  if (!copy->reorderPartition(index, size_t(opIndex_)))
    return nullptr;
  return copy;
}
