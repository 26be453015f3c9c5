// The operation controller's group move of a disk: rebuilt from the moves
// the user asked for and those the move solver works out for the queue,
// and the moves the user drags in the map.
#include "shared/controllers/KXOperationController.h"
#include "shared/controllers/KXOperationControllerLock.h"

#include "platform/foundation/defaults.h"
#include "shared/controllers/PartMoveSolver.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"

namespace {

bool sameDisk(const KXDiskRef &a, const KXDiskRef &b) { return KXDiskRefEqual()(a, b); }

std::shared_ptr<GroupPartMoveOperation> groupMoveOf(const PartOperationRef &op, const KXDiskRef &device) {
  auto move = std::dynamic_pointer_cast<GroupPartMoveOperation>(op);
  return move && sameDisk(move->device(), device) ? move : nullptr;
}

std::shared_ptr<PartCreateOperation> createOf(const PartOperationRef &op, const KXDiskRef &device) {
  auto create = std::dynamic_pointer_cast<PartCreateOperation>(op);
  return create && sameDisk(create->device(), device) ? create : nullptr;
}

} // namespace

bool KXOperationController::recalculateMoveOperationForDevice(const KXDiskRef &device) {
  // 1.
  if (recomputing_)
    return true;
  // 2.
  if (!device || device->isLogicalVolumeManager())
    return recomputeAllPartitionMaps();
  OwnerLockScope owner(*this);
  // 3.
  std::shared_ptr<PartMapController> mc = mapController();
  FrozenPartitionMapRef onDisk = mc ? mc->partitionMapForDevice(device) : nullptr;
  if (!onDisk)
    return recomputeAllPartitionMaps();
  auto group = GroupPartMoveOperation::groupMoveOperationForDevice(device);

  // 4.
  std::vector<size_t> mustMove;
  size_t position = getInsertLocationForOperation(*group, &mustMove);
  if (position >= queueLength())
    return recomputeAllPartitionMaps(); // nothing after a group move: none needed

  // 5.
  if (position > 0)
    if (auto old = groupMoveOf(operationAt(position - 1), device)) {
      group->setManualMoves(old->manualMoves());
      removeOpAtIndex(position - 1);
      position--;
      for (size_t &index : mustMove)
        index--;
    }
  for (size_t index : mustMove)
    moveOp(index, position++);

  // From here a refusal leaves the previewed maps half replayed (and
  // overlapping): a full replay brings them back to the queue as it stands,
  // dropping what no longer applies, before the answer.
  auto refuse = [this](std::optional<Error> error) {
    recomputeAllPartitionMaps();
    if (error)
      if (auto controller = mapController())
        controller->setFailureError(error);
    return false;
  };

  // 6.
  setPartitionMap(onDisk, device);

  // 7.
  FrozenPartitionMapRef before;
  auto placeGroupMove = [&]() -> bool {
    before = partitionMapForDevice(device);
    if (!before || !before->isRecognised())
      return true;
    PartitionMapRef copy = before->copy();
    copy->setIgnoreOverlappingZones(true);
    if (group->manualMoves() && !copy->movePartitions(*group->manualMoves()))
      return false;
    setPartitionMap(PartitionMap::freeze(copy), device);
    return true;
  };
  // The group move's place is before the first of the disk's operations at
  // or after `position`; with none, after all of them.
  std::vector<PartOperationRef> queue = operations();
  bool placed = false;
  for (size_t i = 0; i < queue.size(); i++) {
    auto disk = std::dynamic_pointer_cast<PartDiskOperation>(queue[i]);
    if (!disk || !sameDisk(disk->device(), device))
      continue;
    if (i >= position && !placed) {
      placed = true;
      if (!placeGroupMove())
        return refuse(std::nullopt);
    }
    if (!applyOperation(queue[i]))
      return refuse(std::nullopt);
  }
  if (!placed && !placeGroupMove())
    return refuse(std::nullopt);

  // 8.
  FrozenPartitionMapRef after = partitionMapForDevice(device);
  std::map<int64_t, int64_t> moves;
  const bool fast = UserDefaults::standard().boolForKey(GroupPartMoveOperation::kUseFastPartitionMovementKey);
  if (!before || !after || !PartMoveSolver::computeMovesForMapBefore(*before, *after, fast, &moves))
    return refuse(Error(kPartMapControllerErrorDomain, 4));
  // The solver counts an existing partition's new base from its base in
  // the map before, shifted by how far it ended from where the map after
  // wants it; the group move moves partitions of the map before, so it
  // needs the place itself.  The two differ only for a partition the user
  // moved by hand (the map after has the manual move).
  for (auto &[id, base] : moves)
    if (auto was = before->partitionByID(id))
      if (auto wanted = after->partitionByID(id))
        base += wanted->base() - was->base();

  // 9. Partitions a queued create makes are placed by the create.
  queue = operations();
  for (size_t i = 0; i < queue.size(); i++) {
    auto create = createOf(queue[i], device);
    if (!create)
      continue;
    auto move = moves.find(create->partition());
    if (move == moves.end())
      continue;
    auto copy = std::static_pointer_cast<PartCreateOperation>(create->clone());
    copy->setBase(move->second);
    replaceOpAtIndex(i, copy);
    moves.erase(move);
  }

  // 10.
  if (moves.empty()) {
    if (group->manualMoves())
      insertOp(group, position);
    return recomputeAllPartitionMaps();
  }

  // 11.
  if (before->isRecognised()) {
    std::map<int64_t, int64_t> joined = group->manualMoves().value_or(std::map<int64_t, int64_t>{});
    for (const auto &[id, base] : moves)
      joined[id] = base;
    bool allInPlace = true;
    for (const auto &[id, base] : joined)
      if (auto p = before->partitionByID(id); p && p->base() != base)
        allInPlace = false;
    if (allInPlace)
      return recomputeAllPartitionMaps();
  }

  // 12. A scheme conversion after the move: the new scheme's reserved
  // spaces are not the old one's.
  const bool converts = before->className() != after->className();
  group->setCalculatedMoves(moves, converts);
  insertOp(group, position);
  return recomputeAllPartitionMaps();
}

