// The wipe operation: overwrites a whole partition with zeros.  In a preview
// the partition's filesystem only becomes unknown; the commit flushes the
// partition's cache, writes zeros over every byte of it in 512 KiB steps
// with progress, and reads the partition's filesystem data again.  The map
// is never written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/operations/PartOperation.h"

class PartWipeOperation : public PartDiskOperation {
public:
  // Bytes zeroed per step (and per progress report).
  static constexpr uint64_t kWipeStepBytes = 0x80000;

  static std::shared_ptr<PartWipeOperation> wipeOperationForDevice(const KXDiskRef &device, int64_t partitionID);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartWipeOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Wipe || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // "wipe DISK INDEX": the partition's entry index in the map it starts
  // from.
  std::string command() const override;
  std::vector<std::string> warnings() const override;
  // The partition, overwritten and wiped (12).
  std::optional<KXAffectedPartitions> affectedPartitions() const override;
  // Before a destroy of the same partition.
  bool shouldPrecede(const PartOperation &other) const override;

  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // The zeros; the base commit (and its map write) is not run.
  bool commitWithContext(KXOperationContext &context) override;

protected:
  PartWipeOperation(const KXDiskRef &device, int64_t partitionID) : PartDiskOperation(device, partitionID) {}
  PartWipeOperation(const PartWipeOperation &source) = default;
};
