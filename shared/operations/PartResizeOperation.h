// The resize operation: a new size (in 512-byte blocks) for one partition,
// which keeps its base.  A safe resize keeps the data: the partition's
// filesystem support resizes the volume and the map entry follows.  A
// destructive one changes the map entry alone.  Every preview decides the
// kind anew: destructive when forced, when a later queued operation
// overwrites the partition anyway, or when the support object cannot do it
// (a partition without one included); safe otherwise.  A commit keeps the
// kind of the last preview.
//
// For ordering and display a resize also answers the virtual names
// "PartShrinkOperation" (new size below the starting size) and
// "PartGrowOperation".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/operations/PartOperation.h"

class PartResizeOperation : public PartDiskOperation {
public:
  // The kind: not yet decided, destructive (the map entry only), safe.
  enum Kind : int32_t { kKindUndecided = 0, kKindDestructive = 1, kKindSafe = 2 };
  // origSize while the starting size is unknown.
  static constexpr uint64_t kUnsetSize = ~uint64_t(0);

  // The size rounded through the partition (its filesystem's granularity
  // and the map's real block size, never below its minimum); the starting
  // size is the partition's size.  Null for a map without a block size.
  static std::shared_ptr<PartResizeOperation> resizeOperationForDevice(const KXDiskRef &device,
                                                                      const PartitionObj &partition, uint64_t size);
  // The size as given, the starting size unset, the kind undecided (or
  // destructive when forced).
  static std::shared_ptr<PartResizeOperation> resizeOperationForDevice(const KXDiskRef &device, int64_t partitionID,
                                                                      uint64_t size, bool forceUnsafe);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartResizeOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Resize || PartDiskOperation::isKindOf(kind);
  }

  // "New size %@ (%llu block%s)".
  std::optional<std::string> formattedParameters() const override;
  // "Shrink" below the starting size, else "Grow".
  std::string descriptiveName() const override;
  // resize DEVICE ID SIZE blocks, with " (DESTRUCTIVE)" for that kind.
  std::string command() const override;
  // "Partition will be destructively resized." unless the kind is safe.
  std::vector<std::string> warnings() const override;
  // {"Size"}.
  plist::Dictionary parameters() const override;
  // The partition, moved and resized (3), and overwritten too (7) when
  // destructive.
  std::optional<KXAffectedPartitions> affectedPartitions() const override;
  // "PartShrinkOperation" or "PartGrowOperation"; a recognised map before
  // gives the starting size (no partition there: a grow).
  std::string operationName() const override;
  // Before a format or wrap of the same partition; a shrink before every
  // group move of the disk.
  bool shouldPrecede(const PartOperation &other) const override;

  uint64_t size() const { return opSize_; }
  void setSize(uint64_t size) { opSize_ = size; }
  uint64_t origSize() const { return origSize_; }
  void setOrigSize(uint64_t size) { origSize_ = size; }
  bool forceUnsafe() const { return forceUnsafe_; }
  // YES also makes the kind destructive.
  void setForceUnsafe(bool force);
  int32_t cachedKind() const { return cachedKind_; }
  bool isDestructive() const { return cachedKind_ == kKindDestructive; }

  // What a group move's ordering row asks: the new size above the starting
  // size (never for an unset one).
  bool isGrow() const { return origSize_ < opSize_; }
  // What this one's own row asks facing a group move: the new size below
  // the starting size; with the starting size unset, below the size of the
  // partition in the group move's map before (no shrink when it is not
  // there).
  bool isShrinkFacing(const PartDiskOperation &groupMove) const;

  PartitionMapRef applyWithContext(KXOperationContext &context) override;

protected:
  PartResizeOperation(const KXDiskRef &device, int64_t partitionID, uint64_t size, bool forceUnsafe);
  // initFromOperation: size, starting size, kind and force.
  PartResizeOperation(const PartResizeOperation &source);

private:
  uint64_t opSize_ = 0;
  // Set by every apply and by operationName, which is a question.
  mutable uint64_t origSize_ = kUnsetSize;
  int32_t cachedKind_ = kKindUndecided;
  bool forceUnsafe_ = false;
};
