#include "shared/operations/GroupPartMoveOperation.h"

#include "platform/foundation/assertion.h"
#include "platform/foundation/defaults.h"
#include "platform/foundation/localized.h"
#include "platform/foundation/log.h"
#include "shared/controllers/KXOperationContext.h"
#include "shared/model/PartitionSupport.h"
#include "shared/operations/PartResizeOperation.h"

const char *const kGroupPartMoveErrorDomain = "GPMErrorDomain";

namespace {

const char *const kIgnoreReservedSpacesKey = "IgnoreReservedSpaces";

bool sameDevice(const KXDiskRef &a, const KXDiskRef &b) { return a == b || (a && b && a->isEqual(*b)); }

// The name a moved partition goes by in the command line and the log.
std::string movedName(const PartitionObj &partition) {
  const std::optional<std::string> &name = partition.storedPartitionName();
  return name && !name->empty() ? *name : KXLocalizedString("untitled");
}

// The name a moved partition goes by in the texts the user reads, as the
// window's tables name it: its volume's name, else its entry's name, else
// its type.
std::string shownName(const PartitionMap &map, const PartitionObj &partition) {
  for (const std::optional<std::string> *name : {&partition.filesystemName(), &partition.storedPartitionName()})
    if (*name && !(*name)->empty())
      return **name;
  std::string type = map.displayNameForPartitionType(partition.type(), false);
  return type.empty() ? KXLocalizedString("untitled") : type;
}

plist::Dictionary movesDictionary(const GroupPartMoveOperation::Moves &moves, bool ignoreReservedSpaces) {
  plist::Dictionary d;
  for (const auto &[id, base] : moves)
    d[std::to_string(id)] = base;
  if (ignoreReservedSpaces)
    d[kIgnoreReservedSpacesKey] = true;
  return d;
}

} // namespace

std::shared_ptr<GroupPartMoveOperation> GroupPartMoveOperation::groupMoveOperationForDevice(const KXDiskRef &device) {
  return groupMoveOperationForDevice(device, std::nullopt, std::nullopt);
}

std::shared_ptr<GroupPartMoveOperation>
GroupPartMoveOperation::groupMoveOperationForDevice(const KXDiskRef &device, std::optional<Moves> moves,
                                                    std::optional<Moves> manualMoves) {
  return std::shared_ptr<GroupPartMoveOperation>(
      new GroupPartMoveOperation(device, std::move(moves), std::move(manualMoves)));
}

GroupPartMoveOperation::GroupPartMoveOperation(const KXDiskRef &device, std::optional<Moves> moves,
                                               std::optional<Moves> manualMoves)
    : PartDiskOperation(device, -1), manualMoves_(std::move(manualMoves)), calculatedMoves_(std::move(moves)) {}

GroupPartMoveOperation::GroupPartMoveOperation(const GroupPartMoveOperation &source)
    : PartDiskOperation(source), PartitionMoverOperation(source), manualMoves_(source.manualMoves_),
      calculatedMoves_(source.calculatedMoves_), ignoreReservedSpaces_(source.ignoreReservedSpaces_),
      repairCounter_(source.repairCounter_), moreThanOnePartition_(source.moreThanOnePartition_) {}

PartOperationRef GroupPartMoveOperation::clone() const {
  return std::shared_ptr<GroupPartMoveOperation>(new GroupPartMoveOperation(*this));
}

void GroupPartMoveOperation::setCalculatedMoves(std::optional<Moves> moves, bool ignoreReservedSpaces) {
  calculatedMoves_ = std::move(moves);
  ignoreReservedSpaces_ = ignoreReservedSpaces;
}

void GroupPartMoveOperation::setManualMoves(std::optional<Moves> moves) { manualMoves_ = std::move(moves); }

