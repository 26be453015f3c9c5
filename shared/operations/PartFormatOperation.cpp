#include "shared/operations/PartFormatOperation.h"

#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/model/PartitionSupport.h"

namespace {

// A plain value of a request's value, for the list and the log.
plist::Value plainValue(const FormatValue &value) {
  struct Plain {
    plist::Value operator()(FormatNull) const { return std::string(); }
    plist::Value operator()(bool b) const { return b; }
    plist::Value operator()(int64_t i) const { return i; }
    plist::Value operator()(uint64_t u) const { return static_cast<int64_t>(u); }
    plist::Value operator()(const std::string &s) const { return s; }
    plist::Value operator()(const PartitionSupportClass *) const { return description; }
    plist::Value operator()(const std::shared_ptr<PartitionRef> &) const { return description; }
    plist::Value operator()(const std::weak_ptr<KXOperationControllerServices> &) const { return description; }
    std::string description;
  };
  return std::visit(Plain{value.description()}, value.storage());
}

} // namespace

std::shared_ptr<PartFormatOperation> PartFormatOperation::formatOperationForDevice(const KXDiskRef &device,
                                                                                  int64_t partitionID,
                                                                                  const FormatParameters &parameters) {
  return std::shared_ptr<PartFormatOperation>(new PartFormatOperation(device, partitionID, parameters));
}

PartOperationRef PartFormatOperation::clone() const {
  return std::shared_ptr<PartFormatOperation>(new PartFormatOperation(*this));
}

std::string PartFormatOperation::descriptiveName() const { return KXLocalizedString("Format"); }

std::string PartFormatOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  std::string line =
      "format " + (device() ? device()->identifier() : std::string("(null)")) + " " + std::to_string(index);
  for (const auto &[key, value] : parameters_)
    line += value.isNull() ? " " + key : " " + key + "=" + value.description();
  return line;
}

std::vector<std::string> PartFormatOperation::warnings() const {
  std::vector<std::string> warnings{KXLocalizedString("Partition will be formatted.")};
  if (const FormatValue *name = parameters_.find(kFormatVolumeName); name && name->stringValue().empty())
    warnings.push_back(KXLocalizedString("Empty volume names are confusing and may not work on all systems."));
  if (const PartitionSupportClass *cls = filesystemSupportClass())
    cls->addWarnings(warnings, *this);
  return warnings;
}

plist::Dictionary PartFormatOperation::parameters() const {
  plist::Dictionary plain;
  for (const auto &[key, value] : parameters_)
    plain[key] = plainValue(value);
  return plain;
}

std::optional<std::string> PartFormatOperation::formattedParameters() const {
  const PartitionSupportClass *cls = filesystemSupportClass();
  if (!cls)
    return std::nullopt;
  return cls->formattedParametersFromFormatParameters(parameters_);
}

bool PartFormatOperation::setName(const std::string &name) {
  FormatParameters renamed = parameters_;
  renamed.set(kFormatVolumeName, name);
  setFormatParameters(renamed);
  return true;
}

std::optional<KXAffectedPartitions> PartFormatOperation::affectedPartitions() const {
  return KXAffectedPartitions{KXAffectedPartition::affectedPartitionWithPartition(partitionRef(), KXOverwritesPartition)};
}

PartitionMapRef PartFormatOperation::applyWithContext(KXOperationContext &context) {
  // The partition, on a copy of the map before this operation.
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  PartitionMapRef copy = before->copy();
  std::shared_ptr<PartitionObj> p = copy->partitionByID(partition());
  if (!p || p->isFree())
    return nullptr;

  // Its size in bytes, kept for the commit.
  partitionSize_ = p->sizeInBytes();

  // The chosen filesystem's support class, and its formatting support.
  const PartitionSupportClass *cls = filesystemSupportClass();
  if (!cls)
    return nullptr;
  std::unique_ptr<PartitionSupportObject> object = cls->supportObjectWithPartition(*p);
  PartitionSupportFormatting *formatting = formattingSupport(object.get());
  if (!formatting)
    return nullptr;

  // A preview checks the request and declares what the format needs;
  // a commit formats.
  if (!formatting->formatVolumeWithParameters(parameters_, context, delegate()))
    return nullptr;

  // The new filesystem's properties.
  p->setFilesystemProperties(formatting->filesystemPropertiesAfterFormatWithParameters(&parameters_));

  // Too large for the new filesystem.
  p->setMaximumSize(formatting->maximumSizeAfterFormatWithParameters(&parameters_));
  if (p->realMaximumSize() < p->size())
    return nullptr;

  // Too small for it.
  p->setMinimumSize(formatting->minimumSizeAfterFormatWithParameters(&parameters_));
  if (p->size() < p->realMinimumSize())
    return nullptr;

  // The partition takes the support class, the volume name and a valid filesystem.
  p->setAttributeValue(TMValue(cls->className()), kSupportClass);
  const FormatValue *name = parameters_.find(kFormatVolumeName);
  p->setName(name ? std::optional<std::string>(name->stringValue()) : std::nullopt);
  p->setFilesystemValidity(kFilesystemValidityValid);

  // The map with the formatted partition.
  return copy;
}

bool PartFormatOperation::commitWithContext(KXOperationContext &context) {
  // The map as the operations before this one left it.  It is frozen
  // and shared: the format and the refresh run on a copy, which takes
  // its place for the rest of the commit.
  const auto &controller = context.operationController();
  const PartitionSupportClass *cls = filesystemSupportClass();
  if (!controller || !device() || !cls)
    return false;
  FrozenPartitionMapRef map = controller->partitionMapForDevice(device(), kPMCMapOptionNoInteraction);
  if (!map)
    return false;
  PartitionMapRef working = map->copy();
  std::shared_ptr<PartitionObj> p = working->partitionByID(partition());
  if (!p || p->isFree())
    return false;
  std::unique_ptr<PartitionSupportObject> object = cls->supportObjectWithPartition(*p);
  PartitionSupportFormatting *formatting = formattingSupport(object.get());
  if (!formatting)
    return false;

  // The format itself.
  const bool formatted = formatting->formatVolumeWithParameters(parameters_, context, delegate());

  // The partition is read again and the map published, whatever the answer.
  object.reset();
  p->updateFileSystemData();
  controller->setPartitionMap(PartitionMap::freeze(working), device());
  if (std::shared_ptr<PartMapController> mapController = context.mapController())
    mapController->mountDiskLater(device());

  // The support class has recorded why.
  if (!formatted)
    return false;

  // The apply formats once more, and the map is written.
  return PartDiskOperation::commitWithContext(context);
}
