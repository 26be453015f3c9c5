#include "shared/operations/PartCreateOperation.h"

#include <algorithm>

#include "platform/foundation/localized.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/maps/gpt/GPTPartitionObj.h"
#include "shared/model/PartitionSupport.h"
#include "shared/operations/BlockFormatter.h"

const char *const PartCreateOperationErrorDomain = "PartCreateOperationErrorDomain";

namespace {

// A format whose integer placeholders (%llu, %lu, %ld) are filled in order
// with the %@ placeholders.
std::string fillPlaceholders(std::string format, const std::vector<std::string> &values) {
  for (const char *integer : {"%llu", "%lu", "%ld"})
    for (size_t at = format.find(integer); at != std::string::npos; at = format.find(integer, at + 2))
      format.replace(at, std::char_traits<char>::length(integer), "%@");
  return substituteFormat(std::move(format), values);
}

// Text of an optional value as a log line shows a nil object.
std::string orNull(const std::optional<std::string> &text) { return text ? *text : "(null)"; }

TMPropertyList::iterator findKey(TMPropertyList &list, const std::string &key) {
  return std::find_if(list.begin(), list.end(), [&](const TMPropertyRef &p) { return p && p->key() == key; });
}

} // namespace

std::shared_ptr<PartCreateOperation> PartCreateOperation::createOperationForDevice(
    const KXDiskRef &device, const std::optional<std::string> &name, const std::optional<std::string> &type,
    int64_t base, uint64_t size, int64_t partitionID) {
  return std::shared_ptr<PartCreateOperation>(new PartCreateOperation(device, name, type, base, size, partitionID));
}

PartCreateOperation::PartCreateOperation(const KXDiskRef &device, const std::optional<std::string> &name,
                                         const std::optional<std::string> &type, int64_t base, uint64_t size,
                                         int64_t partitionID)
    : PartDiskOperation(device, partitionID == -1 ? PartitionMap::getAndIncrementNextPartitionID() : partitionID),
      opPartitionType_(type), opPartitionName_(name), opBase_(base), opSize_(size), origBase_(base) {}

PartCreateOperation::PartCreateOperation(const PartCreateOperation &source)
    : PartDiskOperation(source), opPartitionType_(source.opPartitionType_),
      opPartitionName_(source.opPartitionName_), opBase_(source.opBase_), opSize_(source.opSize_),
      origBase_(source.origBase_), properties_(source.properties_), scheme_(source.scheme_) {}

PartOperationRef PartCreateOperation::clone() const {
  return std::shared_ptr<PartCreateOperation>(new PartCreateOperation(*this));
}

std::optional<std::string> PartCreateOperation::formattedParameters() const {
  std::string typeName;
  if (auto t = typeToUse()) {
    const FrozenPartitionMapRef &before = partitionMapBefore();
    typeName = before ? before->displayNameForPartitionType(*t, true) : *t;
  }
  return fillPlaceholders(KXLocalizedString("Size %@ (%llu %@), name \"%@\", type \"%@\", start block %llu"),
                          {blockFormatterString(opSize_), std::to_string(opSize_),
                           opSize_ == 1 ? KXLocalizedString("block") : KXLocalizedString("blocks"),
                           opPartitionName_.value_or(""), typeName, std::to_string(uint64_t(opBase_))});
}

std::string PartCreateOperation::descriptiveName() const { return KXLocalizedString("Create"); }

std::string PartCreateOperation::statusString() const {
  return substituteFormat(KXLocalizedString("Create partition %@ on %@"),
                          {partitionNames(), device() ? device()->shortDisplayName() : ""});
}

std::string PartCreateOperation::command() const {
  return "create " + std::to_string(partition()) + " " + (device() ? device()->identifier() : "(null)") + " \"" +
         orNull(opPartitionType_) + "\" " + std::to_string(opSize_) + " blocks " + std::to_string(uint64_t(opBase_)) +
         " \"" + orNull(opPartitionName_) + "\"";
}

std::vector<std::string> PartCreateOperation::warnings() const {
  if (!opPartitionName_ || opPartitionName_->empty())
    return {KXLocalizedString("Empty partition names are confusing and may not work on all systems.")};
  return {};
}

plist::Dictionary PartCreateOperation::parameters() const {
  // The dictionary stops at the first value that is missing.
  plist::Dictionary parameters;
  if (!opPartitionType_)
    return parameters;
  parameters["Type"] = *opPartitionType_;
  parameters["Base"] = opBase_;
  parameters["Size"] = int64_t(opSize_);
  if (!opPartitionName_)
    return parameters;
  parameters["Name"] = *opPartitionName_;
  parameters["ID"] = partition();
  return parameters;
}

std::string PartCreateOperation::partitionNames() const { return opPartitionName_.value_or(""); }

bool PartCreateOperation::setName(const std::optional<std::string> &name) {
  opPartitionName_ = name;
  return true;
}

void PartCreateOperation::setType(const std::optional<std::string> &type) {
  opPartitionType_ = type;
  scheme_ = nullptr;
}

std::optional<std::string> PartCreateOperation::typeToUse() const {
  if (!opPartitionType_)
    return std::nullopt;
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (scheme_ && before && &before->scheme() != scheme_)
    return before->scheme().mapPartitionTypeForPartition(nullptr, *opPartitionType_, *scheme_);
  return opPartitionType_;
}

bool PartCreateOperation::addProperty(const TMPropertyRef &property) {
  if (!property)
    return false;
  if (properties_) {
    auto held = findKey(*properties_, property->key());
    if (held != properties_->end()) {
      *held = property;
      return true;
    }
  }
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before || !before->scheme().canCreatePartitionWithProperty(property->key()))
    return false;
  if (!properties_)
    properties_.emplace();
  properties_->push_back(property);
  return true;
}

PartitionMapRef PartCreateOperation::applyWithContext(KXOperationContext &context) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    return nullptr;
  // A copy of the map before this operation; the scheme defaults to its scheme.
  PartitionMapRef copy = before->copy();
  if (!scheme_)
    scheme_ = &copy->scheme();

  // A type that cannot exist in the current scheme.
  std::optional<std::string> type = typeToUse();
  if (!type)
    return nullptr;

  // The new partition.
  std::shared_ptr<PartitionObj> created = copy->createPartitionOfType(
      *type, opBase_, opSize_, opPartitionName_, partition(), properties_ ? &*properties_ : nullptr);
  if (!created) {
    context.setFailureError(
        Error(PartCreateOperationErrorDomain, kPartCreateOperationErrorMapRefused,
              {{kErrorLocalizedDescriptionKey,
                KXLocalizedString("Unable to create new partition with specified details.")}}));
    return nullptr;
  }

  // The boot reserve of GUID partitions: a reserve the new partition got
  // is asked for explicitly by later replays; where the scheme or the
  // type has no such property, it goes.
  auto gpt = std::dynamic_pointer_cast<GPTPartitionObj>(created);
  TMPropertyRef bootable = gpt ? gpt->bootableProperty() : nullptr;
  const bool held = properties_ && findKey(*properties_, kGPTPropBootable) != properties_->end();
  if (bootable) {
    if (!held && gpt->bootState() == 1) {
      if (!properties_)
        properties_.emplace();
      properties_->push_back(bootable);
    }
  } else if (held) {
    properties_->erase(findKey(*properties_, kGPTPropBootable));
  }

  // The filesystem's veto.
  std::unique_ptr<PartitionSupportObject> support = created->supportObject();
  if (PartitionSupportCreation *creation = creationSupport(support.get()))
    if (!creation->willCreatePartitionWithContext(context))
      return nullptr;

  // The map with the new partition.
  return copy;
}