GroupPartMoveOperation::Moves GroupPartMoveOperation::combinedMoves() const {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before)
    assertion_failed("Oops!");
  Moves combined = manualMoves_.value_or(Moves{});
  if (calculatedMoves_)
    for (const auto &[id, base] : *calculatedMoves_)
      combined[id] = base;
  for (auto at = combined.begin(); at != combined.end();) {
    std::shared_ptr<PartitionObj> p = before->partitionByID(at->first);
    if (!p || p->base() == at->second)
      at = combined.erase(at);
    else
      ++at;
  }
  return combined;
}

std::string GroupPartMoveOperation::descriptiveName() const { return KXLocalizedString("Move"); }

std::string GroupPartMoveOperation::statusString() const {
  return substituteFormat(moreThanOnePartition_ ? KXLocalizedString("Moving partitions %@ on %@")
                                                : KXLocalizedString("Moving partition %@ on %@"),
                          {partitionNames(), device() ? device()->shortDisplayName() : ""});
}

std::string GroupPartMoveOperation::command() const {
  Moves all = manualMoves_.value_or(Moves{});
  if (calculatedMoves_)
    for (const auto &[id, base] : *calculatedMoves_)
      all[id] = base;
  const FrozenPartitionMapRef &before = partitionMapBefore();
  std::string line;
  for (const auto &[id, base] : all) {
    std::shared_ptr<PartitionObj> p = before ? before->partitionByID(id) : nullptr;
    std::string one;
    if (!p) {
      one = "move " + std::to_string(uint32_t(id)) + " to " + std::to_string(uint64_t(base));
    } else if (p->base() == base) {
      continue;
    } else {
      one = "move " + movedName(*p) + " (" + std::to_string(p->size()) + ") from " +
            std::to_string(uint64_t(p->base())) + " to " + std::to_string(uint64_t(base));
    }
    line += (line.empty() ? "" : ", ") + one;
  }
  return line;
}

std::vector<std::string> GroupPartMoveOperation::warnings() const {
  return {KXLocalizedString("Moving partitions can take a long time, and once started cannot be aborted.")};
}

plist::Dictionary GroupPartMoveOperation::parameters() const {
  plist::Dictionary parameters;
  if (calculatedMoves_)
    parameters["Moves"] = movesDictionary(*calculatedMoves_, ignoreReservedSpaces_);
  if (manualMoves_)
    parameters["Manual Moves"] = movesDictionary(*manualMoves_, false);
  return parameters;
}

bool GroupPartMoveOperation::shouldPrecede(const PartOperation &other) const {
  auto disk = dynamic_cast<const PartDiskOperation *>(&other);
  if (!disk || !sameDevice(device(), disk->device()))
    return false;
  if (auto resize = dynamic_cast<const PartResizeOperation *>(&other))
    return resize->isGrow();
  if (other.isKindOf(PartOperationKind::Wrap) || other.isKindOf(PartOperationKind::Create) ||
      other.isKindOf(PartOperationKind::MapConvert))
    return true;
  return other.isKindOf(PartOperationKind::SetProperty) && other.operationName() == "PartSetBootableOperation";
}

void GroupPartMoveOperation::cacheDescriptiveDetails(const PartitionMap &map) {
  PartDiskOperation::cacheDescriptiveDetails(map);
  Moves all = manualMoves_.value_or(Moves{});
  if (calculatedMoves_)
    for (const auto &[id, base] : *calculatedMoves_)
      all[id] = base;
  std::string names;
  size_t count = 0;
  for (const auto &[id, base] : all) {
    std::shared_ptr<PartitionObj> p = map.partitionByID(id);
    if (!p || p->base() == base)
      continue;
    names += (names.empty() ? "" : ", ") + shownName(map, *p);
    count++;
  }
  setPartitionNames(names);
  moreThanOnePartition_ = count > 1;
}

