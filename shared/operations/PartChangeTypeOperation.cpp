#include "shared/operations/PartChangeTypeOperation.h"

#include "platform/foundation/localized.h"

std::shared_ptr<PartChangeTypeOperation> PartChangeTypeOperation::changeTypeOperationForDevice(
    const KXDiskRef &device, int64_t partitionID, const std::string &targetType) {
  return std::shared_ptr<PartChangeTypeOperation>(new PartChangeTypeOperation(device, partitionID, targetType));
}

PartOperationRef PartChangeTypeOperation::clone() const {
  return std::shared_ptr<PartChangeTypeOperation>(new PartChangeTypeOperation(*this));
}

std::string PartChangeTypeOperation::descriptiveName() const { return KXLocalizedString("Change Type"); }

std::string PartChangeTypeOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  return "change-type " + (device() ? device()->identifier() : std::string("(null)")) + " " +
         std::to_string(index) + " \"" + opType_ + "\"";
}

std::string PartChangeTypeOperation::statusString() const {
  const std::string disk = device() ? device()->shortDisplayName() : "";
  if (!partitionMapBefore())
    return substituteFormat(KXLocalizedString("Change type of partition on %@"), {disk});
  return substituteFormat(KXLocalizedString("Change type of partition %@ on %@"), {partitionNames(), disk});
}

plist::Dictionary PartChangeTypeOperation::parameters() const { return {{"New type", opType_}}; }

std::vector<std::string> PartChangeTypeOperation::warnings() const {
  return {KXLocalizedString("Changing partition types can lead to data loss.")};
}

std::optional<std::string> PartChangeTypeOperation::formattedParameters() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  return substituteFormat(KXLocalizedString("New type: %@"),
                          {before ? before->displayNameForPartitionType(opType_, false) : opType_});
}

PartitionMapRef PartChangeTypeOperation::applyWithContext(KXOperationContext &) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  if (!copy->changeTypeOfPartition(partition(), opType_))
    return nullptr;
  return copy;
}
