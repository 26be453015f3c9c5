// The repair operation: finishes a group move that was interrupted (power
// loss, crash, a disk error).  The map read from such a disk carries the
// moves and the counter of the last durable step; until a repair is queued
// the disk takes no other operation.  Committed, the map runs the same group
// move again from the same start (the steps up to the counter only rebuild
// the mover's lists), and the repair then writes the finished layout.
#pragma once

#include <memory>
#include <string>

#include "shared/operations/PartOperation.h"

class RepairOperation : public PartDiskOperation {
public:
  // repairOperationForDevice: / initWithDevice:: the whole disk.
  static std::shared_ptr<RepairOperation> repairOperationForDevice(const KXDiskRef &device);

  PartOperationRef clone() const override;
  std::string className() const override { return "RepairOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Repair || PartDiskOperation::isKindOf(kind);
  }

  // "Repair".
  std::string descriptiveName() const override;
  // "repair %@" with the disk's identifier.
  std::string command() const override;
  // "Repair %@" with the disk's short display name.
  std::string statusString() const override;
  // The one operation a disk with an interrupted move takes first.
  bool worksOnDiskThatNeedsRepairing() const override { return true; }

  // A copy of the map before in repair state 2: the operations queued after
  // it see a disk that no longer needs repair.
  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // The map's repair (the hidden group move), then the disk operation's own
  // commit, which writes the finished layout unless the group move has
  // written it already (the map goes to the disk once).
  bool commitWithContext(KXOperationContext &context) override;
  bool needsToWritePartitionMap() const override { return !mapWrittenByMove_; }

  // Installs the maps' factory of hidden group moves (once per process).
  static void installGroupMoveFactory();

protected:
  explicit RepairOperation(const KXDiskRef &device);
  RepairOperation(const RepairOperation &source) = default;

private:
  // Set while committing once the hidden group move wrote the finished map.
  bool mapWrittenByMove_ = false;
};
