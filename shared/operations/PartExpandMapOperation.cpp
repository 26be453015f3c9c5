#include "shared/operations/PartExpandMapOperation.h"

#include "platform/foundation/localized.h"

std::shared_ptr<PartExpandMapOperation> PartExpandMapOperation::expandMapOperationForDevice(
    const KXDiskRef &device) {
  return std::shared_ptr<PartExpandMapOperation>(new PartExpandMapOperation(device));
}

PartOperationRef PartExpandMapOperation::clone() const {
  return std::shared_ptr<PartExpandMapOperation>(new PartExpandMapOperation(*this));
}

std::string PartExpandMapOperation::descriptiveName() const { return KXLocalizedString("Expand P/map"); }

std::string PartExpandMapOperation::command() const {
  return "expand-pmap " + (device() ? device()->identifier() : std::string("(null)"));
}

PartitionMapRef PartExpandMapOperation::applyWithContext(KXOperationContext &) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before || !before->isRecognised())
    return nullptr;
  PartitionMapRef copy = before->copy();
  if (!copy->expand())
    return nullptr;
  return copy;
}

bool PartExpandMapOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  if (!disk || !device() || !disk->device())
    return false;
  if (device() != disk->device() && !device()->isEqual(*disk->device()))
    return false;
  return other.isKindOf(PartOperationKind::Create) || other.isKindOf(PartOperationKind::GroupMove);
}
