#include "shared/operations/PartSetPropertyOperation.h"

#include <mutex>

#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/controllers/PartMapController.h"
#include "shared/maps/gpt/GPTPartitionObj.h"
#include "shared/maps/gpt/GPTServices.h"

namespace {

bool sameDevice(const KXDiskRef &a, const KXDiskRef &b) { return a == b || (a && b && a->isEqual(*b)); }

plist::Value plistValue(const TMValue &value) {
  const TMValue::Storage &v = value.storage();
  if (const bool *b = std::get_if<bool>(&v))
    return plist::Value(*b);
  if (const int64_t *i = std::get_if<int64_t>(&v))
    return plist::Value(*i);
  if (const uint64_t *u = std::get_if<uint64_t>(&v))
    return plist::Value(static_cast<int64_t>(*u));
  if (const double *d = std::get_if<double>(&v))
    return plist::Value(*d);
  if (const std::string *s = std::get_if<std::string>(&v))
    return plist::Value(*s);
  return PartSetPropertyOperation::nullParameterValue();
}

// The factory the GUID map's tie-downs ask.
class SetPropertyOperationFactory : public GPTSetPropertyOperationFactory {
public:
  std::shared_ptr<PartOperation> setPropertyOperationForDevice(const MapDeviceRef &device, int64_t partitionID,
                                                               const TMPropertyRef &property,
                                                               const TMValue &value) override {
    KXDiskRef disk = kxDiskFromMapDevice(device);
    if (!disk || !property)
      return nullptr;
    return PartSetPropertyOperation::setPropertyOperationForDevice(disk, partitionID, property, value);
  }
};

} // namespace

std::shared_ptr<PartSetPropertyOperation> PartSetPropertyOperation::setPropertyOperationForDevice(
    const KXDiskRef &device, int64_t partitionID, const TMPropertyRef &property, const TMValue &value) {
  return std::shared_ptr<PartSetPropertyOperation>(new PartSetPropertyOperation(device, partitionID, property, value));
}

void PartSetPropertyOperation::installGPTSetPropertyOperationFactory() {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (!GPTSetPropertyOperationFactory::shared())
    GPTSetPropertyOperationFactory::setShared(std::make_shared<SetPropertyOperationFactory>());
}

plist::Value PartSetPropertyOperation::nullParameterValue() { return plist::Value(plist::Data{}); }

PartSetPropertyOperation::PartSetPropertyOperation(const KXDiskRef &device, int64_t partitionID, TMPropertyRef property,
                                                   TMValue value)
    : PartDiskOperation(device, partitionID), opProperty_(std::move(property)), opValue_(std::move(value)) {}

PartOperationRef PartSetPropertyOperation::clone() const {
  return std::shared_ptr<PartSetPropertyOperation>(new PartSetPropertyOperation(*this));
}

std::string PartSetPropertyOperation::descriptiveName() const { return KXLocalizedString("Set Property"); }

std::string PartSetPropertyOperation::statusString() const {
  const std::string propertyName = opProperty_ ? opProperty_->name() : std::string("(null)");
  const std::string disk = device() ? device()->shortDisplayName() : std::string("(null)");
  if (partitionMapBefore())
    return substituteFormat(KXLocalizedString("Set “%@” for partition %@ on %@"),
                            {propertyName, partitionNames(), disk});
  return substituteFormat(KXLocalizedString("Set “%@” for partition on %@"), {propertyName, disk});
}

std::string PartSetPropertyOperation::command() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  const unsigned long index = before ? static_cast<unsigned long>(before->indexFromID(partition())) : 0;
  return "set " + (device() ? device()->identifier() : std::string("(null)")) + " " + std::to_string(index) + " \"" +
         (opProperty_ ? opProperty_->description() : std::string("(null)")) + "\" \"" + opValue_.description() + "\"";
}

plist::Dictionary PartSetPropertyOperation::parameters() const {
  plist::Dictionary parameters;
  if (opProperty_) {
    plist::Dictionary property;
    property["Key"] = opProperty_->key();
    property["Name"] = opProperty_->name();
    property["Type"] = opProperty_->type();
    property["Value"] = plistValue(opProperty_->value());
    parameters["Property"] = std::move(property);
  }
  parameters["Value"] = plistValue(opValue_);
  return parameters;
}

bool PartSetPropertyOperation::clearsBootable() const {
  return opProperty_ && opProperty_->key() == kGPTPropBootable && !opValue_.boolValue();
}

std::string PartSetPropertyOperation::operationName() const {
  if (opProperty_ && opProperty_->key() == kGPTPropBootable)
    return opValue_.boolValue() ? "PartSetBootableOperation" : "PartUnsetBootableOperation";
  return PartDiskOperation::operationName();
}

bool PartSetPropertyOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  if (!disk || !sameDevice(device(), disk->device()))
    return false;
  return other.isKindOf(PartOperationKind::GroupMove) && clearsBootable();
}

PartitionMapRef PartSetPropertyOperation::applyWithContext(KXOperationContext &context) {
  (void)context;
  // The partition's index, on a copy of the map before this operation.
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before || !opProperty_)
    return nullptr;
  PartitionMapRef copy = before->copy();
  const size_t index = copy->indexFromID(partition());

  // The map's requires-write answer decides visibility and the map
  // write.
  Error error;
  if (copy->setProperty(*opProperty_, index, opValue_, &shouldBeVisible_, &error))
    return copy;
  if (!error.isEmpty())
    setFailureError(error);
  return nullptr;
}
