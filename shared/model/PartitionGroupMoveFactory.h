// What a map asks of the operation engine to finish a group move that was
// interrupted (repairDiskWithContext): a hidden group move operation over
// the moves its marks recorded.  The operation engine installs the factory;
// without one, no map can repair.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "shared/model/MapDevice.h"

class KXOperationContext;
class PartitionMap;
class PartOperationDelegate;

// One group move operation, as the maps drive it.
class PartitionGroupMoveOperation {
public:
  virtual ~PartitionGroupMoveOperation() = default;
  // The progress counter the interrupted move reached (setRepairCounter:).
  virtual void setRepairCounter(uint64_t counter) = 0;
  // The map the move starts from (setPartitionMapBefore:).
  virtual void setPartitionMapBefore(std::shared_ptr<const PartitionMap> map) = 0;
  // Tells the delegate willPerformHiddenOperation: with the operation.
  virtual void announceTo(PartOperationDelegate &delegate) = 0;
  // Not retained.
  virtual void setDelegate(PartOperationDelegate *delegate) = 0;
  // Performs the operation with the context (committing when it does).
  virtual bool performWithContext(KXOperationContext &context) = 0;
};

// Makes the hidden group move (groupMoveOperationForDevice:moves:manualMoves:
// with the moves as calculated moves and no manual ones).
class PartitionGroupMoveFactory {
public:
  virtual ~PartitionGroupMoveFactory() = default;
  // Partition ID -> new base in 512-byte blocks.  Null when the device is
  // not one the operations know.
  virtual std::unique_ptr<PartitionGroupMoveOperation> groupMoveOperationForDevice(
      const MapDeviceRef &device, const std::map<int64_t, int64_t> &moves) = 0;

  static std::shared_ptr<PartitionGroupMoveFactory> shared();
  static void setShared(std::shared_ptr<PartitionGroupMoveFactory> factory);
};