bool GroupPartMoveOperation::claimPartitionsWithContext(KXOperationContext &context) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  for (const auto &[id, base] : combinedMoves()) {
    (void)base;
    std::shared_ptr<PartitionObj> p = before->partitionByID(id);
    if (!p) {
      log_printf("Unable to locate partition %ld for moving", long(id));
      return false;
    }
    if (!context.cacheForPartition(p, &kKXDiskCacheOptionsWritableExclusive) && context.shouldCommit())
      return false;
  }
  return true;
}

PartitionMapRef GroupPartMoveOperation::applyWithContext(KXOperationContext &context) {
  const FrozenPartitionMapRef &before = partitionMapBefore();
  if (!before || !before->isRecognised())
    return nullptr;
  PartitionMapRef copy = before->copy();
  if (!claimPartitionsWithContext(context))
    return nullptr;
  if (!copy->movePartitions(combinedMoves(), ignoreReservedSpaces_))
    return nullptr;
  return copy;
}

PartitionMoverBitmaps GroupPartMoveOperation::usedBitmaps(KXOperationContext &context,
                                                          const PartitionMap &before) const {
  PartitionMoverBitmaps bitmaps;
  if (repairCounter_ != 0 || !UserDefaults::standard().boolForKey(kUseFastPartitionMovementKey))
    return bitmaps;
  for (const auto &[id, base] : combinedMoves()) {
    (void)base;
    std::shared_ptr<PartitionObj> p = before.partitionByID(id);
    if (!p)
      continue;
    std::unique_ptr<PartitionSupportObject> support = p->supportObject();
    std::shared_ptr<KXUsedBitmap> bitmap;
    if (auto source = dynamic_cast<PartitionSupportUsedBitmap *>(support.get()))
      bitmap = source->usedBitmapWithContext(&context, 0);
    if (bitmap)
      bitmaps[id] = std::move(bitmap);
    else
      log_printf("No bitmap data for %s (%u)", movedName(*p).c_str(), unsigned(id));
  }
  return bitmaps;
}

bool GroupPartMoveOperation::commitWithContext(KXOperationContext &context) {
  // The map as the operations before this one left it.
  const auto &controller = context.operationController();
  FrozenPartitionMapRef before = controller ? controller->partitionMapForDevice(device(), 0) : nullptr;
  if (!before)
    return false;
  setPartitionMapBefore(before);
  // The moved partitions are claimed (and so unmounted).
  if (!claimPartitionsWithContext(context))
    return false;
  // The used-block bitmaps the mover copies by.
  PartitionMoverBitmaps bitmaps = usedBitmaps(context, *before);
  // The whole disk, written shared.
  std::shared_ptr<DiskCache> cache = context.cacheForDisk(device(), &kKXDiskCacheOptionsWritableShared);
  if (!cache)
    return false;
  // The mover, held for a caller that asks how far it got.
  auto mover = std::make_shared<PartitionMover>(*this, cache, before, std::move(bitmaps));
  {
    std::lock_guard<std::mutex> lock(moverLock_);
    mover_ = mover;
  }
  if (safetyDisabled_.load())
    mover->setSafetyDisabled(true);
  bool moved = false;
  try {
    moved = mover->go();
  } catch (...) {
    std::lock_guard<std::mutex> lock(moverLock_);
    mover_.reset();
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(moverLock_);
    mover_.reset();
  }
  // A failed move gives the mover's reason.
  if (!moved) {
    context.setFailureError(
        Error(kGroupPartMoveErrorDomain, 1, {{kErrorLocalizedDescriptionKey, mover->failureReason()}}));
    return false;
  }
  // The base flow writes the map.
  return PartDiskOperation::commitWithContext(context);
}

std::shared_ptr<PartitionMover> GroupPartMoveOperation::mover() const {
  std::lock_guard<std::mutex> lock(moverLock_);
  return mover_;
}

void GroupPartMoveOperation::setSafetyDisabled(bool disabled) {
  if (!disabled)
    return;
  safetyDisabled_.store(true);
  if (std::shared_ptr<PartitionMover> running = mover())
    running->setSafetyDisabled(true);
}
