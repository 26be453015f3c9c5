// The add rules of the operation controller: when the user queues an
// operation, it may cancel an earlier one out, be folded into it, or replace
// it, so that the queue stays short and each partition's history readable.
// addOperation picks one rule per class of the new operation; whatever no
// rule matches ends in the generic add.
//
// Rules with a temporary undo manager (asOneUndoStep) revert their edits
// when they fail; the others register every edit on the controller's undo
// manager, which groups the edits of one pass of the main run loop into one
// undo step, and keep what they did when the replay then drops something.
#include "shared/controllers/KXOperationController.h"
#include "shared/controllers/KXOperationControllerLock.h"

#include <algorithm>
#include <optional>

#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeCaseInsensOperation.h"
#include "shared/operations/PartMakeCaseSensOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartMapConvertOperation.h"
#include "shared/operations/PartRenameOperation.h"
#include "shared/operations/PartReorderOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"
#include "shared/operations/PartWrapOperation.h"

namespace {

// A queued disk operation of the device.
const PartDiskOperation *onSameDevice(const PartOperationRef &queued, const KXDiskRef &device) {
  auto disk = dynamic_cast<const PartDiskOperation *>(queued.get());
  return disk && KXDiskRefEqual()(disk->device(), device) ? disk : nullptr;
}

// A queued disk operation of the device's partition `partitionID`.
const PartDiskOperation *onSamePartition(const PartOperationRef &queued, const KXDiskRef &device,
                                         int64_t partitionID) {
  const PartDiskOperation *disk = onSameDevice(queued, device);
  return disk && disk->partition() == partitionID ? disk : nullptr;
}

// A modified copy of a queued operation of a known class.
template <class T> std::shared_ptr<T> copyOf(const PartOperationRef &queued) {
  return std::static_pointer_cast<T>(queued->clone());
}

// Equal as the properties' values compare: numbers by value (a boolean YES
// equals 1), everything else by kind and content.
bool sameValue(const TMValue &a, const TMValue &b) {
  if (a.isNumber() && b.isNumber()) {
    const bool inexact = std::holds_alternative<double>(a.storage()) || std::holds_alternative<double>(b.storage());
    if (inexact) {
      auto asDouble = [](const TMValue &v) {
        if (auto d = std::get_if<double>(&v.storage()))
          return *d;
        if (std::holds_alternative<uint64_t>(v.storage()))
          return double(v.uint64Value());
        return double(v.int64Value());
      };
      return asDouble(a) == asDouble(b);
    }
    return a.int64Value() == b.int64Value() && a.uint64Value() == b.uint64Value();
  }
  return a == b;
}

// The value the property of an earlier change had in the map that change
// started from; none when the partition or the property is not there, or
// the value was not known.
std::optional<TMValue> valueBefore(const PartSetPropertyOperation &change) {
  const FrozenPartitionMapRef &map = change.partitionMapBefore();
  std::shared_ptr<PartitionObj> partition = map ? map->partitionByID(change.partition()) : nullptr;
  std::shared_ptr<const TMPropertyList> properties = partition ? partition->properties() : nullptr;
  TMPropertyRef held =
      properties && change.property() ? TMProperty::find(properties.get(), change.property()->key()) : nullptr;
  if (!held || held->value().isNil())
    return std::nullopt;
  return held->value();
}

// The HFS format parameter the wrap and unwrap rules change.
const char *const kHFSFormatWrappedKey = "Wrapped";

// A queued format whose support class is the HFS one.
const PartFormatOperation *hfsFormat(const PartOperationRef &queued) {
  if (!queued->isKindOf(PartOperationKind::Format))
    return nullptr;
  auto format = static_cast<const PartFormatOperation *>(queued.get());
  const PartitionSupportClass *cls = format->filesystemSupportClass();
  return cls && cls->isKindOfClass("HFSPartitionSupportClass") ? format : nullptr;
}

} // namespace

PartOperationRef KXOperationController::operationAt(size_t index) const {
  std::lock_guard<std::mutex> guard(queueLock_);
  return index < pendingOperations_.size() ? pendingOperations_[index] : nullptr;
}

size_t KXOperationController::queueLength() const {
  std::lock_guard<std::mutex> guard(queueLock_);
  return pendingOperations_.size();
}