bool KXOperationController::addMoveOperationForDevice(const KXDiskRef &device,
                                                      const std::map<int64_t, int64_t> &requested) {
  if (!device || device->isLogicalVolumeManager())
    return false;
  OwnerLockScope owner(*this);
  if (auto mc = mapController())
    mc->setFailureError(std::nullopt);
  const bool added = asOneUndoStep([&] {
    // 1.
    std::map<int64_t, int64_t> moves = requested;
    FrozenPartitionMapRef previewed = partitionMapForDevice(device);
    if (!previewed)
      return false;
    // 2. Moves that change nothing go; a partition a queued create makes is
    // moved by its create.
    for (auto move = moves.begin(); move != moves.end();) {
      std::shared_ptr<PartitionObj> partition = previewed->partitionByID(move->first);
      const int64_t delta = partition ? move->second - partition->base() : 0;
      bool drop = delta == 0; // a partition the map lacks moves nowhere either
      std::vector<PartOperationRef> queue = operations();
      for (size_t i = 0; !drop && i < queue.size(); i++) {
        auto create = createOf(queue[i], device);
        if (!create || create->partition() != move->first)
          continue;
        auto copy = std::static_pointer_cast<PartCreateOperation>(create->clone());
        copy->setBase(create->base() + delta);
        replaceOpAtIndex(i, copy);
        drop = true;
      }
      move = drop ? moves.erase(move) : std::next(move);
    }
    if (!moves.empty()) {
      // 3.1
      auto group = GroupPartMoveOperation::groupMoveOperationForDevice(device);
      size_t position = getInsertLocationForOperation(*group, nullptr);
      // 3.2 Into the coordinates of the map the group move starts from.
      if (PartOperationRef at = operationAt(position)) {
        auto disk = std::dynamic_pointer_cast<PartDiskOperation>(at);
        FrozenPartitionMapRef start = disk ? disk->partitionMapBefore() : nullptr;
        if (start)
          for (auto &[id, base] : moves) {
            auto there = start->partitionByID(id);
            auto shown = previewed->partitionByID(id);
            if (there && shown)
              base += there->base() - shown->base();
          }
      }
      // 3.3
      std::shared_ptr<GroupPartMoveOperation> old =
          position > 0 ? groupMoveOf(operationAt(position - 1), device) : nullptr;
      if (old) {
        group->setCalculatedMoves(old->calculatedMoves(), old->ignoreReservedSpaces());
        std::map<int64_t, int64_t> manual = old->manualMoves().value_or(std::map<int64_t, int64_t>{});
        for (const auto &[id, base] : moves)
          manual[id] = base;
        group->setManualMoves(manual);
        replaceOpAtIndex(position - 1, group);
      } else {
        group->setManualMoves(moves);
        insertOp(group, position);
      }
    }
    // 4.
    return recalculateMoveOperationForDevice(device);
  });
  if (!added)
    recomputeAllPartitionMaps(); // the previewed maps of the queue as it stands
  return added;
}
