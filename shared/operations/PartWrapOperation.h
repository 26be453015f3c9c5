// The wrap and unwrap operations of HFS Plus volumes.
//
// A wrap puts an existing HFS Plus volume into a new legacy HFS wrapper
// without moving it: the partition grows backwards by the wrapper's
// metadata and forwards by its trailing sectors, and the wrapper is written
// around the volume.  Its preview writes the "Wrapped Filesystem Group" of
// the partition's filesystem properties itself, so that an unwrap or a
// resize queued after it sees the wrapped layout before anything is on
// disk.
//
// An unwrap takes the wrapper away again: the partition shrinks to the
// embedded volume, whose data move only when its start is not one where the
// map can start a partition.
//
// Both read the filesystem properties the HFS support class fills: "Wrapped",
// "FS Version", the allocation block size and, for a wrapped volume, the
// wrapped-filesystem group (offset, size and size bounds in map blocks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "shared/model/PartitionSupportCapabilities.h"
#include "shared/operations/PartOperation.h"

class PartWrapOperation : public PartDiskOperation {
public:
  // Why the last apply refused.
  enum FailureCode : int32_t {
    kWrapFailureNone = 0,
    kWrapFailureNoRoom = -1,     // no wrapper geometry, or the map refused the new extent
    kWrapFailureMissing = -2,    // the partition is not in the map
    kWrapFailureIneligible = -3, // not a plain HFS Plus volume small enough for a wrapper
  };

  static std::shared_ptr<PartWrapOperation> wrapOperationForDevice(const KXDiskRef &device, int64_t partitionID);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartWrapOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Wrap || PartDiskOperation::isKindOf(kind);
  }

  // The size (map blocks) of the embedded volume inside a wrapper of `size`
  // map blocks: the size the partition must have before the wrap to have
  // `size` after it.  The size unchanged when no wrapper fits it.
  uint64_t sizeBeforeForSizeAfter(uint64_t size, const PartitionObj &partition) const;
  // The size (map blocks) of the wrapper around a volume of `size` map
  // blocks; the size unchanged when no wrapper is found for it.
  uint64_t sizeAfterForSizeBefore(uint64_t size, const PartitionObj &partition) const;

  // "Wrap".
  std::string descriptiveName() const override;
  // "wrap DISK INDEX": the partition's index in the map before.
  std::string command() const override;
  std::vector<std::string> warnings() const override;
  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  bool commitWithContext(KXOperationContext &context) override;

  // Whether the wrap may be folded into a queued HFS format of the
  // partition (given the format's parameters) instead of being queued.
  bool canUpdateFormatOperation(const FormatParameters &parameters, const PartitionObj &partition) const;

  int32_t failureCode() const { return failureCode_; }

  // Whether a partition may get a wrapper: an HFS Plus volume ("FS Version"
  // 1 to 4) without one, of at most 0x3FFFFC0000 bytes unless the engine's
  // large-wrapper option is set.
  static bool isEligible(const PartitionObj &partition);

protected:
  PartWrapOperation(const KXDiskRef &device, int64_t partitionID) : PartDiskOperation(device, partitionID) {}
  PartWrapOperation(const PartWrapOperation &source) = default;

private:
  int32_t failureCode_ = kWrapFailureNone;
};

class PartUnwrapOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartUnwrapOperation> unwrapOperationForDevice(const KXDiskRef &device, int64_t partitionID);
  // initWithDevice:partition:.
  PartUnwrapOperation(const KXDiskRef &device, int64_t partitionID) : PartDiskOperation(device, partitionID) {}

  PartOperationRef clone() const override;
  std::string className() const override { return "PartUnwrapOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Unwrap || PartDiskOperation::isKindOf(kind);
  }

  // "Unwrap".
  std::string descriptiveName() const override;
  // "unwrap DISK INDEX".
  std::string command() const override;
  std::vector<std::string> warnings() const override;
  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // Moves an embedded volume that is not on a block the map can start a
  // partition at, rewrites its header for the new size, then writes the
  // map.  A failure after the move moves the volume back, so that the
  // wrapper on disk still finds it.
  bool commitWithContext(KXOperationContext &context) override;
  // Before a resize of the same partition and every group move of the disk.
  bool shouldPrecede(const PartOperation &other) const override;

protected:
  PartUnwrapOperation(const PartUnwrapOperation &source) = default;
};