bool KXOperationController::addByRule(const PartOperationRef &operation) {
  using K = PartOperationKind;
  // The first class in this order that the operation is a kind of.
  if (operation->isKindOf(K::Resize))
    return addResizeOperation(std::static_pointer_cast<PartResizeOperation>(operation));
  if (operation->isKindOf(K::Destroy))
    return addDestroyOperation(std::static_pointer_cast<PartDestroyOperation>(operation));
  if (operation->isKindOf(K::MakeMap))
    return addMakeMapOperation(std::static_pointer_cast<PartMakeMapOperation>(operation));
  if (operation->isKindOf(K::Rename))
    return addRenameOperation(std::static_pointer_cast<PartRenameOperation>(operation));
  if (operation->isKindOf(K::MapConvert))
    return addMapConvertOperation(std::static_pointer_cast<PartMapConvertOperation>(operation));
  if (operation->isKindOf(K::Format))
    return addFormatOperation(std::static_pointer_cast<PartFormatOperation>(operation));
  if (operation->isKindOf(K::SetProperty))
    return addSetPropertyOperation(std::static_pointer_cast<PartSetPropertyOperation>(operation));
  if (operation->isKindOf(K::ChangeType))
    return addChangeTypeOperation(std::static_pointer_cast<PartChangeTypeOperation>(operation));
  if (operation->isKindOf(K::Reorder))
    return addReorderOperation(std::static_pointer_cast<PartReorderOperation>(operation));
  if (operation->isKindOf(K::MakeCaseSens))
    return addMakeCaseSensOperation(std::static_pointer_cast<PartMakeCaseSensOperation>(operation));
  if (operation->isKindOf(K::MakeCaseInsens))
    return addMakeCaseInsensOperation(std::static_pointer_cast<PartMakeCaseInsensOperation>(operation));
  if (operation->isKindOf(K::Wrap))
    return addWrapOperation(std::static_pointer_cast<PartWrapOperation>(operation));
  if (operation->isKindOf(K::Unwrap))
    return addUnwrapOperation(std::static_pointer_cast<PartUnwrapOperation>(operation));
  return addSimpleOperation(operation);
}

// ---------------------------------------------------------------- resize

bool KXOperationController::addResizeOperation(const std::shared_ptr<PartResizeOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  return asOneUndoStep([&] {
    // 1. The size before this resize, as the queue leaves the partition.
    uint64_t sizeBefore = PartResizeOperation::kUnsetSize;
    const FrozenPartitionMapRef previewed = partitionMapForDevice(device);
    std::shared_ptr<PartitionObj> partition = previewed ? previewed->partitionByID(id) : nullptr;
    if (partition)
      sizeBefore = partition->size();
    // 2. The latest earlier resize or create of the partition.
    bool queueIt = true;
    for (size_t n = queueLength(); n-- > 0;) {
      PartOperationRef queued = operationAt(n);
      if (!queued || !onSamePartition(queued, device, id))
        continue;
      if (queued->isKindOf(PartOperationKind::Resize)) {
        // The new resize takes its place; both cancel out when the size
        // comes back to where the earlier one started.
        sizeBefore = static_cast<const PartResizeOperation &>(*queued).origSize();
        removeOpAtIndex(n);
        queueIt = operation->size() != sizeBefore;
        break;
      }
      if (queued->isKindOf(PartOperationKind::Create) && !queued->isKindOf(PartOperationKind::Clone)) {
        // The partition does not exist yet: it is made at the new size.
        auto create = copyOf<PartCreateOperation>(queued);
        create->setSize(operation->size());
        replaceOpAtIndex(n, create);
        queueIt = false;
        break;
      }
      if (queued->isKindOf(PartOperationKind::Wrap) && partition) {
        // The resize goes before the wrap: the size the partition must have
        // before it to have the new size after it.
        auto wrap = static_cast<const PartWrapOperation *>(queued.get());
        operation->setSize(wrap->sizeBeforeForSizeAfter(operation->size(), *partition));
        if (const FrozenPartitionMapRef &map = wrap->partitionMapBefore())
          if (auto unwrapped = map->partitionByID(id))
            sizeBefore = unwrapped->size();
      }
    }
    // 3.
    if (queueIt) {
      operation->setOrigSize(sizeBefore);
      insertOperation(operation);
    }
    // 4.
    return recalculateMoveOperationForDevice(device);
  });
}

// ---------------------------------------------------------------- destroy

