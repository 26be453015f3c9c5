// The destroy operation: deletes one partition from a disk's map, whose
// space becomes free.  Only the map is written (the base flow); since the
// partition's volume may be mounted, the operation claims the partition,
// which at commit unmounts it.
#pragma once

#include <cstdint>
#include <memory>

#include "shared/operations/PartOperation.h"

class PartDestroyOperation : public PartDiskOperation {
public:
  static std::shared_ptr<PartDestroyOperation> destroyOperationForDevice(const KXDiskRef &device,
                                                                        int64_t partitionID);

  PartOperationRef clone() const override;
  std::string className() const override { return "PartDestroyOperation"; }
  bool isKindOf(PartOperationKind kind) const override {
    return kind == PartOperationKind::Destroy || PartDiskOperation::isKindOf(kind);
  }

  std::string descriptiveName() const override;
  // "destroy DEVICE INDEX": the partition's entry index in the map it
  // starts from, not its ID.
  std::string command() const override;
  std::vector<std::string> warnings() const override;
  PartitionMapRef applyWithContext(KXOperationContext &context) override;
  // Before every group move and every format of the same disk.
  bool shouldPrecede(const PartOperation &other) const override;

protected:
  PartDestroyOperation(const KXDiskRef &device, int64_t partitionID) : PartDiskOperation(device, partitionID) {}
  PartDestroyOperation(const PartDestroyOperation &source) = default;
};
