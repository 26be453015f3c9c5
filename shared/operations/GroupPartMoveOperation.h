// The group move operation: moves one or more partitions of a disk to new
// bases in one crash-safe pass.  It holds the moves the user asked for
// (manual) and the ones the move solver worked out while the preview
// replayed the queue (calculated); their union is what moves.  A preview
// only rewrites the map copy and records the exclusive claims; a commit
// hands the work to a PartitionMover, which lives only while the commit
// runs, and then writes the new map through the disk operation's own flow.
//
// Bases are 512-byte blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shared/controllers/PartitionMover.h"
#include "shared/operations/PartOperation.h"

// The domain of a failed move; code 1, the mover's reason as description.
extern const char *const kGroupPartMoveErrorDomain; // "GPMErrorDomain"

class GroupPartMoveOperation : public PartDiskOperation, public PartitionMoverOperation {
public:
  // Partition ID -> new base.
  using Moves = std::map<int64_t, int64_t>;

  // No moves yet.
  static std::shared_ptr<GroupPartMoveOperation> groupMoveOperationForDevice(const KXDiskRef &device);
  static std::shared_ptr<GroupPartMoveOperation> groupMoveOperationForDevice(const KXDiskRef &device,
                                                                              std::optional<Moves> moves,
                                                                              std::optional<Moves> manualMoves);

  PartOperationRef clone() const override;
  std::string className() const override { return "GroupPartMoveOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::GroupMove || PartDiskOperation::isKindOf(kind);
  }

  // "Move".
  std::string descriptiveName() const override;
  // "Moving partition(s) %@ on %@".
  std::string statusString() const override;
  // "move NAME (SIZE) from BASE to NEWBASE", or "move ID to NEWBASE" for an
  // ID the map before lacks, joined with ", "; unmoved ones left out.
  std::string command() const override;
  std::vector<std::string> warnings() const override;
  // The empty string.
  std::optional<std::string> formattedParameters() const override { return std::string(); }
  // {"Moves", "Manual Moves"}, each only when set; an ID key is its decimal
  // text, and a calculated plan that ignores reserved spaces carries
  // "IgnoreReservedSpaces".
  plist::Dictionary parameters() const override;
  // Before a growing resize, a wrap, a create, a scheme conversion or a
  // setting of "GPT Bootable" to YES on the same disk.
  bool shouldPrecede(const PartOperation &other) const override;
  // Also names the moved partitions ("untitled" without a name).
  void cacheDescriptiveDetails(const PartitionMap &map) override;

  const std::optional<Moves> &calculatedMoves() const { return calculatedMoves_; }
  // `ignoreReservedSpaces` is the plan's "IgnoreReservedSpaces" entry.
  void setCalculatedMoves(std::optional<Moves> moves, bool ignoreReservedSpaces = false);
  const std::optional<Moves> &manualMoves() const { return manualMoves_; }
  void setManualMoves(std::optional<Moves> moves);

  // ---- PartitionMoverOperation
  // Manual moves overlaid by the calculated ones, less those of partitions
  // missing from the map before and those to a partition's own base.  A
  // missing map before is the assertion "Oops!".
  Moves combinedMoves() const override;
  bool ignoreReservedSpaces() const override { return ignoreReservedSpaces_; }
  uint64_t repairCounter() const override { return repairCounter_; }
  void setRepairCounter(uint64_t counter) { repairCounter_ = counter; }
  PartOperationDelegate *operationDelegate() const override { return delegate(); }

  // Exclusive writable caches (0x11) of every moved partition; false when
  // a moved partition is missing, or a cache is refused while committing.
  bool claimPartitionsWithContext(KXOperationContext &context);
  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  bool commitWithContext(KXOperationContext &context) override;

  // The mover while the commit runs, else null.
  std::shared_ptr<PartitionMover> mover() const;
  // The progress view's switch, from any thread: reaches the running mover
  // and one made later by this commit.
  void setSafetyDisabled(bool disabled);

  bool moreThanOnePartition() const { return moreThanOnePartition_; }
  void setMoreThanOnePartition(bool more) { moreThanOnePartition_ = more; }

  // The user default that turns fast move on.
  static constexpr const char *kUseFastPartitionMovementKey = "useFastPartitionMovement";

protected:
  GroupPartMoveOperation(const KXDiskRef &device, std::optional<Moves> moves, std::optional<Moves> manualMoves);
  // initFromOperation: both sets and the repair counter; no mover.
  GroupPartMoveOperation(const GroupPartMoveOperation &source);

private:
  PartitionMoverBitmaps usedBitmaps(KXOperationContext &context, const PartitionMap &before) const;

  std::optional<Moves> manualMoves_;
  std::optional<Moves> calculatedMoves_;
  bool ignoreReservedSpaces_ = false;
  uint64_t repairCounter_ = 0;
  bool moreThanOnePartition_ = false;
  mutable std::mutex moverLock_;
  std::shared_ptr<PartitionMover> mover_;
  std::atomic<bool> safetyDisabled_{false};
};