bool KXOperationController::addDestroyOperation(const std::shared_ptr<PartDestroyOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  // 1.
  for (size_t i = 0;;) {
    PartOperationRef queued = operationAt(i);
    if (!queued)
      break;
    if (!onSamePartition(queued, device, id)) {
      i++;
      continue;
    }
    if (queued->isKindOf(PartOperationKind::Create)) {
      // The partition never existed.
      cancelOperationAtIndex(i);
      return true;
    }
    if (queued->isKindOf(PartOperationKind::Wipe)) {
      // A wipe stays, before the delete.
      i++;
      continue;
    }
    // The partition goes away: its other changes are moot.
    removeOpAtIndex(i);
  }
  // 2. The replay drops the delete when it does not apply.
  insertOperation(operation);
  recalculateMoveOperationForDevice(device);
  return true;
}

// ---------------------------------------------------------------- new map

bool KXOperationController::addMakeMapOperation(const std::shared_ptr<PartMakeMapOperation> &operation) {
  OwnerLockScope owner(*this);
  // Every operation of the disk loses its meaning with a new map.
  for (size_t i = 0;;) {
    PartOperationRef queued = operationAt(i);
    if (!queued)
      break;
    if (onSameDevice(queued, operation->device()))
      removeOpAtIndex(i);
    else
      i++;
  }
  return addSimpleOperation(operation);
}

// ---------------------------------------------------------------- rename

bool KXOperationController::addRenameOperation(const std::shared_ptr<PartRenameOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  bool recomputeFailed = false;
  const bool added = asOneUndoStep([&] {
    // 1.
    bool recomputeDue = false;
    bool formatTookName = false;
    for (size_t i = 0;;) {
      PartOperationRef queued = operationAt(i);
      if (!queued)
        break;
      if (!onSamePartition(queued, device, id)) {
        i++;
        continue;
      }
      if (queued->isKindOf(PartOperationKind::Rename)) {
        // The new name replaces the earlier one.
        removeOpAtIndex(i);
        recomputeDue = true;
        continue;
      }
      if (queued->isKindOf(PartOperationKind::Format)) {
        // The new volume is made with the name.
        auto format = copyOf<PartFormatOperation>(queued);
        if (format->setName(operation->targetName())) {
          replaceOpAtIndex(i, format);
          recomputeAllPartitionMaps();
          formatTookName = true;
        }
      }
      if (queued->isKindOf(PartOperationKind::Create)) {
        // The partition is made with the new name.
        auto create = copyOf<PartCreateOperation>(queued);
        if (!create->setName(operation->targetName()))
          return false;
        replaceOpAtIndex(i, create);
        recomputeDue = true;
      }
      i++;
    }
    // 2. The rename is queued as well (after a create too), unless a
    //    format took the name.
    if (!formatTookName && !addSimpleOperation(operation))
      return false;
    // 3.
    if (recomputeDue && !recomputeAllPartitionMaps()) {
      recomputeFailed = true;
      return false;
    }
    // 4.
    return true;
  });
  // The maps of the queue the undo brought back.
  if (recomputeFailed)
    recomputeAllPartitionMaps();
  return added;
}

// ---------------------------------------------------------------- scheme conversion

bool KXOperationController::addMapConvertOperation(const std::shared_ptr<PartMapConvertOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  return asOneUndoStep([&] {
    // The scheme the disk shows now, before any removal below is replayed.
    const FrozenPartitionMapRef previewed = partitionMapForDevice(device);
    const PartitionMapScheme *shown = previewed ? &previewed->scheme() : nullptr;
    // 1.
    bool queueIt = true;
    for (size_t i = 0; PartOperationRef queued = operationAt(i); i++) {
      if (!onSameDevice(queued, device))
        continue;
      if (queued->isKindOf(PartOperationKind::MapConvert)) {
        // The new conversion replaces the earlier one.
        removeOpAtIndex(i);
        break;
      }
      if (queued->isKindOf(PartOperationKind::MakeMap) && operation->scheme()) {
        // The new map is made in the target scheme instead.
        auto makeMap = copyOf<PartMakeMapOperation>(queued);
        makeMap->setType(*operation->scheme());
        replaceOpAtIndex(i, makeMap);
        queueIt = false;
        break;
      }
    }
    // 2. A conversion to the scheme the disk has already changes nothing.
    if (queueIt && operation->scheme() != shown)
      insertOperation(operation);
    // 3.
    return recalculateMoveOperationForDevice(device);
  });
}

// ---------------------------------------------------------------- format

