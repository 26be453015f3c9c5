// The operation controller's group move of a disk: rebuilt from the moves
// the user asked for and those the move solver works out for the queue.
#include "shared/controllers/KXOperationController.h"
#include "shared/controllers/KXOperationControllerLock.h"

#include "platform/foundation/defaults.h"
#include "shared/controllers/PartMoveSolver.h"
#include "shared/operations/GroupPartMoveOperation.h"
#include "shared/operations/PartCreateOperation.h"

namespace {

bool sameDisk(const KXDiskRef &a, const KXDiskRef &b) { return a == b || (a && b && a->isEqual(*b)); }

std::shared_ptr<GroupPartMoveOperation> groupMoveOf(const PartOperationRef &op, const KXDiskRef &device) {
  auto move = std::dynamic_pointer_cast<GroupPartMoveOperation>(op);
  return move && sameDisk(move->device(), device) ? move : nullptr;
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
  auto queueNow = [this] {
    std::lock_guard<std::mutex> guard(queueLock_);
    return pendingOperations_;
  };
  if (position >= queueNow().size())
    return recomputeAllPartitionMaps();

  // 5.
  if (position > 0)
    if (auto old = groupMoveOf(queueNow()[position - 1], device)) {
      group->setManualMoves(old->manualMoves());
      removeOpAtIndex(position - 1);
      position--;
      for (size_t &index : mustMove)
        index--;
    }
  for (size_t index : mustMove)
    moveOp(index, position++);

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
  std::vector<PartOperationRef> queue = queueNow();
  bool placed = false;
  for (size_t i = 0; i < queue.size(); i++) {
    auto disk = std::dynamic_pointer_cast<PartDiskOperation>(queue[i]);
    if (!disk || !sameDisk(disk->device(), device))
      continue;
    if (i >= position && !placed) {
      placed = true;
      if (!placeGroupMove())
        return false;
    }
    if (!applyOperation(queue[i]))
      return false;
  }
  if (!placed && !placeGroupMove())
    return false;

  // 8.
  FrozenPartitionMapRef after = partitionMapForDevice(device);
  std::map<int64_t, int64_t> moves;
  const bool fast = UserDefaults::standard().boolForKey(GroupPartMoveOperation::kUseFastPartitionMovementKey);
  if (!before || !after || !PartMoveSolver::computeMovesForMapBefore(*before, *after, fast, &moves)) {
    if (mc)
      mc->setFailureError(Error(kPartMapControllerErrorDomain, 4));
    return false;
  }

  // 9. Partitions a queued create makes are placed by the create.
  queue = queueNow();
  for (size_t i = 0; i < queue.size(); i++) {
    auto create = std::dynamic_pointer_cast<PartCreateOperation>(queue[i]);
    if (!create || !sameDisk(create->device(), device))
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

  // 12.
  const bool converts = before->className() != after->className();
  group->setCalculatedMoves(moves, converts);
  insertOp(group, position);
  return recomputeAllPartitionMaps();
}