bool KXOperationController::addFormatOperation(const std::shared_ptr<PartFormatOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  // 1. An earlier format of the partition gives way; a create of it makes
  //    the partition with the new volume's name.
  for (size_t i = 0;;) {
    PartOperationRef queued = operationAt(i);
    if (!queued)
      break;
    if (!onSamePartition(queued, device, id)) {
      i++;
      continue;
    }
    if (queued->isKindOf(PartOperationKind::Format)) {
      cancelOperationAtIndex(i);
      break;
    }
    if (queued->isKindOf(PartOperationKind::Create)) {
      auto create = copyOf<PartCreateOperation>(queued);
      const FormatValue *name = operation->formatParameters().find(kFormatVolumeName);
      create->setName(name ? std::optional<std::string>(name->stringValue()) : std::nullopt);
      replaceOpAtIndex(i, create);
    }
    i++;
  }
  // 2.
  if (!addSimpleOperation(operation))
    return false;
  // 3. The size the new filesystem can use.
  FrozenPartitionMapRef previewed = partitionMapForDevice(device);
  std::shared_ptr<PartitionObj> partition = previewed ? previewed->partitionByID(id) : nullptr;
  if (!partition)
    tm_assertion_failed(__func__, "shared/KXOperationController", "Could not find partition");
  const uint64_t usable = partition->roundSizeInBytes(partition->sizeInBytes()) / previewed->blockSize();
  // 4. A destructive resize to it: the volume is new anyway.
  if (usable != partition->size() &&
      !addResizeOperation(PartResizeOperation::resizeOperationForDevice(device, id, usable, true)))
    return false;
  // 5.
  return recomputeAllPartitionMaps();
}

// ---------------------------------------------------------------- set property

bool KXOperationController::addSetPropertyOperation(const std::shared_ptr<PartSetPropertyOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  const TMPropertyRef &property = operation->property();
  return asOneUndoStep([&] {
    // 1. The scheme the disk shows now (asked for only when a conversion
    //    of the disk is queued).
    std::optional<const PartitionMapScheme *> shown;
    auto shownScheme = [&]() -> const PartitionMapScheme * {
      if (!shown) {
        const FrozenPartitionMapRef previewed = partitionMapForDevice(device);
        shown = previewed ? &previewed->scheme() : nullptr;
      }
      return *shown;
    };
    // 2.
    bool matched = false;
    for (size_t i = 0; !matched; i++) {
      PartOperationRef queued = operationAt(i);
      if (!queued)
        break;
      const PartDiskOperation *disk = onSameDevice(queued, device);
      if (!disk)
        continue;
      if (queued->isKindOf(PartOperationKind::MapConvert)) {
        // The disk's last conversion: the new entry gets the property.
        auto conversion = static_cast<const PartMapConvertOperation *>(queued.get());
        if (!property || !conversion->scheme() || conversion->scheme() != shownScheme())
          continue;
        auto copy = copyOf<PartMapConvertOperation>(queued);
        TMPropertyRef carried = property->copy();
        carried->setValue(operation->value());
        if (copy->addProperty(carried, id)) {
          replaceOpAtIndex(i, copy);
          matched = true;
        }
        continue;
      }
      if (disk->partition() != id)
        continue;
      if (queued->isKindOf(PartOperationKind::Create)) {
        // The partition is made with the property, when the map takes it
        // at creation.
        auto create = copyOf<PartCreateOperation>(queued);
        TMPropertyRef carried = property ? property->copy() : nullptr;
        if (carried)
          carried->setValue(operation->value());
        if (carried && create->addProperty(carried)) {
          replaceOpAtIndex(i, create);
          matched = true;
        }
        continue;
      }
      if (queued->isKindOf(PartOperationKind::SetProperty)) {
        auto earlier = static_cast<const PartSetPropertyOperation *>(queued.get());
        if (!property || !earlier->property() || earlier->property()->key() != property->key())
          continue;
        // The value before the earlier change: restoring it cancels both.
        std::optional<TMValue> before = valueBefore(*earlier);
        removeOpAtIndex(i);
        if (!before || !sameValue(*before, operation->value()))
          insertOperation(operation);
        matched = true;
      }
    }
    // 3.
    if (!matched)
      insertOperation(operation);
    // 4.
    return recalculateMoveOperationForDevice(device);
  });
}

// ---------------------------------------------------------------- change type

bool KXOperationController::addChangeTypeOperation(const std::shared_ptr<PartChangeTypeOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  // 1. The first create or type change of the partition.
  std::optional<size_t> match;
  for (size_t i = 0; PartOperationRef queued = operationAt(i); i++)
    if (onSamePartition(queued, device, id) && (queued->isKindOf(PartOperationKind::Create) ||
                                                 queued->isKindOf(PartOperationKind::ChangeType))) {
      match = i;
      break;
    }
  // 2. None: the generic add, as its own undo step.
  if (!match)
    return addSimpleOperation(operation);
  return asOneUndoStep([&] {
    PartOperationRef queued = operationAt(*match);
    if (queued->isKindOf(PartOperationKind::Create)) {
      // The partition is made with the new type.
      auto create = copyOf<PartCreateOperation>(queued);
      create->setType(operation->targetType());
      replaceOpAtIndex(*match, create);
    } else {
      // Back to the type before the earlier change: both go; otherwise the
      // new change takes the earlier one's place.
      auto earlier = static_cast<const PartChangeTypeOperation *>(queued.get());
      std::shared_ptr<PartitionObj> before;
      if (const FrozenPartitionMapRef &map = earlier->partitionMapBefore())
        before = map->partitionByID(id);
      if (before && before->type() == operation->targetType())
        removeOpAtIndex(*match);
      else
        replaceOpAtIndex(*match, operation);
    }
    // 3.
    return recalculateMoveOperationForDevice(device);
  });
}

// ---------------------------------------------------------------- reorder

bool KXOperationController::addReorderOperation(const std::shared_ptr<PartReorderOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  auto reorderOf = [&](const PartOperationRef &queued) -> const PartReorderOperation * {
    return queued && queued->isKindOf(PartOperationKind::Reorder) && onSameDevice(queued, device)
               ? static_cast<const PartReorderOperation *>(queued.get())
               : nullptr;
  };
  // 1. The partition's earlier reorder goes; the slots of the reorders
  //    after it that lie above the slot it took shift down by one.
  std::optional<uint64_t> vacated;
  for (size_t i = 0;;) {
    PartOperationRef queued = operationAt(i);
    if (!queued)
      break;
    const PartReorderOperation *reorder = reorderOf(queued);
    if (!reorder) {
      i++;
      continue;
    }
    if (reorder->partition() == id) {
      vacated = reorder->newIndex();
      removeOpAtIndex(i);
      continue;
    }
    if (vacated && *vacated < reorder->newIndex()) {
      auto shifted = copyOf<PartReorderOperation>(queued);
      shifted->setNewIndex(reorder->newIndex() - 1);
      replaceOpAtIndex(i, shifted);
    }
    i++;
  }
  // 2. The replay drops whatever reorder no longer applies.
  insertOperation(operation);
  recomputeAllPartitionMaps();
  bool stillQueued = false;
  for (size_t i = 0; PartOperationRef queued = operationAt(i); i++)
    if (queued == operation) {
      stillQueued = true;
      break;
    }
  // The new reorder itself did not apply: the queue stays as the replay
  // left it.
  if (!stillQueued)
    return false;
  // 3. Reorders that end up leaving their partition's entry where it was.
  for (size_t i = 0;;) {
    PartOperationRef queued = operationAt(i);
    if (!queued)
      break;
    const PartReorderOperation *reorder = reorderOf(queued);
    const FrozenPartitionMapRef before = reorder ? reorder->partitionMapBefore() : nullptr;
    const FrozenPartitionMapRef after = reorder ? reorder->partitionMapAfter() : nullptr;
    if (before && after && before->indexFromID(reorder->partition()) == after->indexFromID(reorder->partition()))
      removeOpAtIndex(i);
    else
      i++;
  }
  // 4.
  return true;
}

// ---------------------------------------------------------------- case sensitivity

bool KXOperationController::addCaseConversion(const PartOperationRef &operation, bool toCaseSensitive) {
  OwnerLockScope owner(*this);
  auto *conversion = static_cast<const PartDiskOperation *>(operation.get());
  const KXDiskRef device = conversion->device();
  const int64_t id = conversion->partition();
  const PartOperationKind opposite = toCaseSensitive ? PartOperationKind::MakeCaseInsens : PartOperationKind::MakeCaseSens;
  // 1.
  for (size_t i = 0;; i++) {
    PartOperationRef queued = operationAt(i);
    if (!queued)
      break;
    if (!onSamePartition(queued, device, id))
      continue;
    if (queued->isKindOf(opposite)) {
      // Both conversions cancel out.
      cancelOperationAtIndex(i);
      return true;
    }
    if (const PartFormatOperation *hfs = hfsFormat(queued)) {
      const PartFormatOperation &format = *hfs;
      // 2. The format makes the volume in the asked form: its flag read as
      //    the format reads it (the null object and a number YES count).
      const bool sensitive = format.formatParameters().isFlagSet("Case Sensitive");
      if (sensitive == toCaseSensitive)
        return false;
      FormatParameters parameters = format.formatParameters();
      parameters.set("Case Sensitive", FormatValue(toCaseSensitive));
      replaceOpAtIndex(i, PartFormatOperation::formatOperationForDevice(device, format.partition(), parameters));
      recomputeAllPartitionMaps();
      return true;
    }
  }
  // 3.
  return addSimpleOperation(operation);
}

bool KXOperationController::addMakeCaseSensOperation(const std::shared_ptr<PartMakeCaseSensOperation> &operation) {
  return addCaseConversion(operation, true);
}

bool KXOperationController::addMakeCaseInsensOperation(
    const std::shared_ptr<PartMakeCaseInsensOperation> &operation) {
  return addCaseConversion(operation, false);
}

// ---------------------------------------------------------------- wrap and unwrap

bool KXOperationController::addWrapOperation(const std::shared_ptr<PartWrapOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  // 1.
  const FrozenPartitionMapRef previewed = partitionMapForDevice(device);
  std::shared_ptr<PartitionObj> partition = previewed ? previewed->partitionByID(id) : nullptr;
  const uint64_t size = partition ? partition->size() : 0;
  // 2. A queued unwrap of the partition: both go.
  for (size_t i = 0; PartOperationRef queued = operationAt(i); i++) {
    if (!onSamePartition(queued, device, id))
      continue;
    if (queued->isKindOf(PartOperationKind::Unwrap)) {
      cancelOperationAtIndex(i);
      return true;
    }
    // A queued HFS format makes a wrapped volume instead, when it may.
    if (const PartFormatOperation *format = hfsFormat(queued)) {
      if (!partition || !operation->canUpdateFormatOperation(format->formatParameters(), *partition))
        return false;
      FormatParameters parameters = format->formatParameters();
      parameters.set(kHFSFormatWrappedKey, true);
      replaceOpAtIndex(i, PartFormatOperation::formatOperationForDevice(device, format->partition(), parameters));
      recomputeAllPartitionMaps();
      return true;
    }
  }
  // 3.
  if (applyOperation(operation)) {
    insertOperation(operation);
    return true;
  }
  // 4.
  if (operation->failureCode() != PartWrapOperation::kWrapFailureNoRoom || !partition)
    return false;
  // 5. The partition needs room first.
  insertOperation(operation);
  if (recalculateMoveOperationForDevice(device))
    return true;
  const uint64_t room = std::max(size, operation->sizeAfterForSizeBefore(partition->minimumSize(), *partition));
  auto resize = PartResizeOperation::resizeOperationForDevice(device, id, room, false);
  return addOperation(resize);
}

bool KXOperationController::addUnwrapOperation(const std::shared_ptr<PartUnwrapOperation> &operation) {
  OwnerLockScope owner(*this);
  const KXDiskRef device = operation->device();
  const int64_t id = operation->partition();
  return asOneUndoStep([&] {
    // 1. A queued wrap of the partition: both go.
    for (size_t i = 0; PartOperationRef queued = operationAt(i); i++) {
      if (!onSamePartition(queued, device, id))
        continue;
      if (queued->isKindOf(PartOperationKind::Wrap)) {
        cancelOperationAtIndex(i);
        return true;
      }
      // A queued HFS format that makes a wrapped volume (or leaves it
      // open) makes a plain one instead.
      if (const PartFormatOperation *format = hfsFormat(queued)) {
        const FormatValue *wrapped = format->formatParameters().find(kHFSFormatWrappedKey);
        if (wrapped && (wrapped->isNull() || wrapped->boolValue())) {
          FormatParameters parameters = format->formatParameters();
          parameters.remove(kHFSFormatWrappedKey);
          replaceOpAtIndex(i, PartFormatOperation::formatOperationForDevice(device, format->partition(), parameters));
          recomputeAllPartitionMaps();
          return true;
        }
      }
    }
    // 2.
    insertOperation(operation);
    return recalculateMoveOperationForDevice(device);
  });
}
